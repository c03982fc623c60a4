/*
 * Works out a tile's colour and default icon from the verb of the action that stands for it, using
 * the JSON text embedded below. `icon_of` and `tint_of` both reduce the tile to a verb id through
 * `first_action` and `tile_verb`. Mixer ids then go through ordered [part, value] pairs; for other
 * ids `tint_of` goes from prefix to integration key to hue name to colour, while `icon_of`
 * compares whole ids. A lookup that fails gives none, and the next source is tried or the tile
 * goes without. The parsed document is the one piece of shared state, and nothing here writes to
 * it.
 */
#include "deck/tints.hpp"

#include <algorithm>
#include <array>

namespace morvik {

namespace {

// tints.json
constexpr const char* kTintsJson = R"json({
  "_about": "What colour and default icon a tile gets from what it does. verbs maps a verb-id prefix to a key of integrations; integrations maps an integration, a shortcut pack (pack_ and its id) or a group to a hue; mixer pairs a part of a mixer verb's name with a hue, or with output for the route palettes; the empty part matches every mixer verb.",
  "hues": {
    "green": "#3DE0A0", "cyan": "#22D3EE", "violet": "#A855F7", "amber": "#F59E0B", "magenta": "#EC4899",
    "red": "#EF4444", "blue": "#3B82F6", "lime": "#A3E635", "teal": "#2DD4BF"
  },
  "mixer": [["mute", "red"], ["solo", "amber"], ["route", "output"], ["", "green"]],
  "integrations": {
    "pc": "cyan", "soundboard": "cyan", "calendar": "cyan",
    "obs": "blue", "twitch": "blue", "streamlabs": "blue", "streamerbot": "blue", "vtubestudio": "blue",
    "mixitup": "blue", "vmix": "blue", "meld": "blue", "firebot": "blue", "pack_powerpoint": "blue",
    "pack_vs_code": "blue", "pack_notion": "blue",
    "pack_nvidia_app": "violet", "pack_helldivers_2": "violet", "iracing": "violet", "elite": "violet",
    "xplane": "violet", "acc": "violet", "pack_star_citizen": "violet", "persona": "violet",
    "pack_audacity": "lime", "pack_fl_studio": "lime", "pack_ableton_live": "lime", "pack_logic_pro": "lime",
    "pack_garageband": "lime", "pack_pro_tools": "lime", "reaper": "lime", "pack_fender_studio_pro": "lime",
    "pack_cubase": "lime", "pack_audition": "lime", "pack_bitwig_studio": "lime", "mackie": "lime",
    "midi": "lime", "osc": "lime",
    "pack_davinci_resolve": "amber", "pack_premiere_pro": "amber", "pack_capcut": "amber",
    "pack_after_effects": "amber", "pack_final_cut_pro": "amber", "lights": "amber", "homeassistant": "amber",
    "pack_photoshop": "magenta", "pack_canva": "magenta", "pack_figma": "magenta", "pack_blender": "magenta",
    "pack_lightroom_classic": "magenta", "pack_illustrator": "magenta", "pack_affinity": "magenta",
    "pack_discord": "teal", "pack_zoom": "teal", "pack_teams": "teal", "teamspeak": "teal", "nvbroadcast": "teal",
    "webcam": "teal", "goxlr": "teal", "pages": "teal",
    "mixer": "green"
  },
  "verbs": {
    "system.": "pc", "logic.": "pc", "var.": "pc", "sound.": "pc", "media.": "pc", "timer.": "pc", "mac.": "pc",
    "cal.": "calendar", "soundboard.": "soundboard", "obs.": "obs", "twitch.": "twitch", "slobs.": "streamlabs",
    "streamerbot.": "streamerbot", "vts.": "vtubestudio", "mixitup.": "mixitup", "vmix.": "vmix",
    "meld.": "meld", "firebot.": "firebot", "reaper.": "reaper", "midi.": "midi", "mcu.": "mackie",
    "osc.": "osc", "ha.": "homeassistant", "light.": "lights", "goxlr.": "goxlr", "nvb.": "nvbroadcast",
    "webcam.": "webcam", "ts.": "teamspeak", "elite.": "elite", "xp.": "xplane", "ir.": "iracing",
    "photoshop.": "pack_photoshop", "deck.": "pages", "persona.": "persona", "dsp.": "mixer"
  },
  "drawer": "pages",
  "icons": {
    "_about": "drawer is the icon of a button that opens a drawer; verbs pairs a whole verb id with an icon; mixer pairs a part of a mixer verb's name with an icon.",
    "drawer": "drawer",
    "verbs": [["deck.next_page", "page_next"], ["deck.prev_page", "page_prev"], ["deck.go_page", "page"]],
    "mixer": [["solo", "headphones"], ["route", "route"]]
  }
})json";

// Route colours by output index, fixed here rather than in the document.
constexpr std::array<const char*, 6> kHardwarePalette = {"#3DE0A0", "#F59E0B", "#EF4444",
                                                         "#3DE0A0", "#F59E0B", "#EF4444"};
// Indexed from the first output past the hardware ones. `tint_of` holds the index of both palettes
// at 5, their last entry, so a palette of another length needs that number changed with it.
constexpr std::array<const char*, 6> kVirtualPalette = {"#22D3EE", "#A855F7", "#EC4899",
                                                        "#3B82F6", "#A3E635", "#2DD4BF"};

// With `b` empty the walk stops after one level, so `hue_hex` of an empty name reaches the whole
// "hues" object, which `text_of` turns into none because it is not a string.
const Json* at_path(const Json& v, std::string_view a, std::string_view b = {}) {
    const Json* m = json_member(v, a);
    if (m && !b.empty()) m = json_member(*m, b);
    return m;
}

std::optional<std::string> text_of(const Json* v) {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// The verb id of a tile: its first action's "action", without a leading "morvik.".
std::string_view tile_verb(const Json& tile) {
    const Json* action = first_action(tile);
    const std::string* id = action ? json_member_str(*action, "action") : nullptr;
    if (!id) return {};
    // The view points into the action's own string, so it must not outlive the tile.
    // "morvik.mixer.mute" becomes "mixer.mute"; "obs.scene" stays whole.
    std::string_view v = *id;
    if (v.starts_with("morvik.")) v.remove_prefix(7);
    return v;
}

// A hue name's colour through "integrations": key -> hue -> colour.
std::optional<std::string> integration_colour(std::string_view key) {
    const Json* integrations = json_member(tints_document(), "integrations");
    const std::string* hue = integrations ? json_member_str(*integrations, key) : nullptr;
    // For the key "obs" the hue is "blue" and the answer "#3B82F6".
    return hue ? hue_hex(*hue) : std::nullopt;
}

// Goes through [part, value] pairs in order; the first pair whose part occurs
// in `rest` and for which `on_match` answers decides. Outer none: no pair did.
using PairAnswer = std::optional<std::optional<std::string>>;
template <class F>
PairAnswer first_matching_pair(const Json* pairs, std::string_view rest, F&& on_match) {
    if (!pairs || !pairs->is_array()) return std::nullopt;
    for (const auto& pair : *pairs) {
        if (!pair.is_array() || pair.size() < 2 || !pair[0].is_string()) continue;
        // The part may stand anywhere in the name, and the earliest pair wins: under "mixer", a
        // name holding both "mute" and "route" turns red.
        if (rest.find(pair[0].get_ref<const std::string&>()) == std::string_view::npos) continue;
        // This tests the outer optional alone, so an answer that holds an inner none still ends
        // the search.
        if (PairAnswer answer = on_match(pair[1])) return answer;
    }
    return std::nullopt;
}

}  // namespace

bool is_hex_colour(std::string_view s) {
    // The length is tested first so that `s[0]` exists. The cast is needed because `isxdigit` is
    // undefined for negative char values.
    return s.size() == 7 && s[0] == '#' &&
           std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

const Json& tints_document() {
    // Built-in text, known to parse; a function-local static is initialised once, thread-safely.
    static const Json doc = json_parse(kTintsJson).value_or(Json::object());
    return doc;
}

std::optional<std::string> hue_hex(std::string_view hue) { return text_of(at_path(tints_document(), "hues", hue)); }

const Json* first_action(const Json& tile) {
    const Json* triggers = json_member(tile, "triggers");
    // A "triggers" that is not an object counts as missing, which keeps the `get_ref` in the last
    // loop from meeting the wrong type.
    if (triggers && !triggers->is_object()) triggers = nullptr;
    if (triggers) {
        const Json* down = json_member(*triggers, "down");
        if (down && down->is_array() && !down->empty()) return &(*down)[0];
    }
    if (const Json* write = at_path(tile, "value", "write"); write && write->is_object()) return write;
    if (triggers) {
        for (const auto& [name, list] : triggers->get_ref<const Json::object_t&>()) {
            if (list.is_array() && !list.empty()) return &list[0];
        }
    }
    return nullptr;
}

std::optional<std::string> verb_integration(std::string_view verb_id) {
    // Every prefix is one word and a dot, so the id's first word decides.
    auto dot = verb_id.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // The dot stays in the key: "ts.mute" looks up "ts." and gives "teamspeak". Indexing a const
    // document cannot add a missing key, so "verbs" must stay in the built-in text, as must
    // "icons" for `icon_of`.
    return text_of(json_member(tints_document()["verbs"], verb_id.substr(0, dot + 1)));
}

std::optional<std::string> icon_of(const Json& tile) {
    const Json& icons = tints_document()["icons"];
    // Asked before the verb, so a button that opens a drawer shows the drawer icon even when it
    // also has an action. `tint_of` asks the same question last.
    if (json_member_str(tile, "opens")) return text_of(json_member(icons, "drawer"));
    std::string_view id = tile_verb(tile);
    if (const Json* verbs = json_member(icons, "verbs"); verbs && verbs->is_array()) {
        for (const auto& pair : *verbs) {
            if (pair.is_array() && pair.size() >= 2 && pair[0].is_string() &&
                pair[0].get_ref<const std::string&>() == id) {
                return text_of(&pair[1]);
            }
        }
    }
    if (id.starts_with("mixer.")) {
        // "mixer.solo" is searched as "solo" and gives "headphones"; "mixer.mute" fits no pair and
        // has no icon. `std::in_place` wraps the text as an answer even when it is none.
        auto icon = first_matching_pair(json_member(icons, "mixer"), id.substr(6),
                                        [](const Json& second) { return PairAnswer(std::in_place, text_of(&second)); });
        if (icon) return *icon;
    }
    return std::nullopt;
}

std::optional<std::string> tint_of(const Json& tile, uint32_t hardware_outputs) {
    const Json& doc = tints_document();
    const Json* style = json_member(tile, "style");
    // A tint set on the tile wins and is returned as written. One that is not "#" and six digits
    // is ignored, and the colour is derived as if it were absent.
    if (const std::string* own = style ? json_member_str(*style, "tint") : nullptr; own && is_hex_colour(*own)) {
        return *own;
    }
    std::string_view id = tile_verb(tile);
    if (id.starts_with("mixer.")) {
        const Json* action = first_action(tile);
        auto colour = first_matching_pair(json_member(doc, "mixer"), id.substr(6), [&](const Json& second) {
            if (!second.is_string()) return PairAnswer(std::in_place, std::nullopt);
            const auto& hue = second.get_ref<const std::string&>();
            if (hue != "output") return PairAnswer(std::in_place, hue_hex(hue));  // the answer, found or not
            const Json* out = action ? at_path(*action, "settings", "out") : nullptr;
            auto o = out ? json_as_uint(*out) : std::nullopt;
            if (!o) return PairAnswer();  // no output to colour by: this pair does not count
            // With 2 hardware outputs, output 1 takes hardware entry 1, "#F59E0B"; output 3 takes
            // virtual entry 3 - 2 = 1, "#A855F7"; output 9 gives 7, held at 5, "#2DD4BF". The
            // subtraction below cannot wrap, as smaller indices have returned here.
            if (*o < hardware_outputs) return PairAnswer(std::in_place, kHardwarePalette[std::min<uint64_t>(*o, 5)]);
            return PairAnswer(std::in_place, kVirtualPalette[std::min<uint64_t>(*o - hardware_outputs, 5)]);
        });
        // An inner none is returned too: a mixer verb paired with an unknown hue has no colour,
        // and "from" is not asked.
        if (colour) return *colour;
    }
    // These families are coloured by the verb before "from" is looked at: a "dsp." tile goes
    // through "mixer" to green whatever group it came from.
    if (id.starts_with("persona.") || id.starts_with("dsp.") || id.starts_with("deck.")) {
        if (auto key = verb_integration(id)) {
            if (auto c = integration_colour(*key)) return c;
        }
    }
    // For the remaining verbs the group goes first: "system.hotkey" from "pack_discord" is teal,
    // not the cyan of "pc". A group without a colour falls through to the verb.
    if (const std::string* from = json_member_str(tile, "from")) {
        if (auto c = integration_colour(*from)) return c;
    }
    if (auto key = verb_integration(id)) {
        if (auto c = integration_colour(*key)) return c;
    }
    // Reached when neither group nor verb gave a colour, so a drawer button with a coloured action
    // keeps that colour; otherwise it gets teal through "pages".
    if (json_member_str(tile, "opens")) {
        if (const std::string* drawer = json_member_str(doc, "drawer")) return integration_colour(*drawer);
    }
    return std::nullopt;
}

}  // namespace morvik
