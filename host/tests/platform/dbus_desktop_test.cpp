// Lock, sleep and popups over D-Bus: a private bus daemon with small
// stand-ins for logind and the notification service, which record the calls.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/linux_desktop.hpp"
#include "support/desktop_session.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;

// Serves org.freedesktop.login1 and org.freedesktop.Notifications on the bus
// from a thread of its own.
class StandIn {
public:
    // Connects to the bus as a client of its own and stops at the first failed step, which ok()
    // then reports. The objects are added before the names are requested, so whoever finds a name
    // also finds its methods. The thread starts last, because an sd-bus connection must not be
    // used from two threads at once.
    explicit StandIn(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        ok_ = sd_bus_start(bus_) >= 0;
        ok_ = ok_ && sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                              kManager, this) >= 0;
        // In a bus path the session id "1" is written "_31", the hexadecimal code of that
        // character.
        ok_ = ok_ && sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1/session/_31",
                                              "org.freedesktop.login1.Session", kSession, this) >= 0;
        ok_ = ok_ && sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                              "org.freedesktop.Notifications", kNotifications, this) >= 0;
        ok_ = ok_ && sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
        ok_ = ok_ && sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) >= 0;
        thread_ = std::thread([this] {
            while (!stop_) {
                // While frozen the connection stays open and the names stay owned, so callers
                // reach the service but get no answer. The loop still checks stop_.
                if (frozen) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                // A positive result means that something was handled and more may be queued, so it
                // tries again before waiting. The wait is at most 50,000 microseconds, so a change
                // of stop_ or frozen is noticed within about 50 ms.
                int r = sd_bus_process(bus_, nullptr);
                if (r > 0) continue;
                sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~StandIn() {
        // The thread must have ended before the bus is closed, since it uses the connection until
        // then.
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    bool ok() const { return ok_; }
    // Returns a copy made under the lock, because the bus thread may add a call at any moment.
    std::vector<std::string> calls() {
        std::lock_guard h(mutex_);
        return calls_;
    }
    // The switches are set by the test's thread and read by the bus thread, hence atomic. They can
    // be changed between two calls.
    std::atomic<bool> refuse_sleep{false};
    std::atomic<bool> no_session{false};
    // Stops answering, like a desktop service that hangs.
    std::atomic<bool> frozen{false};

private:
    void record(std::string c) {
        std::lock_guard h(mutex_);
        calls_.push_back(std::move(c));
    }
    // sd-bus hands each handler the pointer given when its table was added, which is this object.
    static StandIn* me(void* u) { return static_cast<StandIn*>(u); }

    static int get_session(sd_bus_message* m, void* u, sd_bus_error* e) {
        uint32_t pid = 0;
        sd_bus_message_read(m, "u", &pid);
        // Records whether the id is this process's own, as 1 or 0, not the id itself. The client
        // under test runs in the same process, so a right call reads "GetSessionByPID 1" in every
        // run.
        me(u)->record("GetSessionByPID " + std::to_string(pid == uint32_t(::getpid())));
        // The call is recorded before it is refused, so refused calls show up in calls() too.
        if (me(u)->no_session) return sd_bus_error_set(e, "org.freedesktop.login1.NoSessionForPID", "no session");
        return sd_bus_reply_method_return(m, "o", "/org/freedesktop/login1/session/_31");
    }
    static int suspend(sd_bus_message* m, void* u, sd_bus_error* e) {
        // Starts as 1 so that a recorded 0 can only come from the message. sd-bus reads a boolean
        // into an int.
        int interactive = 1;
        sd_bus_message_read(m, "b", &interactive);
        me(u)->record("Suspend " + std::to_string(interactive));
        if (me(u)->refuse_sleep) return sd_bus_error_set(e, "org.freedesktop.DBus.Error.AccessDenied", "Access denied");
        return sd_bus_reply_method_return(m, "");
    }
    static int lock_session(sd_bus_message* m, void* u, sd_bus_error*) {
        const char* id = nullptr;
        sd_bus_message_read(m, "s", &id);
        me(u)->record(std::string("LockSession ") + id);
        return sd_bus_reply_method_return(m, "");
    }
    static int lock(sd_bus_message* m, void* u, sd_bus_error*) {
        // Lock has no arguments. The object path is what tells which session was meant.
        me(u)->record(std::string("Lock ") + sd_bus_message_get_path(m));
        return sd_bus_reply_method_return(m, "");
    }
    static int notify(sd_bus_message* m, void* u, sd_bus_error*) {
        const char *app, *icon, *summary, *body;
        uint32_t replaces = 0;
        sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
        // Arguments are read in order, so the list of actions and the map of hints must be stepped
        // over to reach the timeout behind them.
        sd_bus_message_skip(m, "asa{sv}");
        int32_t timeout = 0;
        sd_bus_message_read(m, "i", &timeout);
        me(u)->record(std::string("Notify ") + app + "|" + summary + "|" + body + "|" + std::to_string(timeout));
        // A fixed id, which the client has to hand back when it closes the popup.
        return sd_bus_reply_method_return(m, "u", uint32_t(42));
    }
    static int close_notification(sd_bus_message* m, void* u, sd_bus_error*) {
        uint32_t id = 0;
        sd_bus_message_read(m, "u", &id);
        me(u)->record("CloseNotification " + std::to_string(id));
        return sd_bus_reply_method_return(m, "");
    }

    // sd-bus keeps a pointer to these tables rather than a copy, so they are static and outlive
    // the connection. It also checks a call's signature against the table before the handler runs.
    static inline const sd_bus_vtable kManager[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetSessionByPID", "u", "o", get_session, 0),
        SD_BUS_METHOD("Suspend", "b", "", suspend, 0),
        SD_BUS_METHOD("LockSession", "s", "", lock_session, 0),
        SD_BUS_VTABLE_END};
    static inline const sd_bus_vtable kSession[] = {SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Lock", "", "", lock, 0),
                                                    SD_BUS_VTABLE_END};
    static inline const sd_bus_vtable kNotifications[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, 0),
        SD_BUS_METHOD("CloseNotification", "u", "", close_notification, 0),
        SD_BUS_VTABLE_END};

    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    // Started in the constructor's body, when the members declared below it already exist.
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class DbusDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bus_ = test::DbusSession::start(why);
        if (!bus_) GTEST_SKIP() << "no private D-Bus daemon: " << why;
        stand_in_ = std::make_unique<StandIn>(bus_->address());
        ASSERT_TRUE(stand_in_->ok());
    }
    std::unique_ptr<test::DbusSession> bus_;
    // Declared after bus_, so it is destroyed first, while its daemon is still there.
    std::unique_ptr<StandIn> stand_in_;
};

using Calls = std::vector<std::string>;

TEST_F(DbusDesktop, LockAsksLogindForThisSessionAndSleepSuspends) {
    auto power = logind_power(bus_->address(), ":4093");
    ASSERT_TRUE(power->lock());
    ASSERT_TRUE(power->sleep());
    // Locking takes two calls: one asks which session this process belongs to, the next goes to
    // the object path in the answer. Suspend 0 asks for no interactive permission prompt.
    EXPECT_EQ(stand_in_->calls(),
              (Calls{"GetSessionByPID 1", "Lock /org/freedesktop/login1/session/_31", "Suspend 0"}));
}

TEST_F(DbusDesktop, RefusalsAreReportedWithTheirReason) {
    auto power = logind_power(bus_->address(), ":4093");
    stand_in_->refuse_sleep = true;
    EXPECT_EQ(power->sleep().error().message(), "the session manager didn't let this PC sleep: Access denied");
    stand_in_->no_session = true;
    ::setenv("XDG_SESSION_ID", "c7", 1);
    // With no session found for the process, XDG_SESSION_ID names it and the lock goes through the
    // manager instead.
    ASSERT_TRUE(power->lock());
    EXPECT_EQ(stand_in_->calls().back(), "LockSession c7");
    ::unsetenv("XDG_SESSION_ID");
    // With the variable gone too, the first call's error is the one reported.
    EXPECT_EQ(power->lock().error().message(), "the session manager didn't lock this session: no session");
    // Turning the screen off goes through the X display, not through logind.
    EXPECT_EQ(power->screen_off().error().message(), "the X display :4093 could not be opened");
}

TEST_F(DbusDesktop, APopupShowsThenIsTakenAway) {
    auto notifier = dbus_notifier(bus_->address());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(notifier->show("Morvik Deck", "Scene: Intro", 300, {}));
    // show() holds its caller for as long as the popup stays up, then closes it by the id that
    // Notify returned.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(stand_in_->calls(), (Calls{"Notify Morvik Deck|Morvik Deck|Scene: Intro|300", "CloseNotification 42"}));
}

// A host that stops takes its popup away then rather than after its time.
TEST_F(DbusDesktop, StoppingTakesAPopupAwayAtOnce) {
    auto notifier = dbus_notifier(bus_->address());
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(notifier->show("Morvik Deck", "Scene: Intro", 8000, stop.get_token()));
    // The stop comes after 100 ms of a popup meant to last 8 s. The limit of 2 s lies well below
    // that and still allows for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(stand_in_->calls(), (Calls{"Notify Morvik Deck|Morvik Deck|Scene: Intro|8000", "CloseNotification 42"}));
}

// A notification service that hangs holds the popup's thread for the bus
// call's deadline, not the library's 25 s.
TEST_F(DbusDesktop, AServiceThatHangsIsGivenUpOn) {
    stand_in_->frozen = true;
    auto notifier = dbus_notifier(bus_->address());
    auto start = std::chrono::steady_clock::now();
    auto r = notifier->show("Morvik Deck", "Scene: Intro", 300, {});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    // rfind with position 0 matches only at the very start, so this checks the beginning of the
    // message and leaves the library's own wording open.
    EXPECT_EQ(r.error().message().rfind("the desktop showed no notification: ", 0), 0u) << r.error().message();
    // The lower limit shows that the call really waited for an answer. The upper one lies far
    // below the library's default.
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 6s);
    stand_in_->frozen = false;
}

// A bus daemon that hangs costs a call its deadline, not the library's own
// wait for the bus to greet it; once it goes on, calls work again.
TEST_F(DbusDesktop, ABusThatHangsIsGivenUpOn) {
    auto notifier = dbus_notifier(bus_->address());
    auto power = logind_power(bus_->address(), ":4093");
    // A stopped process keeps its socket, so connecting may work while nothing ever answers.
    ASSERT_EQ(::kill(bus_->pid(), SIGSTOP), 0);
    // Round 0 tries the popup and round 1 the lock, as each has a connection of its own to open.
    for (int round = 0; round < 2; ++round) {
        auto start = std::chrono::steady_clock::now();
        auto r = round == 0 ? notifier->show("Morvik Deck", "Scene: Intro", 300, {}) : power->lock();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(r) << "round " << round;
        EXPECT_LT(took, 6s) << "round " << round;
    }
    ASSERT_EQ(::kill(bus_->pid(), SIGCONT), 0);
    // The same object that failed a moment ago must work again, so a failed connection may not be
    // kept.
    EXPECT_TRUE(power->lock());
}

// Needs no daemon and so doesn't use the fixture: the socket path doesn't exist. The two messages
// differ in naming the session bus or the system bus.
TEST(DbusDesktopAbsent, NoBusIsNamed) {
    auto notifier = dbus_notifier("unix:path=/nonexistent/morvik-bus");
    auto r = notifier->show("t", "x", 0, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("there is no D-Bus session bus: ", 0), 0u) << r.error().message();
    auto power = logind_power("unix:path=/nonexistent/morvik-bus", "");
    EXPECT_EQ(power->sleep().error().message().rfind("there is no D-Bus system bus: ", 0), 0u);
}

}  // namespace
}  // namespace morvik
