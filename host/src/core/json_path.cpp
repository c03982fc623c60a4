/*
 * Walks a dotted path through a parsed JSON value and turns what it finds into a short display
 * text; the walk hands back a pointer into the caller's document, so that document must outlive it
 * unchanged.
 */
#include "core/json_path.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace morvik {

std::optional<uint64_t> json_decimal_index(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = uint64_t(c - '0');
        // Tested before multiplying, so v never wraps: with v at 1844674407370955161 a last digit
        // 5 still fits, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

const Json* json_path_get(const Json& value, std::string_view path) {
    const Json* at = &value;
    while (true) {
        size_t dot = path.find('.');
        std::string_view part = trim_space(path.substr(0, dot));
        // An empty part leaves `at` where it is, so "a..b" reads as "a.b" and "a." may end on a
        // scalar.
        if (!part.empty()) {
            if (at->is_object()) {
                auto it = at->find(part);
                if (it == at->end()) return nullptr;
                at = &*it;
            } else if (at->is_array()) {
                auto i = json_decimal_index(part);
                if (!i || *i >= at->size()) return nullptr;
                at = &(*at)[size_t(*i)];
            } else {
                return nullptr;
            }
        }
        if (dot == std::string_view::npos) return at;
        path.remove_prefix(dot + 1);
    }
}

std::optional<std::string> json_value_text(const Json& value) {
    std::string text;
    if (value.is_boolean()) {
        text = value.get<bool>() ? "On" : "Off";
    } else if (value.is_number_integer() && !value.is_number_unsigned()) {
        text = std::to_string(value.get<int64_t>());
    } else if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(INT64_MAX)) {
        text = std::to_string(value.get<uint64_t>());
    } else if (value.is_number()) {
        // Integers above INT64_MAX come here too, rounded to a double. The point stops the zero
        // stripping, so 100.00 becomes "100", not "1".
        text = fmt::format("{:.2f}", value.get<double>());
        while (!text.empty() && text.back() == '0') text.pop_back();
        while (!text.empty() && text.back() == '.') text.pop_back();
    } else if (value.is_string()) {
        std::string_view s = value.get_ref<const std::string&>();
        s = s.substr(0, s.find('\n'));
        if (s.ends_with('\r')) s.remove_suffix(1);
        text = std::string(s);
    } else {
        return std::nullopt;
    }
    // Controls go before the cut, so they don't use up the 64; outer spaces do, being trimmed
    // last.
    return std::string(trim_space(take_chars(drop_controls(text), 64)));
}

}  // namespace morvik
