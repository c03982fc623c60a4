#pragma once
// The text rules for names the host makes: slugs for generated ids, file-name
// text for exports, and the deck id rule of the deck store.
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace morvik {

// A display name as a short id: Unicode lower-cased, a-z and 0-9 kept, each
// run of other characters one "_", no "_" at either end, at most 48
// characters; "x" when nothing is left. Every slug passes `is_slug`.
std::string slug(std::string_view name);
// Whether `slug` keeps the whole name (no cut at 48 characters).
bool slug_whole(std::string_view name);

// The one way an outside name or id (a scene, an entity, a file, a program)
// becomes the item part of state keys and library ids, so two different
// outside things never share keys. The segment is the name's slug when that
// slug is whole and `shared` is false. Any other name, one whose slug was
// cut or that may not take the slug, gets the slug's first 38 characters,
// "__" and a tag of eight base-36 characters of the SHA-256 of the whole
// name. A slug never holds "__", so a tagged segment never meets a plain
// one; the tag depends on the name alone, never on its place in a list.
std::string key_segment(std::string_view name, bool shared = false);
// The tag of a name (as a record of the key memory holds it), and the tagged
// segment of a name whose slug is whole, made from that slug and the tag: the
// name itself is not needed to tell which key it has.
std::string key_name_tag(std::string_view name);
std::string key_segment_tagged(std::string_view whole_slug, std::string_view tag);

// The names of one list of items of one kind (OBS's scenes, Home
// Assistant's entities, …, `kind` being their keys' prefix such as
// "obs.scene") and the key segment of each. A deck binds keys, so a name
// keeps the segment it was first given whatever other names come, go or
// came first: the plain slug goes to the first name seen with it and is
// remembered (`key_memory_holder`); every other name of that slug gets its
// tagged segment, before and after the holder goes. When names sharing a
// slug are first seen together, the one that is exactly its slug holds it;
// when none is, none does. A name that is not listed gets the segment it
// would have were it listed, so a verb or an event about any name finds the
// same key the list publishes.
class KeySegments {
public:
    explicit KeySegments(std::string kind) : kind_(std::move(kind)) {}
    template <class Range>
    KeySegments(std::string kind, const Range& names) : kind_(std::move(kind)) {
        for (const auto& n : names) add(n);
    }
    template <class Range, class Proj>
    KeySegments(std::string kind, const Range& items, Proj proj) : kind_(std::move(kind)) {
        for (const auto& e : items) add(proj(e));
    }

    std::string of(std::string_view name) const;
    bool contains(std::string_view name) const;
    std::size_t size() const noexcept { return size_; }
    const std::string& kind() const noexcept { return kind_; }
    void add(std::string_view name);
    void remove(std::string_view name);

private:
    struct Named {
        std::string name;
        bool whole;
    };
    std::string kind_;
    // The listed names by their slug; names sharing a slug are few.
    std::unordered_map<std::string, std::vector<Named>> by_slug_;
    std::size_t size_ = 0;
};

// The segments of a list of items by their `id` member.
template <class Items>
KeySegments key_segments_by_id(std::string kind, const Items& items) {
    return KeySegments(std::move(kind), items, [](const auto& e) -> const std::string& { return e.id; });
}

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
