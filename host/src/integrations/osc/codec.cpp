/*
 * Translates between OSC packets and argument lists. osc_decode hands the packet to decode_into,
 * which recurses through bundles and passes each message to decode_message; all append to one
 * vector, which keeps packet order. Damaged input raises no error: what was read before the damage
 * is kept. osc_encode writes a single message, and osc_value_parse turns a written value into the
 * argument it takes. Padding is counted from the start of a message, so spans and output buffers
 * must begin there.
 */
#include "integrations/osc/codec.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text.hpp"

namespace morvik {

namespace {

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t pad4(size_t n) { return (n + 3) & ~size_t(3); }

// Shifts give the same big-endian reading on any host; the caller must have checked that 4 bytes
// remain.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// A text followed by one NUL and NULs up to the next multiple of 4.
void put_padded(std::vector<uint8_t>& out, std::string_view s) {
    // The closing NUL is always written, so "abc" takes 4 bytes but "/abc" takes 8.
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    while (out.size() % 4) out.push_back(0);
}

// The NUL-terminated text at `at`: its end (the NUL's index), or npos.
size_t nul_at(std::span<const uint8_t> b, size_t at) {
    for (size_t i = at; i < b.size(); ++i)
        if (b[i] == 0) return i;
    return std::string_view::npos;
}

// The view points into the packet, so whatever is kept must be copied.
std::string_view text_of(std::span<const uint8_t> b, size_t from, size_t to) {
    return std::string_view(reinterpret_cast<const char*>(b.data()) + from, to - from);
}

// Without a valid address nothing is added. With one, the message is added even if its tags are
// missing or bad, or its arguments break off early.
void decode_message(std::span<const uint8_t> b, std::vector<OscMessage>& out) {
    size_t nul = nul_at(b, 0);
    if (nul == std::string_view::npos) return;
    std::string_view address = text_of(b, 0, nul);
    if (address.empty() || address[0] != '/' || !utf8_valid(address)) return;
    OscMessage m{std::string(address), {}};
    size_t tags_at = pad4(nul + 1);
    size_t tags_end = tags_at < b.size() ? nul_at(b, tags_at) : std::string_view::npos;
    if (tags_end == std::string_view::npos) {
        out.push_back(std::move(m));
        return;
    }
    std::string_view tags = text_of(b, tags_at, tags_end);
    if (tags.empty() || tags[0] != ',' || !utf8_valid(tags)) {
        out.push_back(std::move(m));
        return;
    }
    // May lie past the end of the packet, so each tag that carries data checks the bounds before
    // reading.
    size_t at = pad4(tags_end + 1);
    for (size_t t = 1; t < tags.size() && m.args.size() < kOscMaxArgs; ++t) {
        const char tag = tags[t];
        if (tag == 'i' || tag == 'f') {
            if (at + 4 > b.size()) break;
            uint32_t raw = be32(b.data() + at);
            at += 4;
            if (tag == 'i') {
                m.args.emplace_back(static_cast<int32_t>(raw));
            } else {
                float f;
                std::memcpy(&f, &raw, 4);
                m.args.emplace_back(f);
            }
        } else if (tag == 's') {
            size_t end = at < b.size() ? nul_at(b, at) : std::string_view::npos;
            if (end == std::string_view::npos) break;
            std::string_view s = text_of(b, at, end);
            if (!utf8_valid(s)) break;
            m.args.emplace_back(std::string(s));
            at = pad4(end + 1);
        } else if (tag == 'T') {
            // T and F have no data bytes, so `at` stays where it is.
            m.args.emplace_back(OscTrue{});
        } else if (tag == 'F') {
            m.args.emplace_back(OscFalse{});
        } else {
            // The data length of an unknown tag isn't known, so later arguments can't be found;
            // the earlier ones stay.
            break;
        }
    }
    out.push_back(std::move(m));
}

void decode_into(std::span<const uint8_t> b, int depth, std::vector<OscMessage>& out) {
    static constexpr uint8_t kBundle[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
    if (b.size() >= 8 && std::memcmp(b.data(), kBundle, 8) == 0) {
        // 20 bytes are the 8-byte marker, the 8-byte time tag and one element size.
        if (depth > kOscMaxBundleDepth || b.size() < 20) return;
        // Skips the marker and the time tag; the time is not read, so messages count as due at
        // once.
        size_t at = 16;
        while (at + 4 <= b.size()) {
            uint32_t size = be32(b.data() + at);
            at += 4;
            // Compared with what is left rather than as `at + size`, which can't overflow because
            // `at` never passes the end.
            if (size > b.size() - at) return;
            decode_into(b.subspan(at, size), depth + 1, out);
            at += size;
        }
        return;
    }
    if (b.empty()) return;
    decode_message(b, out);
}

// from_chars takes no leading "+", so it is removed here, and "+-5" is refused. A number outside
// 32 bits fails as well.
bool parse_int32(std::string_view s, int32_t& out) {
    if (s.empty()) return false;
    const bool plus = s[0] == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return false;
    std::string_view digits = s[0] == '-' ? s.substr(1) : s;
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::vector<OscMessage> osc_decode(std::span<const uint8_t> bytes, int depth) {
    std::vector<OscMessage> out;
    decode_into(bytes, depth, out);
    return out;
}

std::vector<uint8_t> osc_encode(std::string_view address, const std::vector<OscArg>& args) {
    std::vector<uint8_t> out;
    put_padded(out, address);
    std::string tags = ",";
    // The letters follow the order of OscArg's alternatives; changing one without the other would
    // write wrong tags.
    for (const auto& a : args) tags += "fisTF"[a.index()];
    put_padded(out, tags);
    for (const auto& a : args) {
        if (const float* f = std::get_if<float>(&a)) {
            uint32_t raw;
            std::memcpy(&raw, f, 4);
            put32(out, raw);
        } else if (const int32_t* i = std::get_if<int32_t>(&a)) {
            put32(out, static_cast<uint32_t>(*i));
        } else if (const std::string* s = std::get_if<std::string>(&a)) {
            put_padded(out, *s);
        }
    }
    return out;
}

// Tries the strictest form first: "5i" is an integer, "5" a float. "2147483648i" doesn't fit 32
// bits and, because of its "i", isn't a float either, so it stays a text.
OscArg osc_value_parse(std::string_view text) {
    if (text == "true") return OscTrue{};
    if (text == "false") return OscFalse{};
    int32_t i;
    if (text.size() >= 2 && text.back() == 'i' && parse_int32(text.substr(0, text.size() - 1), i)) return i;
    if (!text.empty()) {
        // Digits, a sign, a point and an exponent only: "nan", "inf" and hex
        // stay texts.
        bool plain = true;
        for (char c : text) plain = plain && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E');
        float f;
        std::string_view s = text;
        if (plain && s[0] == '+') s.remove_prefix(1);
        if (plain && !s.empty()) {
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
            if (ec == std::errc() && p == s.data() + s.size() && std::isfinite(f)) return f;
        }
    }
    size_t a = 0, b = text.size();
    while (a < b && text[a] == '"') ++a;
    while (b > a && text[b - 1] == '"') --b;
    // Quotes force a text: "true" written within double quotes fails every test above and arrives
    // here as the word alone.
    return std::string(text.substr(a, b - a));
}

}  // namespace morvik
