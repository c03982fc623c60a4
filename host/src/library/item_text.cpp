/*
 * Writes library rows straight into one string of JSON, without building a tree first. The caller
 * opens a row, writes buttons and faders into it and closes it; two flags decide where commas go.
 * Members are written by hand in ascending key order, so a new one must go in its sorted place.
 * When `finish_` is set, each tile also gets its "from" and its item a tint, and a button without
 * an icon gets a default one, looked up once per verb.
 */
#include "library/item_text.hpp"

#include <algorithm>
#include <charconv>

#include "core/text.hpp"
#include "deck/tints.hpp"

namespace morvik {

namespace {

void text(std::string& out, std::string_view s) { json_write_string(out, s); }

template <class N>
void number(std::string& out, N n) {
    // A 64-bit integer takes at most 20 characters, sign included, so to_chars has room and `ec`
    // needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, end);
}

// `"key":`; the key needs no escape.
void key(std::string& out, std::string_view k) {
    out += '"';
    out += k;
    out += "\":";
}

// Members in ascending key order, whatever order they come in (a handful:
// sorted on the stack, by insertion).
void fields(std::string& out, std::span<const LibField> members) {
    // Up to 8 members are sorted without a heap allocation; more fall back to the vector.
    constexpr size_t kOnStack = 8;
    const LibField* stack[kOnStack];
    std::vector<const LibField*> heap;
    const LibField** sorted = stack;
    if (members.size() > kOnStack) {
        heap.resize(members.size());
        sorted = heap.data();
    }
    // Sorts pointers, leaving the caller's fields where they are. With keys "b", "a", the second
    // pass moves "b" to slot 1 and puts "a" in slot 0. The strict < keeps equal keys in their
    // given order.
    for (size_t i = 0; i < members.size(); ++i) {
        size_t j = i;
        for (; j > 0 && members[i].key < sorted[j - 1]->key; --j) sorted[j] = sorted[j - 1];
        sorted[j] = &members[i];
    }
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        key(out, sorted[i]->key);
        sorted[i]->value.write(out);
    }
    out += '}';
}

}  // namespace

void LibValue::write(std::string& out) const {
    switch (kind_) {
        case Kind::text: text(out, text_); break;
        case Kind::number: number(out, u_); break;
        case Kind::number_signed: number(out, i_); break;
        // Booleans are kept in `u_`, where anything but zero is true.
        case Kind::boolean: out += u_ ? "true" : "false"; break;
    }
}

// Returns the stored look for a verb, or works it out from a minimal tile and stores it. The
// search is linear, so its cost grows with the number of different verbs, not of items.
const LibText::VerbLook& LibText::look_of(std::string_view verb, bool fader) {
    for (const VerbLook& l : looks_)
        if (l.verb == verb) return l;
    // The last pass reads a tile's verb, its "from" and its kind; the rest of
    // a library tile does not change its default icon or colour.
    Json action = Json::object();
    action["action"] = verb;
    // Mirrors the shape of a real tile: a fader has its action under value.write, a button in the
    // triggers.down list. A button with no verb leaves just "from".
    Json tile = Json::object();
    tile["from"] = finish_->from;
    if (fader) {
        tile["kind"] = "fader";
        tile["value"]["write"] = std::move(action);
    } else if (!verb.empty()) {
        tile["kind"] = "button";
        tile["triggers"]["down"] = Json::array({std::move(action)});
    }
    // The verb is copied because the view belongs to the caller, while the entry stays for later
    // tiles.
    VerbLook look{std::string(verb), icon_of(tile), {}};
    const std::optional<std::string> tint = tint_of(tile, finish_->hw_outputs);
    // The tint is kept as finished JSON, a quoted string or null, so tile_end can append it
    // unchanged.
    if (tint) text(look.tint, *tint);
    else look.tint = "null";
    looks_.push_back(std::move(look));
    return looks_.back();
}

// Starts a row and leaves its "items" array open. The comma goes before each row but the first,
// and resetting `first_item_` lets the new row's items start without one.
void LibText::row_open(std::string_view id) {
    if (!first_row_) out_ += ',';
    first_row_ = false;
    first_item_ = true;
    out_ += "{\"hidden\":false,\"id\":";
    text(out_, id);
    out_ += ",\"items\":[";
}

// The name comes after the items because "name" sorts after "items"; a section, when given,
// follows it.
void LibText::row_close(std::string_view name, std::optional<std::string_view> section) {
    out_ += "],\"name\":";
    text(out_, name);
    if (section) {
        out_ += ",\"section\":";
        text(out_, *section);
    }
    out_ += '}';
}

// Leaves both the item and its "tile" object open; tile_end must close them.
void LibText::item_open(std::string_view id, std::string_view label, LibSize size, bool setup) {
    if (!first_item_) out_ += ',';
    first_item_ = false;
    out_ += "{\"id\":";
    text(out_, id);
    out_ += ",\"label\":";
    text(out_, label);
    if (setup) out_ += ",\"setup\":true";
    out_ += ",\"size\":[";
    number(out_, size.w);
    out_ += ',';
    number(out_, size.h);
    out_ += "],\"tile\":{";
}

void LibText::action(std::string_view verb, std::span<const LibField> settings) {
    out_ += "{\"action\":";
    text(out_, verb);
    out_ += ",\"settings\":";
    fields(out_, settings);
    out_ += ",\"v\":1}";
}

namespace {

// `"key":"value",` when the value is given: a member that a later one follows.
void member_before(std::string& out, std::string_view k, std::optional<std::string_view> value) {
    // The value brings its own trailing comma, so use this only where another member is sure to
    // follow, as "label" does in a style or "on" in a feedback set.
    if (!value) return;
    key(out, k);
    text(out, *value);
    out += ',';
}

// Turns an empty text into an absent member. The badge does not pass through here, so a badge
// given as an empty string is still written.
std::optional<std::string_view> given(std::string_view value) {
    if (value.empty()) return std::nullopt;
    return value;
}

}  // namespace

// The first brace closes the tile and the last one the item, which puts the tint beside the tile
// rather than inside it. A null look means no tint member at all.
void LibText::tile_end(const VerbLook* look) {
    out_ += '}';
    if (look) {
        out_ += ",\"tint\":";
        out_ += look->tint;
    }
    out_ += '}';
}

void LibText::button(const LibButton& b) {
    item_open(b.id, b.label, b.size, b.setup);
    // `look` is null exactly when `finish_` is, which is why the icon fallback below can read
    // `finish_` after testing only `look`.
    const VerbLook* look = finish_ ? &look_of(b.verb, false) : nullptr;
    if (!b.when.empty()) {
        out_ += "\"feedback\":[{\"set\":{";
        member_before(out_, "bg", b.colour);
        member_before(out_, "icon", given(b.lit_icon));
        out_ += "\"on\":true},\"when\":";
        text(out_, b.when);
        out_ += "}],";
    }
    if (finish_) member_before(out_, "from", finish_->from);
    out_ += "\"kind\":\"button\",\"style\":{";
    member_before(out_, "badge", b.badge);
    member_before(out_, "bg", given(b.bg));
    // The button's own icon wins, then the verb's default, then the general one from `finish_`.
    // Without `finish_`, a button that has no icon gets no such member.
    if (!b.icon.empty()) member_before(out_, "icon", b.icon);
    else if (look) member_before(out_, "icon", look->icon ? std::string_view(*look->icon) : finish_->icon);
    out_ += "\"label\":";
    text(out_, b.style_label);
    out_ += '}';
    // A button with no verb is written without "triggers".
    if (!b.verb.empty()) {
        out_ += ",\"triggers\":{\"down\":[";
        action(b.verb, b.settings);
        out_ += "]}";
    }
    tile_end(look);
}

// Same frame as a button, but the action is a single object under "write" instead of a list, and
// there is no feedback.
void LibText::fader(const LibFader& f) {
    item_open(f.id, f.label, f.size, false);
    const VerbLook* look = finish_ ? &look_of(f.verb, true) : nullptr;
    if (finish_) member_before(out_, "from", finish_->from);
    out_ += "\"kind\":\"fader\",";
    member_before(out_, "label_from", given(f.label_from));
    out_ += "\"style\":{";
    member_before(out_, "dir", given(f.dir));
    member_before(out_, "hue", given(f.hue));
    out_ += "\"label\":";
    text(out_, f.style_label);
    out_ += "},\"value\":{\"read\":";
    text(out_, f.read);
    out_ += ",\"write\":";
    action(f.verb, f.settings);
    out_ += '}';
    tile_end(look);
}

// ---- integration tiles ----

void lib_text_reaper_action(LibText& w, std::string_view id, std::string_view label, std::string_view icon,
                            uint32_t command, const std::optional<LitPair>& lit) {
    // The largest 32-bit number has 10 digits, so 16 characters are enough.
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, command);
    // The command goes out as text, so 1007 becomes {"command":"1007"}. The view points into
    // `digits`, which stays alive through the button call.
    const LibField settings[] = {{"command", std::string_view(digits, static_cast<size_t>(end - digits))}};
    w.button({.id = id, .label = label, .icon = icon, .style_label = label,
              .when = lit ? std::string_view(lit->when) : std::string_view(),
              .colour = lit ? std::string_view(lit->colour) : std::string_view(), .verb = "reaper.action",
              .settings = settings});
}

// Track 3 named "Bass" with `what` "mute" and label "Mute" gives the id "reaper_t3_mute", the
// label "Mute Bass" and the badge "MUTE". It lights from "reaper.track.3." followed by `state`.
void lib_text_reaper_track(LibText& w, uint64_t number, std::string_view track_name, std::string_view what,
                           std::string_view label, std::string_view state, std::string_view colour) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
    const std::string_view n(digits, static_cast<size_t>(end - digits));
    std::string id, item_label, when;
    id.append("reaper_t").append(n).append("_").append(what);
    item_label.append(label).append(" ").append(track_name);
    when.append("reaper.track.").append(n).append(".").append(state);
    const std::string badge = unicode_upper(label);
    // Here the track number stays a JSON number, unlike the command in lib_text_reaper_action.
    const LibField settings[] = {{"do", what}, {"name", track_name}, {"track", number}};
    w.button({.id = id, .label = item_label, .badge = badge, .style_label = track_name, .when = when,
              .colour = colour, .verb = "reaper.track", .settings = settings});
}

}  // namespace morvik
