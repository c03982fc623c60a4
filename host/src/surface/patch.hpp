#pragma once
// The frames that keep a surface's copy of its page's values current, built
// for one session from the tick's shared per-page lists: a "patch" with the
// changed values and a "meters" frame with the changed meter values, both
// keyed by slot number in decimal. The slots of faders the user is touching
// are left out, so echoed values do not move them.
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace morvik {

struct CompiledPage;
struct StateTree;

using SlotValueList = std::vector<std::pair<std::uint16_t, Json>>;

// Slots to leave out: the session's touched faders (`touch_snapshot`).
using TouchedSlots = std::set<std::uint16_t>;

// {"t":"patch","seq","v"}; none when every entry was left out.
std::optional<Json> build_patch(std::uint64_t seq, const SlotValueList& values, const TouchedSlots& touched);
// {"t":"meters","ts","m"}; none when every entry was left out.
std::optional<Json> build_meters(std::uint64_t meter_seq, const SlotValueList& values, const TouchedSlots& touched);

// The hash of the values the page's state slots hold now, in slot order
// (slots whose key the tree does not hold are skipped). The caller holds the
// state tree's lock.
std::uint32_t slot_hash(const CompiledPage& page, const StateTree& tree);

}  // namespace morvik
