#pragma once
// The text rules for names the host makes: slugs for generated ids, file-name
// text for exports, and the deck id rule of the deck store.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morvik {

// A display name as a short id: Unicode lower-cased, a-z and 0-9 kept, each
// run of other characters one "_", no "_" at either end, at most 48
// characters; "x" when nothing is left. Every slug passes `is_slug`.
std::string slug(std::string_view name);
// Whether `slug` keeps the whole name (no cut at 48 characters).
bool slug_whole(std::string_view name);

// The name with every control character and each of < > : " / \ | ? * turned
// into a blank; as many characters as the name.
std::string sanitize_file_name(std::string_view name);

// 1 to `max` bytes, each a-z, 0-9 or "_" (deck ids, flow ids).
bool is_short_id(std::string_view text, size_t max) noexcept;
// 1 to 64 bytes, each a-z, 0-9 or "_".
bool is_deck_id(std::string_view id) noexcept;
// The same check as an error: "deck id \"…\" is not 1 to 64 of a-z, 0-9 and _".
// The id is quoted escaped (`debug_quote`); past 72 characters only those
// are, followed by "…" and the id's length in bytes.
Status deck_id_check(std::string_view id);

}  // namespace morvik
