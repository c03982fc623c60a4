/*
 * Decides which integrations the user sees as added, keeps that choice in a JSON file, and builds
 * the list the Bench shows. Two fixed tables drive it: one describes the built-in integrations,
 * the other gives display order and group; shortcut packs come from a source plugged in at run
 * time. Loading fills the hub's added list, the unknown ids kept for the file, and the file's
 * path. While no explicit list exists, one is worked out from the integrations with settings and
 * the action names in the deck's text. The first add or removal turns that result into an explicit
 * list.
 */
#include "hub/integrations.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"

namespace morvik {

namespace {

// The last column is the start of the integration's action names, and it may differ from the id:
// "mackie" answers to "mcu.", "teamspeak" to "ts.". Row order here does not set the display order;
// `kPositions` does, so a new row needs an entry there too, or it sorts ahead of the placed ones
// and falls in the group "More".
constexpr std::array<IntegrationInfo, 26> kCatalogue = {{
    {"pc", "This PC", "Open apps and websites, press hotkeys, type text, media keys.", "none", "system."},
    {"soundboard", "Soundboard", "Play sound effects, into your stream through Morvik.", "soundboard", "soundboard."},
    {"obs", "OBS Studio", "Scenes, sources, mutes, streaming and recording.", "app_server", "obs."},
    {"twitch", "Twitch", "Markers, clips, chat messages, ads and your stream title.", "twitch", "twitch."},
    {"vmix", "vMix", "Cuts, inputs, audio, streaming and recording, with tally.", "app_server", "vmix."},
    {"meld", "Meld Studio", "Scenes, layers, effects, audio, streaming, recording and clips.", "app_server", "meld."},
    {"streamerbot", "Streamer.bot", "Run your Streamer.bot actions.", "app_server", "streamerbot."},
    {"firebot", "Firebot", "Your preset effect lists, counters, timers and variables.", "app_server", "firebot."},
    {"mixitup", "Mix It Up", "Run your commands and action groups, and your counters.", "app_server", "mixitup."},
    {"teamspeak", "TeamSpeak", "Mute your mic or speakers, or go away, lit, in TeamSpeak 3.", "app_server", "ts."},
    {"mackie", "Mackie Control",
     "Your DAW's faders, track names, mute, solo and transport, lit, as a Mackie Control surface.", "mackie", "mcu."},
    {"nvbroadcast", "NVIDIA Broadcast",
     "Noise removal, Studio Voice, background blur and its other effects, each lit while on.", "none", "nvb."},
    {"xplane", "X-Plane 12",
     "Gear, lights, autopilot and the rest, lit from your plane, and any X-Plane command.", "none", "xp."},
    {"acc", "Assetto Corsa Competizione",
     "Your position, lap times, fuel, TC, ABS and the flag on buttons, and your keys for the pit limiter, lights and "
     "wipers, lit from the car.",
     "none", "acc."},
    {"iracing", "iRacing",
     "Pit service, chat macros and a screenshot, with your position, laps, fuel and the flags on buttons.", "none",
     "ir."},
    {"elite", "Elite Dangerous",
     "Gear, lights, hardpoints, cargo scoop and the rest, lit from your ship, each pressing the key you bound.", "none",
     "elite."},
    {"calendar", "Calendar", "Your next meeting and a countdown to it on a button, and one press to join it.",
     "calendar", "cal."},
    {"webcam", "Webcams",
     "Zoom, focus, exposure, white balance and the picture of a USB webcam, while OBS or a call has it.", "none",
     "webcam."},
    {"goxlr", "GoXLR", "Mutes, the cough button, effects, the sampler and volumes, through GoXLR Utility.",
     "app_server", "goxlr."},
    {"osc", "OSC", "Messages to REAPER, TouchOSC, lighting desks and more.", "none", "osc."},
    {"reaper", "REAPER", "Play, stop, record, and each track's mute, solo and record arm.", "app_server", "reaper."},
    {"lights", "Lights", "Elgato, Philips Hue, Nanoleaf, LIFX and Govee lights on your network.", "lights", "light."},
    {"midi", "MIDI", "Notes and controls to any MIDI port, and buttons lit from yours.", "midi", "midi."},
    {"homeassistant", "Home Assistant", "Your lights, locks, thermostats, scenes, and any reading on a button.",
     "app_server", "ha."},
    {"streamlabs", "Streamlabs Desktop", "Scenes, mutes, streaming, recording and replays.", "app_server", "slobs."},
    {"vtubestudio", "VTube Studio", "Your model's hotkeys and expressions, and switching models.", "app_allow",
     "vts."},
}};

// One display place. A pack's id carries the "pack_" lead here, while `ShortcutPackInfo::id` does
// not.
struct Placed {
    std::string_view id;
    std::string_view group;
};

// Display positions: the index in this table.
constexpr std::array<Placed, 57> kPositions = {{
    {"pc", "Your PC"},
    {"soundboard", "Your PC"},
    {"obs", "Streaming"},
    {"twitch", "Streaming"},
    {"streamlabs", "Streaming"},
    {"streamerbot", "Streaming"},
    {"vtubestudio", "Streaming"},
    {"mixitup", "Streaming"},
    {"vmix", "Streaming"},
    {"meld", "Streaming"},
    {"firebot", "Streaming"},
    {"pack_nvidia_app", "Games"},
    {"pack_helldivers_2", "Games"},
    {"iracing", "Games"},
    {"elite", "Games"},
    {"xplane", "Games"},
    {"acc", "Games"},
    {"pack_star_citizen", "Games"},
    {"pack_audacity", "Music and audio"},
    {"pack_fl_studio", "Music and audio"},
    {"pack_ableton_live", "Music and audio"},
    {"pack_logic_pro", "Music and audio"},
    {"pack_garageband", "Music and audio"},
    {"pack_pro_tools", "Music and audio"},
    {"reaper", "Music and audio"},
    {"pack_fender_studio_pro", "Music and audio"},
    {"pack_cubase", "Music and audio"},
    {"pack_audition", "Music and audio"},
    {"pack_bitwig_studio", "Music and audio"},
    {"mackie", "Music and audio"},
    {"pack_davinci_resolve", "Video"},
    {"pack_premiere_pro", "Video"},
    {"pack_capcut", "Video"},
    {"pack_after_effects", "Video"},
    {"pack_final_cut_pro", "Video"},
    {"pack_photoshop", "Design"},
    {"pack_canva", "Design"},
    {"pack_figma", "Design"},
    {"pack_blender", "Design"},
    {"pack_lightroom_classic", "Design"},
    {"pack_illustrator", "Design"},
    {"pack_affinity", "Design"},
    {"pack_discord", "Calls"},
    {"pack_zoom", "Calls"},
    {"pack_teams", "Calls"},
    {"teamspeak", "Calls"},
    {"calendar", "Work"},
    {"pack_powerpoint", "Work"},
    {"pack_vs_code", "Work"},
    {"pack_notion", "Work"},
    {"lights", "Lights and home"},
    {"homeassistant", "Lights and home"},
    {"nvbroadcast", "Gear and custom setups"},
    {"webcam", "Gear and custom setups"},
    {"midi", "Gear and custom setups"},
    {"goxlr", "Gear and custom setups"},
    {"osc", "Gear and custom setups"},
}};

// Null until a source is plugged in; `shortcut_packs` then gives an empty span.
std::atomic<ShortcutPackSource> packs_source{nullptr};

// Finds the pack behind an id such as "pack_zoom" by cutting the five bytes of "pack_" and looking
// for "zoom". A pack without a `win` value counts as not found. The pointer leads into `packs`, so
// it lasts no longer than the caller's span.
const ShortcutPackInfo* windows_pack(std::string_view id, std::span<const ShortcutPackInfo> packs) {
    if (!id.starts_with("pack_")) return nullptr;
    id.remove_prefix(5);
    for (const auto& p : packs)
        if (p.id == id && p.win) return &p;
    return nullptr;
}

// Stable sort by position, ids without one first.
template <class T, class IdOf>
void sort_by_rank(std::vector<T>& items, IdOf id_of, std::span<const ShortcutPackInfo> packs) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
        auto ra = integration_rank(id_of(a), packs), rb = integration_rank(id_of(b), packs);
        // True only when `a` has no rank and `b` has one. Two ids without a rank compare as equal,
        // which keeps the ordering strict and leaves them in the order they came.
        if (!ra || !rb) return !ra && rb;
        return *ra < *rb;
    });
}

// No deck and a deck that cannot be written both give empty text, in which no action is found.
std::string deck_text(const Deck* deck) {
    if (!deck) return {};
    auto text = deck_to_string(*deck);
    return text ? std::move(*text) : std::string();
}

// Which of `needles` the deck's compact text (`deck_text`) holds, searched
// piece by piece as the text is written: a deck with a long label is never
// written out whole for it. A deck that cannot be written holds none.
std::vector<bool> deck_text_holds(const Deck* deck, std::span<const std::string> needles) {
    std::vector<bool> found(needles.size(), false);
    if (!deck) return found;
    // One byte less than the longest needle. For `"action":"obs."`, 14 bytes, 13 are enough: at
    // worst the whole needle but its last byte came with the earlier pieces.
    size_t carry = 0;  // the end of the last piece a needle may start in
    for (const auto& n : needles) carry = std::max(carry, n.empty() ? 0 : n.size() - 1);
    std::string window;
    const Status written = deck_write_compact(*deck, [&](std::string_view piece) {
        window.append(piece);
        for (size_t i = 0; i < needles.size(); ++i)
            if (!found[i] && window.find(needles[i]) != std::string::npos) found[i] = true;
        // Trimmed after the search, so what remains is joined to the next piece. Cutting below
        // `carry` would lose a needle split between two pieces.
        if (window.size() > carry) window.erase(0, window.size() - carry);
    });
    // A write that fails halfway may already have matched something; clearing the answers keeps
    // them in line with `deck_text`, which gives empty text then.
    if (!written) found.assign(needles.size(), false);
    return found;
}

// The compact JSON member `"key":"value"` as the deck text writes it.
std::string compact_member(std::string_view key, std::string_view value) {
    // Both halves go through `json_dump`, so quotes and escapes come out in JSON form. The closing
    // quote makes the match cover the whole value: "app" with "zoom" does not match an app called
    // "zoomit".
    return json_dump(Json(std::string(key))) + ":" + json_dump(Json(std::string(value)));
}

// Judges by two marks in the compact text: a global pack needs a hotkey action and a badge with
// its name, another pack a focus action and its program's name. The marks are looked for
// separately, anywhere in the text. A pack that is not global must have `win`, which is read
// unchecked here.
bool pack_used(const ShortcutPackInfo& p, std::string_view text) {
    if (p.global) {
        std::string_view name = p.name;
        // The badge leaves out the maker's name: "Adobe Photoshop" is looked for as "Photoshop" in
        // capitals. One lead at most is cut.
        for (std::string_view lead : {"Adobe ", "Microsoft "})
            if (name.starts_with(lead)) {
                name.remove_prefix(lead.size());
                break;
            }
        return text.find("\"action\":\"system.hotkey\"") != std::string_view::npos &&
               text.find(compact_member("badge", unicode_upper(name))) != std::string_view::npos;
    }
    std::string_view app = *p.win;
    // The deck is searched for the program's name without its ending: "figma.exe" becomes
    // `"app":"figma"`.
    if (app.ends_with(".exe")) app.remove_suffix(4);
    return text.find("\"action\":\"system.focus\"") != std::string_view::npos &&
           text.find(compact_member("app", app)) != std::string_view::npos;
}

// An empty list still writes an "added" member. Read back, that is an explicit choice of nothing,
// not a return to the default.
std::string file_text(const std::vector<std::string>& ids) {
    Json doc{{"added", ids}};
    return json_pretty(doc);
}

}  // namespace

std::span<const IntegrationInfo> integration_catalogue() { return kCatalogue; }

std::span<const ShortcutPackInfo> shortcut_packs() {
    // Loaded once, so the null test and the call use the same pointer even if the source is
    // replaced in between.
    ShortcutPackSource source = packs_source.load();
    return source ? source() : std::span<const ShortcutPackInfo>();
}

void shortcut_packs_source(ShortcutPackSource source) { packs_source.store(source); }

// The answer for a "pack_" id depends on `packs`: with an empty span no pack is known, so callers
// must pass the packs they mean to accept.
bool integration_known(std::string_view id, std::span<const ShortcutPackInfo> packs) {
    for (const auto& row : kCatalogue)
        if (row.id == id) return true;
    return windows_pack(id, packs) != nullptr;
}

std::optional<size_t> integration_rank(std::string_view id, std::span<const ShortcutPackInfo> packs) {
    // Tested first because `kPositions` also names packs that `packs` may lack or that have no
    // `win`; those get no rank although they have a row. Otherwise the rank is the row's index:
    // "pc" is 0, "obs" is 2.
    if (!integration_known(id, packs)) return std::nullopt;
    for (size_t i = 0; i < kPositions.size(); ++i)
        if (kPositions[i].id == id) return i;
    return std::nullopt;
}

// Looks at the table alone, without asking whether the id is known.
std::string_view integration_group(std::string_view id) {
    for (const auto& p : kPositions)
        if (p.id == id) return p.group;
    return "More";
}

// `text` must be compact JSON, since a space after the colon would hide the match. The quote
// before the prefix ties it to the start of the action's name, and with no closing quote "obs."
// matches whatever action begins with it.
bool integration_used(std::string_view text, std::string_view prefix) {
    std::string needle = "\"action\":\"" + std::string(prefix);
    return text.find(needle) != std::string_view::npos;
}

// Writes out the whole deck for one answer. To test many prefixes, take the text once and use the
// overload above, as `integrations_list` does.
bool integration_used(const Deck& deck, std::string_view prefix) { return integration_used(deck_text(&deck), prefix); }

namespace {

// The "added" list of an "integrations.json" text, as it stands, or what is
// wrong with it, worded to follow the file's name.
Result<std::vector<std::string>> added_parse(std::string_view text) {
    Result<Json> doc = plain_json_read(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    constexpr std::string_view kRule = "can't be used: \"added\" must be a list of integration ids";
    const Json* list = json_member(*doc, "added");
    if (!list || !list->is_array()) return fail(std::string(kRule));
    std::vector<std::string> ids;
    for (const Json& v : *list) {
        // One bad entry refuses the whole list. `ids` holds the entries accepted so far, so with
        // two good ones before it the bad one is reported as entry 3.
        if (!v.is_string()) return fail(fmt::format("{} (its entry {} is not text)", kRule, ids.size() + 1));
        ids.push_back(v.get<std::string>());
    }
    return ids;
}

}  // namespace

// Leaves `hub.added` empty when the file is absent or unusable, which makes `integrations_added`
// work out the default. Ids are sorted into known and unknown by the `packs` given here.
void integrations_load(IntegrationHub& hub, const std::filesystem::path& path,
                       std::span<const ShortcutPackInfo> packs) {
    std::optional<std::vector<std::string>> added;
    std::vector<std::string> kept;
    // A file that is there but gives no list would be replaced by the next
    // add or removal: it is kept aside first, so the user's choice can still
    // be recovered.
    VaultRead read = plain_file_read(
        path,
        [](std::string_view text) -> std::optional<std::string> {
            // Here the parse serves as the test of the file: no value means usable, a text says
            // what is wrong. The ids themselves are parsed again below from the bytes read.
            auto ids = added_parse(text);
            if (ids) return std::nullopt;
            return ids.error().message();
        },
        "host", kSettingsFileMax, " and the added integrations start from the default");
    if (read.bytes) {
        if (auto ids = added_parse(*read.bytes)) {
            // Set before the ids are shared out, so a file with an empty list, or with unknown ids
            // alone, still counts as an explicit choice.
            added.emplace();
            // Ids this host does not know may be a newer host's: kept for the file.
            for (std::string& id : *ids) (integration_known(id, packs) ? *added : kept).push_back(std::move(id));
        }
    }
    hub.added.set(std::move(added));
    hub.added_kept.set(std::move(kept));
    // Stored whether or not a list was read, so the next change has a file to go to.
    hub.added_path.set(path);
}

// An explicit list wins outright: settings and deck use no longer add anything. The default covers
// catalogue rows alone, so a pack appears here only once the user has added it. With a null deck,
// settings alone decide.
std::vector<std::string> integrations_added(IntegrationHub& hub, const Deck* deck,
                                            std::span<const std::string_view> set_up,
                                            std::span<const ShortcutPackInfo> packs) {
    // Returned in its stored order: a list from the file stands as the file had it, until a change
    // sorts it.
    if (auto explicit_list = hub.added.copy()) return *explicit_list;
    // Each row's needle as `integration_used` looks for it.
    std::vector<std::string> needles;
    // Needle, catalogue row and answer share one index, so the two loops below must walk the
    // catalogue in the same order.
    needles.reserve(kCatalogue.size());
    for (const auto& row : kCatalogue) needles.push_back("\"action\":\"" + std::string(row.prefix));
    const std::vector<bool> used = deck_text_holds(deck, needles);
    std::vector<std::string> out;
    for (size_t i = 0; i < kCatalogue.size(); ++i) {
        const auto& row = kCatalogue[i];
        bool on = std::find(set_up.begin(), set_up.end(), row.id) != set_up.end() || used[i];
        if (on) out.emplace_back(row.id);
    }
    // Needed because the catalogue's order differs from the display order: it has "vmix" before
    // "streamerbot", which `kPositions` places the other way round.
    sort_by_rank(out, [](const std::string& s) -> std::string_view { return s; }, packs);
    return out;
}

// Gives no value on success, else the sentence to show. It starts from the list in force, default
// included: if that is "obs" and "twitch", removing "twitch" stores "obs" as the explicit list.
std::optional<std::string> integration_set_added(IntegrationHub& hub, std::string_view id, bool add,
                                                 const Deck* deck, std::span<const std::string_view> set_up,
                                                 std::span<const ShortcutPackInfo> packs) {
    if (!integration_known(id, packs)) return std::string("Morvik Deck doesn't have that integration.");
    std::vector<std::string> list = integrations_added(hub, deck, set_up, packs);
    // Taking out every copy before adding makes a repeated add harmless: the id ends up in the
    // list once. Removing an id that is not there changes nothing in the list.
    std::erase(list, id);
    if (add) list.emplace_back(id);
    sort_by_rank(list, [](const std::string& s) -> std::string_view { return s; }, packs);

    // Unknown ids go to the file alone, ahead of the known ones; the list set in the hub below
    // stays free of them.
    std::vector<std::string> written = hub.added_kept.copy();
    written.insert(written.end(), list.begin(), list.end());
    // The file is written under the path's lock, so two saves cannot overlap. Nothing called
    // inside may use `added_path` again: its mutex is not recursive.
    std::optional<std::string> failed = hub.added_path.with([&](auto& path) -> std::optional<std::string> {
        // With no path there is nothing to write and that is no failure: the choice then lives in
        // memory for this run.
        if (!path) return std::nullopt;
        if (auto refused = save_refusal(*path)) return refused->message();
        (void)create_dirs(path->parent_path(), 0700);
        // The choice of integrations is private to the user.
        if (auto w = atomic_write(*path, file_text(written), 0600); !w) return error_chain_text(w.error());
        return std::nullopt;
    });
    // The hub's list changes after the file is written, so a failed save leaves the earlier choice
    // in force.
    if (failed) return failed;
    hub.added.set(std::move(list));
    return std::nullopt;
}

// Puts catalogue rows and packs into one list and sorts them together. With a null deck every
// "used" is false, while "added" can still be true through settings or an explicit list.
Json integrations_list(IntegrationHub& hub, const Deck* deck, std::span<const std::string_view> set_up,
                       std::span<const ShortcutPackInfo> packs) {
    std::vector<std::string> added = integrations_added(hub, deck, set_up, packs);
    auto is_added = [&](std::string_view id) { return std::find(added.begin(), added.end(), id) != added.end(); };
    // Written out once as a whole, unlike in `integrations_added`, because the rows and the packs
    // all search it.
    std::string text = deck_text(deck);
    std::vector<Json> entries;
    for (const auto& row : kCatalogue) {
        entries.push_back(Json{{"id", row.id},
                               {"name", row.name},
                               {"what", row.blurb},
                               {"setup", row.setup},
                               {"group", integration_group(row.id)},
                               {"added", is_added(row.id)},
                               {"used", deck != nullptr && integration_used(text, row.prefix)}});
    }
    for (const auto& p : packs) {
        // This skip also protects `pack_used`, which reads `win` unchecked, and it matches
        // `integration_known`, which refuses such packs.
        if (!p.win) continue;
        // Must be the same lead that `windows_pack` cuts off, or the pack would have no rank and
        // could not be added.
        std::string id = "pack_" + std::string(p.id);
        std::string what = "Shortcut buttons: ";
        // Names three labels at most: with A, B, C and D the text reads "Shortcut buttons: A, B,
        // C, and more."
        for (size_t i = 0; i < p.labels.size() && i < 3; ++i) {
            if (i) what += ", ";
            what += p.labels[i];
        }
        what += ", and more.";
        entries.push_back(Json{{"id", id},
                               {"name", p.name},
                               {"setup", "pack"},
                               {"group", integration_group(id)},
                               {"source", p.source},
                               {"what", what},
                               {"added", is_added(id)},
                               {"used", deck != nullptr && pack_used(p, text)},
                               {"global", p.global},
                               {"follows", p.follows ? Json(*p.follows) : Json(nullptr)}});
    }
    sort_by_rank(
        entries,
        [](const Json& e) -> std::string_view {
            // The view points into the entry's own string and is used for one comparison, before
            // the sort moves anything. An entry without an id would give an empty one, which has
            // no rank and goes first.
            const std::string* id = json_member_str(e, "id");
            return id ? std::string_view(*id) : std::string_view();
        },
        packs);
    return Json{{"t", "integrations"}, {"list", std::move(entries)}};
}

}  // namespace morvik
