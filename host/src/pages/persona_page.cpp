/*
 * Builds the Persona page from the engine's voice catalogue: a power tile, then favourites, one
 * section per category and a last section for voices without a usable category. The catalogue is
 * first filtered into a flat list of voices, and the look-ups and groups then refer to that list
 * by position or pointer. Voice names and ids are read in place from the snapshot's catalogue, so
 * the snapshot must stay alive and unchanged during the build. Tiles are added in the order their
 * sections are.
 */
#include "pages/persona_page.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "deck/tints.hpp"
#include "engine/verbs.hpp"
#include "pages/mixer_page.hpp"
#include "pages/persona.hpp"

namespace morvik {

namespace {

constexpr std::string_view kDefaultVoiceHue = "#7C3AED";
// Limits both the ids read from the catalogue and the finished tile ids, which are longer by a
// prefix.
constexpr size_t kIdMax = 64;

bool valid_id(std::string_view id) noexcept { return is_short_id(id, kIdMax); }

// The result points into `obj` or at `fallback`, so both must outlive it.
std::string_view str_or(const Json& obj, std::string_view key, std::string_view fallback) {
    const std::string* s = json_member_str(obj, key);
    return s ? std::string_view(*s) : fallback;
}

// The page's own setting wins, then the sole microphone, then the lowest microphone, then the
// first visible channel. With microphones on 1 and 4 and no setting, this gives 1.
uint32_t page_channel(const PersonaSnapshot& s, const PersonaPageSettings& settings) {
    if (settings.channel) return *settings.channel;
    if (s.only_mic) return *s.only_mic;
    if (s.first_mic) return *s.first_mic;
    return s.first_visible;
}

std::string channel_name(const PersonaSnapshot& s, uint32_t ch) {
    if (ch < s.channel_names.size()) return s.channel_names[ch];
    if (s.only_mic && *s.only_mic == ch && s.only_mic_name) return *s.only_mic_name;
    return channel_default_name(ch);
}

// Carries no voice, which sets the power button apart from the voice tiles: those name both
// channel and voice.
Json toggle(uint32_t ch) { return Json{{"action", "morvik.persona.toggle"}, {"settings", Json{{"ch", uint64_t{ch}}}}}; }

}  // namespace

// An unusable id or a paused voice drops the entry, while a missing name or a bad colour only
// falls back. The name, category and hue may point into `voice`, which must outlive the tile.
std::optional<VoiceTile> persona_voice_tile(const Json& voice) {
    const std::string* id = json_member_str(voice, "id");
    if (!id || !valid_id(*id)) return std::nullopt;
    if (voice_paused(voice)) return std::nullopt;
    std::string_view hue = str_or(voice, "hue", kDefaultVoiceHue);
    if (!is_hex_colour(hue)) hue = kDefaultVoiceHue;
    return VoiceTile{*id, str_or(voice, "name", *id), str_or(voice, "category", ""), hue};
}

std::optional<std::pair<std::string, std::string>> id_label_pair(const Json& entry) {
    const std::string* id = json_member_str(entry, "id");
    if (!id || !valid_id(*id)) return std::nullopt;
    return std::pair{*id, std::string(str_or(entry, "label", *id))};
}

void push_persona_tile(std::vector<Control>& tiles, Json tile) { push_generated_tile(tiles, std::move(tile), "Persona"); }

void voice_tile_add(std::vector<Control>& tiles, uint32_t ch, std::string tile_id, std::string_view section_id,
                    const VoiceTile& v) {
    // A valid voice id can still be too long once prefixed. One of 55 characters makes 67 with
    // "persona_fav_" and is dropped there, but 63 with "persona_" and is kept in its category.
    if (tile_id.size() > kIdMax) {
        logf("pages", "voice '{}' left off the Persona page: its tile id would be too long", v.id);
        return;
    }
    push_persona_tile(
        tiles,
        Json{{"id", std::move(tile_id)},
             {"kind", "button"},
             {"section", section_id},
             {"style", Json{{"label", v.name}, {"voice", v.id}, {"hue", v.hue}}},
             {"triggers", Json{{"down", Json::array({Json{{"action", "morvik.persona.toggle"},
                                                          {"settings", Json{{"ch", uint64_t{ch}}, {"voice", v.id}}}}})}}},
             {"feedback", Json::array({Json{{"when", fmt::format("persona.ch.{}.voice.{}.on", ch, v.id)},
                                            {"set", Json{{"on", true}}}}})}});
}

PersonaTiles build_persona_tiles(const PersonaSnapshot& snapshot, const PersonaPageSettings& settings) {
    PersonaTiles out;
    if (!snapshot.catalog) {
        out.note = kPersonaNoCatalogNote;
        return out;
    }
    const Json& catalog = *snapshot.catalog;
    // Set before any voice is read, so a catalogue with no usable voices gives an empty list of
    // sections.
    out.sections = Json::array();

    const uint32_t ch = page_channel(snapshot, settings);
    // Pushed before the voices are looked at, so it is present even when the page shows only
    // favourites.
    push_persona_tile(out.tiles,
                      Json{{"id", "persona_power"},
                           {"kind", "button"},
                           {"style", Json{{"label", ""}, {"badge", unicode_upper(channel_name(snapshot, ch))}}},
                           {"label_from", fmt::format("persona.ch.{}.voice_name", ch)},
                           {"triggers", Json{{"down", Json::array({toggle(ch)})}}},
                           {"feedback", Json::array({Json{{"when", fmt::format("persona.ch.{}.enabled", ch)},
                                                          {"set", Json{{"on", true}}}}})}});

    // The catalogue comes from the engine and may be long: voices are matched
    // to favourites and categories through hashed look-ups, not nested scans.
    std::vector<VoiceTile> voices;
    // Maps a voice id to its position in `voices`.
    std::unordered_map<std::string_view, size_t> voice_at;
    if (const Json* list = json_member(catalog, "voices"); list && list->is_array()) {
        voices.reserve(list->size());
        // A voice listed twice would give two tiles of one id: the first wins.
        for (const Json& v : *list) {
            auto tile = persona_voice_tile(v);
            // The position stored is the current size, which is where the tile lands when pushed.
            // For a repeated id the insert fails and nothing is pushed, so positions stay in step.
            if (tile && voice_at.emplace(tile->id, voices.size()).second) voices.push_back(*tile);
        }
    }

    // From here on `voices` must not grow or be reordered, because this list and `by_category`
    // keep pointers into it. Favourites keep the order of the settings, and ids without a usable
    // voice are passed over.
    std::vector<const VoiceTile*> favorites;
    for (const std::string& id : settings.favorites)
        if (auto it = voice_at.find(id); it != voice_at.end()) favorites.push_back(&voices[it->second]);
    // If none of the favourites can be shown, the whole catalogue is shown instead of a bare page.
    const bool only_favorites = settings.show_favorites && !favorites.empty();

    // Category id -> its voices, in catalogue order.
    std::unordered_map<std::string_view, std::vector<const VoiceTile*>> by_category;
    for (const VoiceTile& v : voices)
        if (valid_id(v.category)) by_category[v.category].push_back(&v);

    std::vector<std::pair<std::string, std::string>> categories;
    std::unordered_set<std::string> listed;
    // A category listed twice would give its section and tiles twice: the first wins.
    if (const Json* list = json_member(catalog, "categories"); list && list->is_array()) {
        for (const Json& c : *list)
            if (auto pair = id_label_pair(c); pair && listed.insert(pair->first).second)
                categories.push_back(std::move(*pair));
    }
    // Categories that voices name but the catalogue does not list come last, with their id as
    // label. Without this step their voices would appear nowhere, since the last section takes
    // only voices whose category id is invalid.
    for (const VoiceTile& v : voices)
        if (valid_id(v.category) && listed.emplace(v.category).second)
            categories.emplace_back(std::string(v.category), std::string(v.category));

    if (!favorites.empty()) {
        out.sections.push_back(Json{{"section_id", "persona_favorites"}, {"name", "Favorites"}});
        // A favourite can appear again under its category, so its tile id gets a prefix of its
        // own.
        for (const VoiceTile* v : favorites)
            voice_tile_add(out.tiles, ch, fmt::format("persona_fav_{}", v->id), "persona_favorites", *v);
    }
    if (only_favorites) return out;

    for (const auto& [id, label] : categories) {
        auto members = by_category.find(id);
        // A category with no usable voices gets no section, so no empty heading appears.
        if (members == by_category.end()) continue;
        const std::string section_id = fmt::format("persona_cat_{}", id);
        out.sections.push_back(Json{{"section_id", section_id}, {"name", label}});
        for (const VoiceTile* v : members->second)
            voice_tile_add(out.tiles, ch, fmt::format("persona_{}", v->id), section_id, *v);
    }

    bool any_more = false;
    // The section is added on the first voice that needs it. The test is the reverse of the one
    // that filled `by_category`, so a voice lands in a category or here, not in both.
    for (const VoiceTile& v : voices) {
        if (valid_id(v.category)) continue;
        if (!any_more) {
            out.sections.push_back(Json{{"section_id", "persona_more"}, {"name", "More"}});
            any_more = true;
        }
        voice_tile_add(out.tiles, ch, fmt::format("persona_{}", v.id), "persona_more", v);
    }
    return out;
}

}  // namespace morvik
