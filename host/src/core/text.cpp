/*
 * Decodes, checks, trims and rewrites UTF-8 text, and builds case mapping, JSON field reading, URL
 * and base64 coding and random hex around that. The walks over characters go through `utf8_next`,
 * which moves the index by at least one byte and never past the end, so they finish on broken
 * input too. Functions that return a `string_view` point into the text or Json value they were
 * given, which must outlive the result. No state is kept between calls.
 */
#include "core/text.hpp"

#include <openssl/rand.h>
#include <sys/random.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace morvik {

// `i` must be below `s.size()`, since the first byte is read unchecked. For E2 82 AC, `cp` starts
// as 0x2, becomes 0x82, then 0x20AC, and `i` moves by three.
char32_t utf8_next(std::string_view s, size_t& i) noexcept {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) { ++i; return c; }
    int len;
    char32_t cp;
    // The range the second byte must fall in rules out overlong forms,
    // surrogates and values past U+10FFFF before the rest is looked at.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else { ++i; return 0xFFFD; }
    // A broken sequence is replaced as a whole: its longest start that could
    // still have become a character gives one U+FFFD.
    for (int k = 1; k < len; ++k) {
        if (i + k >= s.size()) { i += k; return 0xFFFD; }
        unsigned char d = byte(i + k);
        // The byte that breaks a sequence is not consumed: `i` stops on it and the next call reads
        // it as a first byte. E2 82 41 gives one U+FFFD and then 'A'.
        if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) { i += k; return 0xFFFD; }
        cp = (cp << 6) | (d & 0x3F);
    }
    i += len;
    return cp;
}

// A text may hold a real U+FFFD, spelled EF BF BD. Only other bytes that decode to it were broken,
// so the source bytes have to be compared as well.
bool utf8_replaced(std::string_view s, size_t start, size_t end, char32_t cp) noexcept {
    return cp == 0xFFFD && s.substr(start, end - start) != "\xEF\xBF\xBD";
}

// Picks the shortest form for the value. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2,
// 0x80 | 0x2C, which is E2 82 AC.
void utf8_append(std::string& out, char32_t cp) {
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Eight bytes at a time: long texts from peers are mostly plain ASCII.
bool is_ascii(std::string_view s) noexcept {
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        // Copied rather than read through a cast pointer, as the text may start at an address not
        // aligned for eight bytes.
        std::memcpy(&w, p, 8);
        // Tests the top bit of all eight bytes at once, so the machine's byte order makes no
        // difference.
        if (w & 0x8080808080808080ull) return false;
    }
    for (; n > 0; ++p, --n)
        if (static_cast<unsigned char>(*p) & 0x80) return false;
    return true;
}

bool utf8_valid(std::string_view s) noexcept {
    if (is_ascii(s)) return true;
    size_t i = 0;
    while (i < s.size()) {
        size_t before = i;
        // `utf8_next` moves `i`: it must run before `i` is read as the end.
        char32_t cp = utf8_next(s, i);
        if (utf8_replaced(s, before, i, cp)) return false;
    }
    return true;
}

// Folds A to Z only; other bytes must match exactly, so "É" and "é" differ.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    if (utf8_valid(s)) return std::string(s);
    std::string out;
    // A broken sequence of one byte grows to the three of U+FFFD, so this is a starting size and
    // not a bound.
    out.reserve(s.size() + 8);
    size_t i = 0;
    while (i < s.size()) utf8_append(out, utf8_next(s, i));
    return out;
}

bool is_unicode_space(char32_t c) noexcept {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    // ICU's White_Space property: the no-break space U+00A0 counts too.
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

namespace {

std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp = utf8_next(s, i);
        // Past U+FFFF a character needs a surrogate pair. U+1F600 less 0x10000 is 0xF600: its
        // upper bits 0x3D give D83D, its lower ten 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string from_utf16(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        // The bound check on `i + 1` comes before the read of the second unit. A pair is joined
        // into one character, since encoding its halves separately would give invalid UTF-8.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        utf8_append(out, cp);
    }
    return out;
}


// `fn` is one of ICU's `u_strToLower` or `u_strToUpper`. The empty locale passed to it is the root
// locale, so the result does not change with the system's language.
template <class Fn>
std::string map_case(std::string_view s, Fn fn) {
    std::u16string src = to_utf16(s);
    // Mapping can lengthen a text ("ß" becomes "SS"); the spare units spare most short texts a
    // second call.
    std::u16string dst(src.size() + 16, u'\0');
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                   reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
    // On overflow ICU still returns the length it needs, so the second call fits. `err` must be
    // cleared first, because ICU functions do nothing when handed a failure. The exact size leaves
    // no room for a terminator, which is only a warning and passes `U_FAILURE`.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        dst.assign(static_cast<size_t>(n), u'\0');
        err = U_ZERO_ERROR;
        n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
               reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
    }
    // When ICU fails, the caller gets the text back with its case unchanged.
    if (U_FAILURE(err)) return std::string(s);
    dst.resize(static_cast<size_t>(n));
    return from_utf16(dst);
}

}  // namespace

// Bytes from 0x80 up stay as they are, so UTF-8 text keeps its length and its other characters.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Plain ASCII skips the trip through UTF-16. Other text may change its length, and broken
// sequences in it come back as U+FFFD.
std::string unicode_lower(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return map_case(s, u_strToLower);
}

std::string unicode_upper(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    return map_case(s, u_strToUpper);
}

std::string_view trim_space_end(std::string_view s) noexcept {
    // A last byte below 0x80 is a character of its own: when it is no space,
    // there is nothing to trim and no need to walk the text.
    if (!s.empty()) {
        const auto last = static_cast<unsigned char>(s.back());
        if (last < 0x80 && !is_unicode_space(last)) return s;
    }
    // Walk forward, remembering where the last non-space character ended.
    size_t i = 0, end = 0;
    // Spaces inside the text are passed over by a later `end`: for "a b  " it goes to 1, then 3,
    // and stays there. A text of spaces alone leaves it at 0.
    while (i < s.size()) {
        char32_t cp = utf8_next(s, i);
        if (!is_unicode_space(cp)) end = i;
    }
    return s.substr(0, end);
}

std::string_view trim_space(std::string_view s) noexcept {
    size_t i = 0;
    while (i < s.size()) {
        size_t at = i;
        if (!is_unicode_space(utf8_next(s, i))) {
            // `utf8_next` has already passed the first non-space character, so step back to keep
            // it.
            i = at;
            break;
        }
    }
    return trim_space_end(s.substr(i));
}

// Counts code points, not what a reader sees as letters: an "e" followed by a combining accent is
// two. A broken sequence counts as one.
size_t char_count(std::string_view s) noexcept {
    size_t i = 0, n = 0;
    while (i < s.size()) {
        utf8_next(s, i);
        ++n;
    }
    return n;
}

// The cut falls between characters, never inside one. A text shorter than `n` comes back whole.
std::string_view take_chars(std::string_view s, size_t n) noexcept {
    size_t i = 0;
    while (n > 0 && i < s.size()) {
        utf8_next(s, i);
        --n;
    }
    return s.substr(0, i);
}

std::string drop_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t at = i;
        char32_t cp = utf8_next(s, i);
        // Copies the original bytes instead of encoding `cp` again, so what is kept stays exactly
        // as it came.
        if (!is_control(cp)) out.append(s.substr(at, i - at));
    }
    return out;
}

std::string_view json_str(const Json& v, std::string_view key) { return trim_space(json_str_whole(v, key)); }

std::string_view json_str_whole(const Json& v, std::string_view key) {
    const std::string* s = json_member_str(v, key);
    // A null pointer gives an empty view, which a caller cannot tell from a member that is an
    // empty string.
    return s ? std::string_view(*s) : std::string_view{};
}

std::string clean_text(std::string_view text, size_t max) {
    std::string kept;
    // A character takes at most four bytes, so a huge text with a small `max` reserves little.
    kept.reserve(std::min(text.size(), max * 4));
    size_t i = 0, count = 0;
    while (i < text.size() && count < max) {
        size_t at = i;
        char32_t cp = utf8_next(text, i);
        // Dropped controls do not count toward `max`, but spaces trimmed at the end do: with `max`
        // 3, "  abc" is cut to "  a" and returned as "a".
        if (is_control(cp)) continue;
        kept.append(text.substr(at, i - at));
        ++count;
    }
    return std::string(trim_space(kept));
}

std::string json_clean_text(const Json& v) {
    std::string text;
    // A string is taken by its content, without JSON quotes; other values are taken as their JSON
    // text. Both then share the limit of 200 characters.
    if (v.is_null()) text = "";
    else if (v.is_string()) text = v.get_ref<const std::string&>();
    else text = json_dump(v);
    return clean_text(text, 200);
}

bool text_is_plain(std::string_view text, size_t max) noexcept {
    size_t i = 0, count = 0;
    while (i < text.size()) {
        if (is_control(utf8_next(text, i))) return false;
        // Stops at the first character too many, so a long text is not walked to its end.
        if (++count > max) return false;
    }
    return count >= 1;
}

std::string url_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Works on bytes, so "é" becomes %C3%A9, and a space becomes %20, not a plus. The unsigned
    // type keeps `c >> 4` within the 16 digits.
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string query_join(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        // After the first pair `out` holds at least its '=', so even an empty key and value get a
        // separator after them. Fields a = "x y" and b = "" give a=x%20y&b=.
        if (!out.empty()) out += '&';
        out += url_encode(k);
        out += '=';
        out += url_encode(v);
    }
    return out;
}

void random_bytes(void* out, size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    if (n == 0) return;
    if (RAND_bytes(p, static_cast<int>(n)) == 1) return;
    // OpenSSL could not seed: ask the kernel directly.
    size_t got = 0;
    while (got < n) {
        // The kernel may fill less than asked or be interrupted by a signal, so `got` tracks what
        // is filled and the loop asks for the rest.
        ssize_t r = getrandom(p + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // No cryptographic source at all: predictable ids and keys would be worse than stopping.
            std::abort();
        }
        got += static_cast<size_t>(r);
    }
}

// `n` counts digits, not bytes.
std::string random_hex(size_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::vector<uint32_t> draws(n);
    random_bytes(draws.data(), n * sizeof(uint32_t));
    std::string out(n, '0');
    // The top four bits of a draw run evenly from 0 to 15: 0xA3000000 gives 10, the digit 'a'.
    for (size_t i = 0; i < n; ++i) out[i] = hex[draws[i] >> 28];
    return out;
}

// Both kinds of slash separate, whatever system the path came from: "C:\Apps\Foo.EXE" gives "foo".
// A path that ends in a slash gives an empty name.
std::string app_name_of_path(std::string_view path) {
    std::string_view p = trim_space(path);
    size_t cut = p.find_last_of("/\\");
    if (cut != std::string_view::npos) p = p.substr(cut + 1);
    std::string name = unicode_lower(p);
    // Checked after lowering, so ".EXE" matches too. The trim that follows removes a space left
    // before the suffix, as in "foo .exe".
    if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
    return std::string(trim_space(name));
}

// Accepts no line breaks or spaces, and no text with its padding left off. An empty text decodes
// to an empty string, not to a failure.
std::optional<std::string> base64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t g = 0; g < text.size(); g += 4) {
        const bool last = g + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[g + k];
            if (c == '=') {
                // Padding only at the very end: "xx==" or "xxx=".
                if (!last || k < 2) return std::nullopt;
                ++pad;
                v[k] = 0;
                continue;
            }
            // Refuses a character after padding, as in "xx=x".
            if (pad > 0) return std::nullopt;
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Four values of six bits make three bytes. "TWE=" is 19, 22, 4, 0, so `bits` is 0x4D6100
        // and the output "Ma". "TWF=" leaves 0x40 in the unused byte and is refused, so no two
        // texts decode to the same bytes.
        uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        // The bits past the last whole byte are zero.
        if (pad == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
        if (pad == 1 && (bits & 0xFF) != 0) return std::nullopt;
        out += static_cast<char>(bits >> 16);
        if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(bits & 0xFF);
    }
    return out;
}

}  // namespace morvik
