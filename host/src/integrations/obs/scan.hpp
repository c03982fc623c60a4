#pragma once
// An event frame ({"op":5,"d":{"eventType","eventData"}}) read in one pass
// over its text, without building a parsed document: OBS sends events by the
// thousand a second (every mute, fader and media change), and a parsed
// document costs more than everything the event then does.
//
// The scan takes only the plain form OBS writes: ASCII text without escapes,
// numbers without exponents, "op", "d", "eventType" and "eventData" each
// named once, and nesting within the parser's limit. Anything else (and any
// other op) is left to the full parser, so a frame is never read two ways.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace morvik {

struct ObsEventView {
    // One member of "eventData": a text, a boolean, or anything else.
    struct Member {
        enum class Kind { text, yes, no, other };
        std::string_view key;
        Kind kind = Kind::other;
        std::string_view text;  // for `text`
    };
    static constexpr std::size_t kMaxMembers = 16;

    std::string_view type;  // "eventType"; empty when absent or not a text
    std::array<Member, kMaxMembers> members{};
    std::size_t count = 0;  // "eventData" that is not an object has none

    // The member as a parsed object would give it: the last of its name.
    const Member* find(std::string_view key) const {
        for (std::size_t i = count; i-- > 0;)
            if (members[i].key == key) return &members[i];
        return nullptr;
    }
};

// The event in `text` (views into it), or none when `text` is not an event
// frame in the plain form (it may still be one: parse it in full then).
std::optional<ObsEventView> obs_event_scan(std::string_view text);

}  // namespace morvik
