#pragma once
// Unicode-aware text helpers (ICU underneath) and the small shared text, URL
// and random helpers every subsystem uses.
#include <cstdint>
#include <optional>
#include <string>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace morvik {

// ---- UTF-8 walking ----
// Decodes one code point at `i` and advances `i`. What is not UTF-8 decodes
// as U+FFFD, one for each broken sequence: a byte that cannot start one, or
// the longest start of a sequence that the next byte (or the end) breaks off.
// Every reader and writer of the host replaces bad bytes by this one rule.
char32_t utf8_next(std::string_view s, size_t& i) noexcept;
// Whether `utf8_next` answered `cp` for the bytes [start, end) of `s` because
// they are not UTF-8 (and not a real U+FFFD).
bool utf8_replaced(std::string_view s, size_t start, size_t end, char32_t cp) noexcept;
void utf8_append(std::string& out, char32_t cp);
bool utf8_valid(std::string_view s) noexcept;
// `s` as UTF-8 text, what is not UTF-8 replaced by U+FFFD as `utf8_next` reads it.
std::string utf8_lossy(std::string_view s);

// Equal when ASCII letters are compared without case.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept;

// v is exactly one of the allowed words.
inline bool one_of(std::string_view v, std::initializer_list<std::string_view> allowed) noexcept {
    for (std::string_view a : allowed)
        if (v == a) return true;
    return false;
}

// A control character: below 32, or 127 to 159.
constexpr bool is_control(char32_t c) noexcept { return c < 32 || (c >= 127 && c <= 159); }
// Unicode White_Space.
bool is_unicode_space(char32_t c) noexcept;

// Only A-Z lower-cased, for names that are ASCII by protocol (HTTP header
// names, host names).
std::string ascii_lower(std::string_view s);

// ---- Unicode text ----
// Full case mapping by the root locale: "ß" upper-cases to "SS".
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);
// Unicode White_Space trimmed from both ends (a view into `s`).
std::string_view trim_space(std::string_view s) noexcept;
std::string_view trim_space_end(std::string_view s) noexcept;

// A name or path as an app id: trimmed, its last path part ("/" or "\\"),
// lower case, without a final ".exe". Pages name their apps and the host
// names the app in front this same way, so the two compare.
std::string app_name_of_path(std::string_view path);
// Count of code points.
size_t char_count(std::string_view s) noexcept;
// The first `n` code points (a view into `s`).
std::string_view take_chars(std::string_view s, size_t n) noexcept;
// `s` without its control characters.
std::string drop_controls(std::string_view s);

// ---- shared helpers ----
// A string member of an object, trimmed; the empty text otherwise.
std::string_view json_str(const Json& v, std::string_view key);
// A string member of an object as it stands, untrimmed: the name of an
// outside app's item goes back to the app whole ("Game " and "Game" may be
// two of its items). The empty text otherwise.
std::string_view json_str_whole(const Json& v, std::string_view key);
// Control characters dropped, the first `max` characters kept, then trimmed.
std::string clean_text(std::string_view text, size_t max);
// A value as text (null "", booleans, numbers and compact JSON), then clean_text(…, 200).
std::string json_clean_text(const Json& v);
// 1 to `max` characters and no control character.
bool text_is_plain(std::string_view text, size_t max) noexcept;
// Standard base64, strictly: padded, no white space, zero leftover bits.
std::optional<std::string> base64_decode_strict(std::string_view text);
// Percent-encoding of every byte but A-Z a-z 0-9 - . _ ~ (upper-case hex).
std::string url_encode(std::string_view text);
// "k=v&k2=v2" with each key and value url-encoded.
std::string query_join(const std::vector<std::pair<std::string, std::string>>& fields);
// `n` lower-case hex digits from the operating system's cryptographic source.
std::string random_hex(size_t n);
// `n` bytes from the operating system's cryptographic source.
void random_bytes(void* out, size_t n);

}  // namespace morvik
