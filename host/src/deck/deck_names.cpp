#include "deck/deck_names.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "deck/deck.hpp"
#include "deck/key_memory.hpp"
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

namespace {

constexpr size_t kTagChars = 8;
// The slug's head kept before "__" and the tag: 38 + 2 + 8 = 48.
constexpr size_t kTaggedHead = kSlugMax - 2 - kTagChars;

// Eight base-36 characters of the SHA-256 of the whole name: its first 64
// bits, as a number, in base 36 (36^8 is below 2^64, so all eight count).
std::string name_tag(std::string_view name) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out(kTagChars, '0');
    for (size_t i = kTagChars; i-- > 0;) {
        out[i] = kDigits[v % 36];
        v /= 36;
    }
    return out;
}

std::string tagged(std::string_view name) {
    std::string out = slug_upto(name, kTaggedHead);
    out += "__";
    out += name_tag(name);
    return out;
}

}  // namespace

std::string key_segment(std::string_view name, bool shared) {
    std::string s = slug_upto(name, kSlugMax + 2);
    if (s.size() <= kSlugMax && !shared) return s;
    return tagged(name);
}

std::string key_name_tag(std::string_view name) { return name_tag(name); }

std::string key_segment_tagged(std::string_view whole_slug, std::string_view tag) {
    // A whole slug's head is its first characters, as `slug_upto` cuts them.
    std::string out(whole_slug.substr(0, kTaggedHead));
    while (out.size() > 1 && out.back() == '_') out.pop_back();
    out += "__";
    out += tag;
    return out;
}

std::string KeySegments::of(std::string_view name) const {
    std::string s = slug_upto(name, kSlugMax + 2);
    if (s.size() > kSlugMax) return tagged(name);
    auto it = by_slug_.find(s);
    std::optional<std::string> holder = key_memory_holder(kind_, s, [&]() -> std::optional<std::string> {
        // Nobody held the slug yet: the listed names that would take it decide.
        if (it == by_slug_.end()) return std::nullopt;
        const Named* only = nullptr;
        std::size_t whole = 0;
        for (const Named& o : it->second) {
            if (!o.whole) continue;
            if (o.name == s) return name_tag(o.name);
            only = &o;
            ++whole;
        }
        if (whole == 0) return std::nullopt;
        return whole == 1 ? name_tag(only->name) : std::string();
    });
    // A slug no listed name takes: the name as it would be listed alone.
    if (!holder) return s;
    if (*holder == name_tag(name)) return s;
    return tagged(name);
}

bool KeySegments::contains(std::string_view name) const {
    auto it = by_slug_.find(slug(name));
    return it != by_slug_.end() &&
           std::any_of(it->second.begin(), it->second.end(), [&](const Named& o) { return o.name == name; });
}

void KeySegments::add(std::string_view name) {
    std::vector<Named>& group = by_slug_[slug(name)];
    for (const Named& n : group)
        if (n.name == name) return;
    group.push_back({std::string(name), slug_whole(name)});
    ++size_;
}

void KeySegments::remove(std::string_view name) {
    auto it = by_slug_.find(slug(name));
    if (it == by_slug_.end()) return;
    std::vector<Named>& group = it->second;
    auto at = std::find_if(group.begin(), group.end(), [&](const Named& o) { return o.name == name; });
    if (at == group.end()) return;
    group.erase(at);
    --size_;
    if (group.empty()) by_slug_.erase(it);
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
