#pragma once
// The shortcut packs as library groups: one group per pack with a Windows
// program, a row per section, a button per shortcut with a Windows chord
// that brings the app to the front (unless the pack is global) and presses
// the chord, and Photoshop's row of its own Actions.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "library/packs/packs.hpp"

namespace morvik {

// The program name of a Windows app: its "exe" with every trailing ".exe" cut.
std::string pack_program_name(std::string_view exe);
// The pack's name without a leading "Adobe " or "Microsoft ", upper-cased.
std::string pack_badge(std::string_view name);

// {"id": "pack_" + id + "_" + key_segment(name), "name", "hidden": false, "items"}.
Json pack_section_row(const packs::Pack& pack, std::string_view row_name, Json items);
// The pack's group, or none when it has no Windows program.
std::optional<Json> pack_section(const packs::Pack& pack);
// Appends the group of each pack with a Windows program, in catalogue order.
void pack_sections_collect(Json& groups, std::span<const packs::Pack> packs);

}  // namespace morvik
