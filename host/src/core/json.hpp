#pragma once
// JSON on nlohmann::json with the host's safety rules: outside input is parsed
// without exceptions and refused past 128 levels of nesting (nlohmann copies,
// compares and dumps recursively), and dumping never throws on text that is
// not UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace morvik {

// Dynamic objects: a std::map, so members come out in ascending byte order.
using Json = nlohmann::json;
// Records written in declared member order.
using OrderedJson = nlohmann::ordered_json;

inline constexpr int kJsonMaxDepth = 128;

// Parses outside input. Refuses a leading byte-order mark, trailing
// characters and nesting deeper than kJsonMaxDepth. The error is the reader's
// text, such as "expected value at line 1 column 1".
Result<Json> json_parse(std::string_view text);
Result<OrderedJson> json_parse_ordered(std::string_view text);
// The same, without the reason.
std::optional<Json> json_try_parse(std::string_view text);

// About how many bytes of memory the parsed form of `text` would take, read
// with the SAX interface (nothing is built); counting stops once past
// `stop_past`. Text that is not JSON counts what came before its fault.
std::size_t json_parsed_bytes(std::string_view text, std::size_t stop_past = SIZE_MAX);
// The largest parsed form a surface may send: larger documents are refused.
inline constexpr std::size_t kJsonParsedMax = std::size_t(256) << 20;

// Whether the top-level object of `text` names a member twice: a parsed value
// keeps only one of them, so settings files whose readers refuse repeated
// members ask the text. Text that is not JSON answers false.
bool json_top_member_twice(std::string_view text);

// Deepest nesting of arrays and objects in `text` (0 for a scalar); stops
// counting once past `limit`.
int json_text_depth(std::string_view text, int limit = kJsonMaxDepth + 1);
// The length of the JSON number that starts at `at` of `text`; 0 when none
// does, or one JSON does not allow starts there ("01", "1.", "-", ".5").
std::size_t json_number_length(std::string_view text, std::size_t at);
// Nesting depth of a value already in memory, iteratively (never recurses).
int json_value_depth(const Json& v, int limit = kJsonMaxDepth + 1);

// Compact text: no spaces, members in key order. Never throws; text that is
// not UTF-8 is replaced by U+FFFD (one per broken sequence, as `utf8_next`
// reads it). Floating-point numbers are written in their shortest form that
// reads back to the same double ("0.155734280072563", "1e-5"), a whole one
// with ".0"; a number that is not finite as null.
std::string json_dump(const Json& v);
std::string json_dump(const OrderedJson& v);
// Two-space indented text, ": " after a key.
std::string json_pretty(const Json& v);
std::string json_pretty(const OrderedJson& v);
// The pieces of that writer, for writers that walk records of their own.
void json_write_string(std::string& out, std::string_view s);
void json_write_double(std::string& out, double d);

// Number forms. A parsed 7 is unsigned, -1 signed, 7.0 floating point.
inline bool json_is_integer(const Json& v) { return v.is_number_integer(); }
// A non-negative JSON integer (unsigned, or a non-negative signed value built in code).
bool json_is_uint(const Json& v);
std::optional<uint64_t> json_as_uint(const Json& v);
std::optional<int64_t> json_as_int(const Json& v);
// Any JSON number as a double.
std::optional<double> json_as_number(const Json& v);
// The string of a member, or none when absent or not a string.
const std::string* json_member_str(const Json& obj, std::string_view key);
// A member, or nullptr when `obj` is not an object or lacks it.
const Json* json_member(const Json& obj, std::string_view key);

}  // namespace morvik
