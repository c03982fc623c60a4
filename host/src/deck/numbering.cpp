/*
 * Rewrites a deck's output numbers for another count of hardware outputs. The deck is turned into
 * JSON, walked once in place and read back, so numbers are found wherever they are nested. Objects
 * give up their numeric fields and strings their embedded keys, and both go through the same
 * arithmetic in renumber_output. A failed conversion in either direction leaves the caller with
 * the deck it passed in.
 */
#include "deck/numbering.hpp"

#include <array>
#include <charconv>
#include <vector>

namespace morvik {

namespace {

constexpr uint64_t kNoPlace = 99;

constexpr std::array<std::string_view, 7> kOutputVerbs = {
    "mixer.set_route",     "mixer.toggle_route",    "mixer.set_route_gain",  "mixer.set_out_volume",
    "mixer.set_out_mute",  "mixer.toggle_out_mute", "mixer.nudge_out_volume",
};

bool is_output_verb(std::string_view action) {
    if (action.starts_with("morvik.")) action.remove_prefix(7);
    for (auto v : kOutputVerbs)
        if (v == action) return true;
    return false;
}

size_t digits_at(std::string_view s, size_t pos) {
    size_t n = 0;
    while (pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') ++n;
    return n;
}

// The "out" setting moves only under an output verb, since the same name elsewhere may mean
// something else; "hide_outputs" moves in any object. An output without a place becomes 99 in
// "out" but is dropped from the list, as are entries that are not unsigned integers.
void renumber_object(Json& obj, uint32_t o, uint32_t w) {
    if (const std::string* action = json_member_str(obj, "action"); action && is_output_verb(*action)) {
        auto settings = obj.find("settings");
        if (settings != obj.end() && settings->is_object()) {
            auto out = settings->find("out");
            if (out != settings->end())
                if (auto n = json_as_uint(*out)) *out = renumber_output(*n, o, w);
        }
    }
    auto hide = obj.find("hide_outputs");
    if (hide != obj.end() && hide->is_array()) {
        Json kept = Json::array();
        for (const Json& e : *hide) {
            auto n = json_as_uint(e);
            if (!n) continue;
            uint64_t moved = renumber_output(*n, o, w);
            if (moved != kNoPlace) kept.push_back(moved);
        }
        *hide = std::move(kept);
    }
}

}  // namespace

// Going from 3 to 5, output 1 stays 1 and output 4 becomes 4 - 3 + 5 = 6. Going from 5 to 3,
// output 4 has no place and gives 99. 99 itself stays 99 for counts up to 6.
uint64_t renumber_output(uint64_t n, uint32_t o, uint32_t w) {
    if (n < o) return n < w ? n : kNoPlace;
    if (n - o < 6) return n - o + w;
    return kNoPlace;
}

uint32_t deck_hw_count(const Deck& deck) {
    auto it = deck.extra.find("hw_outputs");
    if (it != deck.extra.end() && it->second.is_number_integer())
        if (auto n = json_as_uint(it->second); n && *n >= 1 && *n <= 6) return static_cast<uint32_t>(*n);
    return 3;
}

Deck deck_renumber_outputs(Deck deck, uint32_t w) {
    uint32_t o = deck_hw_count(deck);
    if (w == o) return deck;
    auto doc = deck_to_value(deck);
    if (!doc) return deck;
    renumber_outputs(*doc, o, w);
    // A missing count reads as 3, so 3 is stored by leaving the member out.
    if (w == 3) doc->erase("hw_outputs");
    else (*doc)["hw_outputs"] = w;
    auto moved = deck_read(std::move(*doc));
    if (!moved) return deck;
    return std::move(*moved);
}

void renumber_outputs(Json& doc, uint32_t o, uint32_t w) {
    // An explicit stack: the walk never recurses, however deep the value.
    std::vector<Json*> todo{&doc};
    while (!todo.empty()) {
        Json* v = todo.back();
        todo.pop_back();
        if (v->is_array()) {
            for (auto it = v->rbegin(); it != v->rend(); ++it) todo.push_back(&*it);
        } else if (v->is_object()) {
            // This must come before the members are pushed: it replaces the "hide_outputs" array,
            // which would leave pointers to the old elements dangling.
            renumber_object(*v, o, w);
            for (auto& [k, member] : v->items()) todo.push_back(&member);
        } else if (v->is_string()) {
            if (auto moved = renumber_text(v->get_ref<const std::string&>(), o, w)) *v = std::move(*moved);
        }
    }
}

std::optional<std::string> renumber_text(std::string_view s, uint32_t o, uint32_t w) {
    constexpr std::string_view kOut = "mixer.out.";
    constexpr std::string_view kRoute = "mixer.route.";
    if (s.find(kOut) == std::string_view::npos && s.find(kRoute) == std::string_view::npos) return std::nullopt;
    std::string out;
    out.reserve(s.size() + 8);
    bool changed = false;
    size_t pos = 0;
    for (;;) {
        size_t a = s.find(kOut, pos);
        size_t b = s.find(kRoute, pos);
        if (a == std::string_view::npos && b == std::string_view::npos) break;
        // npos is the largest size_t, so min picks the key that was found when the other is
        // absent.
        size_t at = std::min(a, b);
        out.append(s.substr(pos, at - pos));
        size_t num_start;
        if (at == a) {
            num_start = at + kOut.size();
        } else {
            size_t p = at + kRoute.size();
            size_t d = digits_at(s, p);
            // Without a channel number and its dot this is no route key; only the prefix is
            // copied, and the search goes on right after it.
            if (d == 0 || p + d >= s.size() || s[p + d] != '.') {
                out.append(kRoute);
                pos = p;
                continue;
            }
            num_start = p + d + 1;  // the input channel is kept as written
        }
        std::string_view prefix = s.substr(at, num_start - at);
        size_t n = digits_at(s, num_start);
        uint64_t num = 0;
        bool fits = n > 0 && std::from_chars(s.data() + num_start, s.data() + num_start + n, num).ec == std::errc();
        // The dot is required, so "mixer.out.4" at the end of a text stays as it is, as does a
        // number too big for 64 bits.
        if (fits && num_start + n < s.size() && s[num_start + n] == '.') {
            uint64_t moved = renumber_output(num, o, w);
            if (moved != num) changed = true;
            out.append(prefix);
            out.append(std::to_string(moved));
            pos = num_start + n;
        } else {
            out.append(prefix);
            pos = num_start;
        }
    }
    out.append(s.substr(pos));
    if (!changed) return std::nullopt;
    return out;
}

}  // namespace morvik
