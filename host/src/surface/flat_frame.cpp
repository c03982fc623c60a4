/*
 * Reads a surface's text message into Json, trying a narrow single-pass reader before the general
 * ones. flat_frame_parse drives a Reader whose position only moves forward, and gives up at the
 * first thing outside the narrow form. Its none therefore means "not taken here", not "bad JSON",
 * and surface_frame_parse then chooses a general reader by the message's size class.
 */
#include "surface/flat_frame.hpp"

#include <cstdint>
#include <string>

#include "core/json_taking.hpp"

namespace morvik {

namespace {

// A read that fails may have consumed part of the text, as number() does with a lone minus, so a
// Reader is of no use after a none.
struct Reader {
    std::string_view text;
    std::size_t at = 0;

    void skip_space() {
        while (at < text.size()) {
            char c = text[at];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++at;
        }
    }
    bool take(char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    // What follows the word is not looked at: in "truex" the word is taken, and the caller then
    // fails on the x where a comma or brace must stand.
    bool take_word(std::string_view w) {
        if (text.substr(at, w.size()) != w) return false;
        at += w.size();
        return true;
    }
    // Printable ASCII only, with no escapes.
    std::optional<std::string_view> string() {
        // The result is a view into the text without its quotes. For "ab" in quotes at position 0,
        // start is 1, the closing quote is at 3, and the view is 2 long.
        if (!take('"')) return std::nullopt;
        const std::size_t start = at;
        while (at < text.size()) {
            // Where char is signed, bytes past ASCII would be negative; as unsigned they fall in
            // the refused range from 0x7f up.
            const auto c = static_cast<unsigned char>(text[at]);
            if (c == '"') {
                ++at;
                return text.substr(start, at - 1 - start);
            }
            if (c < 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
            ++at;
        }
        return std::nullopt;
    }
    // A whole number of at most 18 digits: unsigned, or signed with a minus,
    // as the general reader gives them; none for anything else.
    std::optional<Json> number() {
        const bool negative = take('-');
        const std::size_t start = at;
        std::uint64_t v = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // A long run of digits may wrap here, which is defined for unsigned, and the digit
            // count below then refuses it. Eighteen digits fit both the signed and the unsigned
            // type.
            v = v * 10 + static_cast<std::uint64_t>(text[at] - '0');
            ++at;
        }
        const std::size_t digits = at - start;
        // "0" passes, but "07" is refused, as JSON allows no leading zero.
        if (digits == 0 || digits > 18 || (digits > 1 && text[start] == '0')) return std::nullopt;
        if (at < text.size() && (text[at] == '.' || text[at] == 'e' || text[at] == 'E')) return std::nullopt;
        // Made signed before the minus is applied, since negating the unsigned value would wrap.
        if (negative) return Json(-static_cast<std::int64_t>(v));
        return Json(v);
    }
    std::optional<Json> value() {
        if (at >= text.size()) return std::nullopt;
        const char c = text[at];
        if (c == '"') {
            auto s = string();
            if (!s) return std::nullopt;
            return Json(std::string(*s));
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        if (take_word("true")) return Json(true);
        if (take_word("false")) return Json(false);
        if (take_word("null")) return Json(nullptr);
        return std::nullopt;
    }
};

}  // namespace

std::optional<Json> flat_frame_parse(std::string_view text) {
    Reader r{text};
    r.skip_space();
    if (!r.take('{')) return std::nullopt;
    Json out = Json::object();
    r.skip_space();
    if (!r.take('}')) {
        for (;;) {
            r.skip_space();
            auto key = r.string();
            if (!key) return std::nullopt;
            r.skip_space();
            if (!r.take(':')) return std::nullopt;
            r.skip_space();
            auto v = r.value();
            if (!v) return std::nullopt;
            // A repeated member keeps its last value, as with the general reader.
            out[std::string(*key)] = std::move(*v);
            r.skip_space();
            // After a comma another key must come, so a trailing comma as in {"a":1,} fails at the
            // next string().
            if (r.take(',')) continue;
            if (r.take('}')) break;
            return std::nullopt;
        }
    }
    r.skip_space();
    if (r.at != text.size()) return std::nullopt;
    return out;
}

std::optional<Json> surface_frame_parse(std::string&& text, bool big) {
    std::optional<Json> parsed;
    // The quick reader only views the text, so a refusal leaves it whole for the readers below.
    if (text.size() <= kFlatFrameMax) parsed = flat_frame_parse(text);
    if (!parsed && !big) parsed = json_try_parse(text);
    // A long label is kept in the text's own buffer rather than copied.
    if (!parsed && big && json_parsed_bytes(text, kJsonParsedMax) <= kJsonParsedMax)
        parsed = json_try_parse_taking(std::move(text));
    return parsed;
}

}  // namespace morvik
