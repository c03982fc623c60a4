/*
 * Answers MPRIS property reads and writes over sd-bus from a `PlayerState` that a test may change
 * meanwhile. The vtable ties each property to a callback, which gets the player back from
 * `userdata`: getters answer from a copy taken under the lock, setters check and change the state
 * under it. A negative return reaches the caller as a D-Bus error.
 */
#include "support/mpris_player.hpp"

#include <systemd/sd-bus.h>

#include <cstring>

namespace morvik::test {

namespace {

MprisPlayer* me(void* userdata) { return static_cast<MprisPlayer*>(userdata); }

int get_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error*) {
    auto s = me(ud)->copy();
    return sd_bus_message_append(reply, "s", s.status.c_str());
}

// Builds the a{sv} dictionary entry by entry. The containers must be opened and closed in strict
// nesting, and the first failing append ends the callback.
int get_metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error*) {
    auto s = me(ud)->copy();
    int rc = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (rc < 0) return rc;
    rc = sd_bus_message_append(reply, "{sv}", "mpris:trackid", "o", "/org/mpris/MediaPlayer2/Track/1");
    if (rc < 0) return rc;
    rc = sd_bus_message_append(reply, "{sv}", "xesam:title", "s", s.title.c_str());
    if (rc < 0) return rc;
    // The artist list has no fixed length, so its entry is built by hand: a dict entry holding the
    // key and a variant, which holds an array with one string per artist. No artists gives an
    // empty array.
    if ((rc = sd_bus_message_open_container(reply, 'e', "sv")) < 0) return rc;
    if ((rc = sd_bus_message_append(reply, "s", "xesam:artist")) < 0) return rc;
    if ((rc = sd_bus_message_open_container(reply, 'v', "as")) < 0) return rc;
    if ((rc = sd_bus_message_open_container(reply, 'a', "s")) < 0) return rc;
    for (const auto& a : s.artists)
        if ((rc = sd_bus_message_append(reply, "s", a.c_str())) < 0) return rc;
    // Closes the array, the variant and the dict entry, in that order; the dictionary itself stays
    // open for the track number.
    for (int i = 0; i < 3; ++i)
        if ((rc = sd_bus_message_close_container(reply)) < 0) return rc;
    rc = sd_bus_message_append(reply, "{sv}", "xesam:trackNumber", "i", 3);
    if (rc < 0) return rc;
    return sd_bus_message_close_container(reply);
}

// Without shuffle the property is still in the vtable, but reading it gives an error.
int get_shuffle(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error* e) {
    auto s = me(ud)->copy();
    if (!s.offers_shuffle) return sd_bus_error_set(e, SD_BUS_ERROR_NOT_SUPPORTED, "no shuffle here");
    return sd_bus_message_append(reply, "b", int(s.shuffle));
}

int set_shuffle(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* ud, sd_bus_error* e) {
    // sd-bus stores a "b" as an int, so a `bool` here would be overrun.
    int on = 0;
    int rc = sd_bus_message_read(value, "b", &on);
    if (rc < 0) return rc;
    bool refused = false;
    // Check and change happen under one lock, so a test cannot switch `refuse_changes` between
    // them.
    me(ud)->with([&](PlayerState& s) {
        refused = !s.offers_shuffle || s.refuse_changes;
        if (!refused) s.shuffle = on != 0;
    });
    return refused ? sd_bus_error_set(e, SD_BUS_ERROR_NOT_SUPPORTED, "shuffle refused") : 0;
}

int get_loop(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error* e) {
    auto s = me(ud)->copy();
    if (!s.offers_loop) return sd_bus_error_set(e, SD_BUS_ERROR_NOT_SUPPORTED, "no loop here");
    return sd_bus_message_append(reply, "s", s.loop.c_str());
}

int set_loop(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* ud, sd_bus_error* e) {
    const char* loop = nullptr;
    int rc = sd_bus_message_read(value, "s", &loop);
    if (rc < 0) return rc;
    bool refused = false;
    me(ud)->with([&](PlayerState& s) {
        refused = !s.offers_loop || s.refuse_changes;
        // `loop` points into the message, so the text is copied into the state while the message
        // is alive.
        if (!refused) s.loop = loop;
    });
    return refused ? sd_bus_error_set(e, SD_BUS_ERROR_NOT_SUPPORTED, "loop refused") : 0;
}

int get_true(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
}

// The offset 0 in each property hands the callbacks the `userdata` pointer unchanged, which `me`
// relies on.
const sd_bus_vtable kPlayer[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", get_status, 0, 0),
    SD_BUS_PROPERTY("Metadata", "a{sv}", get_metadata, 0, 0),
    SD_BUS_PROPERTY("CanControl", "b", get_true, 0, 0),
    SD_BUS_WRITABLE_PROPERTY("Shuffle", "b", get_shuffle, set_shuffle, 0, 0),
    SD_BUS_WRITABLE_PROPERTY("LoopStatus", "s", get_loop, set_loop, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

std::unique_ptr<MprisPlayer> MprisPlayer::start(const std::string& address, const std::string& name,
                                                std::string& why) {
    auto p = std::unique_ptr<MprisPlayer>(new MprisPlayer());
    // The callbacks keep the object's heap address, which stays the same when the `unique_ptr`
    // moves. `service_` is the last member, so it is destroyed before the state and mutex they
    // use.
    p->service_ = BusService::start(address, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", kPlayer,
                                    p.get(), "org.mpris.MediaPlayer2." + name, why);
    if (!p->service_) return nullptr;
    return p;
}

}  // namespace morvik::test
