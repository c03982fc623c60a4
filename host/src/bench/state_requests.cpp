/*
 * Serves the Bench's reads of live state, its page previews and its log lines. State is copied out
 * of the hub under a lock, and what can be done on the copy is done after the lock is released.
 * Log lines are cleaned first and then pass a rate limit shared by the whole process.
 */
#include "bench/state_requests.hpp"

#include <array>
#include <mutex>
#include <optional>

#include "bench/deck_requests.hpp"
#include "bench/tries.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "pages/persona.hpp"
#include "pc/front.hpp"
#include "pages/preview.hpp"
#include "hub/hub.hpp"
#include "state/state_keys.hpp"

namespace morvik {

bool engine_seen_flag(IntegrationHub& hub) {
    return hub.state->with([](StateTree& t) { return t.engine_seen; });
}

// Counts in fixed windows: the first call after one expires opens the next and is its first line.
// Refused calls are counted but never move the start, so steady traffic can't hold the window
// shut. With a limit of 3, calls 1 to 3 pass and the 4th is refused until the window ends.
bool BenchLogWindow::allow(std::chrono::steady_clock::time_point now) {
    if (!start || now - *start >= kBenchLogWindow) {
        start = now;
        count = 1;
    } else {
        ++count;
    }
    return count <= kBenchLogPerWindow;
}

bool bench_log_allowed() {
    static std::mutex mu;
    static BenchLogWindow window;
    std::lock_guard lk(mu);
    return window.allow(std::chrono::steady_clock::now());
}

std::string bench_log_text(std::string_view text) {
    std::string kept;
    // A UTF-8 character takes up to four bytes, while the limit counts characters.
    kept.reserve(std::min(text.size(), kBenchLogChars * 4));
    size_t i = 0, count = 0;
    while (i < text.size() && count < kBenchLogChars) {
        size_t at = i;
        char32_t cp = utf8_next(text, i);
        // Control characters become spaces, which keeps the text on one line: "a\nb\n" turns into
        // "a b " and is trimmed to "a b".
        if (is_control(cp))
            kept += ' ';
        else
            kept.append(text.substr(at, i - at));
        ++count;
    }
    return std::string(trim_space(kept));
}

Json state_to_json_known(const StateTree& t) {
    Json out = Json::object();
    for (const auto& [key, value] : t.values)
        if (std::string_view(key).starts_with("mixer.") || key_kind(key).known()) out[key] = value;
    return out;
}

Json state_get_reply(IntegrationHub& hub) {
    Json reply = {{"t", "state"}};
    // These three are read in one hold of the lock, so the sequence number belongs to exactly
    // these values. The engine flag below takes the lock anew and may be slightly newer.
    hub.state->with([&](StateTree& t) {
        reply["seq"] = t.change_count;
        reply["snapshotted"] = t.snapshotted;
        reply["v"] = state_to_json(t);
    });
    reply["show"] = hold_changes_reply(hub);
    reply["try"] = try_state(hub);
    reply["morvik_here"] = engine_seen_flag(hub);
    reply["keys_say"] = nullptr;
    return reply;
}

namespace {

Json ping_branch(IntegrationHub&, const Json& request) {
    Json reply = {{"t", "pong"}};
    if (const Json* ts = json_member(request, "ts")) reply["ts"] = *ts;
    return reply;
}

Json state_get_branch(IntegrationHub& hub, const Json&) { return state_get_reply(hub); }

Json live_get_branch(IntegrationHub& hub, const Json&) {
    Json v = hub.state->with([](StateTree& t) { return state_to_json_known(t); });
    return Json{{"t", "live"}, {"v", std::move(v)}};
}

Json bench_log_branch(IntegrationHub&, const Json& request) {
    const std::string line = bench_log_text(bench::json_str(request, "text"));
    // Empty lines are tested first, so they don't use up the window. The reply is the same whether
    // or not the line was written.
    if (!line.empty() && bench_log_allowed()) log_line("bench", log_escape(line));
    return Json{{"t", "logged"}};
}

Json apps_recent_branch(IntegrationHub& hub, const Json&) {
    return front_apps(hub.front_apps, std::chrono::steady_clock::now());
}

Json page_preview_branch(IntegrationHub& hub, const Json& request) {
    const std::string page_id = bench::json_str(request, "page_id");
    // The page is copied out so that the preview is built with neither the deck nor the state
    // locked. No saved deck, an unknown id and a page without a generated preview all lead to the
    // same error.
    std::optional<Page> page = hub.saved_deck.with([&](std::optional<SavedDeck>& saved) -> std::optional<Page> {
        if (!saved) return std::nullopt;
        for (const Page& p : saved->deck->pages)
            if (p.page_id == page_id) return p;
        return std::nullopt;
    });
    PersonaSnapshot persona = hub.state->with([](StateTree& t) { return persona_snapshot(t); });
    std::optional<Json> view = page ? generated_page_preview(*page, persona) : std::nullopt;
    if (!view) return error_reply(kPageNotMorvikText);
    return Json{{"t", "page_preview"}, {"page_id", page_id}, {"view", std::move(*view)}};
}

// The flagged entries copy state or build a view, so they run off the I/O thread; the others are
// short enough to answer on it.
constexpr std::array<BenchBranch, 6> kStateBranches = {{
    {"apps_recent", apps_recent_branch, nullptr},
    {"ping", ping_branch, nullptr},
    {"state_get", state_get_branch, nullptr, nullptr, true},
    {"live_get", live_get_branch, nullptr, nullptr, true},
    {"bench_log", bench_log_branch, nullptr},
    {"page_preview", page_preview_branch, nullptr, nullptr, true},
}};

}  // namespace

std::span<const BenchBranch> state_request_branches() { return kStateBranches; }

}  // namespace morvik
