#include "core/json.hpp"

#include <fmt/format.h>

#include <vector>

namespace morvik {

namespace {

struct DepthScan {
    int deepest = 0;
    size_t offset = 0;  // where nesting first reached `limit`, or the text's size
};

// One pass over the text, skipping strings, counting open brackets.
DepthScan depth_scan(std::string_view text, int limit) {
    int depth = 0;
    DepthScan out;
    out.offset = text.size();
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > out.deepest) {
                out.deepest = depth;
                if (out.deepest >= limit) {
                    out.offset = i;
                    return out;
                }
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return out;
}

}  // namespace

int json_text_depth(std::string_view text, int limit) { return depth_scan(text, limit).deepest; }

namespace {

// Line and column of a byte offset, counted the way a reader reports them.
std::pair<size_t, size_t> line_col(std::string_view text, size_t offset) {
    size_t line = 1, col = 0;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') { ++line; col = 0; }
        else ++col;
    }
    return {line, col + 1};
}

std::string reader_message(const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string_view w = e.what();
    if (auto p = w.find("] "); p != std::string_view::npos && w.starts_with("[json.exception")) w.remove_prefix(p + 2);
    return std::string(w);
}

template <class J>
Result<J> parse_impl(std::string_view text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return fail("expected value at line 1 column 1");
    }
    if (auto scan = depth_scan(text, kJsonMaxDepth + 1); scan.deepest > kJsonMaxDepth) {
        auto [l, c] = line_col(text, scan.offset);
        return fail(fmt::format("recursion limit exceeded at line {} column {}", l, c));
    }
    try {
        return J::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const nlohmann::json::exception& e) {
        return fail(reader_message(e));
    }
}

}  // namespace

Result<Json> json_parse(std::string_view text) { return parse_impl<Json>(text); }
Result<OrderedJson> json_parse_ordered(std::string_view text) { return parse_impl<OrderedJson>(text); }

std::optional<Json> json_try_parse(std::string_view text) {
    auto r = json_parse(text);
    if (!r) return std::nullopt;
    return std::move(*r);
}

int json_value_depth(const Json& v, int limit) {
    // Iterative walk: the value may be one we must not recurse into.
    std::vector<std::pair<const Json*, int>> stack{{&v, 0}};
    int deepest = 0;
    while (!stack.empty()) {
        auto [node, d] = stack.back();
        stack.pop_back();
        if (!node->is_structured()) continue;
        int here = d + 1;
        if (here > deepest) {
            deepest = here;
            if (deepest >= limit) return deepest;
        }
        for (const auto& child : *node) stack.emplace_back(&child, here);
    }
    return deepest;
}

std::string json_dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string json_dump(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }
std::string json_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string json_pretty(const OrderedJson& v) { return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace); }

bool json_is_uint(const Json& v) {
    if (v.is_number_unsigned()) return true;
    return v.is_number_integer() && v.get<int64_t>() >= 0;
}

std::optional<uint64_t> json_as_uint(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

std::optional<int64_t> json_as_int(const Json& v) {
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

std::optional<double> json_as_number(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
    if (v.is_number_float()) return v.get<double>();
    return std::nullopt;
}

const Json* json_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const std::string* json_member_str(const Json& obj, std::string_view key) {
    const Json* m = json_member(obj, key);
    if (!m || !m->is_string()) return nullptr;
    return m->get_ptr<const std::string*>();
}

}  // namespace morvik
