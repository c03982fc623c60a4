#pragma once
// Running apps: the apps the deck's actions name, and whether each has a
// process on the PC, as "running.{id}.name" and "running.{id}.on".
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace morvik {

struct Deck;
struct IntegrationHub;
class SharedState;

struct RunningTarget {
    std::string id;    // the key segment of the app's name: the middle of its keys
    std::string name;  // as the deck gives it, trimmed
    bool operator==(const RunningTarget&) const = default;
};

inline constexpr size_t kRunningTargetsMax = 64;

// The apps a deck's "system.open", "system.focus" and "system.close" actions
// name, anywhere in the deck's value, first found first, at most 64.
std::vector<RunningTarget> running_targets(const Json& deck_value);
// The same read from the deck's records (no JSON copy of the deck): none
// when its JSON form could not be made.
std::vector<RunningTarget> running_targets(const Deck& deck);

// The app a "system.open" target starts: the file name of an ".exe" or
// ".app" without that extension; none for a web address or another file.
std::optional<std::string> target_app_name(std::string_view target);

// One flag per target: a process whose id is the target's, or begins with
// it followed by something other than a letter ("obs" finds obs64 and
// obs-studio, not obsidian).
std::vector<bool> running_check(const std::vector<RunningTarget>& targets, const std::vector<std::string>& processes);

// One publish: every target's name, and its flag when there are flags.
void running_publish(SharedState& state, const std::vector<RunningTarget>& targets,
                     const std::optional<std::vector<bool>>& flags);

// The watcher: a pass every 2 seconds, the process list read on the blocking
// pool only while the deck mentions "running." and names an app.
boost::asio::awaitable<void> running_watcher(std::shared_ptr<IntegrationHub> hub);

}  // namespace morvik
