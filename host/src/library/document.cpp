/*
 * Builds the library, a list of groups holding rows of tiles, in two halves. The first half reads
 * the state tree, builds the groups that need it and copies out a few flags; the second builds the
 * remaining groups from those flags, so it no longer touches the tree. That second half comes in
 * two forms, one giving a JSON value and one writing text directly, and both share the group order
 * and the per-row pass that fills in a tile's owner, icon and tint. Built groups are matched to
 * the built-in table by position, so placeholders hold the places of groups built later. Pack
 * groups are kept as finished text between calls of the text form.
 */
#include "library/document.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/json_sink.hpp"
#include "deck/tints.hpp"
#include "hub/integrations.hpp"
#include "library/item_text.hpp"
#include "library/groups/acc.hpp"
#include "library/groups/calendar.hpp"
#include "library/groups/elite.hpp"
#include "library/groups/firebot.hpp"
#include "library/groups/goxlr.hpp"
#include "library/groups/meld.hpp"
#include "library/groups/homeassistant.hpp"
#include "library/groups/iracing.hpp"
#include "library/groups/lights.hpp"
#include "library/groups/mcu.hpp"
#include "library/groups/midi.hpp"
#include "library/groups/mixer.hpp"
#include "library/groups/mixitup.hpp"
#include "library/groups/nvbroadcast.hpp"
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
#include "library/groups/xplane.hpp"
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
constexpr std::array<LibraryLateGroup, 23> kLateGroups = {{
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
    {"nvbroadcast", &nvbroadcast_group},
    {"calendar", &calendar_group},
    {"elite", &elite_group},
    {"iracing", &iracing_group},
    {"acc", &acc_group},
    {"xplane", &xplane_group},
}};

// The rule goes by position, not by id: whatever stands in the first three places of `kGroups`
// stays in front, so a new entry must not be put among them.
constexpr size_t kFixedGroups = 3;  // Mixer, Persona and Pages never move

// Null when `obj` is no object, or the member is missing or not a string; an empty string still
// gives a pointer. The pointer leads into `obj`, so it must not be used after that member is
// changed or moved.
const std::string* text_of(const Json& obj, const char* member) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(member);
    return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Takes over only the note and the rows. `more` and `text` are not run here, so a build function
// named in `kGroups` has to put its rows in `body.rows`.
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

// Gathers a body's three sources of rows into one array, in the order `late_group_write` also
// uses: the ready rows, then those from `more`, then those from `text`. When `rows` is not an
// array it is returned as it is and the other two are not run.
Json group_rows_all(GroupBody body) {
    if (!body.rows.is_array()) return std::move(body.rows);
    if (body.more) body.more([&body](Json row) { body.rows.push_back(std::move(row)); });
    if (body.text)
        for (Json& row : lib_rows_json(body.text)) body.rows.push_back(std::move(row));
    // The move is needed: a member of a parameter is not moved implicitly on return, so without it
    // the whole array would be copied.
    return std::move(body.rows);
}

std::span<const LibraryGroupInfo> library_group_table() { return kGroups; }

std::span<const LibraryLateGroup> library_late_groups() { return kLateGroups; }

// Copies what the late groups need from the tree into plain flags. An absent value equals neither
// true nor false, so it reads as not connected, and the `_stopped` flags are set only by an
// explicit false: a game whose state is unknown does not count as stopped.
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
    r.xplane = state_get_bool(t, "xp.connected") == true;
    r.nvbroadcast = state_get_bool(t, "nvb.connected") == true;
    r.elite_stopped = state_get_bool(t, "elite.running") == false;
    r.iracing_stopped = state_get_bool(t, "ir.running") == false;
    r.acc_stopped = state_get_bool(t, "acc.running") == false;
    // Only whether a non-null value is there is kept, not the pointer, so the result does not
    // depend on the tree afterwards.
    const Json* next_in = state_get(t, "cal.next.in");
    r.calendar_next = next_in && !next_in->is_null();
    return r;
}

namespace {

// The final order of groups listed with these ids: the first three stay
// where they are, the rest are sorted, stably, by the integration order of
// their ids; ids without a place (none, or not a text) go last.
std::vector<size_t> group_order(const std::vector<const std::string*>& ids) {
    // The result lists old positions in their new order. With six groups whose last three rank 7,
    // 2 and nowhere, the pairs are (0,0) (0,1) (0,2) (7,3) (2,4) (max,5), and the order comes out
    // as 0, 1, 2, 4, 3, 5.
    std::vector<std::pair<size_t, size_t>> keyed;  // rank, position
    keyed.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string* id = ids[i];
        auto rank = integration_rank(id ? std::string_view(*id) : std::string_view(), pack_infos());
        // The largest value stands for "no place", which puts such groups last; the stable sort
        // then leaves them in the order they came.
        keyed.emplace_back(i < kFixedGroups ? 0 : rank.value_or(std::numeric_limits<size_t>::max()), i);
    }
    // With fewer than three entries `begin() + kFixedGroups` would lie past the end, which is
    // undefined, so short lists skip the sort.
    if (keyed.size() > kFixedGroups)
        std::stable_sort(keyed.begin() + kFixedGroups, keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<size_t> order;
    order.reserve(keyed.size());
    for (const auto& k : keyed) order.push_back(k.second);
    return order;
}

// The final pass over one row of the group with this id and icon.
void row_final_pass(Json& row, const std::string& group_id, const std::string& group_icon, uint32_t hw_outputs) {
    if (!row.is_object()) return;
    auto items = row.find("items");
    if (items == row.end() || !items->is_array()) return;
    for (Json& item : *items) {
        if (!item.is_object()) continue;
        auto tile_it = item.find("tile");
        if (tile_it == item.end() || !tile_it->is_object()) continue;
        Json& tile = *tile_it;
        // Set before `icon_of` and `tint_of` are called, so both are given a tile that already
        // names its group. A "from" that was there before is overwritten.
        tile["from"] = group_id;
        const std::string* kind = text_of(tile, "kind");
        // These two kinds get no default icon, though they still get a tint below.
        const bool no_icon = kind && (*kind == "fader" || *kind == "calendar");
        Json* style = nullptr;
        if (auto s = tile.find("style"); s != tile.end()) style = &*s;
        // A voice or an icon given as text counts as the tile's own choice and is left alone;
        // other style members, such as a colour, do not stop the default icon.
        const bool styled = style && style->is_object() && (has_text(*style, "voice") || has_text(*style, "icon"));
        if (!no_icon && !styled) {
            // Worked out before the style is created or replaced, so `icon_of` sees the tile as it
            // was built.
            std::optional<std::string> icon = icon_of(tile);
            Json& st = tile["style"];
            // A missing style has just been created as null, and one of another type is of no use
            // here; both become an empty object. An existing object keeps its other members.
            if (!st.is_object()) st = Json::object();
            st["icon"] = icon ? std::move(*icon) : group_icon;
        }
        // Comes after the icon step, so the tint is taken from the finished tile. It is stored on
        // the item, beside the tile, and written as null when there is none.
        std::optional<std::string> tint = tint_of(tile, hw_outputs);
        item["tint"] = tint ? Json(std::move(*tint)) : Json(nullptr);
    }
}

// The id and icon a group lends its tiles: "" and "bolt" when it has none.
std::string group_id_of(const Json& group) {
    const std::string* id = text_of(group, "id");
    return id ? *id : std::string();
}
std::string group_icon_of(const Json& group) {
    const std::string* icon = text_of(group, "icon");
    return icon ? *icon : std::string("bolt");
}

// Finishes a group held as a value. Late groups in the text form do not come through here:
// `late_group_write` runs the same row pass as it writes them.
void group_final_pass(Json& group, uint32_t hw_outputs) {
    if (!group.is_object()) return;
    const std::string id = group_id_of(group);
    const std::string icon = group_icon_of(group);
    auto rows = group.find("rows");
    if (rows == group.end() || !rows->is_array()) return;
    for (Json& row : *rows) row_final_pass(row, id, icon, hw_outputs);
}

// Appends the compact text of `v` to `out`.
void text_append(std::string& out, const Json& v) {
    json_dump_pieces(v, [&out](std::string_view piece) { out.append(piece); });
}

// Appends a late group: its table members, then its rows, each finished and
// written as it comes.
void late_group_write(std::string& out, const LibraryGroupInfo& info, GroupBody body, uint32_t hw_outputs) {
    // The members in key order, as the value's text has them.
    out += "{\"icon\":";
    json_write_string(out, info.icon);
    out += ",\"id\":";
    json_write_string(out, info.id);
    out += ",\"name\":";
    json_write_string(out, info.name);
    out += ",\"note\":";
    json_write_string(out, body.note);
    out += ",\"provider\":";
    json_write_string(out, info.provider);
    out += ",\"rows\":";
    // As in `group_rows_all`, rows that are not an array are written unchanged and the other
    // sources are not run.
    if (!body.rows.is_array()) {
        text_append(out, body.rows);
    } else {
        const std::string id(info.id), icon(info.icon);
        out += '[';
        bool first = true;
        // Shared by the ready rows and those from `more`, so the comma rule carries across both:
        // two ready rows and one from `more` give `[a,b,c`.
        auto row_write = [&](Json& row) {
            if (!first) out += ',';
            first = false;
            row_final_pass(row, id, icon, hw_outputs);
            text_append(out, row);
            // Frees the row once its text is out, so the values shrink while the text grows.
            row = Json();
        };
        for (Json& row : body.rows) row_write(row);
        if (body.more) body.more([&](Json row) { row_write(row); });
        if (body.text) {
            // Rows from `text` never exist as values here, so `row_final_pass` cannot be run on
            // them; the writer gets the group's id, icon and output count instead. `!first` tells
            // it whether a row already stands before its own.
            const LibFinish finish{info.id, info.icon, hw_outputs};
            LibText rows(out, &finish, !first);
            body.text(rows);
        }
        out += ']';
    }
    out += '}';
}

// Null for a group built in the first half, such as "mixer" or "osc", as well as for an unknown
// id. The pointer leads into a constant table and stays valid.
const LibraryLateGroup* late_group_of(std::string_view id) {
    for (const LibraryLateGroup& late : kLateGroups)
        if (late.id == id) return &late;
    return nullptr;
}

}  // namespace

// Gives one late group's text through the same writer as the whole document. It needs the id in
// both tables, the late one for the build function and `kGroups` for the name and icon; otherwise
// the text is empty.
std::string library_late_group_text(std::string_view id, const LibraryLateInputs& in, uint32_t hw_outputs) {
    std::string out;
    const LibraryLateGroup* late = late_group_of(id);
    if (!late) return out;
    for (const LibraryGroupInfo& info : kGroups)
        if (info.id == id) late_group_write(out, info, late->build(in), hw_outputs);
    return out;
}

void library_groups_order(Json& groups) {
    if (!groups.is_array() || groups.size() <= kFixedGroups) return;
    auto& list = groups.get_ref<Json::array_t&>();
    std::vector<const std::string*> ids;
    ids.reserve(list.size());
    // These pointers lead into `list`, so the order has to be settled before the groups are moved
    // out below.
    for (const Json& g : list) ids.push_back(text_of(g, "id"));
    const std::vector<size_t> order = group_order(ids);
    Json::array_t sorted;
    sorted.reserve(list.size());
    for (size_t i : order) sorted.push_back(std::move(list[i]));
    list = std::move(sorted);
}

void library_final_pass(Json& groups, uint32_t hw_outputs) {
    if (!groups.is_array()) return;
    for (Json& group : groups) group_final_pass(group, hw_outputs);
}

// The half that needs the tree, which must not change while it runs. It pushes one group for each
// entry of `kGroups`, in that order, and the second half relies on this to find group `i` by its
// index.
LibraryGroupsRead library_groups_read(const StateTree& t, std::span<const LibraryPage> pages,
                                      const Json& persona_settings, const LibraryLists& lists) {
    const PersonaSnapshot persona = persona_snapshot(t);
    const uint32_t hw = persona.hw_output_count.value_or(kDefaultHwOutputs);
    const PersonaPageSettings page = persona_page_settings(persona_settings);
    const LibraryInputs in{t, persona, hw, pages, page, lists};
    LibraryGroupsRead read{Json::array(), hw, library_state_reads(t)};
    // A null `build` marks a group with nothing to read here; the default body leaves a
    // placeholder that keeps the later indexes right.
    for (const LibraryGroupInfo& info : kGroups)
        read.groups.push_back(group_of(info, info.build ? info.build(in) : GroupBody{}));
    return read;
}

Json library_document_finish(LibraryGroupsRead read, const LibraryLists& lists) {
    Json groups = std::move(read.groups);
    const LibraryLateInputs in{lists, read.reads};
    // Has to run before the ordering, while index `i` still means the same group in both lists.
    for (size_t i = 0; i < kGroups.size() && i < groups.size(); ++i)
        if (const LibraryLateGroup* late = late_group_of(kGroups[i].id)) {
            GroupBody body = late->build(in);
            groups[i]["note"] = std::move(body.note);
            // The note has already been moved out of `body`, which does no harm: `group_rows_all`
            // uses only the row sources.
            groups[i]["rows"] = group_rows_all(std::move(body));
        }
    // Packs join before the ordering, so they are ranked among the built-in groups, and before the
    // final pass, so their tiles are finished too.
    pack_sections_collect(groups, packs_all());
    library_groups_order(groups);
    library_final_pass(groups, read.hw_outputs);
    Json doc = Json::object();
    doc["t"] = "library";
    doc["groups"] = std::move(groups);
    return doc;
}

// Keeps one set of texts, for the last output count asked for, because tints are worked out with
// that count. Another count replaces the set; callers still holding the old one keep it alive
// through their shared pointer.
std::shared_ptr<const LibraryPackTexts> library_pack_texts(uint32_t hw_outputs) {
    static std::mutex mu;
    static std::shared_ptr<const LibraryPackTexts> last;
    // Held through the whole build, so callers arriving together wait for one set instead of each
    // making their own.
    std::lock_guard hold(mu);
    if (last && last->hw_outputs == hw_outputs) return last;
    auto made = std::make_shared<LibraryPackTexts>();
    made->hw_outputs = hw_outputs;
    Json packs = Json::array();
    pack_sections_collect(packs, packs_all());
    for (Json& group : packs) {
        const std::string* id = text_of(group, "id");
        // `ids` and `texts` grow in step, one entry per group, since `library_document_text` uses
        // one index for both.
        made->ids.push_back(id ? *id : std::string());
        group_final_pass(group, hw_outputs);
        made->texts.push_back(json_dump(group));
    }
    last = made;
    return last;
}

// Does the work of `library_document_finish` without holding the finished document as a value: it
// orders indexes instead of groups, then writes each group in turn. `re`, when given, is added as
// a member of its own.
std::string library_document_text(LibraryGroupsRead read, const LibraryLists& lists, const Json* re) {
    // `get_ref` throws on a value of another type, so anything but an array is treated as no
    // groups.
    if (!read.groups.is_array()) read.groups = Json::array();
    // Must be held to the end of the function: `ids` points into it and its texts are copied out
    // in the loop.
    const std::shared_ptr<const LibraryPackTexts> packs = library_pack_texts(read.hw_outputs);
    Json::array_t& built = read.groups.get_ref<Json::array_t&>();
    std::vector<const std::string*> ids;
    ids.reserve(built.size() + packs->ids.size());
    for (const Json& g : built) ids.push_back(text_of(g, "id"));
    // Packs are numbered on from the built groups. With 29 built, index 30 means
    // `packs->texts[1]`.
    for (const std::string& id : packs->ids) ids.push_back(&id);
    const std::vector<size_t> order = group_order(ids);
    const LibraryLateInputs in{lists, read.reads};
    std::string out = "{\"groups\":[";
    bool first = true;
    for (size_t k : order) {
        if (!first) out += ',';
        first = false;
        // A late group is written from its build function; the placeholder in `built` is passed
        // over.
        const LibraryLateGroup* late = k < built.size() && k < kGroups.size() ? late_group_of(kGroups[k].id) : nullptr;
        if (late) {
            late_group_write(out, kGroups[k], late->build(in), read.hw_outputs);
            continue;
        }
        if (k >= built.size()) {
            out += packs->texts[k - built.size()];
            continue;
        }
        Json& group = built[k];
        group_final_pass(group, read.hw_outputs);
        text_append(out, group);
        // Frees the group after writing. Each index occurs once in `order`, so the emptied place
        // is not read again.
        group = Json();
    }
    out += ']';
    if (re) {
        out += ",\"re\":";
        text_append(out, *re);
    }
    // "groups", "re" and "t" stand in key order, like the members of a late group.
    out += ",\"t\":\"library\"}";
    return out;
}

// Runs both halves in one call and gives the value form. A caller that wants to let go of the tree
// in between calls the two halves itself.
Json library_build(const StateTree& t, std::span<const LibraryPage> pages, const Json& persona_settings,
                   const LibraryLists& lists) {
    return library_document_finish(library_groups_read(t, pages, persona_settings, lists), lists);
}

}  // namespace morvik
