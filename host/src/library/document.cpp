#include "library/document.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "deck/tints.hpp"
#include "hub/integrations.hpp"
#include "library/groups/firebot.hpp"
#include "library/groups/goxlr.hpp"
#include "library/groups/meld.hpp"
#include "library/groups/homeassistant.hpp"
#include "library/groups/lights.hpp"
#include "library/groups/mcu.hpp"
#include "library/groups/midi.hpp"
#include "library/groups/mixer.hpp"
#include "library/groups/mixitup.hpp"
#include "library/groups/obs.hpp"
#include "library/groups/osc.hpp"
#include "library/groups/pages.hpp"
#include "library/groups/pc.hpp"
#include "library/groups/reaper.hpp"
#include "library/groups/persona.hpp"
#include "library/groups/soundboard.hpp"
#include "library/groups/streamerbot.hpp"
#include "library/groups/streamlabs.hpp"
#include "library/groups/twitch.hpp"
#include "library/groups/teamspeak.hpp"
#include "library/groups/vmix.hpp"
#include "library/groups/vtubestudio.hpp"
#include "library/groups/webcams.hpp"
#include "library/packs/packs.hpp"
#include "library/packs/sections.hpp"
#include "state/state.hpp"

namespace morvik {

namespace {

// The built-in groups in assembly order. A group built after the state
// tree's lock (below), or whose integration has not joined the library yet,
// stands here with an empty note and no rows.
constexpr std::array<LibraryGroupInfo, 29> kGroups = {{
    {"mixer", "Mixer", "morvik.mixer", "studio", &mixer_group},
    {"persona", "Persona", "morvik.persona", "voice", &persona_group},
    {"pages", "Pages", "deck", "monitor", &pages_group},
    {"pc", "This PC", "system", "launch", nullptr},
    {"soundboard", "Soundboard", "soundboard", "music", nullptr},
    {"obs", "OBS Studio", "obs", "broadcast", nullptr},
    {"twitch", "Twitch", "twitch", "broadcast", &twitch_group},
    {"vmix", "vMix", "vmix", "broadcast", nullptr},
    {"meld", "Meld Studio", "meld", "broadcast", nullptr},
    {"streamerbot", "Streamer.bot", "streamerbot", "bolt", nullptr},
    {"firebot", "Firebot", "firebot", "bolt", nullptr},
    {"mixitup", "Mix It Up", "mixitup", "bolt", nullptr},
    {"goxlr", "GoXLR", "goxlr", "music", nullptr},
    {"nvbroadcast", "NVIDIA Broadcast", "nvbroadcast", "mic", nullptr},
    {"webcam", "Webcams", "webcam", "monitor", &webcam_group},
    {"calendar", "Calendar", "calendar", "calendar", nullptr},
    {"elite", "Elite Dangerous", "elite", "game", nullptr},
    {"iracing", "iRacing", "iracing", "game", nullptr},
    {"acc", "Assetto Corsa Competizione", "acc", "game", nullptr},
    {"xplane", "X-Plane 12", "xplane", "game", nullptr},
    {"mackie", "Mackie Control", "mackie", "music", nullptr},
    {"teamspeak", "TeamSpeak", "teamspeak", "headphones", nullptr},
    {"homeassistant", "Home Assistant", "homeassistant", "power", nullptr},
    {"reaper", "REAPER", "reaper", "music", nullptr},
    {"lights", "Lights", "lights", "power", nullptr},
    {"midi", "MIDI", "midi", "music", nullptr},
    {"streamlabs", "Streamlabs Desktop", "streamlabs", "broadcast", nullptr},
    {"vtubestudio", "VTube Studio", "vtubestudio", "face", nullptr},
    {"osc", "OSC", "osc", "interface", &osc_group},
}};

// The groups that read nothing of the state tree but what
// `library_state_reads` copies: built after the lock.
constexpr std::array<LibraryLateGroup, 17> kLateGroups = {{
    {"pc", &pc_group},
    {"soundboard", &soundboard_group},
    {"obs", &obs_group},
    {"meld", &meld_group},
    {"streamerbot", &streamerbot_group},
    {"firebot", &firebot_group},
    {"mixitup", &mixitup_group},
    {"goxlr", &goxlr_group},
    {"mackie", &mcu_group},
    {"midi", &midi_group},
    {"vmix", &vmix_group},
    {"reaper", &reaper_group},
    {"teamspeak", &teamspeak_group},
    {"homeassistant", &homeassistant_group},
    {"lights", &lights_group},
    {"streamlabs", &streamlabs_group},
    {"vtubestudio", &vtubestudio_group},
}};

constexpr size_t kFixedGroups = 3;  // Mixer, Persona and Pages never move

const std::string* text_of(const Json& obj, const char* member) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(member);
    return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

Json group_of(const LibraryGroupInfo& info, GroupBody body) {
    Json g = Json::object();
    g["id"] = info.id;
    g["name"] = info.name;
    g["provider"] = info.provider;
    g["icon"] = info.icon;
    g["note"] = std::move(body.note);
    g["rows"] = std::move(body.rows);
    return g;
}

bool has_text(const Json& obj, const char* member) { return text_of(obj, member) != nullptr; }

}  // namespace

std::span<const LibraryGroupInfo> library_group_table() { return kGroups; }

std::span<const LibraryLateGroup> library_late_groups() { return kLateGroups; }

LibraryStateReads library_state_reads(const StateTree& t) {
    LibraryStateReads r;
    r.streamerbot = state_get_bool(t, "streamerbot.connected") == true;
    r.vtubestudio = state_get_bool(t, "vts.connected") == true;
    r.streamlabs = state_get_bool(t, "slobs.connected") == true;
    r.firebot = state_get_bool(t, "firebot.connected") == true;
    r.mixitup = state_get_bool(t, "mixitup.connected") == true;
    r.meld = state_get_bool(t, "meld.connected") == true;
    r.mackie = state_get_bool(t, "mcu.online") == true;
    r.homeassistant = state_get_bool(t, "ha.connected") == true;
    r.vmix = state_get_bool(t, "vmix.connected") == true;
    r.reaper = state_get_bool(t, "reaper.connected") == true;
    r.teamspeak = state_get_bool(t, "ts.connected") == true;
    r.obs = obs_read(t);
    return r;
}

void library_groups_order(Json& groups) {
    if (!groups.is_array() || groups.size() <= kFixedGroups) return;
    auto& list = groups.get_ref<Json::array_t&>();
    std::vector<std::pair<size_t, Json>> keyed;
    keyed.reserve(list.size() - kFixedGroups);
    for (size_t i = kFixedGroups; i < list.size(); ++i) {
        const std::string* id = text_of(list[i], "id");
        auto rank = integration_rank(id ? std::string_view(*id) : std::string_view(), pack_infos());
        keyed.emplace_back(rank.value_or(std::numeric_limits<size_t>::max()), std::move(list[i]));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) list[kFixedGroups + i] = std::move(keyed[i].second);
}

void library_final_pass(Json& groups, uint32_t hw_outputs) {
    if (!groups.is_array()) return;
    for (Json& group : groups) {
        if (!group.is_object()) continue;
        const std::string* id_text = text_of(group, "id");
        const std::string group_id = id_text ? *id_text : std::string();
        const std::string* icon_text = text_of(group, "icon");
        const std::string group_icon = icon_text ? *icon_text : std::string("bolt");
        auto rows = group.find("rows");
        if (rows == group.end() || !rows->is_array()) continue;
        for (Json& row : *rows) {
            if (!row.is_object()) continue;
            auto items = row.find("items");
            if (items == row.end() || !items->is_array()) continue;
            for (Json& item : *items) {
                if (!item.is_object()) continue;
                auto tile_it = item.find("tile");
                if (tile_it == item.end() || !tile_it->is_object()) continue;
                Json& tile = *tile_it;
                tile["from"] = group_id;
                const std::string* kind = text_of(tile, "kind");
                const bool no_icon = kind && (*kind == "fader" || *kind == "calendar");
                Json* style = nullptr;
                if (auto s = tile.find("style"); s != tile.end()) style = &*s;
                const bool styled = style && style->is_object() && (has_text(*style, "voice") || has_text(*style, "icon"));
                if (!no_icon && !styled) {
                    std::optional<std::string> icon = icon_of(tile);
                    Json& st = tile["style"];
                    if (!st.is_object()) st = Json::object();
                    st["icon"] = icon ? std::move(*icon) : group_icon;
                }
                std::optional<std::string> tint = tint_of(tile, hw_outputs);
                item["tint"] = tint ? Json(std::move(*tint)) : Json(nullptr);
            }
        }
    }
}

LibraryGroupsRead library_groups_read(const StateTree& t, std::span<const LibraryPage> pages,
                                      const Json& persona_settings, const LibraryLists& lists) {
    const PersonaSnapshot persona = persona_snapshot(t);
    const uint32_t hw = persona.hw_output_count.value_or(kDefaultHwOutputs);
    const PersonaPageSettings page = persona_page_settings(persona_settings);
    const LibraryInputs in{t, persona, hw, pages, page, lists};
    LibraryGroupsRead read{Json::array(), hw, library_state_reads(t)};
    for (const LibraryGroupInfo& info : kGroups)
        read.groups.push_back(group_of(info, info.build ? info.build(in) : GroupBody{}));
    return read;
}

Json library_document_finish(LibraryGroupsRead read, const LibraryLists& lists) {
    Json groups = std::move(read.groups);
    const LibraryLateInputs in{lists, read.reads};
    for (size_t i = 0; i < kGroups.size() && i < groups.size(); ++i)
        for (const LibraryLateGroup& late : kLateGroups)
            if (late.id == kGroups[i].id) {
                GroupBody body = late.build(in);
                groups[i]["note"] = std::move(body.note);
                groups[i]["rows"] = std::move(body.rows);
            }
    pack_sections_collect(groups, packs_all());
    library_groups_order(groups);
    library_final_pass(groups, read.hw_outputs);
    Json doc = Json::object();
    doc["t"] = "library";
    doc["groups"] = std::move(groups);
    return doc;
}

Json library_build(const StateTree& t, std::span<const LibraryPage> pages, const Json& persona_settings,
                   const LibraryLists& lists) {
    return library_document_finish(library_groups_read(t, pages, persona_settings, lists), lists);
}

}  // namespace morvik
