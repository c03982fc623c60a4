#include "deck/deck_names.hpp"

#include <fmt/format.h>

#include "deck/deck.hpp"
#include "core/text.hpp"

namespace morvik {

namespace {

constexpr size_t kSlugMax = 48;
constexpr size_t kDeckIdMax = 64;

constexpr bool is_id_char(char32_t c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

namespace {

// The slug with its cut at `most` characters.
std::string slug_upto(std::string_view name, size_t most) {
    std::string out;
    out.reserve(std::min(name.size(), most + 1));
    auto put = [&out](char32_t c) {
        if (is_id_char(c)) out += static_cast<char>(c);
        else if (!out.empty() && out.back() != '_') out += '_';
    };
    bool ascii = true;
    for (char ch : name) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    if (ascii) {
        // The usual name: lower-cased byte by byte, with no copy between.
        for (size_t i = 0; i < name.size() && out.size() <= most; ++i) {
            char c = name[i];
            put(c >= 'A' && c <= 'Z' ? static_cast<char32_t>(c - 'A' + 'a') : static_cast<char32_t>(c));
        }
    } else {
        // Lower-casing may turn one character into several (U+0130 gives
        // "i" and U+0307); each is judged on its own.
        std::string lower = unicode_lower(name);
        size_t i = 0;
        while (i < lower.size() && out.size() <= most) put(utf8_next(lower, i));
    }
    // The cut can end on "_"; a leading run never left one (empty output).
    if (out.size() > most) out.resize(most);
    while (!out.empty() && out.back() == '_') out.pop_back();
    if (out.empty()) return "x";
    return out;
}

}  // namespace

std::string slug(std::string_view name) { return slug_upto(name, kSlugMax); }

bool slug_whole(std::string_view name) {
    // Two characters past the cut are enough to tell: "_" never comes twice
    // in a row, so one of them is a kept character when the slug goes on.
    return slug_upto(name, kSlugMax + 2).size() <= kSlugMax;
}

std::string sanitize_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) {
        size_t start = i;
        char32_t c = utf8_next(name, i);
        bool reserved = c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
                        c == '?' || c == '*';
        if (is_control(c) || reserved) out += ' ';
        else out.append(name.substr(start, i - start));
    }
    return out;
}

bool is_short_id(std::string_view text, size_t max) noexcept {
    if (text.empty() || text.size() > max) return false;
    for (char ch : text) {
        if (!is_id_char(static_cast<unsigned char>(ch)) && ch != '_') return false;
    }
    return true;
}

bool is_deck_id(std::string_view id) noexcept { return is_short_id(id, kDeckIdMax); }

Status deck_id_check(std::string_view id) {
    if (is_deck_id(id)) return {};
    // A bad id may be anything a file held: the quote keeps only its head.
    return fail(fmt::format("deck id {} is not 1 to 64 of a-z, 0-9 and _", debug_quote(id)));
}

}  // namespace morvik
