#include "core/json.hpp"
#include "core/json_sink.hpp"
#include "core/json_taking.hpp"
#include "core/json_peer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <cmath>
#include <vector>

#include "core/text.hpp"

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

// Counts what nlohmann's value tree would allocate, as the parser would
// build it: a slot per value (in its array, its object's tree node or the
// root), a heap string per string value and per member name, a heap map or
// vector per object or array, a tree node per member, vector room for each
// element (counted twice: vectors grow by doubling) and what the allocator
// adds to each block. False once past the limit.
class ParsedBytes {
public:
    explicit ParsedBytes(std::size_t stop_past) : stop_past_(stop_past) {}
    std::size_t bytes = sizeof(Json);

    bool scalar() { return add(0); }
    bool string(std::size_t n) { return add(block(sizeof(std::string)) + text(n)); }
    bool key(std::size_t n) { return bump(block(32 + sizeof(std::string) + sizeof(Json)) + text(n)); }
    bool open(bool array) {
        const bool ok = add(block(array ? sizeof(Json::array_t) : sizeof(Json::object_t)));
        in_array_.push_back(array);
        return ok;
    }
    void close() {
        if (!in_array_.empty()) in_array_.pop_back();
    }
    bool in_object() const { return !in_array_.empty() && !in_array_.back(); }

private:
    static std::size_t block(std::size_t n) { return (n + 8 + 15) / 16 * 16; }
    // A string's characters live on the heap past the small-string room.
    static std::size_t text(std::size_t n) { return n > 15 ? block(n + 1) : 0; }
    // A value: `n` bytes of its own, and its slot when an array holds it.
    bool add(std::size_t n) {
        if (!in_array_.empty() && in_array_.back()) n += 2 * sizeof(Json);
        return bump(n);
    }
    bool bump(std::size_t n) {
        bytes += n;
        return bytes <= stop_past_;
    }
    std::size_t stop_past_;
    std::vector<bool> in_array_;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the "\uXXXX" at `at`, or none.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
        const int d = hex_digit(text[k]);
        if (d < 0) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(d);
    }
    return unit;
}

// The length in bytes of the string whose opening quote is at `at` once its
// escapes are read, and where its text ends (past the closing quote); none
// when it never closes.
std::optional<std::size_t> string_read_length(std::string_view text, std::size_t& at) {
    std::size_t n = 0;
    std::size_t i = at + 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            at = i + 1;
            return n;
        }
        if (c != '\\') {
            ++n;
            ++i;
            continue;
        }
        if (auto unit = escaped_unit(text, i)) {
            auto low = *unit >= 0xD800 && *unit < 0xDC00 ? escaped_unit(text, i + 6) : std::nullopt;
            if (low && *low >= 0xDC00 && *low < 0xE000) {
                n += 4;
                i += 12;
            } else {
                n += *unit < 0x80 ? 1 : *unit < 0x800 ? 2 : 3;
                i += 6;
            }
            continue;
        }
        ++n;
        i += 2;
    }
    return std::nullopt;
}

// Where the next escape of a lone surrogate half starts at or after `from`,
// or npos. Backslashes only stand in strings in JSON, and escapes are read
// left to right, so "\\ud83c" (an escaped backslash, then text) is not one.
std::size_t next_lone_surrogate(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while ((i = text.find('\\', i)) != std::string_view::npos) {
        const std::optional<unsigned> unit = escaped_unit(text, i);
        if (!unit) {
            i += 2;  // another escape, or a fault the reader reports
            continue;
        }
        if (*unit >= 0xDC00 && *unit < 0xE000) return i;
        if (*unit >= 0xD800 && *unit < 0xDC00) {
            const std::optional<unsigned> low = escaped_unit(text, i + 6);
            if (!low || *low < 0xDC00 || *low >= 0xE000) return i;
            i += 12;
            continue;
        }
        i += 6;
    }
    return std::string_view::npos;
}

// Whether `t`, a number as JSON writes it, is past what a double holds
// (1e400, or 400 digits): the reader refuses such a number, and with it the
// whole text. A number below a double's least (1e-400) reads as 0 and
// stays. Only the first significant digits matter beyond the exponent: the
// largest double and the point past it where reading rounds to infinity are
// both whole numbers of 309 digits.
bool number_past_double(std::string_view t) {
    constexpr std::size_t kDigitsKept = 320;
    constexpr int64_t kExponentMost = int64_t(1) << 40;
    auto digit = [&](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    std::size_t i = t.starts_with('-') ? 1 : 0;
    std::string kept;  // the first significant digits
    int64_t whole_digits = 0, leading_zeros = 0;
    for (; digit(i); ++i) {
        if (kept.empty() && t[i] == '0') continue;
        ++whole_digits;
        if (kept.size() < kDigitsKept) kept += t[i];
    }
    if (i < t.size() && t[i] == '.') {
        for (++i; digit(i); ++i) {
            if (kept.empty() && t[i] == '0') {
                ++leading_zeros;
                continue;
            }
            if (kept.size() < kDigitsKept) kept += t[i];
        }
    }
    if (kept.empty()) return false;  // zero
    int64_t exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        const bool negative = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        for (; digit(i); ++i) exponent = std::min(exponent * 10 + (t[i] - '0'), kExponentMost);
        if (negative) exponent = -exponent;
    }
    // The power of ten of the first significant digit.
    const int64_t magnitude = (whole_digits > 0 ? whole_digits - 1 : -(leading_zeros + 1)) + exponent;
    if (magnitude != 308) return magnitude > 308;
    const std::string probe = kept.size() == 1 ? kept + "e308" : kept.substr(0, 1) + "." + kept.substr(1) + "e308";
    double d = 0;
    return std::from_chars(probe.data(), probe.data() + probe.size(), d).ec == std::errc::result_out_of_range;
}

}  // namespace

// The number JSON allows: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
std::size_t json_number_length(std::string_view text, std::size_t at) {
    auto digits = [&](std::size_t i) {
        std::size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        return j - i;
    };
    std::size_t i = at;
    if (i < text.size() && text[i] == '-') ++i;
    const std::size_t whole = digits(i);
    if (whole == 0 || (whole > 1 && text[i] == '0')) return 0;
    i += whole;
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction = digits(i + 1);
        if (fraction == 0) return 0;
        i += 1 + fraction;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        const std::size_t exponent = digits(j);
        if (exponent == 0) return 0;
        i = j + exponent;
    }
    return i - at;
}

namespace {

// Where the next number past a double's range starts at or after `from`
// (outside strings), and its length; npos when there is none.
std::pair<std::size_t, std::size_t> next_number_past_double(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // To the closing quote: one that an odd run of backslashes
            // escapes is text.
            std::size_t q = i;
            for (;;) {
                q = text.find('"', q + 1);
                if (q == std::string_view::npos) return {std::string_view::npos, 0};
                std::size_t slashes = 0;
                while (text[q - 1 - slashes] == '\\') ++slashes;
                if (slashes % 2 == 0) break;
            }
            i = q + 1;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        std::size_t end = i;
        bool exponent = false;
        for (; end < text.size(); ++end) {
            const char d = text[end];
            if (d == 'e' || d == 'E') exponent = true;
            else if (d != '+' && d != '-' && d != '.' && (d < '0' || d > '9')) break;
        }
        // Without an exponent a number is past a double's range only with
        // more than 308 digits, so most numbers are passed at a glance.
        if (exponent || end - i > 308) {
            const std::size_t n = json_number_length(text, i);
            if (n == end - i && number_past_double(text.substr(i, n))) return {i, n};
        }
        i = end;
    }
    return {std::string_view::npos, 0};
}

// Each number past a double's range becomes null, padded with blanks to its
// length (a reader's line and column stay true). True when there was one.
bool mend_numbers_past_double(std::string& text) {
    auto [at, n] = next_number_past_double(text, 0);
    if (at == std::string::npos) return false;
    do {
        text.replace(at, n, "null" + std::string(n - 4, ' '));
        std::tie(at, n) = next_number_past_double(text, at + n);
    } while (at != std::string::npos);
    return true;
}

}  // namespace

// A scan of the text, not a parse: no string is built, so counting a
// message that carries one long text costs no copy of it. For JSON it counts
// exactly what the reader would build; text that is not JSON is refused by
// the reader afterwards whatever the count.
std::size_t json_parsed_bytes(std::string_view text, std::size_t stop_past) {
    ParsedBytes counter(stop_past);
    bool expect_key = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        bool ok = true;
        switch (c) {
            case ' ':
            case '\t':
            case '\n':
            case '\r':
            case ':':
                ++i;
                continue;
            case ',':
                expect_key = counter.in_object();
                ++i;
                continue;
            case '{':
            case '[':
                ok = counter.open(c == '[');
                expect_key = c == '{';
                ++i;
                break;
            case '}':
            case ']':
                counter.close();
                expect_key = false;
                ++i;
                break;
            case '"': {
                auto n = string_read_length(text, i);
                if (!n) return counter.bytes;
                ok = expect_key ? counter.key(*n) : counter.string(*n);
                expect_key = false;
                break;
            }
            default: {
                if (!(c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n')) return counter.bytes;
                while (i < text.size() && !std::string_view(",]}: \t\n\r").contains(text[i])) ++i;
                ok = counter.scalar();
                break;
            }
        }
        if (!ok) break;
    }
    return counter.bytes;
}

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

// Builds the value as nlohmann's own reader does (the last of repeated
// members wins, errors are thrown as the reader throws them), but moves a
// long string out of the reader's buffer rather than copying it: a message
// carrying a big label then holds its text once while it is read, not twice.
class ValueBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit ValueBuilder(Json& root) : root_(root) {}
    // String values taken out of the text beforehand: the `ordinal`-th string
    // value met (counting values only, not member names) is `text`, which
    // stands in for what the text now holds there. In document order.
    struct TakenText {
        std::size_t ordinal;
        std::string text;
    };
    ValueBuilder(Json& root, std::vector<TakenText>& taken) : root_(root), taken_(&taken) {}

    bool null() { return put(nullptr); }
    bool boolean(bool b) { return put(b); }
    bool number_integer(number_integer_t n) { return put(n); }
    bool number_unsigned(number_unsigned_t n) { return put(n); }
    bool number_float(number_float_t n, const string_t&) { return put(n); }
    bool string(string_t& s) {
        const std::size_t ordinal = strings_++;
        if (taken_ && next_taken_ < taken_->size() && (*taken_)[next_taken_].ordinal == ordinal)
            return put(std::move((*taken_)[next_taken_++].text));
        // Shorter texts are copied: the reader's buffer keeps its room for
        // the next one.
        if (s.size() >= kMoveFrom) return put(std::move(s));
        return put(s);
    }
    bool binary(binary_t& b) { return put(std::move(b)); }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool key(string_t& k) {
        member_ = &stack_.back()->get_ref<Json::object_t&>()[k];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() { return close(); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

private:
    static constexpr std::size_t kMoveFrom = 4096;

    template <class V>
    Json* place(V&& v) {
        if (stack_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json& top = *stack_.back();
        if (top.is_array()) return &top.get_ref<Json::array_t&>().emplace_back(std::forward<V>(v));
        *member_ = Json(std::forward<V>(v));
        return member_;
    }
    template <class V>
    bool put(V&& v) {
        (void)place(std::forward<V>(v));
        return true;
    }
    bool open(Json::value_t kind) {
        stack_.push_back(place(kind));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> stack_;
    Json* member_ = nullptr;
    std::vector<TakenText>* taken_ = nullptr;
    std::size_t next_taken_ = 0;
    std::size_t strings_ = 0;
};

using TakenTexts = std::vector<ValueBuilder::TakenText>;

template <class J>
J parse_checked(std::string_view text, TakenTexts*) {
    return J::parse(text.begin(), text.end(), nullptr, true, false);
}

template <>
Json parse_checked<Json>(std::string_view text, TakenTexts* taken) {
    Json root;
    ValueBuilder builder = taken ? ValueBuilder(root, *taken) : ValueBuilder(root);
    (void)Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
    return root;
}

template <class J>
Result<J> parse_impl(std::string_view text, TakenTexts* taken = nullptr) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return fail("expected value at line 1 column 1");
    }
    if (auto scan = depth_scan(text, kJsonMaxDepth + 1); scan.deepest > kJsonMaxDepth) {
        auto [l, c] = line_col(text, scan.offset);
        return fail(fmt::format("recursion limit exceeded at line {} column {}", l, c));
    }
    // A lone surrogate's escape reads as U+FFFD, a number past a double's
    // range as null (see json_mend_peer_text).
    std::optional<std::string> mended = json_peer_text_mended(text);
    if (mended) text = *mended;
    try {
        return parse_checked<J>(text, taken);
    } catch (const nlohmann::json::exception& e) {
        return fail(reader_message(e));
    }
}

}  // namespace

bool json_mend_peer_text(std::string& text) {
    bool mended = false;
    for (std::size_t at = next_lone_surrogate(text, 0); at != std::string::npos;
         at = next_lone_surrogate(text, at + 6)) {
        text.replace(at, 6, "\\ufffd");
        mended = true;
    }
    return mend_numbers_past_double(text) || mended;
}

std::optional<std::string> json_peer_text_mended(std::string_view text) {
    if (next_lone_surrogate(text, 0) == std::string_view::npos &&
        next_number_past_double(text, 0).first == std::string_view::npos)
        return std::nullopt;
    std::string copy(text);
    json_mend_peer_text(copy);
    return copy;
}

Result<Json> json_parse(std::string_view text) { return parse_impl<Json>(text); }
Result<OrderedJson> json_parse_ordered(std::string_view text) { return parse_impl<OrderedJson>(text); }

std::optional<Json> json_try_parse(std::string_view text) {
    auto r = json_parse(text);
    if (!r) return std::nullopt;
    return std::move(*r);
}

namespace {

// A string value of at least this many bytes is taken out of the text before
// it is read.
constexpr std::size_t kTakenTextMin = std::size_t(1) << 20;

// The string literals of `text` worth taking out: long string values (not
// member names: no ":" follows) with nothing the reader would read
// differently from the bytes themselves (no escape, no control character)
// and valid UTF-8, so the reader would take each as it stands. Their
// positions (opening quote, closing quote) and ordinals among string values.
struct LongLiteral {
    std::size_t open, close, ordinal;
};

std::vector<LongLiteral> long_literals(std::string_view text) {
    std::vector<LongLiteral> found;
    std::size_t values = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            ++i;
            continue;
        }
        const std::size_t open = i;
        std::size_t end = i;
        if (!string_read_length(text, end)) break;  // never closes: not JSON
        std::size_t next = end;
        while (next < text.size() && std::string_view(" \t\n\r").contains(text[next])) ++next;
        i = end;
        if (next < text.size() && text[next] == ':') continue;  // a member name
        const std::size_t ordinal = values++;
        const std::string_view body = text.substr(open + 1, end - open - 2);
        if (body.size() < kTakenTextMin) continue;
        const bool plain = std::none_of(body.begin(), body.end(), [](char c) {
            return c == '\\' || static_cast<unsigned char>(c) < 0x20;
        });
        if (plain && utf8_valid(body)) found.push_back({open, end - 1, ordinal});
    }
    return found;
}

}  // namespace

std::optional<Json> json_try_parse_taking(std::string&& text) {
    json_mend_peer_text(text);  // in place: the text is ours
    std::vector<LongLiteral> found = long_literals(text);
    if (found.empty()) {
        std::optional<Json> parsed = json_try_parse(text);
        std::string().swap(text);
        return parsed;
    }
    // The text without the long values' bodies (each left as ""), and the
    // bodies: the longest becomes the message's own buffer, moved to its
    // front, so the longest text is never held twice.
    std::size_t longest = 0;
    for (std::size_t k = 1; k < found.size(); ++k)
        if (found[k].close - found[k].open > found[longest].close - found[longest].open) longest = k;
    std::string rest;
    TakenTexts taken;
    taken.reserve(found.size());
    std::size_t from = 0;
    for (std::size_t k = 0; k < found.size(); ++k) {
        rest.append(text, from, found[k].open + 1 - from);
        from = found[k].close;
        taken.push_back({found[k].ordinal, k == longest ? std::string()
                                                         : text.substr(found[k].open + 1, found[k].close - found[k].open - 1)});
    }
    rest.append(text, from, std::string::npos);
    const LongLiteral& big = found[longest];
    text.erase(big.close);
    text.erase(0, big.open + 1);
    taken[longest].text = std::move(text);

    auto r = parse_impl<Json>(rest, &taken);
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

namespace {

// The text of a JSON string between its quotes.
void write_string_body(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t i = 0;
    while (i < s.size()) {
        // Copy the run of characters that need no escape in one go.
        size_t run = i;
        while (run < s.size()) {
            auto r = static_cast<unsigned char>(s[run]);
            if (r < 0x20 || r == '"' || r == '\\' || r >= 0x80) break;
            ++run;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i == s.size()) break;
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t start = i;
            char32_t cp = utf8_next(s, i);
            if (utf8_replaced(s, start, i, cp)) out += "\xEF\xBF\xBD";
            else out.append(s.substr(start, i - start));
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
}

}  // namespace

void json_write_string(std::string& out, std::string_view s) {
    out += '"';
    write_string_body(out, s);
    out += '"';
}

void json_write_string_pieces(std::string& out, std::string_view s, const JsonSink& sink) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Cut only before an ASCII byte: no character or broken sequence
        // spans the cut, so the pieces read as the whole text reads.
        std::size_t end = std::min(s.size(), i + kJsonPiece);
        while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80) ++end;
        write_string_body(out, s.substr(i, end - i));
        i = end;
        if (out.size() >= kJsonPiece) {
            sink(out);
            out.clear();
        }
    }
    out += '"';
}

void json_write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<size_t>(end - buf));
    size_t e = text.find('e');
    if (e == std::string_view::npos) {
        out += text;
        // A whole number keeps a fraction part, so that it reads back as a float.
        if (text.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    // "1e-05" and "1e+20": the exponent without its "+" and leading zeros.
    out += text.substr(0, e + 1);
    std::string_view exponent = text.substr(e + 1);
    if (exponent.front() == '-') {
        out += '-';
        exponent.remove_prefix(1);
    } else if (exponent.front() == '+') {
        exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out += exponent;
}

namespace {

template <class N>
void write_integer(std::string& out, N n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, end);
}

// Compact (indent < 0) or indented text, the same shape nlohmann writes, but
// with the host's number and replacement rules.
// With a sink (compact text only), `out` is handed over and emptied each
// time it reaches `kJsonPiece` bytes.
template <class J>
void write_value(std::string& out, const J& v, int indent, int level, const JsonSink* sink = nullptr) {
    auto newline = [&](int at) {
        out += '\n';
        out.append(static_cast<size_t>(at * indent), ' ');
    };
    switch (v.type()) {
        case nlohmann::detail::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                if (indent >= 0) newline(level + 1);
                json_write_string(out, it.key());
                out += indent >= 0 ? ": " : ":";
                write_value(out, it.value(), indent, level + 1, sink);
            }
            if (indent >= 0) newline(level);
            out += '}';
            return;
        }
        case nlohmann::detail::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                if (indent >= 0) newline(level + 1);
                write_value(out, e, indent, level + 1, sink);
            }
            if (indent >= 0) newline(level);
            out += ']';
            return;
        }
        case nlohmann::detail::value_t::string:
            if (sink) json_write_string_pieces(out, v.template get_ref<const std::string&>(), *sink);
            else json_write_string(out, v.template get_ref<const std::string&>());
            break;
        case nlohmann::detail::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
        case nlohmann::detail::value_t::number_unsigned: write_integer(out, v.template get<uint64_t>()); return;
        case nlohmann::detail::value_t::number_integer: write_integer(out, v.template get<int64_t>()); return;
        case nlohmann::detail::value_t::number_float: json_write_double(out, v.template get<double>()); return;
        default: out += "null"; return;
    }
    if (sink && out.size() >= kJsonPiece) {
        (*sink)(out);
        out.clear();
    }
}

template <class J>
std::string dump_impl(const J& v, int indent) {
    std::string out;
    write_value(out, v, indent, 0);
    return out;
}

}  // namespace

std::string json_dump(const Json& v) { return dump_impl(v, -1); }
void json_dump_append(std::string& out, const Json& v) { write_value(out, v, -1, 0); }
void json_dump_pieces(const Json& v, const JsonSink& sink) {
    std::string out;
    write_value(out, v, -1, 0, &sink);
    if (!out.empty()) sink(out);
}
std::string json_dump(const OrderedJson& v) { return dump_impl(v, -1); }
std::string json_pretty(const Json& v) { return dump_impl(v, 2); }
std::string json_pretty(const OrderedJson& v) { return dump_impl(v, 2); }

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

std::optional<uint64_t> json_whole_uint(const Json& v) {
    if (!v.is_number_float()) return json_as_uint(v);
    const double d = v.get<double>();
    // 2^64 is the first double past the range; NaN fails every comparison.
    if (!(d >= 0.0 && d < 18446744073709551616.0) || d != std::floor(d)) return std::nullopt;
    return static_cast<uint64_t>(d);
}

std::optional<int64_t> json_whole_int(const Json& v) {
    if (!v.is_number_float()) return json_as_int(v);
    const double d = v.get<double>();
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::floor(d)) return std::nullopt;
    return static_cast<int64_t>(d);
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

namespace {

class TopKeys : public nlohmann::json_sax<Json> {
public:
    bool twice = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth_, true; }
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override { return ++depth_, true; }
    bool end_array() override { return --depth_, true; }
    bool key(string_t& k) override {
        if (depth_ == 1 && !keys_.insert(k).second) twice = true;
        return !twice;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    int depth_ = 0;
    std::set<std::string> keys_;
};

}  // namespace

bool json_top_member_twice(std::string_view text) {
    std::optional<std::string> mended = json_peer_text_mended(text);
    if (mended) text = *mended;
    TopKeys scan;
    try {
        (void)Json::sax_parse(text.begin(), text.end(), &scan, nlohmann::detail::input_format_t::json, false);
    } catch (...) {
        // The parse proper refuses what the scan could not read.
    }
    return scan.twice;
}


}  // namespace morvik
