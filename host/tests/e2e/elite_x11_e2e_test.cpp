// Elite Dangerous' presses on the real host under an X display of the
// test's own: a window that belongs to a process named as the game (a
// Proton game is named by its Windows program) gets the bound keys while it
// is in front; with another window in front nothing is pressed and the verb
// says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/desktop_session.hpp"
#include "support/host_e2e.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status
#undef Bool
#undef None

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct KeyEvent {
    KeySym sym;
    bool down;
    bool operator==(const KeyEvent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const KeyEvent& k) {
    return os << (k.down ? "d:" : "u:") << XKeysymToString(k.sym);
}

// A top-level window of this test's that records the keys it gets; its
// _NET_WM_PID names the process the window is said to belong to.
class KeyWindow {
public:
    KeyWindow(const std::string& display, long owner_pid) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) return;
        win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 40, 40, 300, 200, 0, 0, 0xffffff);
        XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&owner_pid), 1);
        XSelectInput(d_, win_, KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
        XMapRaised(d_, win_);
        pump_until([&] { return mapped_; }, 10s);
    }
    ~KeyWindow() {
        if (!d_) return;
        XDestroyWindow(d_, win_);
        XCloseDisplay(d_);
    }
    bool ok() const { return d_ && mapped_; }

    // The window manager names it the active window once it has the focus.
    bool bring_to_front() {
        for (int i = 0; i < 100; ++i) {
            XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
            XSync(d_, False);
            if (pump_until([&] { return focused_ && active(); }, 100ms)) return true;
        }
        return false;
    }
    // Keys that came within `limit`, stopping early once `n` have come.
    std::vector<KeyEvent> keys_within(std::chrono::milliseconds limit, size_t n = SIZE_MAX) {
        pump_until([&] { return keys_.size() >= n; }, limit);
        return keys_;
    }

private:
    bool active() {
        Atom type;
        int format;
        unsigned long count = 0, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data);
        bool ours = data && count == 1 && *reinterpret_cast<unsigned long*>(data) == win_;
        if (data) XFree(data);
        return ours;
    }
    template <class F>
    bool pump_until(F done, std::chrono::milliseconds limit) {
        for (auto until = std::chrono::steady_clock::now() + limit;;) {
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == MapNotify) mapped_ = true;
                if (e.type == FocusIn) focused_ = true;
                if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
                if (e.type == KeyPress || e.type == KeyRelease)
                    keys_.push_back({XLookupKeysym(&e.xkey, 0), e.type == KeyPress});
            }
            if (done()) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    Display* d_ = nullptr;
    Window win_ = 0;
    bool mapped_ = false, focused_ = false;
    std::vector<KeyEvent> keys_;
};

class EliteX11E2e : public HostE2eTest {
protected:
    static void SetUpTestSuite() {
        XInitThreads();
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        std::string why;
        session_ = XDisplaySession::start(why).release();
        if (!session_) why_ = why;
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override {
        if (!session_) GTEST_SKIP() << "no X display for this test: " << why_;
        // The game's binding file, landing gear on Shift+L.
        fs::path bindings = tmp.path() / "local" / "Frontier Developments" / "Elite Dangerous" / "Options" / "Bindings";
        fs::create_directories(bindings);
        std::ofstream(bindings / "Custom.4.0.binds")
            << R"(<Root><LandingGearToggle><Primary Device="Keyboard" Key="Key_L">)"
               R"(<Modifier Device="Keyboard" Key="Key_LeftShift" /></Primary></LandingGearToggle></Root>)";
        // Docked, gear down, shields up.
        fs::path journal = tmp.path() / "user" / "Saved Games" / "Frontier Developments" / "Elite Dangerous";
        fs::create_directories(journal);
        std::ofstream(journal / "Status.json") << R"({"Flags": 16777229, "Pips": [4, 4, 4]})";
        // A process named as the game is under Proton: its first argument is the Windows program.
        game_ = spawn_child({"/bin/bash", "-c", R"(exec -a 'C:\Games\EliteDangerous64.exe' sleep 600)"});
        ASSERT_GT(game_, 0);
        const Json press{{"action", "elite.press"}, {"settings", {{"control", "gear"}}}};
        start(deck_of(Json::array({button("gear", 0, "{elite.gear}", press)})),
              {"DISPLAY=" + session_->display(), "USERPROFILE=" + (tmp.path() / "user").string(),
               "LOCALAPPDATA=" + (tmp.path() / "local").string()});
    }
    void TearDown() override { stop_child(game_); }
    std::string act_gear() {
        ProcessResult r = cli({"act", "elite.press", "control=gear"});
        return r.out + r.err;
    }

    static inline XDisplaySession* session_ = nullptr;
    static inline std::string why_;
    pid_t game_ = -1;
};

// The game is found among the running processes by its Windows program,
// and its Status.json becomes keys.
TEST_F(EliteX11E2e, TheRunningGameIsReadFromItsStatus) {
    ASSERT_TRUE(state_has("elite.", "elite.running = true")) << cli({"state", "elite."}).out << host->err();
    ASSERT_TRUE(state_has("elite.", "elite.docked = true")) << cli({"state", "elite."}).out;
    std::string keys = cli({"state", "elite."}).out;
    for (const char* line : {"elite.gear = true", "elite.shields = true", "elite.landed = false",
                             "elite.hardpoints = false"})
        EXPECT_NE(keys.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << keys;
}

TEST_F(EliteX11E2e, PressesOnlyWhileTheGameIsInFront) {
    KeyWindow game(session_->display(), game_);
    ASSERT_TRUE(game.ok());
    ASSERT_TRUE(game.bring_to_front());

    std::string said = act_gear();
    EXPECT_EQ(said.find("isn't"), std::string::npos) << said;
    const std::vector<KeyEvent> pressed{{XK_Shift_L, true}, {XK_l, true}, {XK_l, false}, {XK_Shift_L, false}};
    EXPECT_EQ(game.keys_within(5s, pressed.size()), pressed) << said << host->err();

    // Another window in front: the verb says so and no key goes anywhere.
    KeyWindow other(session_->display(), ::getpid());
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.bring_to_front());
    said = act_gear();
    EXPECT_NE(said.find("Elite Dangerous isn't in front, so nothing was pressed."), std::string::npos) << said;
    EXPECT_TRUE(other.keys_within(1s).empty());
    EXPECT_EQ(game.keys_within(10ms).size(), pressed.size());
}

}  // namespace
