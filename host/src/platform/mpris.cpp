// Now playing, shuffle and repeat over MPRIS: each call opens its own
// connection to the session bus, so the reader thread and the verbs share
// nothing.
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/media_session.hpp"
#include "platform/sdbus.hpp"

namespace morvik {

namespace {

// The closing dot matters: players() matches names against this text, and app_of() cuts exactly
// its length, so what is left begins with the player's own name.
constexpr const char* kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

// sd-bus calls return a negative errno, and strerror wants it positive.
std::string why(int rc) { return std::strerror(-rc); }

// Reads one property of the player interface. Any failure gives none, so a caller cannot tell a
// player that left the bus from one that lacks the property; the error text is freed unread.
std::optional<std::string> string_property(sd_bus* bus, const std::string& name, const char* member) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    int rc = sdbus().sd_bus_get_property_string(bus, name.c_str(), kPath, kPlayer, member, &e, &value);
    sdbus().sd_bus_error_free(&e);
    if (rc < 0 || !value) return std::nullopt;
    std::string out(value);
    // sd-bus hands over a malloc'd string that the caller owns, hence free() once it is copied.
    free(value);
    return out;
}

std::optional<bool> bool_property(sd_bus* bus, const std::string& name, const char* member) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    // sd-bus stores a D-Bus boolean ('b') as an int, so the target must be an int: a C++ bool
    // would be written past its end.
    int value = 0;
    int rc = sdbus().sd_bus_get_property_trivial(bus, name.c_str(), kPath, kPlayer, member, &e, 'b', &value);
    sdbus().sd_bus_error_free(&e);
    if (rc < 0) return std::nullopt;
    return value != 0;
}

// Every MPRIS player on the bus, by bus name.
Result<std::vector<std::string>> players(sd_bus* bus) {
    char** names = nullptr;
    // The null third argument leaves out names that could merely be started, so asking what plays
    // lists running programs alone.
    int rc = sdbus().sd_bus_list_names(bus, &names, nullptr);
    if (rc < 0) return fail(why(rc));
    std::vector<std::string> out;
    for (char** n = names; n && *n; ++n) {
        if (std::strncmp(*n, kPrefix, std::strlen(kPrefix)) == 0) out.emplace_back(*n);
        // The array and each string in it belong to the caller, so a name is freed whether it
        // matched or not.
        free(*n);
    }
    free(names);
    // current() takes the first match, so sorting keeps its choice the same from call to call
    // while the players and their states stay as they are.
    std::sort(out.begin(), out.end());
    return out;
}

// The current player: the first that plays, else the first paused, else the first.
Result<std::optional<std::string>> current(sd_bus* bus) {
    auto list = players(bus);
    if (!list) return fail(list.error());
    // With a stopped, b paused and c playing, c is returned at once; without c the loop runs to
    // its end and b wins over a.
    std::optional<std::string> paused, any;
    for (const auto& name : *list) {
        auto status = string_property(bus, name, "PlaybackStatus");
        if (!status) continue;  // gone meanwhile, or not a player
        if (*status == "Playing") return std::optional<std::string>(name);
        if (*status == "Paused" && !paused) paused = name;
        if (!any) any = name;
    }
    // Empty when no player answered. That is a success with no value, kept apart from the failure
    // above, where the bus itself could not list its names.
    return paused ? paused : any;
}

// "spotify" of "org.mpris.MediaPlayer2.spotify", without an ".instance…" tail.
std::string app_of(const std::string& bus_name) {
    // The name must start with kPrefix, as those from players() do; substr throws on a name
    // shorter than the prefix.
    std::string app = bus_name.substr(std::strlen(kPrefix));
    if (size_t dot = app.find(".instance"); dot != std::string::npos) app.resize(dot);
    return app;
}

// Title and artists from the player's metadata.
Status read_metadata(sd_bus* bus, const std::string& name, NowPlaying& out) {
    Reply r;
    int rc = sdbus().sd_bus_get_property(bus, name.c_str(), kPath, kPlayer, "Metadata", &r.error, &r.m, "a{sv}");
    if (rc < 0) return fail(r.why(rc));
    if ((rc = sdbus().sd_bus_message_enter_container(r.m, 'a', "{sv}")) < 0) return fail(why(rc));
    // Entering an entry gives above 0 for an entry, 0 at the end of the array and below 0 on
    // failure. The loop stops on both of the last two, and the check after it tells them apart.
    while ((rc = sdbus().sd_bus_message_enter_container(r.m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((rc = sdbus().sd_bus_message_read(r.m, "s", &key)) < 0) return fail(why(rc));
        char type = 0;
        const char* contents = nullptr;
        // The variant's inner type is looked at before it is read: a title or artist of an
        // unexpected type is then skipped, where a typed read would fail the whole call.
        if ((rc = sdbus().sd_bus_message_peek_type(r.m, &type, &contents)) < 0) return fail(why(rc));
        std::string_view k = key ? key : "";
        if (k == "xesam:title" && contents && std::strcmp(contents, "s") == 0) {
            const char* title = nullptr;
            if ((rc = sdbus().sd_bus_message_read(r.m, "v", "s", &title)) < 0) return fail(why(rc));
            out.title = title ? title : "";
        } else if (k == "xesam:artist" && contents && std::strcmp(contents, "as") == 0) {
            if ((rc = sdbus().sd_bus_message_enter_container(r.m, 'v', "as")) < 0) return fail(why(rc));
            char** artists = nullptr;
            if ((rc = sdbus().sd_bus_message_read_strv(r.m, &artists)) < 0) return fail(why(rc));
            // Artists "A" and "B" become "A, B".
            std::string joined;
            for (char** a = artists; a && *a; ++a) {
                if (!joined.empty()) joined += ", ";
                joined += *a;
                free(*a);
            }
            free(artists);
            out.artist = std::move(joined);
            // Leaves the variant; the exit at the foot of the loop leaves the dictionary entry.
            if ((rc = sdbus().sd_bus_message_exit_container(r.m)) < 0) return fail(why(rc));
        } else {
            // The value has to be consumed even when unwanted, since sd-bus refuses to leave a
            // container that is not read to its end.
            if ((rc = sdbus().sd_bus_message_skip(r.m, "v")) < 0) return fail(why(rc));
        }
        if ((rc = sdbus().sd_bus_message_exit_container(r.m)) < 0) return fail(why(rc));
    }
    if (rc < 0) return fail(why(rc));
    return {};
}

Error bus_away(const Error& e) { return Error(std::string(kMediaBusAway), {e.message()}); }

// Keeps nothing but the address. Each call looks for the current player afresh, so a setting can
// reach another player than the one last reported if playback moved in between.
class Mpris final : public MediaSession {
public:
    explicit Mpris(std::string address) : address_(std::move(address)) {}

    Result<std::optional<NowPlaying>> now_playing() override {
        auto b = bus_open(address_, false);
        if (!b) return fail(bus_away(b.error()));
        sd_bus* bus = (*b)->bus;
        auto name = current(bus);
        if (!name) return fail(name.error());
        if (!*name) return std::optional<NowPlaying>();
        NowPlaying np;
        np.app = app_of(**name);
        if (auto m = read_metadata(bus, **name, np); !m) return fail(m.error());
        // current() returns just the name, so the status is read again here. A player that left
        // since then makes the call fail and is not reported as paused.
        auto status = string_property(bus, **name, "PlaybackStatus");
        if (!status) return fail(fmt::format("{} did not say whether it plays", np.app));
        np.playing = *status == "Playing";
        // A player that cannot be controlled offers neither setting.
        bool controllable = bool_property(bus, **name, "CanControl").value_or(true);
        // An unreadable CanControl was taken as true above, so a player loses both settings only
        // by answering false.
        if (controllable) {
            np.shuffle = bool_property(bus, **name, "Shuffle");
            if (auto loop = string_property(bus, **name, "LoopStatus")) {
                // A LoopStatus other than these three leaves repeat at none.
                if (*loop == "None") np.repeat = RepeatMode::Off;
                if (*loop == "Playlist") np.repeat = RepeatMode::All;
                if (*loop == "Track") np.repeat = RepeatMode::One;
            }
        }
        return std::optional<NowPlaying>(std::move(np));
    }

    Result<std::optional<bool>> set_repeat(RepeatMode mode) override {
        // The reverse of the mapping in now_playing(); the two must stay in step.
        const char* loop = mode == RepeatMode::Off ? "None" : mode == RepeatMode::All ? "Playlist" : "Track";
        return set(loop, nullptr);
    }

    Result<std::optional<bool>> set_shuffle(bool on) override { return set(nullptr, &on); }

private:
    // Exactly one argument is non-null, and it picks the property: `shuffle` is dereferenced only
    // when `loop` is null.
    Result<std::optional<bool>> set(const char* loop, const bool* shuffle) {
        auto b = bus_open(address_, false);
        if (!b) return fail(bus_away(b.error()));
        sd_bus* bus = (*b)->bus;
        auto name = current(bus);
        if (!name) return fail(name.error());
        if (!*name) return std::optional<bool>();
        sd_bus_error e = SD_BUS_ERROR_NULL;
        int rc = loop ? sdbus().sd_bus_set_property(bus, (*name)->c_str(), kPath, kPlayer, "LoopStatus", &e, "s", loop)
                      : sdbus().sd_bus_set_property(bus, (*name)->c_str(), kPath, kPlayer, "Shuffle", &e, "b", int(*shuffle));
        // A player that refuses the property answers with an error: it did not change.
        bool changed = rc >= 0;
        sdbus().sd_bus_error_free(&e);
        // False also covers a player that vanished after current() found it. True means the call
        // was accepted; the property is not read back.
        return std::optional<bool>(changed);
    }

    std::string address_;
};

}  // namespace

std::shared_ptr<MediaSession> mpris_media(const std::string& address) { return std::make_shared<Mpris>(address); }

}  // namespace morvik
