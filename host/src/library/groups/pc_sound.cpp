/*
 * Turns a snapshot of sound devices and apps into library rows and inserts them into a finished
 * list of rows. Output and input devices share one path, kind_row, steered by a SoundKind
 * constant; apps get a fader and a mute pair each in one common row. Ids and state names are built
 * from the same kind or key, which is what links a tile to the state it shows.
 * pc_sound_rows_insert drives it all, and its insert positions depend on the rows already in the
 * list.
 */
#include "library/groups/pc_sound.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "library/tiles.hpp"

namespace morvik {

namespace {

// What differs between the speaker row and the microphone row. The kind word is the important
// member: it goes into item ids, state names such as "sound.out.volume" and the action settings,
// so it must match the words used there.
struct SoundKind {
    std::string_view kind;
    std::string_view row_id;
    std::string_view row_name;
    std::string_view fader_label;
    std::string_view mute_label;
    std::string_view icon;
    std::string_view mute_icon;
};

constexpr SoundKind kOut{"out", "pc_sound_out", "Speakers and headphones", "Speaker volume", "Mute speakers",
                         "speaker", "speaker_off"};
constexpr SoundKind kIn{"in", "pc_sound_in", "Microphones", "Mic volume", "Mute mic", "mic", "mic_off"};

// Where the device rows go: after the first ten rows of the group.
constexpr size_t kDeviceRowsAt = 10;

// A fader has two sides: read names the state that gives its position, and write is the action run
// when it is moved. The write settings passed in say which device kind or app to change, and carry
// no level.
Json fader_tile(std::string label, std::string read, Json write) {
    Json style = Json::object();
    lib_put(style, "label", std::move(label));
    lib_put(style, "dir", "side");
    Json value = Json::object();
    lib_put(value, "read", std::move(read));
    lib_put(value, "write", std::move(write));
    Json tile = Json::object();
    lib_put(tile, "kind", "fader");
    lib_put(tile, "style", std::move(style));
    lib_put(tile, "value", std::move(value));
    return tile;
}

// Yields no row when there are no devices, so a volume fader and a mute are not offered on their
// own. Otherwise the row holds at most kSoundDevicesOffered device buttons, then the fader, then
// the mute. For kind "out" the last two are "pc_sound_out_volume" and "pc_sound_out_mute".
std::optional<Json> kind_row(const SoundKind& k, const std::vector<SoundDevice>& devices) {
    const size_t n = std::min(devices.size(), kSoundDevicesOffered);
    if (n == 0) return std::nullopt;
    Json items = sound_device_items_build(std::span(devices.data(), n), k.kind, k.icon);
    Json kind_only = Json::object();
    lib_put(kind_only, "kind", k.kind);
    const std::string base = "pc_sound_" + std::string(k.kind);
    items.push_back(library_item(base + "_volume", std::string(k.fader_label), {5, 1},
                                 fader_tile(std::string(k.fader_label), "sound." + std::string(k.kind) + ".volume",
                                            lib_action("sound.volume", std::move(kind_only)))));
    Json settings = Json::object();
    lib_put(settings, "kind", k.kind);
    lib_put(settings, "do", "toggle");
    Json mute = lib_tile_button(base + "_mute", std::string(k.mute_label), k.icon, "sound.mute", std::move(settings));
    mute["tile"]["feedback"] = lib_feedback_muted("sound." + std::string(k.kind) + ".muted", k.mute_icon);
    items.push_back(std::move(mute));
    return library_row(std::string(k.row_id), std::string(k.row_name), std::move(items));
}

}  // namespace

// The key derived from the device id goes into both the item id and the ".default" state name, so
// the lit state belongs to the same device. The action's settings carry the raw id and the name
// instead.
Json sound_device_items_build(std::span<const SoundDevice> devices, std::string_view kind, std::string_view row_icon) {
    const bool out = kind == "out";
    Json items = lib_items_reserved(devices.size() + 2);  // and the fader and the mute
    for (const SoundDevice& d : devices) {
        const std::string key = sound_key_id(d.id);
        // The name is lower-cased first, so "USB Headphones" matches. Inputs are left out, so a
        // microphone with "headphone" in its name keeps the row's icon.
        const bool headphones = out && unicode_lower(d.name).find("headphone") != std::string::npos;
        Json settings = Json::object();
        lib_put(settings, "device", d.id);
        lib_put(settings, "name", d.name);
        items.push_back(lib_tile_button("pc_sound_" + std::string(kind) + "_" + key, d.name,
                                        headphones ? std::string_view("headphones") : row_icon,
                                        out ? "sound.output" : "sound.input", std::move(settings),
                                        LitPair{"sound." + std::string(kind) + "." + key + ".default",
                                                std::string(kLitGreen)}));
    }
    return items;
}

// Appends exactly two items, fader then mute, which the caller counts on when it reserves room.
// Both take their state names from the same base, "sound.app." plus the app's key.
void app_sound_items_build(const AppSound& app, Json& out) {
    const std::string key = sound_key_id(app.id);
    const std::string base = "sound.app." + key;
    Json write = Json::object();
    lib_put(write, "app", app.id);
    lib_put(write, "name", app.name);
    Json fader = fader_tile(app.name, base + ".volume", lib_action("sound.app_volume", std::move(write)));
    lib_put(fader, "label_from", base + ".name");
    out.push_back(library_item("pc_sound_app_" + key + "_volume", app.name + " volume", {5, 1}, std::move(fader)));
    Json settings = Json::object();
    lib_put(settings, "app", app.id);
    lib_put(settings, "name", app.name);
    lib_put(settings, "do", "toggle");
    Json mute = lib_tile_button("pc_sound_app_" + key + "_mute", "Mute " + app.name, "speaker", "sound.app_mute",
                                std::move(settings));
    Json& tile = mute["tile"];
    // The item keeps "Mute" and the app's name as its library label, while the button itself shows
    // the name alone.
    tile["style"]["label"] = app.name;
    lib_put(tile, "feedback", lib_feedback_muted(base + ".muted", "speaker_off"));
    out.push_back(std::move(mute));
}

void pc_sound_rows_insert(Json& rows, const std::optional<SoundSnapshot>& sound) {
    // A missing snapshot leaves the rows untouched. The array check must come before get_ref,
    // which throws when the type does not match.
    if (!sound || !rows.is_array()) return;
    auto& list = rows.get_ref<Json::array_t&>();
    // Both kinds insert at the same index, so the later one pushes the earlier one down: speakers
    // go in at 10, then microphones take 10 and speakers move to 11. Swapping the pairs would swap
    // the rows.
    for (const auto& [kind, devices] : {std::pair{&kOut, &sound->outputs}, std::pair{&kIn, &sound->inputs}}) {
        std::optional<Json> row = kind_row(*kind, *devices);
        if (!row) continue;
        // With fewer than ten rows, the new row goes at the end rather than past it.
        const size_t at = std::min(kDeviceRowsAt, list.size());
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(*row));
    }
    const size_t apps = std::min(sound->apps.size(), kSoundAppsOffered);
    if (apps == 0) return;
    Json items = lib_items_reserved(2 * apps);
    for (size_t i = 0; i < apps; ++i) app_sound_items_build(sound->apps[i], items);
    // Taken after the device rows are in, so it counts them: 11 rows plus 2 give a size of 13 and
    // index 12. An empty list gives 0, which avoids wrapping the unsigned subtraction.
    const size_t before_last = list.empty() ? 0 : list.size() - 1;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(before_last),
                library_row("pc_sound_apps", "Each app's volume", std::move(items)));
}

}  // namespace morvik
