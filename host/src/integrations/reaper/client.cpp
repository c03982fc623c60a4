/*
 * Polls REAPER over its web interface and turns the text reply into a `ReaperState`.
 * `reaper_check` does one round: it copies the settings, sends the request, parses the body with
 * `reaper_parse_reply`, and hands the result to `reaper_publish` before it sets the status.
 * `reaper_start_check` runs further rounds of the same check and watches the published keys, so
 * the handle's state tree is what links the two.
 */
#include "integrations/reaper/client.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "integrations/common/decimal.hpp"
#include "integrations/common/outside_name.hpp"
#include "integrations/reaper/keys.hpp"
#include "integrations/common/http_call.hpp"
#include "integrations/common/polled.hpp"
#include "net/lanhttp.hpp"

namespace morvik {

namespace {

// Gives at least one field, even for an empty line, so callers may read `f[0]` without a size
// test. The views point into the reply.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t tab = line.find('\t');
        out.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    return out;
}

// A key that isn't there yet counts as false.
bool key_true(ReaperHandle& h, const std::string& key) {
    return h.state->with([&](StateTree& t) { return state_get_bool(t, key).value_or(false); });
}

}  // namespace

std::optional<ReaperState> reaper_parse_reply(std::string_view reply) {
    ReaperState st;
    bool transport = false;
    while (!reply.empty()) {
        size_t lf = reply.find('\n');
        std::string_view line = reply.substr(0, lf);
        // A last line without a line break takes the whole rest, which ends the loop.
        reply.remove_prefix(lf == std::string_view::npos ? reply.size() : lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::vector<std::string_view> f = fields_of(line);
        if (f[0] == "TRANSPORT") {
            if (f.size() < 2) return std::nullopt;
            auto p = decimal_unsigned(trim_space(f[1]));
            if (!p) return std::nullopt;
            st.play_state = *p;
            transport = true;
        } else if (f[0] == "TRACK") {
            // Stands before the parsing, so track lines past the limit are skipped even when
            // broken, and the lines after them are still read.
            if (st.tracks.size() >= kReaperTracksMost) continue;
            if (f.size() < 2) return std::nullopt;
            auto n = decimal_unsigned(trim_space(f[1]));
            if (!n || f.size() < 4) return std::nullopt;
            auto flags = decimal_unsigned(trim_space(f[3]));
            if (!flags) return std::nullopt;
            ReaperTrack tr;
            tr.number = *n;
            tr.name = outside_name_or(trim_space(f[2]), *n == 0 ? std::string("MASTER") : fmt::format("Track {}", *n));
            // The flags are bits: 72 is 64 + 8, so the track is muted and armed but not soloed.
            tr.muted = (*flags & 8) != 0;
            tr.soloed = (*flags & 16) != 0;
            tr.armed = (*flags & 64) != 0;
            st.tracks.push_back(std::move(tr));
        } else if (f[0] == "CMDSTATE" && f.size() >= 2 && trim_space(f[1]) == "40364") {
            // A missing or unreadable value gives none, which leaves the metronome's key alone; 0
            // and negative values give off.
            std::optional<int64_t> v = f.size() >= 3 ? decimal_signed(trim_space(f[2])) : std::nullopt;
            st.metronome = v ? std::optional<bool>(*v > 0) : std::nullopt;
        }
    }
    if (!transport) return std::nullopt;
    return st;
}

boost::asio::awaitable<void> reaper_check(std::shared_ptr<ReaperHandle> h) {
    std::optional<reaper::Settings> s = h->settings.copy();
    if (!s) {
        h->status.set(h->settings.unset_status(kReaperNotSetUp));
        reaper_publish(*h, std::nullopt);
        co_return;
    }
    LanRequest req{"GET", s->host, s->port, std::string(kReaperStatePath), std::nullopt};
    auto op = lan_request(std::move(req));
    HttpResult<LanAnswer> got = co_await std::move(op);
    if (!got && polled_too_big(*h, got.error(), "REAPER", "its tracks", "reaper.connected")) co_return;
    std::optional<ReaperState> state;
    // Any status but 200, and any reply the parser refuses, ends up as no state, the same as no
    // answer.
    if (got && got->status == 200) state = reaper_parse_reply(got->body);
    const bool connected = state.has_value();
    // The tracks first: whoever reads "connected" finds them there.
    reaper_publish(*h, std::move(state));
    if (connected) h->status.set(kReaperConnected);
    else h->status.set(kReaperNotAnswering);
}

// The key is read before the deadline is tested, so what the last check found still counts. The
// first look costs no request. A round under way isn't cut short, so the answer can come somewhat
// after the limit. Either way out sends exactly one reply.
boost::asio::awaitable<void> reaper_start_check(std::shared_ptr<ReaperHandle> h, std::string key,
                                                AnswerSender<Json> reply) {
    const auto deadline = std::chrono::steady_clock::now() + kReaperStartLimit;
    for (;;) {
        if (key_true(*h, key)) {
            reply.send(Json{{"ok", true}});
            co_return;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        auto pause = async_sleep(kReaperStartPace);
        co_await std::move(pause);
        auto check = reaper_check(h);
        co_await std::move(check);
    }
    reply.send(Json{{"ok", false}, {"text", std::string(kReaperDidNotStart)}});
}

}  // namespace morvik
