/*
 * Builds the group for voice changing on mixer channels: a row of on/off switches, then a row of
 * voice buttons per category. One channel is chosen up front and used for the first switch and for
 * the voice buttons, so they act together. The catalogue is loose JSON, so members are checked for
 * presence and type as they are read, and unusable entries are skipped rather than failing the
 * build. Without a catalogue the group is just a note.
 */
#include "library/groups/persona.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "deck/tints.hpp"
#include "engine/verbs.hpp"
#include "library/tiles.hpp"
#include "state/state.hpp"

namespace morvik {

namespace {

constexpr std::string_view kDefaultVoiceHue = "#7C3AED";

// Accepts 1 to 64 characters of a-z, 0-9 and underscore. The id becomes part of an item id and of
// a dotted state name, where a dot would read as another level.
bool voice_id_ok(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Returns a pointer into obj, valid while obj lives unchanged, or null when obj is not an object
// or the member is missing or not a string. Callers can test one pointer instead of three
// conditions.
const std::string* text_member(const Json& obj, const char* name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// The tests ask whether a value is set, not whether it is nonzero, so channel 0 chosen on the page
// still wins over the first microphone.
uint32_t library_persona_channel(const PersonaSnapshot& persona, const PersonaPageSettings& page) {
    if (page.channel) return *page.channel;
    if (persona.first_mic) return *persona.first_mic;
    return persona.first_visible;
}

// The channel's name comes from the state tree, with the default name as fallback. For channel 2
// the button lights on "persona.ch.2.enabled", takes its label from "persona.ch.2.voice_name" and
// sends ch 2.
Json persona_switch_item_build(uint32_t n, const StateTree& t) {
    const std::string name =
        unicode_upper(state_text_or(t, fmt::format("mixer.ch.{}.name", n), channel_default_name(n)));
    Json style = Json::object();
    style["label"] = "Persona";
    style["badge"] = name;
    Json settings = Json::object();
    settings["ch"] = n;
    Json tile = Json::object();
    tile["kind"] = "button";
    tile["style"] = std::move(style);
    tile["label_from"] = fmt::format("persona.ch.{}.voice_name", n);
    tile["triggers"] = lib_triggers_down("morvik.persona.toggle", std::move(settings));
    tile["feedback"] = lib_feedback_when(fmt::format("persona.ch.{}.enabled", n), kLitPurple);
    return library_item(fmt::format("persona_power_{}", n), "Persona on " + name, {}, std::move(tile));
}

// The chosen channel is added before the hidden test, so it appears even when hidden. With 3
// chosen and 1 hidden, the order is 3, 0, 2, 4, 5, 6.
Json persona_channel_items_build(uint32_t chosen, const std::set<uint32_t>& hidden, const StateTree& t) {
    Json items = Json::array();
    items.push_back(persona_switch_item_build(chosen, t));
    for (uint32_t n = 0; n < kMixerChannels; ++n)
        if (n != chosen && !hidden.contains(n)) items.push_back(persona_switch_item_build(n, t));
    return items;
}

// Uses the same toggle verb as the switches, with a "voice" setting added to pick the voice. A
// voice without a name is shown by its id.
std::optional<Json> persona_voice_item(uint32_t channel, const Json& voice) {
    const std::string* id = text_member(voice, "id");
    if (!id || !voice_id_ok(*id)) return std::nullopt;
    if (voice_paused(voice)) return std::nullopt;
    const std::string* name_text = text_member(voice, "name");
    const std::string name = name_text ? *name_text : *id;
    const std::string* hue_text = text_member(voice, "hue");
    // Seven characters means "#" and six digits; a missing hue or one in another form falls back
    // to the default. The view points into voice or a constant, so it stays valid while the style
    // is built.
    const std::string_view hue = hue_text && hue_text->size() == 7 && is_hex_colour(*hue_text)
                                     ? std::string_view(*hue_text)
                                     : kDefaultVoiceHue;
    Json style = Json::object();
    style["label"] = name;
    style["voice"] = *id;
    style["hue"] = hue;
    Json settings = Json::object();
    settings["ch"] = channel;
    settings["voice"] = *id;
    Json tile = Json::object();
    tile["kind"] = "button";
    tile["style"] = std::move(style);
    tile["triggers"] = lib_triggers_down("morvik.persona.toggle", std::move(settings));
    tile["feedback"] = lib_feedback_when(fmt::format("persona.ch.{}.voice.{}.on", channel, *id), kLitPurple);
    return library_item("voice_" + *id, name, {}, std::move(tile));
}

// A voice whose category is missing or not text matches no category and is left out; voices that
// are not an array give an empty list.
Json voice_items_of_category(const Json& voices, std::string_view category, uint32_t channel) {
    Json items = Json::array();
    if (!voices.is_array()) return items;
    for (const Json& v : voices) {
        const std::string* cat = text_member(v, "category");
        if (!cat || *cat != category) continue;
        if (auto item = persona_voice_item(channel, v)) items.push_back(std::move(*item));
    }
    return items;
}

GroupBody persona_group(const LibraryInputs& in) {
    GroupBody body;
    if (!in.persona.catalog) {
        body.note = kPersonaNoCatalogNote;
        return body;
    }
    const uint32_t chosen = library_persona_channel(in.persona, in.persona_page);
    body.rows.push_back(library_row("persona_switch", "Persona switch",
                                    persona_channel_items_build(chosen, in.persona.hidden_channels, in.state)));
    const Json& catalog = *in.persona.catalog;
    // Stands in for a missing or mistyped list, so both pointers are always set and the loops
    // simply find nothing.
    static const Json kNone = Json::array();
    const Json* voices = &kNone;
    const Json* categories = &kNone;
    if (catalog.is_object()) {
        if (auto it = catalog.find("voices"); it != catalog.end() && it->is_array()) voices = &*it;
        if (auto it = catalog.find("categories"); it != catalog.end() && it->is_array()) categories = &*it;
    }
    // Rows follow the order of the category list, so a voice whose category is not listed there
    // gets no button. A category whose voices were all skipped gets no row.
    for (const Json& cat : *categories) {
        const std::string* id = text_member(cat, "id");
        if (!id) continue;
        Json items = voice_items_of_category(*voices, *id, chosen);
        if (items.empty()) continue;
        const std::string* label = text_member(cat, "label");
        body.rows.push_back(library_row("persona_cat_" + *id, label ? *label : *id, std::move(items)));
    }
    return body;
}

}  // namespace morvik
