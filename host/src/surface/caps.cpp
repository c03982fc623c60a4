// The deck-level helpers around compiled pages: the Bench's wording of
// compile errors, the picture cut down to what one surface can show, and the
// words for an engine verb that could not be sent.
#include <algorithm>
#include <array>
#include <bitset>

#include "ir/bytecode.hpp"
#include "state/state.hpp"
#include "pages/compile.hpp"

namespace morvik {

// Turns a compile message into plain words by looking for known phrases, the most specific first;
// each later test runs just while `body` is still empty. The phrases must stay in step with the
// compiler's wording, since a changed one falls through to the shortened original at the end.
std::string check_feedback(std::string_view message) {
    std::string_view subject;
    if (message.starts_with("feedback '"))
        subject = "what lights it";
    else if (message.find("its condition:") != std::string_view::npos)
        subject = "its condition";

    std::string body;
    // Position 0 is excluded because p - 1 would wrap around and the search for the opening quote
    // would start at the end of the message.
    if (auto p = message.find("' is not a state key"); p != std::string_view::npos && p > 0) {
        // Searches backwards from the closing quote for the opening one. In "feedback 'mixr.x' is
        // not a state key" the quotes are at 9 and 16, so the six characters from 10 on, "mixr.x",
        // are the key.
        if (auto q = message.rfind('\'', p - 1); q != std::string_view::npos) {
            body = "it reads \"";
            body += message.substr(q + 1, p - q - 1);
            body += "\", which is nothing Morvik Deck knows; check the spelling, or build it with the builder";
        }
    }
    if (body.empty() && message.find("holds a string") != std::string_view::npos)
        body = "it compares a name, and only yes or no and numbers can be compared";
    if (body.empty()) {
        static constexpr std::array<std::string_view, 6> kUnreadable = {
            "feedback expression", "missing ')'", "(use '==')", "(use '&&' or 'and')", "(use '||' or 'or')",
            "bad number"};
        for (std::string_view needle : kUnreadable) {
            if (message.find(needle) != std::string_view::npos) {
                body = "it is not written in a way this PC reads; build it with the builder, or use and, or, not, ==, "
                       "!=, >, <";
                break;
            }
        }
    }
    // No known phrase: the message itself is shown, without a subject. Dots are trimmed last,
    // because a cut can leave one at the end: "Too wide. -- use 1 to 4" becomes "Too wide".
    if (body.empty()) {
        std::string_view text = message;
        if (auto see = text.find(" (see "); see != std::string_view::npos) text = text.substr(0, see);
        if (auto dash = text.find(" -- "); dash != std::string_view::npos) text = text.substr(0, dash);
        while (text.ends_with('.')) text.remove_suffix(1);
        return std::string(text);
    }
    if (subject.empty()) return body;
    return std::string(subject) + ": " + body;
}

namespace {

// A surface that lists all three counts as knowing every kind, so its picture is not filtered by
// kind unless its opcodes force the slow path.
constexpr std::array<std::string_view, 3> kFullKinds = {"button", "fader", "calendar"};

// Opcodes 0, 1, 2 and 4 to 14: every opcode of the feedback bytecode.
bool full_opcodes(const std::bitset<256>& ops) {
    for (unsigned op = 0; op <= kFeedbackOpLast; ++op)
        if (op != 3 && !ops.test(op)) return false;
    return true;
}

// The bytecode must pass `expr_bytecode_check` even when the surface set no opcode limit. With a
// limit, one opcode outside it drops the whole entry, since an expression cannot be run in part.
bool entry_passes(const Json& entry, const std::optional<std::bitset<256>>& ops) {
    const Json* code = json_member(entry, "code");
    if (!code || !code->is_array()) return false;
    std::vector<std::uint8_t> bytes;
    for (const Json& v : *code)
        if (auto n = json_as_uint(v)) bytes.push_back(static_cast<std::uint8_t>(*n & 0xff));
    auto met = expr_bytecode_check(bytes);
    if (!met) return false;
    if (!ops) return true;
    return std::all_of(met->begin(), met->end(), [&](std::uint8_t op) { return ops->test(op); });
}

}  // namespace

// Returns the page's own shared string whenever nothing has to be cut, so fully capable surfaces
// share one text without a copy or a parse. A new string is made just for a limited surface, and
// the page itself is never changed.
std::shared_ptr<const std::string> surface_caps(const CompiledPage& page, const Json* caps) {
    if (!caps || !page.picture) return page.picture;

    // Unset means the surface stated no limit, while an empty list means it can show no kind at
    // all. The views point into `caps`, which must stay unchanged during the call.
    std::optional<std::vector<std::string_view>> kinds;
    if (const Json* k = json_member(*caps, "kinds"); k && k->is_array()) {
        kinds.emplace();
        for (const Json& v : *k)
            if (v.is_string()) kinds->push_back(v.get_ref<const std::string&>());
    }
    // The same distinction as for the kinds. Numbers from 256 up are passed over, because
    // bitset::set throws for an index out of range.
    std::optional<std::bitset<256>> ops;
    if (const Json* i = json_member(*caps, "ir"); i && i->is_array()) {
        ops.emplace();
        for (const Json& v : *i)
            if (auto n = json_as_uint(v); n && *n < 256) ops->set(*n);
    }
    // Reads `kinds` without a check, so callers must first make sure it is set; both uses below
    // do.
    auto kind_known = [&](std::string_view kind) {
        return std::find(kinds->begin(), kinds->end(), kind) != kinds->end();
    };

    const bool all_kinds = !kinds || std::all_of(kFullKinds.begin(), kFullKinds.end(), kind_known);
    if (all_kinds && (!ops || full_opcodes(*ops))) return page.picture;

    // The host's own text, read back whole only for such a surface.
    Json copy = Json::parse(*page.picture, nullptr, false);
    if (copy.is_discarded()) return page.picture;
    // The controls sit in one of two places: directly in a message whose "t" is "layout", or
    // inside its "page" object. With neither, the picture goes out unchanged.
    Json* controls = nullptr;
    if (const std::string* t = json_member_str(copy, "t"); t && *t == "layout") {
        if (auto it = copy.find("controls"); it != copy.end()) controls = &*it;
    } else if (auto p = copy.find("page"); p != copy.end() && p->is_object()) {
        if (auto it = p->find("controls"); it != p->end()) controls = &*it;
    }
    if (!controls || !controls->is_array()) return page.picture;

    // Kept controls are moved across in their old order, and this list then replaces the original.
    // A control without a "kind" string is dropped even when the surface set no limit on kinds.
    Json kept = Json::array();
    for (Json& control : *controls) {
        const std::string* kind = json_member_str(control, "kind");
        if (!kind || (kinds && !kind_known(*kind))) continue;
        if (auto fb = control.find("feedback"); fb != control.end() && fb->is_array()) {
            Json entries = Json::array();
            for (Json& entry : *fb)
                if (entry_passes(entry, ops)) entries.push_back(std::move(entry));
            // When no entry survives, the member is removed, so the surface sees a control without
            // feedback, not one with an empty list.
            if (entries.empty())
                control.erase("feedback");
            else
                *fb = std::move(entries);
        }
        kept.push_back(std::move(control));
    }
    *controls = std::move(kept);
    return std::make_shared<const std::string>(json_dump(copy));
}

// The texts are chosen under the state lock, so both facts come from the same moment. The
// connection is tested first: the snapshot flag separates the two other cases only once the engine
// is known to be connected.
std::string engine_refusal_text(SharedState& state) {
    return state.with([](const StateTree& t) -> std::string {
        if (state_get_bool(t, "engine.connected") != true)
            return "Morvik isn't responding, so that change wasn't applied. Open Morvik on your PC, or restart it if "
                   "it's already open.";
        if (t.snapshotted) return "Your PC couldn't do that just now. Try again in a moment.";
        return "Morvik on your PC isn't ready for this button yet. Try again in a moment, or update Morvik.";
    });
}

}  // namespace morvik
