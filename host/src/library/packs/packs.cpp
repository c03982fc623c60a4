/*
 * Turns the catalogue text into pack records in two stages, then keeps the result for the whole
 * process. The JSON reader's events first build a tree of nodes that still shows repeated keys and
 * number forms. The typed readers then walk that tree from the catalogue down to packs and
 * actions, throwing on the first mismatch, which `data_read` turns into an error result.
 * `packs_all` runs this once and shares the list, and `pack_infos` derives its own list from it,
 * so both spans stay valid across calls.
 */
#include "library/packs/packs.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace morvik::packs {

namespace {

// A JSON value as written: object members in order with repeats kept, and
// numbers in the form they were written (unsigned, signed or fraction).
// An object keeps its values in elems and their names at the same places in
// keys: a list of (name, Node) pairs inside Node needs Node complete before
// it is, which only some standard libraries let pass.
struct Node {
    // The three number kinds let `whole` decide by kind alone. Only unsigned_int carries a value
    // in `number`; a signed or fraction node records just its form, because the typed readers
    // refuse both.
    enum class Kind { null, boolean, unsigned_int, signed_int, fraction, text, array, object };
    Kind kind = Kind::null;
    bool flag = false;
    uint64_t number = 0;
    std::string str;
    std::vector<Node> elems;
    std::vector<std::string> keys;
};

// Builds the node tree from the reader's events, without recursion.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return put(Node{}); }
    bool boolean(bool v) override {
        Node n;
        n.kind = Node::Kind::boolean;
        n.flag = v;
        return put(std::move(n));
    }
    bool number_integer(number_integer_t) override {
        Node n;
        n.kind = Node::Kind::signed_int;
        return put(std::move(n));
    }
    // The parser sends non-negative integers here, so 80 arrives as unsigned_int while -1 and 80.0
    // go to the other two handlers. An integer too large for 64 bits arrives as a fraction and is
    // refused later as not whole.
    bool number_unsigned(number_unsigned_t v) override {
        Node n;
        n.kind = Node::Kind::unsigned_int;
        n.number = v;
        return put(std::move(n));
    }
    bool number_float(number_float_t, const string_t&) override {
        Node n;
        n.kind = Node::Kind::fraction;
        return put(std::move(n));
    }
    bool string(string_t& v) override {
        Node n;
        n.kind = Node::Kind::text;
        n.str = std::move(v);
        return put(std::move(n));
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        Node n;
        n.kind = Node::Kind::object;
        open_.push_back(std::move(n));
        return true;
    }
    bool key(string_t& k) override {
        keys_.push_back(std::move(k));
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        Node n;
        n.kind = Node::Kind::array;
        open_.push_back(std::move(n));
        return true;
    }
    bool end_array() override { return close(); }
    // Returning false stops the parse, and the stored text becomes the error that `data_read`
    // returns.
    bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = fmt::format("not JSON at byte {}: {}", at, e.what());
        return false;
    }

    // Set when a value completes with no container open, so it stays empty until the outermost
    // value is finished.
    std::optional<Node> root;
    const std::string& error() const { return error_; }

private:
    // Attaches a finished value to the innermost open container, or makes it the root. In an
    // object it takes the latest pending key: for {"a":{"b":1}} the 1 takes "b", and the closed
    // inner object then takes "a".
    bool put(Node n) {
        if (open_.empty()) {
            root = std::move(n);
            return true;
        }
        Node& parent = open_.back();
        if (parent.kind == Node::Kind::array) {
            parent.elems.push_back(std::move(n));
        } else {
            parent.keys.push_back(std::move(keys_.back()));
            parent.elems.push_back(std::move(n));
            keys_.pop_back();
        }
        return true;
    }
    // The container has to leave the stack before `put` runs, or it would be taken for its own
    // parent.
    bool close() {
        Node done = std::move(open_.back());
        open_.pop_back();
        return put(std::move(done));
    }

    // Containers begun but not yet closed, innermost last.
    std::vector<Node> open_;
    // Keys still waiting for their value, one for each open object that is in the middle of a
    // member.
    std::vector<std::string> keys_;
    std::string error_;
};

// ---- typed reading ----

struct Fail {
    std::string why;
};

// One field of a record: its key and whether it may be left out.
struct Field {
    std::string_view key;
    bool optional;
};

// The node of each field (nullptr when left out), from the object form or
// the array form of a record.
std::vector<const Node*> fields_of(const Node& n, std::span<const Field> fields, std::string_view record) {
    // The pointers lead into `n`, so the tree must outlive the returned list. Places follow the
    // order of `fields`, whichever form the record was written in.
    std::vector<const Node*> got(fields.size(), nullptr);
    if (n.kind == Node::Kind::object) {
        for (size_t m = 0; m < n.keys.size(); ++m) {
            const std::string& k = n.keys[m];
            for (size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key != k) continue;
                // A filled slot is what reveals a repeat. Repeats of a key the record doesn't
                // define match no slot and pass unnoticed.
                if (got[i]) throw Fail{fmt::format("{}: \"{}\" given twice", record, k)};
                got[i] = &n.elems[m];
            }
        }
    } else if (n.kind == Node::Kind::array) {
        // A shorter array is fine as long as the fields it leaves off at the end are optional;
        // their slots stay nullptr.
        if (n.elems.size() > fields.size()) throw Fail{fmt::format("{}: too many fields", record)};
        for (size_t i = 0; i < n.elems.size(); ++i) got[i] = &n.elems[i];
    } else {
        throw Fail{fmt::format("{}: neither an object nor an array", record)};
    }
    // An explicit null has a node and so counts as given here. Whether null is acceptable is left
    // to the typed reader of that field.
    for (size_t i = 0; i < fields.size(); ++i)
        if (!got[i] && !fields[i].optional) throw Fail{fmt::format("{}: \"{}\" is missing", record, fields[i].key)};
    return got;
}

std::string text(const Node* n, std::string_view what) {
    if (!n || n->kind != Node::Kind::text) throw Fail{fmt::format("{} is not a text", what)};
    return n->str;
}

uint64_t whole(const Node* n, std::string_view what) {
    if (!n || n->kind != Node::Kind::unsigned_int) throw Fail{fmt::format("{} is not a whole number", what)};
    return n->number;
}

// Left out or null: none.
bool absent(const Node* n) { return !n || n->kind == Node::Kind::null; }

// Only absence and null give none; a value of the wrong kind still throws.
std::optional<std::string> opt_text(const Node* n, std::string_view what) {
    if (absent(n)) return std::nullopt;
    return text(n, what);
}

std::optional<uint64_t> opt_whole(const Node* n, std::string_view what) {
    if (absent(n)) return std::nullopt;
    return whole(n, what);
}

// The order in these tables is the order of the array form and also the index the readers use, as
// in f[2] for an action's win. Moving or inserting an entry means changing the reader's indexes
// with it.
constexpr Field kWinFields[] = {{"exe", false}};
constexpr Field kMacFields[] = {{"app", false}};
constexpr Field kInOrderFields[] = {{"hold", true}, {"lead_ms", true}, {"press_ms", true}, {"gap_ms", true}};
constexpr Field kActionFields[] = {{"id", false},  {"label", false},   {"win", true},
                                   {"mac", true},  {"section", true}, {"hold_ms", true}};
constexpr Field kPackFields[] = {{"id", false},      {"name", false},   {"group", false},  {"win", true},
                                 {"mac", true},      {"source", false}, {"follows", true}, {"actions", false},
                                 {"global", true},   {"hold_ms", true}, {"in_order", true}};
constexpr Field kDataFields[] = {{"apps", false}};

Action action_read(const Node& n) {
    auto f = fields_of(n, kActionFields, "action");
    Action a;
    a.id = text(f[0], "an action's id");
    a.label = text(f[1], "an action's label");
    a.win = opt_text(f[2], "an action's win");
    a.mac = opt_text(f[3], "an action's mac");
    a.section = opt_text(f[4], "an action's section");
    a.hold_ms = opt_whole(f[5], "an action's hold_ms");
    return a;
}

Pack pack_read(const Node& n) {
    auto f = fields_of(n, kPackFields, "pack");
    Pack p;
    p.id = text(f[0], "a pack's id");
    p.name = text(f[1], "a pack's name");
    p.group = text(f[2], "a pack's group");
    // `text` copies the string out before the temporary list from `fields_of` is gone. A null win
    // counts as none, but an object without "exe" fails the whole catalogue.
    if (!absent(f[3])) p.win = WinApp{text(fields_of(*f[3], kWinFields, "win")[0], "win's exe")};
    if (!absent(f[4])) p.mac = MacApp{text(fields_of(*f[4], kMacFields, "mac")[0], "mac's app")};
    p.source = text(f[5], "a pack's source");
    p.follows = opt_text(f[6], "a pack's follows");
    if (!f[7] || f[7]->kind != Node::Kind::array) throw Fail{"a pack's actions are not a list"};
    p.actions.reserve(f[7]->elems.size());
    for (const Node& a : f[7]->elems) p.actions.push_back(action_read(a));
    // Tests the pointer rather than `absent`, so unlike the optional fields around it, an explicit
    // null is refused here.
    if (f[8]) {
        if (f[8]->kind != Node::Kind::boolean) throw Fail{"a pack's global is not true or false"};
        p.global = f[8]->flag;
    }
    p.hold_ms = opt_whole(f[9], "a pack's hold_ms");
    // An empty object still sets `in_order`, with its four members none. That differs from leaving
    // it out, since later code chooses the kind of key action by its presence.
    if (!absent(f[10])) {
        auto o = fields_of(*f[10], kInOrderFields, "in_order");
        p.in_order = InOrder{opt_text(o[0], "in_order's hold"), opt_whole(o[1], "in_order's lead_ms"),
                             opt_whole(o[2], "in_order's press_ms"), opt_whole(o[3], "in_order's gap_ms")};
    }
    return p;
}

}  // namespace

Result<Data> data_read(std::string_view text_in) {
    TreeBuilder builder;
    // The last argument makes the parse strict: anything but whitespace after the first value is
    // an error.
    const bool ok = nlohmann::json::sax_parse(text_in.begin(), text_in.end(), &builder,
                                               nlohmann::json::input_format_t::json, true);
    if (!ok || !builder.root) return fail(builder.error().empty() ? std::string("not JSON") : builder.error());
    try {
        // "apps" is required, so f[0] is not null once this returns. One bad pack or action throws
        // and drops the whole catalogue rather than just that entry.
        auto f = fields_of(*builder.root, kDataFields, "catalogue");
        if (f[0]->kind != Node::Kind::array) throw Fail{"apps is not a list"};
        Data d;
        d.apps.reserve(f[0]->elems.size());
        for (const Node& p : f[0]->elems) d.apps.push_back(pack_read(p));
        return d;
    } catch (const Fail& e) {
        return fail(e.why);
    }
}

}  // namespace morvik::packs

namespace morvik {

std::span<const packs::Pack> packs_all() {
    static std::once_flag once;
    static std::vector<packs::Pack> list;
    // The list is filled only inside this call and not changed afterwards, which is why the
    // returned span can be read from several threads without a lock.
    std::call_once(once, [] {
        // A catalogue that does not read leaves the list empty, without a word.
        if (auto d = packs::data_read(packs_catalogue_text())) list = std::move(d->apps);
    });
    return list;
}

std::span<const ShortcutPackInfo> pack_infos() {
    // The initializer runs once, even with several threads calling, and fetches the packs itself,
    // so callers need no earlier call to `packs_all`.
    static const std::vector<ShortcutPackInfo> infos = [] {
        std::vector<ShortcutPackInfo> out;
        for (const packs::Pack& p : packs_all()) {
            ShortcutPackInfo info{p.id, p.name, std::nullopt, p.source, p.global, std::nullopt, {}};
            if (p.win) info.win = p.win->exe;
            if (p.follows) info.follows = *p.follows;
            info.labels.reserve(p.actions.size());
            // Labels of all the pack's actions are taken, including those without a Windows chord.
            for (const packs::Action& a : p.actions) info.labels.push_back(a.label);
            out.push_back(std::move(info));
        }
        return out;
    }();
    return infos;
}

}  // namespace morvik
