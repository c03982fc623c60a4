#include "pages/compile.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "core/json_sink.hpp"
#include "core/log.hpp"
#include "deck/deck_names.hpp"
#include "deck/deck_store.hpp"
#include "deck/feedback.hpp"
#include "deck/flows.hpp"
#include "deck/verb_family.hpp"
#include "engine/verbs.hpp"
#include "state/state_keys.hpp"
#include "deck/logic_check.hpp"
#include "deck/verb_ids.hpp"

namespace morvik {

namespace {

std::mutex verb_check_mu;
std::shared_ptr<const VerbSettingsCheck> verb_check_installed;

std::optional<std::string> verb_settings_check(std::string_view verb, const Json& settings) {
    std::shared_ptr<const VerbSettingsCheck> check;
    {
        std::lock_guard lk(verb_check_mu);
        check = verb_check_installed;
    }
    if (!check || !*check) return fmt::format("action '{}' is not one this PC can run", verb);
    return (*check)(verb, settings);
}

}  // namespace

void compile_verb_check_install(VerbSettingsCheck check) {
    auto next = std::make_shared<const VerbSettingsCheck>(std::move(check));
    std::lock_guard lk(verb_check_mu);
    verb_check_installed = std::move(next);
}

namespace {

using Fail = std::unexpected<std::string>;

constexpr std::string_view kTileIdRule = "a tile id is 1 to 64 of a-z, 0-9 and _ (it appears inside state keys)";
constexpr std::string_view kPageMovesServedOnly = "page navigation is served only to phones that show pages";

bool tile_id_ok(std::string_view id) { return is_short_id(id, 64); }

std::string not_a_state_key(std::string_view key) {
    return fmt::format(
        "'{}' is not a state key (see PROTOCOL.md section 2.2) -- a bare word or a misspelled name here is usually "
        "a typo'd operand",
        key);
}

// Interns a key, or words why the page has no room for it.
std::expected<std::uint16_t, std::string> intern(SlotTable& slots, std::string_view key) {
    if (auto slot = slot_table_find_or_add(slots, key)) return *slot;
    return Fail(fmt::format("too many state keys: '{}' does not fit in the 65536 slots of a page", key));
}

// A known key, interned; `prefix` goes before the not-a-key text.
std::expected<std::uint16_t, std::string> intern_known(SlotTable& slots, std::string_view key,
                                                       std::string_view prefix) {
    if (key_kind(key).unknown()) return Fail(fmt::format("{}{}", prefix, not_a_state_key(key)));
    return intern(slots, key);
}

// Drops the keys interned after the first `size`.
void slots_truncate(SlotTable& slots, std::size_t size) {
    for (std::size_t i = size; i < slots.keys.size(); ++i) slots.index.erase(slots.keys[i]);
    slots.keys.resize(size);
}

const Json* kept(const Control& tile, std::string_view key) {
    auto it = tile.extra.find(std::string(key));
    return it == tile.extra.end() ? nullptr : &it->second;
}

void append_number(std::string& out, std::uint64_t n) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// A JSON object written straight as compact text: the members are gathered
// with their values' text and written in ascending byte order of their keys,
// exactly as a JSON value of the same members is dumped. Pages are only ever
// sent as text, so no JSON tree is built for them. The members' texts share
// one buffer, and a tile has a handful of members: no text of its own is
// allocated for each.
class ObjectText {
public:
    // A tile's members come to a few hundred bytes: room for them is taken
    // once rather than grown step by step.
    ObjectText() { buffer_.reserve(kBufferStart); }

    // `key` is a literal or outlives the object.
    void raw(std::string_view key, std::string_view text) {
        const std::size_t at = buffer_.size();
        buffer_ += text;
        add(key, at);
    }
    void text(std::string_view key, std::string_view value) {
        const std::size_t at = buffer_.size();
        json_write_string(buffer_, value);
        add(key, at);
    }
    void number(std::string_view key, std::uint64_t n) {
        const std::size_t at = buffer_.size();
        append_number(buffer_, n);
        add(key, at);
    }
    void boolean(std::string_view key, bool b) { raw(key, b ? "true" : "false"); }
    void value(std::string_view key, const Json& v) {
        const std::size_t at = buffer_.size();
        json_dump_append(buffer_, v);
        add(key, at);
    }
    // A member written in place: its text is what is appended to `buffer()`
    // between `open` and `close`, with no other member added meanwhile.
    std::size_t open() const { return buffer_.size(); }
    std::string& buffer() { return buffer_; }
    void close(std::string_view key, std::size_t at) { add(key, at); }
    // Writes the object at the end of `out`.
    void write(std::string& out) {
        // Insertion sort: a tile has few members, most of them in order.
        for (std::size_t i = 1; i < members_.size(); ++i)
            for (std::size_t j = i; j > 0 && members_[j].key < members_[j - 1].key; --j)
                std::swap(members_[j], members_[j - 1]);
        std::size_t size = 2 + buffer_.size();
        for (const Member& m : members_) size += m.key.size() + 4;
        out.reserve(out.size() + size);
        out += '{';
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (i) out += ',';
            // Keys are plain names: nothing in them needs escaping.
            out += '"';
            out += members_[i].key;
            out += "\":";
            out.append(buffer_, members_[i].begin, members_[i].end - members_[i].begin);
        }
        out += '}';
    }
    std::string done() {
        std::string out;
        write(out);
        return out;
    }

private:
    struct Member {
        std::string_view key;
        std::size_t begin = 0, end = 0;
    };
    void add(std::string_view key, std::size_t at) { members_.push_back(Member{key, at, buffer_.size()}); }
    static constexpr std::size_t kBufferStart = 384;
    boost::container::small_vector<Member, 16> members_;
    std::string buffer_;
};

template <std::size_t N>
std::string numbers_text(const std::array<std::uint32_t, N>& numbers) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ',';
        out += std::to_string(numbers[i]);
    }
    out += ']';
    return out;
}

// Four whole numbers that fit unsigned 32 bits.
std::optional<std::array<std::uint32_t, 4>> four_numbers(const Json* v) {
    if (!v || !v->is_array() || v->size() != 4) return std::nullopt;
    std::array<std::uint32_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto n = json_as_uint((*v)[i]);
        if (!n || *n > 0xffffffffULL) return std::nullopt;
        out[i] = static_cast<std::uint32_t>(*n);
    }
    return out;
}

std::optional<std::array<std::uint32_t, 4>> cells_up(const Control& tile) {
    if (!tile.cells) return std::nullopt;
    return four_numbers(json_member(*tile.cells, "up"));
}

// "opens" and "in_drawer" are copied only when they are tile ids.
void copy_kept_id(ObjectText& object, const Control& tile, std::string_view key) {
    const Json* v = kept(tile, key);
    if (v && v->is_string() && tile_id_ok(v->get_ref<const std::string&>()))
        object.text(key, v->get_ref<const std::string&>());
}

// What one tile compiles to before its control object is written out: a
// persona toggle's reason slots are added to it afterwards.
struct TileParts {
    ObjectText object;
    CompiledControl control;
    std::optional<LabelPieces> label;
    std::vector<std::pair<std::string, CompiledControl>> lines;
};

// {"slot", "why_slot"} as text.
std::string avail_text(std::uint16_t avail, std::uint16_t why) {
    return fmt::format(R"({{"slot":{},"why_slot":{}}})", avail, why);
}

// "tile.<id>.<what>", in a text kept by the thread: valid until the next call.
std::string_view tile_key(std::string_view tile_id, std::string_view what) {
    thread_local std::string key;
    key.assign("tile.");
    key += tile_id;
    key += '.';
    key += what;
    return key;
}

// Interns a tile's reason slots; none when the table has no room for them.
std::optional<std::string> avail_slots_text(SlotTable& slots, std::string_view tile_id) {
    auto avail = slot_table_find_or_add(slots, tile_key(tile_id, "avail"));
    if (!avail) return std::nullopt;
    auto why = slot_table_find_or_add(slots, tile_key(tile_id, "why"));
    if (!why) return std::nullopt;
    return avail_text(*avail, *why);
}

const std::string* style_label(const std::optional<Json>& style) {
    return style ? json_member_str(*style, "label") : nullptr;
}

// One tile as the compile meets it: the tile, the style it is drawn with,
// and its trigger lists when the compile may share them.
struct TileIn {
    const Control& tile;
    const std::optional<Json>& style;
    const std::shared_ptr<const Triggers>* triggers = nullptr;
    // Where the page's feedback texts are compiled; none compiles each afresh.
    FeedbackCompileCache* feedback = nullptr;
};

std::expected<TileParts, std::string> compile_calendar(const Control& tile, const std::optional<Json>& style,
                                                       const PageCompileInput& input, SlotTable& slots) {
    if (!tile_id_ok(tile.id)) return Fail(std::string(kTileIdRule));
    if (!input.served) return Fail("a calendar view is shown only on phones that show pages");

    const auto up = cells_up(tile);
    const std::uint32_t height = up ? (*up)[3] : 3;
    const std::uint32_t lines = height < 2 ? 1 : height <= 6 ? height + 1 : 8;

    TileParts out;
    std::string line_objects = "[";
    for (std::uint32_t n = 1; n <= lines; ++n) {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLineKeys = {{
            {"title", "title"}, {"time", "time"}, {"in", "in"}, {"now", "now"}, {"has_link", "link"}}};
        ObjectText line;
        for (const auto& [suffix, member] : kLineKeys) {
            auto slot = intern_known(slots, fmt::format("cal.{}.{}", n, suffix), "");
            if (!slot) return Fail(std::move(slot.error()));
            line.number(member, *slot);
        }
        if (n > 1) line_objects += ',';
        line.write(line_objects);

        CompiledControl press;
        press.fires_on_lift = input.fires_on_lift;
        deck::Action join;
        join.action = "cal.join";
        join.v = 1;
        join.settings = Json{{"n", n}};
        Triggers triggers;
        triggers["down"].push_back(std::move(join));
        press.triggers = std::make_shared<const Triggers>(std::move(triggers));
        out.lines.emplace_back(fmt::format("{}.{}", tile.id, n), std::move(press));
    }
    auto empty = intern_known(slots, "cal.next.in", "");
    if (!empty) return Fail(std::move(empty.error()));

    line_objects += ']';
    ObjectText& o = out.object;
    o.text("id", tile.id);
    o.text("kind", "calendar");
    o.raw("lines", std::move(line_objects));
    o.number("empty_slot", *empty);
    o.text("fire", input.fires_on_lift ? "lift" : "down");
    if (tile.cells) o.value("cells", *tile.cells);
    copy_kept_id(o, tile, "in_drawer");
    if (tile.order) o.number("order", *tile.order);
    if (style) o.value("style", *style);
    out.control.fires_on_lift = input.fires_on_lift;
    return out;
}

// The fader's write action: engine verbs always, level verbs whose settings pass.
std::optional<std::string> value_write_check(const deck::Action& write) {
    const auto verb = verb_family(write.action);
    if (verb && is_engine_verb(*verb)) return std::nullopt;
    if (verb && is_level_verb(*verb)) return verb_settings_check(*verb, write.settings);
    return fmt::format("action '{}' is not one this PC can run", write.action);
}



bool has_verb(const Triggers& triggers, std::string_view wanted) {
    for (const auto& [name, list] : triggers)
        for (const auto& action : list)
            if (auto verb = verb_family(action.action); verb && *verb == wanted) return true;
    return false;
}

}  // namespace

std::optional<std::string> tile_action_check(const PageCompileInput& input, std::string_view verb,
                                             const Json& settings) {
    if (is_engine_verb(verb)) return std::nullopt;
    // A PC or integration verb with broken settings is refused when the deck
    // is compiled, so the Bench shows why before anyone presses it.
    if (is_system_verb(verb) || is_router_verb(verb)) return verb_settings_check(verb, settings);
    if (verb == "deck.go_page") {
        if (!input.served) return std::string(kPageMovesServedOnly);
        const std::string* page = json_member_str(settings, "page");
        const std::string_view id = page ? std::string_view(*page) : std::string_view();
        if (input.page_ids.contains(id)) return std::nullopt;
        return fmt::format("the page this button opens ({}) is not in the deck", debug_quote(id));
    }
    if (verb == "deck.next_page" || verb == "deck.prev_page") {
        if (input.served) return std::nullopt;
        return std::string(kPageMovesServedOnly);
    }
    return fmt::format("action '{}' is not one this PC can run", verb);
}

namespace {

// `owned` is the same tile when the caller gives it up: its style, value
// binding and trigger lists then move into what it compiles to.
std::expected<TileParts, std::string> compile_tile(const TileIn& in, Control* owned, const PageCompileInput& input,
                                                   SlotTable& slots) {
    const Control& tile = in.tile;
    if (tile.kind == "calendar") return compile_calendar(tile, in.style, input, slots);
    if (!tile_id_ok(tile.id)) return Fail(std::string(kTileIdRule));
    if (tile.kind != "button" && tile.kind != "fader")
        return Fail(fmt::format("kind must be \"button\" or \"fader\" (the v1 control kinds), got {}",
                                debug_quote(tile.kind)));

    const bool hold = tile.triggers.contains("hold") || tile.triggers.contains("hold_release");
    const bool dbl = tile.triggers.contains("double");
    const StepSettingsChecker checker = [&input](std::string_view verb, const Json& settings) {
        return tile_action_check(input, verb, settings);
    };
    for (const auto& [name, list] : tile.triggers) {
        // Such a press runs when the finger lifts, so its list is checked as a tap.
        const std::string_view as = (name == "down" && (hold || input.fires_on_lift)) ? "tap" : std::string_view(name);
        bool waited = false;
        if (auto err = steps_check_settings(list, as, 0, waited, checker)) return Fail(std::move(*err));
    }
    if (tile.value)
        if (auto err = value_write_check(tile.value->write)) return Fail(std::move(*err));

    const std::string* label_text = tile.label_from ? nullptr : style_label(in.style);
    std::optional<LabelPieces> label;
    if (label_text) {
        auto parsed = label_parse(*label_text);
        if (!parsed) return Fail(parsed.error().message());
        // Only served pages render labels: the strip keeps no copy of the text.
        // A given-up tile's plain text is taken once its style is written.
        if (input.served && parsed->has_value()) label = std::move(**parsed);
        else if (input.served && !owned) label = LabelPieces{LabelPiece{false, *label_text}};
    }
    if (hold && tile.triggers.contains("up"))
        return Fail("a tile with a hold cannot also have an `up` list: its press already fires on the lift");

    TileParts out;
    ObjectText& o = out.object;
    if (input.served) {
        if (tile.label_from) {
            auto slot = intern_known(slots, *tile.label_from, "label_from: ");
            if (!slot) return Fail(std::move(slot.error()));
            o.number("label_slot", *slot);
        } else if (label_text) {
            auto slot = intern(slots, tile_key(tile.id, "text"));
            if (!slot) return Fail(std::move(slot.error()));
            o.number("label_slot", *slot);
        }
    }

    if (!tile.feedback.empty()) {
        const std::size_t at = o.open();
        std::string& rules = o.buffer();
        rules += '[';
        bool first = true;
        for (const Feedback& rule : tile.feedback) {
            // A page compile hands in the deck's cache, which keeps each
            // condition's text; a single tile compiles its own.
            std::string own_text;
            auto code = [&]() -> std::expected<std::string_view, std::string> {
                if (in.feedback) return in.feedback->compile_text(rule.when, slots);
                SlotTableResolver resolver(slots);
                auto compiled = expr_compile(rule.when, resolver);
                if (!compiled) return std::unexpected(std::move(compiled.error()));
                feedback_code_text(own_text, *compiled);
                return std::string_view(own_text);
            }();
            if (!code) return Fail(fmt::format("feedback '{}': {}", rule.when, code.error()));
            if (!first) rules += ',';
            first = false;
            rules += R"({"code":)";
            rules += *code;
            rules += R"(,"set":)";
            json_dump_append(rules, rule.set);
            rules += '}';
        }
        rules += ']';
        o.close("feedback", at);
    }
    if (tile.value) {
        auto slot = intern_known(slots, tile.value->read, "value.read: ");
        if (!slot) return Fail(std::move(slot.error()));
        o.raw("value", fmt::format(R"({{"slot":{}}})", *slot));
    }
    if (tile.meter) {
        auto slot = intern_known(slots, tile.meter->read, "meter.read: ");
        if (!slot) return Fail(std::move(slot.error()));
        if (tile.meter->clip) {
            auto clip = intern_known(slots, *tile.meter->clip, "meter.clip: ");
            if (!clip) return Fail(std::move(clip.error()));
            o.raw("meter", fmt::format(R"({{"clip_slot":{},"slot":{}}})", *clip, *slot));
        } else {
            o.raw("meter", fmt::format(R"({{"slot":{}}})", *slot));
        }
    }

    o.text("id", tile.id);
    o.text("kind", tile.kind);
    if (input.served) {
        if (tile.cells) o.value("cells", *tile.cells);
        for (std::string_view key : {"row", "section"})
            if (const Json* v = kept(tile, key)) o.value(key, *v);
        copy_kept_id(o, tile, "opens");
        copy_kept_id(o, tile, "in_drawer");
        if (tile.pickup) o.boolean("pickup", true);
        o.text("fire", (hold || dbl || input.fires_on_lift) ? "lift" : "down");
    } else if (tile.rect) {
        o.raw("rect", numbers_text(*tile.rect));
    } else if (auto up = cells_up(tile)) {
        o.raw("rect", numbers_text(*up));
    }
    if (tile.order) o.number("order", *tile.order);
    if (in.style) {
        o.value("style", *in.style);
        // A given-up tile lets its style go as soon as it is written, and
        // its plain label text moves to the label rather than being copied.
        // (A given-up tile is compiled with its own style, never an override.)
        if (owned) {
            if (input.served && label_text && !label) {
                Json& text = (*owned->style)["label"];
                label = LabelPieces{LabelPiece{false, std::move(text.get_ref<std::string&>())}};
            }
            owned->style.reset();
        }
    }
    // From here on `tile` may be moved from: everything read of it is read.

    CompiledControl& c = out.control;
    if (tile.value)
        c.value = owned ? CompiledValue{std::move(owned->value->read), std::move(owned->value->write)}
                        : CompiledValue{tile.value->read, tile.value->write};
    if (input.served) out.label = std::move(label);
    const bool release_on_link_loss = tile.safety && tile.safety->release_on_link_loss;
    if (in.triggers) c.triggers = *in.triggers;
    else if (!tile.triggers.empty())
        c.triggers = std::make_shared<const Triggers>(owned ? std::move(owned->triggers) : tile.triggers);
    c.release_on_link_loss = release_on_link_loss;
    c.hold = hold;
    c.double_ = dbl;
    c.fires_on_lift = input.fires_on_lift;
    return out;
}

}  // namespace

std::expected<TileCompiled, std::string> compile_control(const Control& tile, const PageCompileInput& input,
                                                         SlotTable& slots) {
    auto parts = compile_tile(TileIn{tile, tile.style}, nullptr, input, slots);
    if (!parts) return Fail(std::move(parts.error()));
    return TileCompiled{parts->object.done(), std::move(parts->control), std::move(parts->label),
                        std::move(parts->lines)};
}

std::optional<std::uint16_t> control_value_slot(const CompiledPage& page, std::string_view tile_id) {
    auto it = page.controls.find(tile_id);
    if (it == page.controls.end() || !it->second.value) return std::nullopt;
    auto slot = page.slot_index.find(it->second.value->read);
    if (slot == page.slot_index.end()) return std::nullopt;
    return slot->second;
}

namespace {

// `owned` is empty, or the same tiles as `tiles`, given up by the caller;
// `refs`, when not empty, is used instead of both.
std::shared_ptr<const CompiledPage> compile_tiles(const PageCompileInput& input, std::span<const Control> tiles,
                                                  std::span<Control> owned, std::span<const TileRef> refs = {}) {
    auto page = std::make_shared<CompiledPage>();
    page->page_id = input.page_id;
    SlotTable slots;
    if (!(input.served && input.kind == "custom")) {
        slot_table_intern(slots, "engine.connected");
        slot_table_intern(slots, "engine.state_protocol");
    }

    FeedbackCompileCache own_feedback;
    FeedbackCompileCache& feedback = input.feedback ? *input.feedback : own_feedback;

    // The control objects' texts, in order, comma-separated in one buffer
    // kept by the thread from page to page (a big one is let go after use).
    thread_local std::string scratch;
    std::string& controls = scratch;
    controls.clear();
    auto control_next = [&controls] {
        if (!controls.empty()) controls += ',';
    };
    const std::size_t count = refs.empty() ? tiles.size() : refs.size();
    // Most tiles watch a key or two of their own and share the rest: sized
    // once for that, the table's index is not rebuilt as it grows.
    slots.keys.reserve(2 * count + 8);
    slots.index.reserve(2 * count + 8);
    // Label templates go straight into the page, in tile order, and are put
    // in byte order of the ids at the end; a later tile of the same id
    // replaces an earlier one's, as its compiled control does.
    if (input.served) page->labels.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Control& tile = refs.empty() ? tiles[i] : *refs[i].tile;
        const std::optional<Json>& style = refs.empty() || !refs[i].style ? tile.style : *refs[i].style;
        const std::shared_ptr<const Triggers>* shared =
            refs.empty() || !refs[i].triggers ? nullptr : &refs[i].triggers;
        if (input.repeated.contains(i)) {
            logf("surface", "control '{}' left out: another tile in this deck already has its id",
                 log_escape(tile.id));
            page->why[tile.id] = "another button in this deck already has its id";
            continue;
        }
        // The tile works on the page's table; on failure the keys it added go again.
        const std::size_t before = slots.keys.size();
        const bool persona_toggle = input.served && has_verb(tile.triggers, "persona.toggle");
        // A tile that may still fail after its compile (no room for its
        // reasons) keeps what it has, for its placeholder.
        Control* own = owned.empty() || persona_toggle ? nullptr : &owned[i];
        auto compiled = compile_tile(TileIn{tile, style, shared, &feedback}, own, input, slots);
        if (compiled && persona_toggle) {
            if (auto avail = avail_slots_text(slots, tile.id))
                compiled->object.raw("avail", std::move(*avail));
            else
                compiled = Fail(fmt::format(
                    "too many state keys: 'tile.{}.avail' does not fit in the 65536 slots of a page", tile.id));
        }
        if (compiled) {
            control_next();
            compiled->object.write(controls);
            if (!page->controls.insert_or_assign(tile.id, std::move(compiled->control)).second)
                std::erase_if(page->labels, [&](const auto& label) { return label.first == tile.id; });
            if (compiled->label) page->labels.emplace_back(tile.id, std::move(*compiled->label));
            for (auto& [id, line] : compiled->lines) page->controls.insert_or_assign(std::move(id), std::move(line));
            continue;
        }
        slots_truncate(slots, before);
        logf("surface", "control '{}' not served: {}", log_escape(tile.id), log_escape(compiled.error()));
        page->why[tile.id] = check_feedback(compiled.error());
        if (input.served && tile_id_ok(tile.id)) {
            ObjectText o;
            o.text("id", tile.id);
            o.text("kind", tile.kind == "fader" ? "fader" : "button");
            if (style) o.value("style", *style);
            if (tile.cells) o.value("cells", *tile.cells);
            if (const Json* row = kept(tile, "row")) o.value("row", *row);
            // A page whose table is full draws the placeholder without live reasons.
            if (auto avail = avail_slots_text(slots, tile.id))
                o.raw("avail", std::move(*avail));
            else
                slots_truncate(slots, before);
            control_next();
            o.write(controls);
            page->unavailable.insert_or_assign(tile.id, Unavailable{std::string(kNotNowCode), std::string(kNotNowText)});
        }
    }

    // "slots" (keys in byte order) and "state_slots" (in slot order).
    std::vector<std::pair<std::string_view, std::uint16_t>> by_key;
    by_key.reserve(slots.keys.size());
    std::string state_slot_numbers = "[";
    for (std::size_t n = 0; n < slots.keys.size(); ++n) {
        const auto slot = static_cast<std::uint16_t>(n);
        by_key.emplace_back(slots.keys[n], slot);
        if (!key_kind(slots.keys[n]).meter()) {
            page->state_slots.emplace_back(slot, slots.keys[n]);
            if (state_slot_numbers.size() > 1) state_slot_numbers += ',';
            state_slot_numbers += std::to_string(slot);
        }
    }
    state_slot_numbers += ']';
    std::sort(by_key.begin(), by_key.end());
    std::string slot_object = "{";
    for (const auto& [key, slot] : by_key) {
        if (slot_object.size() > 1) slot_object += ',';
        json_write_string(slot_object, key);
        slot_object += ':';
        slot_object += std::to_string(slot);
    }
    slot_object += '}';
    // The ids are distinct by now.
    std::sort(page->labels.begin(), page->labels.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    // The controls array, copied once into the picture's one buffer.
    const std::size_t controls_size = controls.size() + 2;
    auto write_controls = [&](std::string& out) {
        out += '[';
        out += controls;
        out += ']';
        if (controls.capacity() > (std::size_t(1) << 20)) std::string().swap(controls);
    };

    std::string picture;
    if (input.served) {
        // Members in byte order; "rev" (between "page_id" and "sections") is
        // the digest of the text of all the others.
        std::string head_rest;
        head_rest += R"(,"flow":)";
        json_write_string(head_rest, input.flow);
        head_rest += R"(,"kind":)";
        json_write_string(head_rest, input.kind);
        head_rest += R"(,"name":)";
        json_write_string(head_rest, input.name);
        head_rest += R"(,"note":)";
        json_write_string(head_rest, input.note);
        head_rest += R"(,"page_id":)";
        json_write_string(head_rest, input.page_id);
        std::string tail = R"("sections":)";
        if (input.sections.is_null()) tail += "[]";
        else json_dump_append(tail, input.sections);
        tail += R"(,"slots":)";
        tail += slot_object;
        tail += R"(,"state_slots":)";
        tail += state_slot_numbers;
        if (!input.style.is_null()) {
            tail += R"(,"style":)";
            json_dump_append(tail, input.style);
        }
        tail += R"(,"t":"layout"})";

        picture.reserve(controls_size + head_rest.size() + tail.size() + 96);
        picture += R"({"controls":)";
        write_controls(picture);
        picture += head_rest;
        const std::size_t head = picture.size();
        page->rev = text_rev([&](const TextSink& sink) {
            for (std::size_t at = 0; at < head; at += kJsonPiece)
                sink(std::string_view(picture).substr(at, std::min(kJsonPiece, head - at)));
            sink(",");
            sink(tail);
        });
        picture += R"(,"rev":)";
        json_write_string(picture, page->rev);
        picture += ',';
        picture += tail;
    } else {
        std::string head = R"({"name":)";
        json_write_string(head, input.name);
        head += R"(,"page":{"controls":)";
        picture.reserve(head.size() + controls_size + input.page_id.size() + slot_object.size() +
                        state_slot_numbers.size() + 64);
        picture += head;
        write_controls(picture);
        picture += R"(,"page_id":)";
        json_write_string(picture, input.page_id);
        picture += R"(},"slots":)";
        picture += slot_object;
        picture += R"(,"state_slots":)";
        picture += state_slot_numbers;
        picture += R"(,"t":"deck"})";
    }
    page->picture = std::make_shared<const std::string>(std::move(picture));
    page->slot_index = std::move(slots.index);
    return page;
}

}  // namespace

std::shared_ptr<const CompiledPage> compile_page(const PageCompileInput& input) {
    return compile_tiles(input, input.tiles, {});
}

std::shared_ptr<const CompiledPage> compile_page(const PageCompileInput& input, std::vector<Control>&& tiles) {
    return compile_tiles(input, tiles, tiles);
}

std::shared_ptr<const CompiledPage> compile_page(const PageCompileInput& input, std::span<const TileRef> tiles) {
    return compile_tiles(input, {}, {}, tiles);
}

const std::shared_ptr<const Triggers>& CompiledControl::triggers_none() {
    static const std::shared_ptr<const Triggers> none = std::make_shared<const Triggers>();
    return none;
}

RepeatedTiles find_repeated_tile_ids(std::span<const Page> pages) {
    RepeatedTiles out;
    std::size_t tiles = 0;
    for (const Page& page : pages) tiles += page.tiles.size();
    std::unordered_set<std::string_view> seen;
    seen.reserve(tiles);
    for (std::size_t p = 0; p < pages.size(); ++p)
        for (std::size_t t = 0; t < pages[p].tiles.size(); ++t)
            if (!seen.insert(pages[p].tiles[t].id).second) out[p].insert(t);
    return out;
}

namespace {

// The strip of a deck whose flows are inlined. `owned`: whether `deck` keeps
// its pages alive; the compiled controls then share its trigger lists
// instead of copying them.
std::shared_ptr<const CompiledDeck> compile_strip(const std::shared_ptr<const Deck>& deck, bool owned) {
    PageCompileInput input;
    for (const Page& page : deck->pages) input.page_ids.insert(page.page_id);

    std::vector<TileRef> refs;
    // Tiles with a picture are drawn with a copy of their style without it.
    std::vector<std::optional<Json>> without_pictures;
    for (std::size_t p = 0; p < deck->pages.size(); ++p) {
        const Page& page = deck->pages[p];
        if (page.kind != "custom" || !page.strip) continue;
        input.page_id = page.page_id;
        // Only the pages up to the strip can hold an id met before one of its tiles.
        const RepeatedTiles repeated = find_repeated_tile_ids(std::span(deck->pages).first(p + 1));
        if (auto it = repeated.find(p); it != repeated.end()) input.repeated = it->second;
        auto has_picture = [](const Control& tile) {
            return tile.style && tile.style->is_object() &&
                   (tile.style->contains("picture") || tile.style->contains("picture_fit"));
        };
        refs.reserve(page.tiles.size());
        // Surfaces without pages never get pictures. (Reserved whole: the
        // tiles point into it.)
        without_pictures.reserve(page.tiles.size());
        for (const Control& tile : page.tiles) {
            TileRef& ref = refs.emplace_back();
            ref.tile = &tile;
            if (owned) ref.triggers = std::shared_ptr<const Triggers>(deck, &tile.triggers);
            if (has_picture(tile)) {
                std::optional<Json>& style = without_pictures.emplace_back(tile.style);
                style->erase("picture");
                style->erase("picture_fit");
                ref.style = &style;
            }
        }
        break;
    }
    input.sections = nullptr;
    input.style = nullptr;
    input.name = deck->name;
    input.kind = "custom";
    input.flow = "grid";
    input.served = false;
    input.fires_on_lift = false;
    return compile_page(input, refs);
}

}  // namespace

std::shared_ptr<const CompiledDeck> compile_deck(const Deck& original) {
    // Flows are inlined into the step lists before anything is checked; the
    // caller's deck is borrowed, and copied only when a flow changes it.
    const std::shared_ptr<const Deck> borrowed(std::shared_ptr<void>(), &original);
    const std::shared_ptr<const Deck> deck = flows_normalise(borrowed);
    return compile_strip(deck, deck != borrowed);
}

std::shared_ptr<const CompiledDeck> compile_deck(const std::shared_ptr<const Deck>& deck) {
    return compile_strip(flows_normalise(deck), true);
}

}  // namespace morvik
