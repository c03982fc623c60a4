#pragma once
// An outside application's name (a scene, an entity, a reward, an action) as
// the host keeps and shows it. Applications bound their names differently or
// not at all; the host keeps each to one bound, so a name of megabytes costs
// every surface that shows it no more than an ordinary one. Applications
// also take control characters in names ("Nul\u0000Name"), which no surface
// can show: the shown name goes without them, as every label does.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace morvik {

// The most characters of an outside name that the host keeps and shows.
inline constexpr std::size_t kOutsideNameMost = 64;

// Its first kOutsideNameMost characters once control characters are left
// out, otherwise as it came (blanks included): a name within the bound and
// free of them still names the same thing to the application it came from.
inline std::string outside_name(std::string_view name) {
    std::string out;
    std::size_t i = 0, kept = 0;
    while (i < name.size() && kept < kOutsideNameMost) {
        const std::size_t at = i;
        if (is_control(utf8_next(name, i))) continue;
        out.append(name.substr(at, i - at));
        ++kept;
    }
    return out;
}

// Whether nothing of `name` would show: empty, or only blanks and control
// characters (the control characters go when it is shown).
inline bool outside_name_blank(std::string_view name) noexcept {
    std::size_t i = 0;
    while (i < name.size()) {
        const char32_t c = utf8_next(name, i);
        if (!is_control(c) && !is_unicode_space(c)) return false;
    }
    return true;
}

// `name` as shown, or `fallback` when nothing of it would show. An
// application's own default for an unnamed item ("Track 3") stands for a
// name made only of control characters as it does for an empty one: the
// check looks at the name as shown, never at the bytes that came.
inline std::string outside_name_or(std::string_view name, std::string_view fallback) {
    if (outside_name_blank(name)) return std::string(fallback);
    return outside_name(name);
}

// Whether `name` (whole, or as shown) may be shown other than it is: at
// least the bound long, or holding a control character. Only for such names
// is the whole one looked for.
inline bool outside_name_may_be_cut(std::string_view name) noexcept {
    std::size_t i = 0, count = 0;
    while (i < name.size()) {
        if (is_control(utf8_next(name, i)) || ++count >= kOutsideNameMost) return true;
    }
    return false;
}

}  // namespace morvik
