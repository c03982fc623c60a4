#pragma once
// An outside application's name (a scene, an entity, a reward, an action) as
// the host keeps and shows it. Applications bound their names differently or
// not at all; the host keeps each to one bound, so a name of megabytes costs
// every surface that shows it no more than an ordinary one.
#include <cstddef>
#include <string_view>

#include "core/text.hpp"

namespace morvik {

// The most characters of an outside name that the host keeps and shows.
inline constexpr std::size_t kOutsideNameMost = 64;

// Its first kOutsideNameMost characters, otherwise as it came: a name within
// the bound still names the same thing to the application it came from.
inline std::string_view outside_name(std::string_view name) noexcept { return take_chars(name, kOutsideNameMost); }

// Whether `name` (whole, or as shown) is at least the bound long: only such a
// name may be shown cut, so only for such names is the whole one looked for.
inline bool outside_name_may_be_cut(std::string_view name) noexcept {
    return char_count(outside_name(name)) == kOutsideNameMost;
}

}  // namespace morvik
