/*
 * Publishes the soundboard's state keys from two lists: the sounds kept and the sounds playing.
 * Both publishers make their changes under one hold of the state lock, and the playing one builds
 * its keys from the segments the name one returned.
 */
#include "integrations/soundboard/keys.hpp"

namespace morvik {

namespace {

// A leading dot does not count as the start of an extension: "a.b.mp3" gives "a.b", while ".mp3"
// stays whole.
std::string display_of(std::string_view name) {
    size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

}  // namespace

KeySegments soundboard_names_publish(SharedState& state, const std::vector<std::string>& sounds) {
    KeySegments segments("soundboard", sounds);
    std::set<std::string, std::less<>> ids;
    for (const auto& s : sounds) ids.insert(segments.of(s));
    auto t = state.lock();
    constexpr std::string_view kPrefix = "soundboard.";
    constexpr std::string_view kName = ".name";
    for (const std::string& key : state_keys_with_prefix(*t, kPrefix)) {
        // The length test wants an id between the two parts: "soundboard.name" has 15 characters
        // against 11 + 5, and the subtraction below would wrap around.
        if (!key.ends_with(kName) || key.size() <= kPrefix.size() + kName.size()) continue;
        std::string id = key.substr(kPrefix.size(), key.size() - kPrefix.size() - kName.size());
        if (ids.contains(id)) continue;
        // A null name was retired by an earlier pass, so its two keys are not published again.
        const Json* v = state_get(*t, key);
        if (!v || v->is_null()) continue;
        state_publish(*t, key, nullptr);
        state_publish(*t, std::string(kPrefix) + id + ".playing", false);
    }
    for (const auto& s : sounds)
        state_publish(*t, std::string(kPrefix) + segments.of(s) + std::string(kName), display_of(s));
    return segments;
}

void soundboard_playing_publish(SharedState& state, const KeySegments& ids, const std::set<std::string>& before,
                                const std::set<std::string>& now) {
    auto t = state.lock();
    for (const auto& name : before)
        if (!now.contains(name)) state_publish(*t, "soundboard." + ids.of(name) + ".playing", false);
    for (const auto& name : now)
        if (!before.contains(name)) state_publish(*t, "soundboard." + ids.of(name) + ".playing", true);
}

}  // namespace morvik
