// The deck writers. One walk over the records (declared member order, then
// `extra`, none-valued optional fields left out) feeds either a text sink
// (compact or pretty) or a JSON value builder, so the three forms always
// agree on what they write.
#include <charconv>

#include "deck/deck.hpp"
#include "core/json_sink.hpp"
#include "core/text.hpp"

namespace morvik {

namespace {

// Both writers report this from finish(), so the text form and the value form of a record nested
// too deeply fail with the same words.
constexpr const char* kTooDeep = "recursion limit exceeded";

// Compact or two-space pretty text; nesting past the JSON limit fails. With a
// sink, the text is handed over in pieces of about 64 KiB as it grows, so a
// caller that only hashes it never holds it whole.
class TextOut {
public:
    explicit TextOut(bool pretty, const TextSink* sink = nullptr) : pretty_(pretty), sink_(sink) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // The key is what counts as the member: it writes the comma and the indent, and after_key_
    // tells the value that follows to write neither. In an object each value must therefore come
    // straight after its key.
    void key(std::string_view k) {
        separate();
        write_string(k);
        out_ += pretty_ ? ": " : ":";
        after_key_ = true;
    }
    void str(std::string_view s) {
        separate();
        write_string(s);
    }
    void uint(uint64_t u) {
        separate();
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
        out_.append(buf, end);
    }
    void boolean(bool b) {
        separate();
        out_ += b ? "true" : "false";
    }
    void value(const Json& v) {
        switch (v.type()) {
            case Json::value_t::object:
                begin_object();
                // Stopping at the first failure bounds the recursion on a deeply nested value. The
                // matching end is skipped, which leaves extra entries in counts_, so the closes of
                // the outer containers still find one to pop.
                if (failed_) return;
                for (const auto& [k, m] : v.get_ref<const Json::object_t&>()) {
                    key(k);
                    value(m);
                    if (failed_) return;
                }
                end_object();
                break;
            case Json::value_t::array:
                begin_array();
                if (failed_) return;
                for (const auto& e : v.get_ref<const Json::array_t&>()) {
                    value(e);
                    if (failed_) return;
                }
                end_array();
                break;
            case Json::value_t::string: str(v.get_ref<const std::string&>()); break;
            case Json::value_t::boolean: boolean(v.get<bool>()); break;
            case Json::value_t::number_unsigned: uint(v.get<uint64_t>()); break;
            // Kept apart from the unsigned case because uint() would turn -1 into
            // 18446744073709551615. The lowest int64_t takes 20 characters with its sign, so the
            // buffer has room and ec needs no check.
            case Json::value_t::number_integer: {
                separate();
                char buf[24];
                auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
                out_.append(buf, end);
                break;
            }
            case Json::value_t::number_float:
                separate();
                json_write_double(out_, v.get<double>());
                break;
            // Null, and any type without a case above.
            default:
                separate();
                out_ += "null";
        }
    }

    // Without a sink this returns the whole text. With one it hands over the last piece and
    // returns an empty string, so skipping the call would lose the tail. After a failure the sink
    // may already hold earlier pieces, which the caller must throw away.
    Result<std::string> finish() {
        if (failed_) return fail(kTooDeep);
        if (sink_) {
            (*sink_)(out_);
            out_.clear();
        }
        return std::move(out_);
    }

private:
    static constexpr size_t kPiece = size_t{64} << 10;

    // Runs before each key and each value, and is where a full buffer goes to the sink; a piece
    // can thus be somewhat longer than kPiece. For [1,2] the count is 0 before the 1, so no comma,
    // and 1 before the 2, so a comma.
    void separate() {
        if (sink_ && out_.size() >= kPiece) {
            (*sink_)(out_);
            out_.clear();
        }
        if (after_key_) {
            after_key_ = false;
            return;
        }
        // The outermost value has no container around it and gets neither comma nor line break.
        if (counts_.empty()) return;
        if (counts_.back()++ > 0) out_ += ',';
        newline(counts_.size());
    }
    void newline(size_t depth) {
        if (!pretty_) return;
        out_ += '\n';
        out_.append(depth * 2, ' ');
    }
    void open(char c) {
        separate();
        // Tested before the push: with kJsonMaxDepth containers open the next one fails, so
        // exactly that many levels pass. The container is pushed even then, so that its close()
        // has an entry to pop.
        if (counts_.size() >= static_cast<size_t>(kJsonMaxDepth)) failed_ = true;
        counts_.push_back(0);
        out_ += c;
    }
    void close(char c) {
        // An empty container closes on the same line, as {} or [], in pretty text too. Otherwise
        // the bracket is indented one level less than the members it closes.
        if (counts_.back() > 0) newline(counts_.size() - 1);
        counts_.pop_back();
        out_ += c;
    }
    // With a sink a long text goes out in pieces too.
    void write_string(std::string_view s) {
        if (sink_) json_write_string_pieces(out_, s, *sink_);
        else json_write_string(out_, s);
    }

    bool pretty_;
    // Not owned, so it must outlive the writer; null means the whole text stays in out_.
    const TextSink* sink_;
    bool after_key_ = false;
    // Stays set once set. The emit functions don't look at it and walk on to the end; finish()
    // then gives the error instead of the text.
    bool failed_ = false;
    std::vector<size_t> counts_;  // members written so far in each open container
    std::string out_;
};

// Two writers fed by one walk of the records.
template <class A, class B>
class Tee {
public:
    Tee(A& a, B& b) : a_(a), b_(b) {}
    void begin_object() { a_.begin_object(), b_.begin_object(); }
    void end_object() { a_.end_object(), b_.end_object(); }
    void begin_array() { a_.begin_array(), b_.begin_array(); }
    void end_array() { a_.end_array(), b_.end_array(); }
    void key(std::string_view k) { a_.key(k), b_.key(k); }
    void str(std::string_view s) { a_.str(s), b_.str(s); }
    void uint(uint64_t u) { a_.uint(u), b_.uint(u); }
    void boolean(bool v) { a_.boolean(v), b_.boolean(v); }
    // Each writer walks the value by itself and keeps its own failure state, so the caller has to
    // finish both.
    void value(const Json& v) { a_.value(v), b_.value(v); }

private:
    A& a_;
    B& b_;
};

// Builds a JSON value (members in name order, as the value type keeps them).
class ValueOut {
public:
    void begin_object() { open(Json::object()); }
    void end_object() { stack_.pop_back(); }
    void begin_array() { open(Json::array()); }
    void end_array() { stack_.pop_back(); }
    // One key is enough at any depth: opening a child uses up the parent's key in slot() before
    // the child's own keys overwrite it.
    void key(std::string_view k) { key_.assign(k); }
    void str(std::string_view s) { slot() = std::string(s); }
    void uint(uint64_t u) { slot() = u; }
    void boolean(bool b) { slot() = b; }
    void value(const Json& v) {
        if (failed_) return;
        // The value may use only the levels still left: with three containers open, kJsonMaxDepth
        // - 3. The return above keeps this from going below zero, since stack_ outgrows the limit
        // only once failed_ is set.
        if (json_deeper_than(v, kJsonMaxDepth - static_cast<int>(stack_.size()))) {
            failed_ = true;
            slot() = nullptr;
            return;
        }
        slot() = v;
    }

    Result<Json> finish() {
        if (failed_) return fail(kTooDeep);
        return std::move(root_);
    }

private:
    // Makes the place for the next value: the root, the member named by key_, or a new null at the
    // end of the array. Each call on an array appends, so call it once per value.
    Json& slot() {
        if (stack_.empty()) return root_;
        Json& top = *stack_.back();
        if (top.is_object()) return top[key_];
        top.push_back(nullptr);
        return top.back();
    }
    void open(Json empty) {
        if (stack_.size() >= static_cast<size_t>(kJsonMaxDepth)) failed_ = true;
        // The container is put in place empty and filled there through the pointer, so ending it
        // is only a pop.
        Json& s = slot();
        s = std::move(empty);
        stack_.push_back(&s);
    }

    Json root_;
    std::vector<Json*> stack_;  // open containers; a parent never changes while a child is open
    std::string key_;
    bool failed_ = false;
};

// ---- the records, written in declared member order ----

template <class O>
void emit_extra(O& o, const Extra& extra) {
    for (const auto& [k, v] : extra) {
        o.key(k);
        o.value(v);
    }
}

template <class O>
void emit_action(O& o, const deck::Action& a) {
    o.begin_object();
    o.key("action");
    o.str(a.action);
    o.key("v");
    o.uint(a.v);
    o.key("settings");
    o.value(a.settings);
    emit_extra(o, a.extra);
    o.end_object();
}

template <class O>
void emit_actions(O& o, std::span<const deck::Action> actions) {
    o.begin_array();
    for (const auto& a : actions) emit_action(o, a);
    o.end_array();
}

template <class O>
void emit_control(O& o, const Control& c) {
    o.begin_object();
    o.key("id");
    o.str(c.id);
    o.key("kind");
    o.str(c.kind);
    if (c.cells) {
        o.key("cells");
        o.value(*c.cells);
    }
    if (c.rect) {
        o.key("rect");
        o.begin_array();
        for (uint32_t n : *c.rect) o.uint(n);
        o.end_array();
    }
    // Tests presence, not the number: an order of 0 is still written.
    if (c.order) {
        o.key("order");
        o.uint(*c.order);
    }
    if (c.style) {
        o.key("style");
        o.value(*c.style);
    }
    if (c.label_from) {
        o.key("label_from");
        o.str(*c.label_from);
    }
    // An empty list is left out, so the output does not tell it from an absent one; the same goes
    // for triggers below and a page's tiles.
    if (!c.feedback.empty()) {
        o.key("feedback");
        o.begin_array();
        for (const auto& f : c.feedback) {
            o.begin_object();
            o.key("when");
            o.str(f.when);
            o.key("set");
            o.value(f.set);
            emit_extra(o, f.extra);
            o.end_object();
        }
        o.end_array();
    }
    if (c.value) {
        o.key("value");
        o.begin_object();
        o.key("read");
        o.str(c.value->read);
        o.key("write");
        emit_action(o, c.value->write);
        emit_extra(o, c.value->extra);
        o.end_object();
    }
    if (c.meter) {
        o.key("meter");
        o.begin_object();
        o.key("read");
        o.str(c.meter->read);
        if (c.meter->clip) {
            o.key("clip");
            o.str(*c.meter->clip);
        }
        emit_extra(o, c.meter->extra);
        o.end_object();
    }
    if (c.safety) {
        o.key("safety");
        o.begin_object();
        o.key("release_on_link_loss");
        // Written when false too, as long as the control has a safety record.
        o.boolean(c.safety->release_on_link_loss);
        emit_extra(o, c.safety->extra);
        o.end_object();
    }
    if (c.pickup) {
        o.key("pickup");
        o.boolean(true);
    }
    if (!c.triggers.empty()) {
        o.key("triggers");
        o.begin_object();
        // A trigger whose list is empty still gets its key, with [] as the value.
        for (const auto& [name, list] : c.triggers) {
            o.key(name);
            emit_actions(o, list);
        }
        o.end_object();
    }
    emit_extra(o, c.extra);
    o.end_object();
}

template <class O>
void emit_page(O& o, const Page& p) {
    o.begin_object();
    o.key("page_id");
    o.str(p.page_id);
    o.key("name");
    o.str(p.name);
    o.key("kind");
    o.str(p.kind);
    o.key("strip");
    // Written when false too, unlike null settings, which are left out.
    o.boolean(p.strip);
    if (!p.settings.is_null()) {
        o.key("settings");
        o.value(p.settings);
    }
    if (!p.tiles.empty()) {
        o.key("tiles");
        o.begin_array();
        for (const auto& c : p.tiles) emit_control(o, c);
        o.end_array();
    }
    emit_extra(o, p.extra);
    o.end_object();
}

template <class O>
void emit_pages(O& o, std::span<const Page> pages) {
    o.begin_array();
    for (const auto& p : pages) emit_page(o, p);
    o.end_array();
}

template <class O>
void emit_deck(O& o, const Deck& d) {
    o.begin_object();
    o.key("schema");
    o.uint(d.schema);
    o.key("deck_id");
    o.str(d.deck_id);
    o.key("name");
    o.str(d.name);
    if (d.open) {
        o.key("open");
        o.str(*d.open);
    }
    // Written even when the deck has no pages, as an empty array.
    o.key("pages");
    emit_pages(o, d.pages);
    emit_extra(o, d.extra);
    o.end_object();
}

// The emit functions are templates over the writer and can't be passed by name alone, so callers
// wrap them in a generic lambda that picks the writer type when called.
template <class T, class Emit>
Result<Json> to_value(const T& item, Emit emit) {
    ValueOut o;
    emit(o, item);
    return o.finish();
}

template <class T, class Emit>
Result<std::string> to_text(const T& item, Emit emit, bool pretty) {
    TextOut o(pretty);
    emit(o, item);
    return o.finish();
}

}  // namespace

Result<Json> deck_to_value(const Deck& deck) { return to_value(deck, [](auto& o, const Deck& d) { emit_deck(o, d); }); }
Result<std::string> deck_to_string(const Deck& deck) {
    return to_text(deck, [](auto& o, const Deck& d) { emit_deck(o, d); }, false);
}
Result<std::string> deck_to_pretty(const Deck& deck) {
    return to_text(deck, [](auto& o, const Deck& d) { emit_deck(o, d); }, true);
}
// One walk gives both forms: the pretty text is returned whole and the compact one goes to the
// sink. Its last piece is sent by flat.finish(), so a digest taken from it is complete only after
// this returns without an error.
Result<std::string> deck_to_pretty(const Deck& deck, const TextSink& compact) {
    TextOut pretty(true);
    TextOut flat(false, &compact);
    Tee both(pretty, flat);
    emit_deck(both, deck);
    if (auto done = flat.finish(); !done) return fail(std::move(done.error()));
    return pretty.finish();
}
// Holds neither form whole. The two sinks are called in turns as each buffer fills, so neither may
// count on the other being done; at the end the last compact piece goes out before the last pretty
// one.
Status deck_write_pretty(const Deck& deck, const TextSink& pretty, const TextSink& compact) {
    TextOut indented(true, &pretty);
    TextOut flat(false, &compact);
    Tee both(indented, flat);
    emit_deck(both, deck);
    if (auto done = flat.finish(); !done) return fail(std::move(done.error()));
    if (auto done = indented.finish(); !done) return fail(std::move(done.error()));
    return {};
}
// Pieces may reach the sink before a nesting failure is found, so what it received counts only
// when this succeeds.
Status deck_write_compact(const Deck& deck, const TextSink& sink) {
    TextOut o(false, &sink);
    emit_deck(o, deck);
    if (auto done = o.finish(); !done) return fail(std::move(done.error()));
    return {};
}
Result<Json> page_to_value(const Page& page) { return to_value(page, [](auto& o, const Page& p) { emit_page(o, p); }); }
Result<Json> control_to_value(const Control& control) {
    return to_value(control, [](auto& o, const Control& c) { emit_control(o, c); });
}
Result<std::string> control_to_string(const Control& control) {
    return to_text(control, [](auto& o, const Control& c) { emit_control(o, c); }, false);
}
Result<Json> action_to_value(const deck::Action& action) {
    return to_value(action, [](auto& o, const deck::Action& a) { emit_action(o, a); });
}
Result<std::string> action_to_string(const deck::Action& action) {
    return to_text(action, [](auto& o, const deck::Action& a) { emit_action(o, a); }, false);
}
// An empty span gives an empty array, not null.
Result<Json> actions_to_value(std::span<const deck::Action> actions) {
    return to_value(actions, [](auto& o, std::span<const deck::Action> l) { emit_actions(o, l); });
}
Result<std::string> pages_to_string(std::span<const Page> pages) {
    return to_text(pages, [](auto& o, std::span<const Page> l) { emit_pages(o, l); }, false);
}

}  // namespace morvik
