/*
 * Tells the deck which of the apps its buttons open, focus or close are running. running_watcher
 * gathers the targets from each new deck, lists the processes on the hub's pool, compares the two
 * with running_check and publishes the result under "running." keys. It repeats this every two
 * seconds while the deck has targets and mentions such keys, and otherwise waits for a new deck.
 * Target ids have to be made before publishing, since they form the keys.
 */
#include "pc/running.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking.hpp"
#include "core/text.hpp"
#include "deck/action_walk.hpp"
#include "deck/deck.hpp"
#include "deck/deck_names.hpp"
#include "pc/front.hpp"
#include "pc/system.hpp"
#include "platform/process_info.hpp"
#include "hub/deck_wait.hpp"
#include "hub/hub.hpp"
#include "state/state.hpp"

namespace morvik {

namespace {

// Everything from 170 up counts as a letter, so an accented letter such as é (233) continues a
// word just as a plain one does.
bool is_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 170; }

// Focus and close name the app directly, while open holds a path or link from which a name first
// has to be worked out.
std::optional<std::string> action_app(const std::string& action, const Json* settings) {
    if (!settings || !settings->is_object()) return std::nullopt;
    if (action == "system.open") {
        const std::string* target = json_member_str(*settings, "target");
        if (!target) return std::nullopt;
        return target_app_name(*target);
    }
    if (action == "system.focus" || action == "system.close") {
        const std::string* app = json_member_str(*settings, "app");
        if (app) return *app;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> target_app_name(std::string_view target) {
    std::string_view t = trim_space(target);
    while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
    if (t.find("://") != std::string_view::npos) return std::nullopt;
    size_t cut = t.find_last_of("/\\");
    if (cut != std::string_view::npos) t = t.substr(cut + 1);
    if (t.size() < 4) return std::nullopt;
    std::string ext = unicode_lower(t.substr(t.size() - 4));
    if (ext != ".exe" && ext != ".app") return std::nullopt;
    return std::string(t.substr(0, t.size() - 4));
}

namespace {

// Gathers the targets of the steps met, first found first.
// One target per app (the name as `running_check` compares it); the ids are
// the apps' key segments among the targets kept, so two apps whose names
// differ only in punctuation each keep keys of their own.
struct TargetList {
    std::vector<RunningTarget> targets;  // `id` holds the app name until `done`
    ActionVisit visit() {
        // The visitor keeps a pointer to this list, so the list must outlive the walk. Names that
        // are blank or over 64 characters are passed over without an error.
        return [this](const std::string& action, const Json* settings) {
            auto app = action_app(action, settings);
            if (!app) return;
            std::string_view name = trim_space(*app);
            if (name.empty() || char_count(name) > 64) return;
            std::string id = app_name_of_path(name);
            for (const auto& t : targets)
                if (t.id == id) return;
            targets.push_back({std::move(id), std::string(name)});
        };
    }
    std::vector<RunningTarget> done() {
        // Cut before the key segments are made, so that they are worked out among the kept targets
        // only. The list is moved out at the end, so `done` is for one call.
        if (targets.size() > kRunningTargetsMax) targets.resize(kRunningTargetsMax);
        const KeySegments ids = key_segments_by_id("running", targets);
        for (RunningTarget& t : targets) t.id = ids.of(t.id);
        return std::move(targets);
    }
};

}  // namespace

std::vector<RunningTarget> running_targets(const Json& deck_value) {
    TargetList list;
    json_actions_walk(deck_value, list.visit());
    return list.done();
}

std::vector<RunningTarget> running_targets(const Deck& deck) {
    TargetList list;
    if (!deck_actions_walk(deck, list.visit())) return {};
    return list.done();
}

// Gives one flag per target, in the same order. A process matches if its id equals the wanted one
// or goes on with something other than a letter: "code" matches "code-helper" but not "codecs".
// The wanted id is made from `name`, because `id` is a key segment by now.
std::vector<bool> running_check(const std::vector<RunningTarget>& targets, const std::vector<std::string>& processes) {
    std::vector<std::string> ids;
    ids.reserve(processes.size());
    for (const auto& p : processes) ids.push_back(app_name_of_path(p));
    std::vector<bool> flags;
    for (const auto& t : targets) {
        std::string wanted = app_name_of_path(t.name);
        bool on = false;
        for (const auto& id : ids) {
            if (!id.starts_with(wanted)) continue;
            if (id.size() == wanted.size()) {
                on = true;
                break;
            }
            size_t at = wanted.size();
            if (!is_letter(utf8_next(id, at))) {
                on = true;
                break;
            }
        }
        flags.push_back(on);
    }
    return flags;
}

// Writes names and flags within one `with` call. Without flags only the names are published, and
// the ".on" keys are not touched.
void running_publish(SharedState& state, const std::vector<RunningTarget>& targets,
                     const std::optional<std::vector<bool>>& flags) {
    state.with([&](StateTree& t) {
        for (size_t i = 0; i < targets.size(); ++i) {
            state_publish(t, "running." + targets[i].id + ".name", targets[i].name);
            if (flags && i < flags->size()) state_publish(t, "running." + targets[i].id + ".on", bool((*flags)[i]));
        }
    });
}

boost::asio::awaitable<void> running_watcher(std::shared_ptr<IntegrationHub> hub) {
    boost::asio::steady_timer sleep(co_await boost::asio::this_coro::executor);
    // The targets are worked out again only when a new deck arrives.
    std::optional<uint64_t> seen;
    std::vector<RunningTarget> targets;
    for (;;) {
        // Read before the snapshot: a deck that arrives between the two shows as a new generation
        // in the next round. Read afterwards, it could mark that deck as seen while the targets
        // still came from the old one.
        uint64_t generation = hub->deck_channel->read().deck_generation;
        if (!seen || *seen != generation) {
            seen = generation;
            targets.clear();
            if (auto deck = deck_snapshot(*hub)) {
                targets = running_targets(*deck);
            }
        }
        std::optional<std::vector<bool>> flags;
        // The process list is fetched only if its result can show; otherwise `flags` stays empty,
        // which also selects the wait for a new deck below.
        if (!targets.empty() && deck_mentions(*hub, "running.")) {
            std::vector<std::string> processes;
            if (hub->pc && hub->pc->pool) {
                try {
                    auto job = hub->pc->pool->run([] { return running_processes(); });
                    processes = co_await std::move(job);
                } catch (...) {
                    processes.clear();  // a lost job reads as nothing running
                }
            }
            flags = running_check(targets, processes);
        }
        running_publish(*hub->state, targets, flags);
        if (!flags) {
            // Nothing to look at until a new deck.
            auto deck_op = deck_generation_wait(*hub, generation);
            co_await std::move(deck_op);
            continue;
        }
        // Set after the work is done, so the two seconds are a pause between rounds and a slow
        // process list can't make rounds overlap.
        sleep.expires_after(std::chrono::seconds(2));
        auto wait_op = sleep.async_wait(boost::asio::use_awaitable);
        co_await std::move(wait_op);
    }
}

}  // namespace morvik
