#pragma once
// The frames that keep a surface's copy of its page's values current, built
// for one session from the tick's shared per-page lists: a "patch" with the
// changed values and a "meters" frame with the changed meter values, both
// keyed by slot number in decimal. The slots of faders the user is touching
// are left out, so echoed values do not move them.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "hub/broadcast.hpp"

namespace morvik {

struct CompiledPage;
struct StateTree;

using SlotValueList = std::vector<std::pair<std::uint16_t, Json>>;

// Slots to leave out: the session's touched faders (`touch_snapshot`).
using TouchedSlots = std::set<std::uint16_t>;

// {"t":"patch","seq","v"}; none when every entry was left out.
std::optional<Json> build_patch(std::uint64_t seq, const SlotValueList& values, const TouchedSlots& touched);
// The text of that patch with nothing left out, stamped with `page_id` when
// given: what `patch_text` makes of `build_patch(seq, values, {})`, written
// straight from the list (empty for an empty list). The tick makes it once
// per page for every session of the page.
std::string patch_text_direct(std::uint64_t seq, const SlotValueList& values, const std::string* page_id);
// A patch text longer than this (a long label) goes out without its list of
// values when no fader of the page could be left out of it, so the channel
// keeps the long value once rather than twice.
inline constexpr std::size_t kPatchTextOnlyBytes = std::size_t(1) << 20;
// Whether some entry's slot is the value slot of a control of the page: a
// session touching that fader needs the values to leave it out.
bool patch_touchable(const CompiledPage& page, const SlotValueList& values);
// {"t":"meters","ts","m"}; none when every entry was left out.
std::optional<Json> build_meters(std::uint64_t meter_seq, const SlotValueList& values, const TouchedSlots& touched);

// What a session takes of the tick's messages: those of the live deck's
// generation for the picture it shows (none: a surface that shows pages but
// no page yet, which takes none).
struct TickTarget {
    std::uint64_t deck_generation = 0;
    std::optional<PageRef> page;
};

// Whether a tick message is for this target: its generation and picture.
bool tick_message_for(const StateBroadcast& message, const TickTarget& target);

// The frame a tick message makes for one session, before its "page_id"
// stamp: a patch, a meters frame or a keyframe; none for a message of another
// generation or page, a message whose slots were all left out, or a message
// that is not the tick's. `own_meter_ts` is the count of meters frames of a
// surface that shows pages (its "ts", counted up for each frame built);
// nullptr for other surfaces, whose "ts" is the tick's meter number.
std::optional<Json> tick_message_frame(const StateBroadcast& message, const TickTarget& target,
                                       const TouchedSlots& touched, std::uint64_t* own_meter_ts);

// The hash of the values the page's state slots hold now, in slot order
// (slots whose key the tree does not hold are skipped). The caller holds the
// state tree's lock.
std::uint32_t slot_hash(const CompiledPage& page, const StateTree& tree);

}  // namespace morvik
