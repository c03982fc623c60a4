// Lock and sleep through logind, popups through desktop notifications: both
// over D-Bus (sd-bus), each call on a bus connection of its own.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stop_token>

#include "core/thread_group.hpp"
#include "platform/linux_desktop.hpp"
#include "platform/sdbus.hpp"

namespace morvik {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// Holds only addresses, no open connection, so each lock or sleep call connects afresh and reports
// a bus that cannot be reached as its own error.
class LogindPower final : public Power {
public:
    LogindPower(std::string bus, std::string display) : bus_(std::move(bus)), display_(std::move(display)) {}

    // Asks logind which session this process belongs to and locks that one through its object
    // path. If the lookup or reading its answer fails, it falls back to the session id in the
    // environment. A session that was found but refuses to lock ends the call with an error,
    // without trying the fallback.
    Status lock() override {
        auto b = bus_open(bus_, true);
        if (!b) return fail(b.error());
        sd_bus* bus = (*b)->bus;
        // This host's own session, else the one the desktop names.
        Reply r;
        int rc = sdbus().sd_bus_call_method(bus, kLogind, kLogindPath, kManager, "GetSessionByPID", &r.error, &r.m, "u",
                                    uint32_t(::getpid()));
        if (rc >= 0) {
            const char* path = nullptr;
            // The path read here points into the message held by r, so r has to outlive the Lock
            // call; that call therefore gets a Reply of its own.
            rc = sdbus().sd_bus_message_read(r.m, "o", &path);
            if (rc >= 0) {
                Reply locked;
                rc = sdbus().sd_bus_call_method(bus, kLogind, path, "org.freedesktop.login1.Session", "Lock", &locked.error,
                                        nullptr, "");
                if (rc < 0) return fail("the session manager didn't lock this session: " + locked.why(rc));
                return {};
            }
        }
        // A process started outside a login session, such as a user service, has no session of its
        // own for logind to find, but may still inherit this variable.
        const char* id = std::getenv("XDG_SESSION_ID");
        // With no id to fall back on, the error given is the one from the first lookup.
        if (!id || !*id) return fail("the session manager didn't lock this session: " + r.why(rc));
        Reply locked;
        rc = sdbus().sd_bus_call_method(bus, kLogind, kLogindPath, kManager, "LockSession", &locked.error, nullptr, "s", id);
        if (rc < 0) return fail("the session manager didn't lock this session: " + locked.why(rc));
        return {};
    }

    Status sleep() override {
        auto b = bus_open(bus_, true);
        if (!b) return fail(b.error());
        Reply r;
        // The 0 is logind's interactive flag: it must not ask the user to authenticate, so a
        // missing permission comes back as an error.
        int rc = sdbus().sd_bus_call_method((*b)->bus, kLogind, kLogindPath, kManager, "Suspend", &r.error, nullptr, "b", 0);
        if (rc < 0) return fail("the session manager didn't let this PC sleep: " + r.why(rc));
        return {};
    }

    // Goes through the X display rather than logind, which is why this class carries a display
    // name beside the bus address.
    Status screen_off() override { return x11_screen_off(display_); }

private:
    std::string bus_, display_;
};

class DbusNotifier final : public Notifier {
public:
    explicit DbusNotifier(std::string bus) : bus_(std::move(bus)) {}

    // Sends the popup, waits out its time on the calling thread, then closes it by the id the
    // server returned. With show_ms 5000, the server is told to expire it after 5000 ms and the
    // wait here is as long, unless stop cuts it short and the popup is closed early.
    Status show(const std::string& title, const std::string& text, int show_ms, std::stop_token stop) override {
        auto b = bus_open(bus_, false);
        if (!b) return fail(b.error());
        sd_bus* bus = (*b)->bus;
        Reply r;
        // The arguments have to match the signature one for one. sd-bus takes an array as a count
        // followed by its elements, so the two zeros before the timeout are an empty action list
        // and an empty hint map.
        int rc = sdbus().sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "Notify", &r.error, &r.m, "susssasa{sv}i",
                                    "Morvik Deck", uint32_t(0), "", title.c_str(), text.c_str(), 0, 0, int32_t(show_ms));
        if (rc < 0) return fail("the desktop showed no notification: " + r.why(rc));
        // The server's number for this popup, needed to close it later.
        uint32_t id = 0;
        if (sdbus().sd_bus_message_read(r.m, "u", &id) < 0) return fail("the desktop answered the notification oddly");
        (void)sleep_unless_stopped(stop, std::chrono::milliseconds(show_ms));
        // The result of closing is dropped: the popup may already have expired or been dismissed,
        // and it was shown either way.
        Reply closed;
        (void)sdbus().sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", "CloseNotification", &closed.error, nullptr, "u", id);
        return {};
    }

private:
    std::string bus_;
};

}  // namespace

std::shared_ptr<Power> logind_power(const std::string& system_bus, const std::string& display) {
    return std::make_shared<LogindPower>(system_bus, display);
}

std::shared_ptr<Notifier> dbus_notifier(const std::string& session_bus) {
    return std::make_shared<DbusNotifier>(session_bus);
}

// Builds the whole set from the three addresses.
Desktop desktop_linux(const DesktopPlaces& places) {
    Desktop d;
    d.keyboard = x11_keyboard(places.display);
    d.mouse = x11_mouse(places.display);
    d.windows = x11_windows(places.display);
    d.clipboard = x11_clipboard(places.display);
    d.processes = linux_processes();
    d.power = logind_power(places.system_bus, places.display);
    d.notifier = dbus_notifier(places.session_bus);
    d.media = mpris_media(places.session_bus);
    d.webcams = v4l2_webcams();
    // Takes a share of d.processes for its folder fallback, so that member has to be set before
    // this line.
    d.files = dbus_file_manager(places.session_bus, d.processes);
    return d;
}

}  // namespace morvik
