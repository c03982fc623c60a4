#pragma once
// The deck document (schema 2): the user's pages of tiles, each tile with its
// actions, feedback rules, bindings and safety options. Every record keeps the
// members it does not know in `extra`, so whatever the Bench or another part
// of the host stores in the document survives a read and a write unchanged.
//
// One reader (`deck_read`, which also brings a schema-1 document up to date)
// and three writers (a JSON value, compact text, pretty text).
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace morvik {

// Members a record does not know, ordered by name in ascending byte order.
using Extra = Json::object_t;

// The schema this host reads and writes.
inline constexpr uint32_t kDeckSchema = 2;

namespace deck {

// One action of a trigger, or the write action of a value binding.
struct Action {
    std::string action;               // verb id, e.g. "obs.scene"
    uint32_t v = 1;
    Json settings = Json::object();  // the verb's parameters, any shape (null kept)
    Extra extra;

    friend bool operator==(const Action&, const Action&);
};

}  // namespace deck

struct Feedback {
    std::string when;  // a feedback expression
    Json set;          // applied to the tile while `when` holds
    Extra extra;

    friend bool operator==(const Feedback&, const Feedback&);
};

struct ValueBinding {
    std::string read;  // state key shown
    deck::Action write;
    Extra extra;

    friend bool operator==(const ValueBinding&, const ValueBinding&);
};

struct MeterBinding {
    std::string read;
    std::optional<std::string> clip;
    Extra extra;

    friend bool operator==(const MeterBinding&, const MeterBinding&);
};

struct Safety {
    bool release_on_link_loss = false;
    Extra extra;

    friend bool operator==(const Safety&, const Safety&);
};

// An optional record held on the heap. Most tiles have no value binding,
// meter or safety options: in a box such a tile pays one pointer for each
// instead of the record's whole size. Reads like `std::optional`; copies are
// deep.
template <class T>
class Boxed {
public:
    Boxed() = default;
    Boxed(std::nullopt_t) {}
    Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}
    Boxed(std::optional<T> v) {
        if (v) p_ = std::make_unique<T>(std::move(*v));
    }
    Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    Boxed& operator=(std::nullopt_t) {
        p_.reset();
        return *this;
    }
    Boxed& operator=(T v) {
        if (p_) *p_ = std::move(v);
        else p_ = std::make_unique<T>(std::move(v));
        return *this;
    }
    Boxed& operator=(std::optional<T> v) {
        if (v) return *this = std::move(*v);
        p_.reset();
        return *this;
    }

    bool has_value() const { return p_ != nullptr; }
    explicit operator bool() const { return p_ != nullptr; }
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    void reset() { p_.reset(); }
    template <class... A>
    T& emplace(A&&... args) {
        p_ = std::make_unique<T>(std::forward<A>(args)...);
        return *p_;
    }

    friend bool operator==(const Boxed& a, const Boxed& b) {
        return a.has_value() == b.has_value() && (!a || *a == *b);
    }
    friend bool operator==(const Boxed& a, std::nullopt_t) { return !a; }

private:
    std::unique_ptr<T> p_;
};

// Trigger name ("down", "up", "hold", "hold_release", "double", …) to its actions.
using Triggers = std::map<std::string, std::vector<deck::Action>, std::less<>>;

// One tile.
struct Control {
    std::string id;
    std::string kind;
    std::optional<Json> cells;
    std::optional<std::array<uint32_t, 4>> rect;
    std::optional<uint32_t> order;
    std::optional<Json> style;
    std::optional<std::string> label_from;
    std::vector<Feedback> feedback;
    Boxed<ValueBinding> value;
    Boxed<MeterBinding> meter;
    Boxed<Safety> safety;
    bool pickup = false;
    Triggers triggers;
    Extra extra;

    friend bool operator==(const Control&, const Control&);
};

struct Page {
    std::string page_id;
    std::string name;
    std::string kind = "custom";
    bool strip = true;
    Json settings;  // any shape; null when absent
    std::vector<Control> tiles;
    Extra extra;

    friend bool operator==(const Page&, const Page&);
};

struct Deck {
    uint32_t schema = kDeckSchema;
    std::string deck_id;
    std::string name;
    std::optional<std::string> open;
    std::vector<Page> pages;
    Extra extra;  // "hw_outputs", "flows", "automations", "look" live here

    friend bool operator==(const Deck&, const Deck&);
};

// ---- reading ----

// Reads a parsed deck document, migrating a schema-1 document first. The
// value is consumed. Errors are the reader's texts ("missing field `pages`",
// "invalid type: integer `5`, expected a string", …).
Result<Deck> deck_read(Json doc);
// Reads and parses a deck file, then `deck_read`. Errors name the file.
Result<Deck> deck_load_file(const std::filesystem::path& path);
// The same for the bytes already read from `path`.
Result<Deck> deck_from_file_bytes(const std::filesystem::path& path, std::string_view bytes);
// The actions of the "down" trigger of the first tile with this id.
Result<std::span<const deck::Action>> deck_down_actions(const Deck& deck, std::string_view control_id);

// The schema-1 migration steps, in place.
Status migrate_v1_deck(Json& doc);
void migrate_v1_action(Json& action);

// Record readers over one JSON value.
Result<Control> control_deserialize(const Json& v);
// The same, taking the value over instead of copying it.
Result<Control> control_deserialize(Json&& v);
Result<deck::Action> action_deserialize(const Json& v);
Result<Feedback> feedback_deserialize(const Json& v);
Result<ValueBinding> value_binding_deserialize(const Json& v);
Result<MeterBinding> meter_binding_deserialize(const Json& v);
Result<Safety> safety_deserialize(const Json& v);
// A JSON array read as a list of actions ("a sequence" when not an array).
Result<std::vector<deck::Action>> actions_deserialize(const Json& v);

// ---- writing ----
// Members in declared order, then `extra`; none-valued optional fields are
// left out. The writers fail only on a held JSON value nested deeper than
// the JSON limit.

Result<Json> deck_to_value(const Deck& deck);
Result<std::string> deck_to_string(const Deck& deck);
// Two-space indented; no line break after the final "}".
Result<std::string> deck_to_pretty(const Deck& deck);

// Receives a text in pieces, in order.
using TextSink = std::function<void(std::string_view)>;
// The pretty text and, from the same walk, the compact text handed to
// `compact` in pieces of about 64 KiB: a save that only hashes the compact
// text never holds it whole. On failure the pieces handed over are no text.
Result<std::string> deck_to_pretty(const Deck& deck, const TextSink& compact);
// The compact text (`deck_to_string`) handed to `sink` in pieces.
Status deck_write_compact(const Deck& deck, const TextSink& sink);
// The deck's file text (`deck_to_pretty`) handed to `pretty` and, from the
// same walk, its compact text (`deck_to_string`) handed to `compact`, both in
// pieces of about 64 KiB: a save writes the one and hashes the other without
// holding either whole. On failure the pieces handed over are no text.
Status deck_write_pretty(const Deck& deck, const TextSink& pretty, const TextSink& compact);

Result<Json> page_to_value(const Page& page);
Result<Json> control_to_value(const Control& control);
Result<Json> action_to_value(const deck::Action& action);
Result<Json> actions_to_value(std::span<const deck::Action> actions);
Result<std::string> control_to_string(const Control& control);
Result<std::string> action_to_string(const deck::Action& action);
// Compact text of a list of pages (a JSON array).
Result<std::string> pages_to_string(std::span<const Page> pages);

// ---- JSON helpers the deck relies on ----

// Record equality compares held values as the state tree does
// (`state_value_equal`: never recursing, 1 never equal to 1.0).
bool extra_same(const Extra& a, const Extra& b);

// True when arrays and objects nest more than `limit` levels deep in `v` (a
// scalar is 0 levels). Stops at the limit, so it never recurses deeper.
bool json_deeper_than(const Json& v, int limit);

// How the reader names a value it met in its errors: "integer `5`",
// "floating point `1.5`", "boolean `true`", "string \"x\"", "null",
// "sequence", "map".
std::string json_unexpected(const Json& v);

// A text in double quotes with `"` and `\` escaped and control characters
// written as escapes (\n, \r, \t, \0, others \u{hex}). Past 72 characters
// only those are quoted, followed by "… (N bytes)" giving the whole length.
std::string debug_quote(std::string_view text);

}  // namespace morvik
