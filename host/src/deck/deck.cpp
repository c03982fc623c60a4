// The deck reader: a hand-written walk over the parsed value, so that faults
// read exactly as the JSON reader's texts ("missing field `id`", "invalid
// type: null, expected a string"). Members are visited in name order and the
// required fields are checked after the last member, so a type fault always
// wins over a missing field and the fault whose name sorts first is reported.
#include "deck/deck.hpp"

#include <fmt/format.h>

#include <unicode/uchar.h>

#include <limits>

#include "core/fsutil.hpp"
#include "deck/deck_file.hpp"
#include "state/state.hpp"
#include "core/text.hpp"

namespace morvik {

// ---- value descriptions ----

namespace {

// Characters a quoted text shows as escapes: controls, format characters,
// separators other than the blank, private-use and unassigned code points.
bool is_unprintable(char32_t c) {
    // Answers for plain ASCII without the ICU lookup. The blank is settled here as printable, so
    // the space separators below are the others, such as U+00A0. DEL (0x7F) goes on to the lookup,
    // which has it as a control character.
    if (c < 0x7F) return c < 0x20;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_UNASSIGNED: return true;
        default: return false;
    }
}

}  // namespace

// Walks the text one code point at a time, so neither the cut nor an escape can split a multi-byte
// character. Printable characters are copied with their original bytes. A text of 100 ASCII
// letters gives the first 72, the closing quote and "… (100 bytes)": the number is the size of the
// whole text, not of the part left out.
std::string debug_quote(std::string_view text) {
    // A value quoted in an error may be anything a file or a peer held: only
    // its head goes into the text, and the rest is counted.
    constexpr size_t kQuotedChars = 72;
    std::string out;
    out.reserve(std::min(text.size(), kQuotedChars * 4) + 2);
    out += '"';
    size_t i = 0;
    for (size_t chars = 0; i < text.size(); ++chars) {
        // Tested only while text is left, so a text of exactly 72 characters is quoted whole,
        // without the byte count.
        if (chars == kQuotedChars) {
            out += fmt::format("\"… ({} bytes)", text.size());
            return out;
        }
        size_t start = i;
        char32_t c = utf8_next(text, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (utf8_replaced(text, start, i, c)) {
                    out += "\\u{fffd}";  // bytes that are not UTF-8
                } else if (is_unprintable(c)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
                } else {
                    out.append(text.substr(start, i - start));
                }
        }
    }
    out += '"';
    return out;
}

// Describes the value found, for the "invalid type" and "invalid value" texts. The value type
// stores signed and unsigned integers apart, so each is fetched by its own type: reading a large
// unsigned number as int64_t would print it as negative.
std::string json_unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", json_dump(v));
        case Json::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "null";
    }
}

// ---- equality ----

bool extra_same(const Extra& a, const Extra& b) {
    // With equal sizes the loop needs to test only one iterator for its end. Both maps run in key
    // order, so the first pair of differing names proves them unequal.
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia->first != ib->first || !state_value_equal(ia->second, ib->second)) return false;
    }
    return true;
}

// Counts containers, not values: a scalar is never too deep, while an empty object or list counts
// as one level. [[1]] is deeper than 1 but not deeper than 2. The recursion stops as soon as the
// limit is used up, so the limit also bounds the stack this function takes, however deep the value
// is.
bool json_deeper_than(const Json& v, int limit) {
    if (!v.is_structured()) return false;
    if (limit <= 0) return true;
    if (v.is_object()) {
        for (const auto& [k, m] : v.get_ref<const Json::object_t&>()) {
            if (m.is_structured() && json_deeper_than(m, limit - 1)) return true;
        }
    } else {
        for (const auto& e : v.get_ref<const Json::array_t&>()) {
            if (e.is_structured() && json_deeper_than(e, limit - 1)) return true;
        }
    }
    return false;
}

namespace {

// An absent member and a held null are different here, which matters for a tile's style, where the
// reader keeps null.
bool opt_same(const std::optional<Json>& a, const std::optional<Json>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || state_value_equal(*a, *b);
}

}  // namespace

namespace deck {
// Record equality is written out by hand so that held JSON is compared with state_value_equal
// instead of the value type's own operator. A member added to a record has to be added to its
// operator too, or two records that differ only there compare equal.
bool operator==(const Action& a, const Action& b) {
    return a.action == b.action && a.v == b.v && state_value_equal(a.settings, b.settings) && extra_same(a.extra, b.extra);
}
}  // namespace deck

bool operator==(const Feedback& a, const Feedback& b) {
    return a.when == b.when && state_value_equal(a.set, b.set) && extra_same(a.extra, b.extra);
}
bool operator==(const ValueBinding& a, const ValueBinding& b) {
    return a.read == b.read && a.write == b.write && extra_same(a.extra, b.extra);
}
bool operator==(const MeterBinding& a, const MeterBinding& b) {
    return a.read == b.read && a.clip == b.clip && extra_same(a.extra, b.extra);
}
bool operator==(const Safety& a, const Safety& b) {
    return a.release_on_link_loss == b.release_on_link_loss && extra_same(a.extra, b.extra);
}
// The lists and optional records in here are compared through the operators above, so the order of
// feedback rules and of steps counts.
bool operator==(const Control& a, const Control& b) {
    return a.id == b.id && a.kind == b.kind && opt_same(a.cells, b.cells) && a.rect == b.rect &&
           a.order == b.order && opt_same(a.style, b.style) && a.label_from == b.label_from &&
           a.feedback == b.feedback && a.value == b.value && a.meter == b.meter && a.safety == b.safety &&
           a.pickup == b.pickup && a.triggers == b.triggers && extra_same(a.extra, b.extra);
}
bool operator==(const Page& a, const Page& b) {
    return a.page_id == b.page_id && a.name == b.name && a.kind == b.kind && a.strip == b.strip &&
           state_value_equal(a.settings, b.settings) && a.tiles == b.tiles && extra_same(a.extra, b.extra);
}
bool operator==(const Deck& a, const Deck& b) {
    return a.schema == b.schema && a.deck_id == b.deck_id && a.name == b.name && a.open == b.open &&
           a.pages == b.pages && extra_same(a.extra, b.extra);
}

// ---- field readers ----

namespace {

// Returns from the calling reader on an error, otherwise moves the value into `dst`, which must
// already exist. The do/while makes it a single statement, so it can stand as an unbraced branch
// in the readers' else-if chains. DECK_LET expands to several statements and cannot be used that
// way.
#define DECK_TRY(dst, expr)                                              \
    do {                                                                 \
        auto r_ = (expr);                                                \
        if (!r_) return std::unexpected(std::move(r_.error()));          \
        dst = std::move(*r_);                                            \
    } while (0)

// Declares `var` as a reference to the value of a successful result.
#define DECK_LET(var, expr)                                              \
    auto var##_r = (expr);                                               \
    if (!var##_r) return std::unexpected(std::move(var##_r.error()));    \
    auto& var = *var##_r

// Empties a container of the parsed value once its members have been moved
// into a record: the emptied skeleton then frees without the value type's
// general (allocating) teardown.
template <class C>
struct ClearOnExit {
    // Held by reference, so the container must outlive this guard. The readers point it into the
    // value they were given, which belongs to their caller.
    C& c;
    // Runs on every way out of a reader, an early error return included: a failed read leaves its
    // container empty as well. Error texts are built before this, while the members are still
    // there.
    ~ClearOnExit() { c.clear(); }
};

// For the number 5 where a text belongs this gives "invalid type: integer `5`, expected a string".
Error type_error(const Json& v, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", json_unexpected(v), expected));
}
Error missing(std::string_view field) { return Error(fmt::format("missing field `{}`", field)); }

// Moves the text out instead of copying it, so the value must not be read for its content
// afterwards.
Result<std::string> read_string(Json& v) {
    if (!v.is_string()) return fail(type_error(v, "a string"));
    return std::move(v.get_ref<std::string&>());
}

// Null reads as none, the same result as leaving the member out, since the optional fields start
// empty.
Result<std::optional<std::string>> read_opt_string(Json& v) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return fail(type_error(v, "a string"));
    return std::optional<std::string>(std::move(v.get_ref<std::string&>()));
}

Result<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return fail(type_error(v, "a boolean"));
    return v.get<bool>();
}

// A whole number outside the range is an "invalid value", anything else an "invalid type".
// 4294967295 is taken and 4294967296 refused; 1.0 is stored as floating point and so is a type
// fault.
Result<uint32_t> read_u32(const Json& v) {
    auto out_of_range = [&] { return fail(fmt::format("invalid value: {}, expected u32", json_unexpected(v))); };
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > std::numeric_limits<uint32_t>::max()) return out_of_range();
        return static_cast<uint32_t>(u);
    }
    // is_number_integer is also true for unsigned numbers, so the unsigned branch has to come
    // first. This one takes the numbers stored as signed: -1 is refused, and a positive one is
    // accepted if it fits.
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < 0 || i > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return out_of_range();
        return static_cast<uint32_t>(i);
    }
    return fail(type_error(v, "u32"));
}

Result<std::optional<uint32_t>> read_opt_u32(const Json& v) {
    if (v.is_null()) return std::optional<uint32_t>();
    DECK_LET(u, read_u32(v));
    return std::optional<uint32_t>(u);
}

Result<std::optional<std::array<uint32_t, 4>>> read_rect(const Json& v) {
    using R = std::optional<std::array<uint32_t, 4>>;
    if (v.is_null()) return R();
    if (!v.is_array()) return fail(type_error(v, "an array of length 4"));
    const auto& a = v.get_ref<const Json::array_t&>();
    std::array<uint32_t, 4> rect{};
    // The elements are read before the length is judged, so [1, "a"] reports the text and not the
    // length 2. Elements past the fourth are not looked at: they only make the list too long.
    for (size_t i = 0; i < a.size() && i < 4; ++i) DECK_TRY(rect[i], read_u32(a[i]));
    if (a.size() < 4) return fail(fmt::format("invalid length {}, expected an array of length 4", a.size()));
    if (a.size() > 4) return fail(fmt::format("invalid length {}, expected fewer elements in array", a.size()));
    return R(rect);
}

// Null becomes none here. A member whose null must survive, such as a tile's style, is moved over
// directly instead.
std::optional<Json> read_opt_value(Json& v) {
    if (v.is_null()) return std::nullopt;
    return std::move(v);
}

// Works with any reader that takes a Json& and returns a Result; the element type is deduced from
// that Result without calling the reader. Order is kept, and the first faulty element ends the
// read with its error, so no partial list is returned.
template <class F>
auto read_list(Json& v, F read_one) -> Result<std::vector<typename decltype(read_one(v))::value_type>> {
    using T = typename decltype(read_one(v))::value_type;
    if (!v.is_array()) return fail(type_error(v, "a sequence"));
    auto& a = v.get_ref<Json::array_t&>();
    ClearOnExit<Json::array_t> done{a};
    std::vector<T> out;
    out.reserve(a.size());
    for (auto& e : a) {
        DECK_LET(item, read_one(e));
        out.push_back(std::move(item));
    }
    return out;
}

// The members of an object, or the type error naming the record.
Result<Json::object_t*> record_members(Json& v, std::string_view record) {
    // The type test must precede get_ref, which throws on a value of another type. The pointer
    // leads into `v` and is good only while `v` stays that object.
    if (!v.is_object()) return fail(type_error(v, record));
    return &v.get_ref<Json::object_t&>();
}

// Keeps a member the reader does not know, so that it is not lost. The members arrive in name
// order, so each belongs at the end of the map and the hint spares the search; a wrong hint would
// cost time, not order.
void keep(Extra& extra, const std::string& name, Json& value) {
    extra.emplace_hint(extra.end(), name, std::move(value));
}

// ---- record readers (consume the value) ----

Result<deck::Action> read_action(Json& v) {
    DECK_LET(members, record_members(v, "struct Action"));
    ClearOnExit<Json::object_t> done{*members};
    deck::Action a;
    // A flag is needed because an empty text is a valid "action" for this reader, so the field
    // itself cannot tell missing from empty. The other record readers track their required fields
    // in the same way.
    bool has_action = false;
    for (auto& [name, val] : *members) {
        if (name == "action") { DECK_TRY(a.action, read_string(val)); has_action = true; }
        else if (name == "settings") a.settings = std::move(val);
        else if (name == "v") DECK_TRY(a.v, read_u32(val));
        else keep(a.extra, name, val);
    }
    if (!has_action) return fail(missing("action"));
    return a;
}

// "set" may hold any JSON value, null included; it only has to be there. For an empty object the
// fault names `when`, because the checks after the loop run in their own order, not in name order.
Result<Feedback> read_feedback(Json& v) {
    DECK_LET(members, record_members(v, "struct Feedback"));
    ClearOnExit<Json::object_t> done{*members};
    Feedback f;
    bool has_when = false, has_set = false;
    for (auto& [name, val] : *members) {
        if (name == "set") { f.set = std::move(val); has_set = true; }
        else if (name == "when") { DECK_TRY(f.when, read_string(val)); has_when = true; }
        else keep(f.extra, name, val);
    }
    if (!has_when) return fail(missing("when"));
    if (!has_set) return fail(missing("set"));
    return f;
}

// "write" is read as a full step, and a fault inside it returns at once. So {"write": {}} reports
// the missing `action` of the step, not the missing `read` of the binding.
Result<ValueBinding> read_value_binding(Json& v) {
    DECK_LET(members, record_members(v, "struct ValueBinding"));
    ClearOnExit<Json::object_t> done{*members};
    ValueBinding b;
    bool has_read = false, has_write = false;
    for (auto& [name, val] : *members) {
        if (name == "read") { DECK_TRY(b.read, read_string(val)); has_read = true; }
        else if (name == "write") { DECK_TRY(b.write, read_action(val)); has_write = true; }
        else keep(b.extra, name, val);
    }
    if (!has_read) return fail(missing("read"));
    if (!has_write) return fail(missing("write"));
    return b;
}

Result<MeterBinding> read_meter_binding(Json& v) {
    DECK_LET(members, record_members(v, "struct MeterBinding"));
    ClearOnExit<Json::object_t> done{*members};
    MeterBinding m;
    bool has_read = false;
    for (auto& [name, val] : *members) {
        if (name == "clip") DECK_TRY(m.clip, read_opt_string(val));
        else if (name == "read") { DECK_TRY(m.read, read_string(val)); has_read = true; }
        else keep(m.extra, name, val);
    }
    if (!has_read) return fail(missing("read"));
    return m;
}

// No field is required: an empty object gives a Safety with its default values.
Result<Safety> read_safety(Json& v) {
    DECK_LET(members, record_members(v, "struct Safety"));
    ClearOnExit<Json::object_t> done{*members};
    Safety s;
    for (auto& [name, val] : *members) {
        if (name == "release_on_link_loss") DECK_TRY(s.release_on_link_loss, read_bool(val));
        else keep(s.extra, name, val);
    }
    return s;
}

// An optional nested record: null is none.
template <class F>
auto read_opt_record(Json& v, F read_one) -> Result<std::optional<typename decltype(read_one(v))::value_type>> {
    using T = typename decltype(read_one(v))::value_type;
    // Only null counts as none. An empty object still goes to the record's reader, which may
    // refuse it for a missing field.
    if (v.is_null()) return std::optional<T>();
    DECK_LET(r, read_one(v));
    return std::optional<T>(std::move(r));
}

// Any trigger name is accepted; only the lists under them are checked. A trigger with an empty
// list stays in the map, which keeps it distinct from a trigger that is not there.
Result<Triggers> read_triggers(Json& v) {
    if (!v.is_object()) return fail(type_error(v, "a map"));
    Triggers t;
    ClearOnExit<Json::object_t> done{v.get_ref<Json::object_t&>()};
    for (auto& [name, val] : v.get_ref<Json::object_t&>()) {
        DECK_LET(list, read_list(val, read_action));
        t.emplace_hint(t.end(), name, std::move(list));
    }
    return t;
}

// Only "id" is required. Null means none for cells, label_from, meter, order, rect, safety and
// value, while for kind, feedback, pickup and triggers it is a type fault. A new field needs a
// branch here, or it lands in `extra`.
Result<Control> read_control(Json& v) {
    DECK_LET(members, record_members(v, "struct Control"));
    ClearOnExit<Json::object_t> done{*members};
    Control c;
    bool has_id = false;
    for (auto& [name, val] : *members) {
        if (name == "cells") c.cells = read_opt_value(val);
        else if (name == "feedback") DECK_TRY(c.feedback, read_list(val, read_feedback));
        else if (name == "id") { DECK_TRY(c.id, read_string(val)); has_id = true; }
        else if (name == "kind") DECK_TRY(c.kind, read_string(val));
        else if (name == "label_from") DECK_TRY(c.label_from, read_opt_string(val));
        else if (name == "meter") DECK_TRY(c.meter, read_opt_record(val, read_meter_binding));
        else if (name == "order") DECK_TRY(c.order, read_opt_u32(val));
        else if (name == "pickup") DECK_TRY(c.pickup, read_bool(val));
        else if (name == "rect") DECK_TRY(c.rect, read_rect(val));
        else if (name == "safety") DECK_TRY(c.safety, read_opt_record(val, read_safety));
        else if (name == "style") c.style = std::move(val);  // null kept: such a tile is served as it is
        else if (name == "triggers") DECK_TRY(c.triggers, read_triggers(val));
        else if (name == "value") DECK_TRY(c.value, read_opt_record(val, read_value_binding));
        else keep(c.extra, name, val);
    }
    if (!has_id) return fail(missing("id"));
    return c;
}

// Reads its tiles through read_control, so a fault in one tile fails the page, and with it the
// deck. "settings" is taken as it stands, whatever its type.
Result<Page> read_page(Json& v) {
    DECK_LET(members, record_members(v, "struct Page"));
    ClearOnExit<Json::object_t> done{*members};
    Page p;
    bool has_id = false;
    for (auto& [name, val] : *members) {
        if (name == "kind") DECK_TRY(p.kind, read_string(val));
        else if (name == "name") DECK_TRY(p.name, read_string(val));
        else if (name == "page_id") { DECK_TRY(p.page_id, read_string(val)); has_id = true; }
        else if (name == "settings") p.settings = std::move(val);
        else if (name == "strip") DECK_TRY(p.strip, read_bool(val));
        else if (name == "tiles") DECK_TRY(p.tiles, read_list(val, read_control));
        else keep(p.extra, name, val);
    }
    if (!has_id) return fail(missing("page_id"));
    return p;
}

// "pages" sorts before "schema", so a fault inside a page is reported even when the schema member
// is missing or of the wrong type.
Result<Deck> read_deck(Json& v) {
    DECK_LET(members, record_members(v, "struct Deck"));
    ClearOnExit<Json::object_t> done{*members};
    Deck d;
    bool has_schema = false, has_pages = false;
    for (auto& [name, val] : *members) {
        if (name == "deck_id") DECK_TRY(d.deck_id, read_string(val));
        else if (name == "name") DECK_TRY(d.name, read_string(val));
        else if (name == "open") DECK_TRY(d.open, read_opt_string(val));
        else if (name == "pages") { DECK_TRY(d.pages, read_list(val, read_page)); has_pages = true; }
        else if (name == "schema") { DECK_TRY(d.schema, read_u32(val)); has_schema = true; }
        else keep(d.extra, name, val);
    }
    if (!has_schema) return fail(missing("schema"));
    if (!has_pages) return fail(missing("pages"));
    return d;
}

template <class F>
auto read_copy(const Json& v, F read_one) {
    // The readers empty the value they are given, so a const input is copied first. The record
    // returned owns its content, which was moved out of the copy.
    Json copy = v;
    return read_one(copy);
}

// The dot is part of each prefix: "mixer.gain" belongs to the family, "mixers.gain" does not.
bool starts_with_engine_family(std::string_view verb) {
    return verb.starts_with("mixer.") || verb.starts_with("persona.") || verb.starts_with("dsp.");
}

}  // namespace

Result<Control> control_deserialize(const Json& v) { return read_copy(v, read_control); }
// Spares the copy by taking the value over. The caller's value is used up even when the read
// fails.
Result<Control> control_deserialize(Json&& v) {
    Json owned = std::move(v);
    return read_control(owned);
}
Result<deck::Action> action_deserialize(const Json& v) { return read_copy(v, read_action); }
Result<Feedback> feedback_deserialize(const Json& v) { return read_copy(v, read_feedback); }
Result<ValueBinding> value_binding_deserialize(const Json& v) { return read_copy(v, read_value_binding); }
Result<MeterBinding> meter_binding_deserialize(const Json& v) { return read_copy(v, read_meter_binding); }
Result<Safety> safety_deserialize(const Json& v) { return read_copy(v, read_safety); }
Result<std::vector<deck::Action>> actions_deserialize(const Json& v) {
    return read_copy(v, [](Json& j) { return read_list(j, read_action); });
}

// ---- schema-1 migration ----

void migrate_v1_action(Json& action) {
    // Turns {"do": "mixer.mute", "ch": 3} into {"action": "morvik.mixer.mute", "v": 1, "settings":
    // {"ch": 3}}. A step without "do", or one that is not an object, is left alone for the reader
    // to judge.
    if (!action.is_object()) return;
    auto& members = action.get_ref<Json::object_t&>();
    auto it = members.find("do");
    if (it == members.end()) return;
    // The verb is taken out and its member erased before the rest is moved, so that "do" does not
    // turn up again among the settings.
    Json verb = std::move(it->second);
    members.erase(it);
    if (!verb.is_string()) return;  // reading then misses "action"
    std::string id = std::move(verb.get_ref<std::string&>());
    if (starts_with_engine_family(id)) id = "morvik." + id;
    Json settings = Json::object();
    // `members` refers into `action`, so its content has to be moved out before `action` is
    // overwritten at the end.
    settings.get_ref<Json::object_t&>() = std::move(members);
    Json migrated = Json::object();
    migrated["action"] = std::move(id);
    migrated["v"] = 1u;
    migrated["settings"] = std::move(settings);
    action = std::move(migrated);
}

Status migrate_v1_deck(Json& doc) {
    // Asks contains first because operator[] on an object would add a missing "pages" as null.
    Json* pages = doc.is_object() && doc.contains("pages") ? &doc["pages"] : nullptr;
    if (!pages || !pages->is_array()) return fail("a version 1 deck has no pages");
    for (auto& page : *pages) {
        if (!page.is_object()) continue;
        auto& members = page.get_ref<Json::object_t&>();
        // A page without "controls" gets an empty tile list.
        Json tiles = Json::array();
        if (auto it = members.find("controls"); it != members.end()) {
            tiles = std::move(it->second);
            members.erase(it);
        }
        if (!members.contains("kind")) members["kind"] = "custom";
        // Whatever "tiles" held before is replaced. Old controls that were not a list are put here
        // all the same, and read_list then reports them as a type fault.
        Json& slot = members["tiles"];
        slot = std::move(tiles);
        if (!slot.is_array()) continue;
        for (auto& tile : slot) {
            if (!tile.is_object()) continue;
            if (auto* triggers = json_member(tile, "triggers"); triggers && triggers->is_object()) {
                for (auto& [name, list] : tile["triggers"].get_ref<Json::object_t&>()) {
                    if (!list.is_array()) continue;
                    for (auto& a : list) migrate_v1_action(a);
                }
            }
            // Both members must be known to exist before operator[] is used below, or it would add
            // them as null and the tile would gain a binding it never had.
            if (auto* value = json_member(tile, "value"); value && json_member(*value, "write")) {
                migrate_v1_action(tile["value"]["write"]);
            }
        }
    }
    // The reader copies this number into the Deck, so a migrated deck carries schema 2 from here
    // on.
    doc["schema"] = 2u;
    return {};
}

// ---- the document ----

Result<Deck> deck_read(Json doc) {
    constexpr const char* kNoSchema = "the deck document has no schema it can be read as";
    const Json* schema = json_member(doc, "schema");
    std::optional<uint64_t> s = schema ? json_as_uint(*schema) : std::nullopt;
    // A missing schema, one that json_as_uint gives no number for, and zero all end in the same
    // text.
    if (!s || *s == 0) return fail(kNoSchema);
    // Checked before the records are read, so a newer deck is refused for its version and not for
    // some field this reader takes differently.
    if (*s > kDeckSchema) {
        return fail(fmt::format("deck schema {} is newer than this host understands ({})", *s, kDeckSchema));
    }
    if (*s == 1) {
        if (auto m = migrate_v1_deck(doc); !m) return fail(std::move(m.error()));
    }
    // Deeper than any parsed document can be: the writers could not write it
    // back. Checked after the migration, which nests each old action's members
    // one level deeper under "settings".
    if (json_deeper_than(doc, kJsonMaxDepth)) return fail("recursion limit exceeded");
    // From here the document is in the current form, whichever schema it came with; `doc` is this
    // function's own and may be emptied.
    return read_deck(doc);
}

Result<Deck> deck_load_file(const std::filesystem::path& path) {
    auto bytes = read_file(path, kDeckFileMost);
    if (!bytes) {
        return fail(Error::from_code(bytes.error()).context(fmt::format("cannot read deck file {}", display_path(path))));
    }
    return deck_from_file_bytes(path, *bytes);
}

// Works on bytes already in memory; the path only serves the error texts. The context tells the
// stages apart: "cannot read" for bytes that are not UTF-8, "is not JSON" for a parse fault, "is
// not a valid deck document" for a fault in schema or fields.
Result<Deck> deck_from_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
    bytes = text_past_bom(bytes);
    if (!utf8_valid(bytes)) {
        return fail(Error("stream did not contain valid UTF-8")
                        .context(fmt::format("cannot read deck file {}", display_path(path))));
    }
    auto doc = json_parse(bytes);
    if (!doc) return fail(std::move(doc.error()).context(fmt::format("deck file {} is not JSON", display_path(path))));
    auto deck = deck_read(std::move(*doc));
    if (!deck) {
        return fail(std::move(deck.error())
                        .context(fmt::format("deck file {} is not a valid deck document", display_path(path))));
    }
    return deck;
}

// Searches the pages and their tiles in order, and the first tile with the id decides: if it has
// no "down" trigger the search ends in an error, even if a later tile shares the id. An empty
// "down" list is a success with an empty span.
Result<std::span<const deck::Action>> deck_down_actions(const Deck& deck, std::string_view control_id) {
    for (const auto& page : deck.pages) {
        for (const auto& tile : page.tiles) {
            if (tile.id != control_id) continue;
            auto it = tile.triggers.find("down");
            if (it == tile.triggers.end()) return fail(fmt::format("control '{}' has no 'down' trigger", control_id));
            // The span points into the deck's own list, so it holds only while the deck lives and
            // that list is not changed.
            return std::span<const deck::Action>(it->second);
        }
    }
    return fail(fmt::format("no control '{}' in this deck", control_id));
}

}  // namespace morvik
