// The X11 layer on a real display: an Xvfb of our own with openbox, a real
// window of the test's that records what arrives, and the layer's keys,
// text, mouse, clipboard and window moves aimed at it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "core/text.hpp"
#include "pc/keys.hpp"
#include "pc/system.hpp"
#include "pc/typing.hpp"
#include "pc/window.hpp"
#include "platform/linux_desktop.hpp"
#include "platform/x11_connection.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/peers/freezing_x_server.hpp"
#include "support/process.hpp"
#include "support/xvfb_server.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#undef Status
#undef Bool
#undef None

namespace morvik {
namespace {

using namespace std::chrono_literals;

// A clipboard call's deadline: two seconds, as a paste has.
Clipboard::Deadline x_clip_deadline() { return std::chrono::steady_clock::now() + 2s; }

struct Press {
    KeySym sym;
    unsigned state;
    bool down;
};

// A top-level window of this process that records the keys and buttons it gets.
class TestWindow {
public:
    explicit TestWindow(const std::string& display, int w = 300, int h = 200) {
        d_ = XOpenDisplay(display.c_str());
        win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 50, 60, w, h, 0, 0, 0xffffff);
        long pid = ::getpid();
        XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        XSelectInput(d_, win_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | FocusChangeMask |
                                   StructureNotifyMask | ExposureMask);
        int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (XkbQueryExtension(d_, &opcode, &xkb_event_, &error, &major, &minor)) {
            const unsigned long wanted = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
            XkbSelectEvents(d_, XkbUseCoreKbd, wanted, wanted);
        }
        reload_map();
        XMapRaised(d_, win_);
        pump_until([&] { return mapped_; }, 10000ms);
        focus();
    }
    ~TestWindow() {
        if (map_) XkbFreeKeyboard(map_, 0, True);
        XDestroyWindow(d_, win_);
        XCloseDisplay(d_);
    }
    Window id() const { return win_; }
    Display* display() const { return d_; }

    // Until the window manager has it on the screen, the focus request fails;
    // the window is ready once the manager names it the active window.
    void focus() {
        for (int i = 0; i < 100 && !(focused_ && active()); ++i) {
            XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
            XSync(d_, False);
            pump_until([&] { return focused_ && active(); }, 100ms);
        }
    }
    bool active() {
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &n, &after, &data);
        bool ours = data && n == 1 && *reinterpret_cast<unsigned long*>(data) == win_;
        if (data) XFree(data);
        return ours;
    }

    // Reads events until `done` holds or the time runs out.
    template <class F>
    bool pump_until(F done, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                handle(e);
            }
            if (done()) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    std::vector<Press> keys;
    std::vector<unsigned> buttons;

    // The characters typed, as UTF-8: presses of keys that are not modifiers.
    std::string typed_utf8() const {
        std::string out;
        for (const auto& p : keys) {
            if (!p.down || IsModifierKey(p.sym) || p.sym == XK_ISO_Level3_Shift) continue;
            char32_t c = 0;
            if (p.sym < 0x100) c = char32_t(p.sym);
            else if ((p.sym & 0xff000000) == 0x01000000) c = char32_t(p.sym & 0x00ffffff);
            else if (p.sym == XK_EuroSign) c = U'\u20ac';
            else c = U'?';
            utf8_append(out, c);
        }
        return out;
    }

    // The characters typed: presses only, as Latin-1 and Tab/Return names.
    std::string typed() const {
        std::string out;
        for (const auto& p : keys) {
            if (!p.down) continue;
            if (p.sym == XK_Shift_L || p.sym == XK_Control_L) continue;
            if (p.sym == XK_Tab) out += "<tab>";
            else if (p.sym == XK_Return) out += "<enter>";
            else if (p.sym < 0x100) out.push_back(char(p.sym));
            else out += "<" + std::to_string(p.sym) + ">";
        }
        return out;
    }

private:
    void handle(XEvent& e) {
        if (e.type == xkb_event_) {
            reload_map();
            return;
        }
        switch (e.type) {
            case MapNotify: mapped_ = true; break;
            case FocusIn: focused_ = true; break;
            case MappingNotify:
                XRefreshKeyboardMapping(&e.xmapping);
                reload_map();
                break;
            case KeyPress:
            case KeyRelease: {
                KeySym sym = NoSymbol;
                unsigned consumed = 0;
                if (map_) XkbTranslateKeyCode(map_, KeyCode(e.xkey.keycode), e.xkey.state, &consumed, &sym);
                keys.push_back({sym, e.xkey.state, e.type == KeyPress});
                break;
            }
            case ButtonPress: buttons.push_back(e.xbutton.button); break;
            default: break;
        }
    }
    // Xlib's own key table is brought up to date lazily, when a key is looked
    // up, and a map change that arrives while that fetch is on its way is
    // dropped: the key then reads as it was before (nothing, for a spare
    // keycode just mapped). The window keeps a whole map of its own instead,
    // read again on every map change it is told of, as toolkits do.
    void reload_map() {
        if (map_) XkbFreeKeyboard(map_, 0, True);
        map_ = XkbGetMap(d_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    }

    Display* d_;
    Window win_;
    XkbDescPtr map_ = nullptr;
    int xkb_event_ = -1;
    bool mapped_ = false, focused_ = false;
};

class X11Desktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        XInitThreads();
        // A window of the test's that the window manager is still mapping
        // must not end the test program.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        std::string why;
        session_ = test::XDisplaySession::start(why).release();
        if (!session_) why_ = why;
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override {
        if (!session_) GTEST_SKIP() << "no X display for this test: " << why_;
        display_ = session_->display();
    }
    static inline test::XDisplaySession* session_ = nullptr;
    static inline std::string why_;
    std::string display_;
};

TEST(X11DesktopAbsent, EachCallNamesWhatIsMissing) {
    const char* saved = std::getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(x11_keyboard("")->open().error().message(), "there is no X display (DISPLAY is not set)");
    EXPECT_EQ(x11_mouse("")->open().error().message(), "there is no X display (DISPLAY is not set)");
    EXPECT_EQ(x11_windows("")->foreground().error().message(), "there is no X display (DISPLAY is not set)");
    EXPECT_EQ(x11_clipboard("")->set_text("x", x_clip_deadline()).error().message(),
              "there is no X display (DISPLAY is not set)");
    EXPECT_EQ(x11_screen_off("").error().message(), "there is no X display (DISPLAY is not set)");
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_EQ(x11_keyboard("")->open().error().message(), "this Wayland session has no X display (DISPLAY is not set)");
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(x11_windows(":4093")->screens().error().message(), "the X display :4093 could not be opened");
    if (!keep.empty()) ::setenv("DISPLAY", keep.c_str(), 1);
}

TEST_F(X11Desktop, TypedTextArrivesWithShiftedAndMissingCharacters) {
    TestWindow w(display_);
    auto kb = x11_keyboard(display_);
    auto clip = x11_clipboard(display_);
    ASSERT_TRUE(text_step(*kb, clip, std::make_shared<PasteRestore>(),
                          Json{{"text", "Hi, you!\tz\u00e9\n"}, {"enter", true}}));
    std::string want = "Hi, you!<tab>z\xE9<enter><enter>";
    EXPECT_TRUE(w.pump_until([&] { return w.typed() == want; }, 10000ms)) << w.typed() << " of " << w.keys.size();
}

TEST_F(X11Desktop, HotkeysGoDownWithTheirModifiersAndMediaKeysArrive) {
    TestWindow w(display_);
    auto kb = x11_keyboard(display_);
    ASSERT_TRUE(keys_press_release(*kb, hotkey_parse("ctrl+shift+s").value(), 0));
    ASSERT_TRUE(keys_press_release(*kb, {vk_key(media_key_vk(MediaKey::Next))}, 0));
    ASSERT_TRUE(w.pump_until([&] { return w.keys.size() >= 8; }, 10000ms)) << w.keys.size();
    const Press& s = w.keys[2];
    EXPECT_TRUE(s.down);
    EXPECT_EQ(s.state & (ControlMask | ShiftMask), unsigned(ControlMask | ShiftMask));
    EXPECT_TRUE(s.sym == XK_S || s.sym == XK_s) << s.sym;
    EXPECT_EQ(w.keys[6].sym, KeySym(XF86XK_AudioNext));
    EXPECT_TRUE(w.keys[6].down);
    EXPECT_FALSE(w.keys[7].down);
}

TEST_F(X11Desktop, HeldKeysStayDownUntilLetGo) {
    TestWindow w(display_);
    auto kb = x11_keyboard(display_);
    auto key_down = [&](KeySym sym) {
        char map[32];
        XQueryKeymap(w.display(), map);
        KeyCode kc = XKeysymToKeycode(w.display(), sym);
        return (map[kc / 8] >> (kc % 8)) & 1;
    };
    KeyChord chord = hotkey_parse("shift+f5").value();
    ASSERT_TRUE(hold_down_blocking(*kb, chord, true));
    EXPECT_TRUE(w.pump_until([&] { return key_down(XK_F5) && key_down(XK_Shift_L); }, 10000ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(key_down(XK_F5));  // still down after the handle closed
    ASSERT_TRUE(let_go_blocking(*kb, chord));
    EXPECT_TRUE(w.pump_until([&] { return !key_down(XK_F5) && !key_down(XK_Shift_L); }, 10000ms));
    // Without keep down the chord goes straight back up.
    ASSERT_TRUE(hold_down_blocking(*kb, chord, false));
    EXPECT_TRUE(w.pump_until([&] { return w.keys.size() >= 8; }, 10000ms));
    EXPECT_FALSE(key_down(XK_F5));
}

// Buttons of several surfaces pressed at once, while the front app and the
// screens are asked for beside them: every X call goes through one long-lived
// connection per kind of work, and nothing is left down.
TEST_F(X11Desktop, KeysFromManyThreadsBesideWindowCallsLeaveNoKeyDown) {
    TestWindow w(display_);
    auto kb = x11_keyboard(display_);
    auto mouse = x11_mouse(display_);
    auto windows = x11_windows(display_);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (const char* keys : {"shift+x", "shift+y", "ctrl+shift+z", "f6"})
        threads.emplace_back([&, chord = hotkey_parse(keys).value()] {
            for (int i = 0; i < 150; ++i)
                if (!keys_press_release(*kb, chord, 0)) ++failed;
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 150; ++i) {
            auto in = mouse->open();
            if (!in || !(*in)->move_to(10 + i, 10)) ++failed;
        }
    });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 150; ++i)
                if (!windows->foreground() || !windows->screens() || !windows->top_windows()) ++failed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    // Each key that is no modifier went down and up 150 times.
    auto events_of = [&](KeySym lower, KeySym upper) {
        return std::count_if(w.keys.begin(), w.keys.end(), [&](const Press& p) { return p.sym == lower || p.sym == upper; });
    };
    EXPECT_TRUE(w.pump_until([&] {
        return events_of(XK_x, XK_X) == 300 && events_of(XK_y, XK_Y) == 300 && events_of(XK_z, XK_Z) == 300 &&
               events_of(XK_F6, XK_F6) == 300;
    }, 10000ms)) << events_of(XK_x, XK_X) << " " << events_of(XK_y, XK_Y) << " " << events_of(XK_z, XK_Z) << " "
                 << events_of(XK_F6, XK_F6);
    EXPECT_TRUE(test::keys_down(w.display()).empty()) << test::keys_down(w.display()).size() << " keys still down";
}

TEST_F(X11Desktop, PasteOwnsTheClipboardThenGivesTheUsersTextBack) {
    TestWindow w(display_);
    auto host = x11_clipboard(display_);
    auto other_app = x11_clipboard(display_);  // another X client holding the user's text
    ASSERT_TRUE(other_app->set_text("the user's", x_clip_deadline()));
    uint64_t before = host->sequence(x_clip_deadline()).value();
    auto saved = host->save(kClipboardSaveMax, x_clip_deadline());
    ASSERT_TRUE(saved);
    ASSERT_FALSE(saved->empty());
    EXPECT_EQ(saved->front(), (ClipboardFormat{"UTF8_STRING", "the user's"}));

    auto kb = x11_keyboard(display_);
    auto paste = std::make_shared<PasteRestore>();
    ASSERT_TRUE(paste_text(*kb, host, paste, "pasted", Json::object()));
    EXPECT_NE(host->sequence(x_clip_deadline()).value(), before);
    auto now = other_app->save(1 << 20, x_clip_deadline());
    ASSERT_TRUE(now && !now->empty());
    EXPECT_EQ(now->front().bytes, "pasted");
    EXPECT_TRUE(w.pump_until([&] { return w.typed() == "v"; }, 10000ms)) << w.typed();
    EXPECT_EQ(w.keys.front().sym, KeySym(XK_Control_L));

    std::this_thread::sleep_for(800ms);  // the restore comes 500 ms after the paste
    auto back = other_app->save(1 << 20, x_clip_deadline());
    ASSERT_TRUE(back && !back->empty());
    EXPECT_EQ(back->front().bytes, "the user's");
}

TEST_F(X11Desktop, WindowsAreFoundPlacedMaximisedAndMinimised) {
    TestWindow w(display_, 200, 150);
    auto windows = x11_windows(display_);
    std::string me = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    ASSERT_TRUE(w.pump_until([&] { return top_windows(me, *windows).has_value(); }, 10000ms));
    EXPECT_EQ(top_windows(me, *windows)->id, w.id());

    auto screens = windows->screens().value();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_TRUE(screens[0].primary);
    EXPECT_EQ(screens[0].w, 1280);

    ASSERT_TRUE(place_window(me, "right", 0, *windows));
    ScreenRect want = window_place_rect("right", screens[0]).value();
    EXPECT_TRUE(w.pump_until([&] { return windows->window_rect(w.id()).value() == want; }, 10000ms))
        << windows->window_rect(w.id())->x << "," << windows->window_rect(w.id())->y << " "
        << windows->window_rect(w.id())->width << "x" << windows->window_rect(w.id())->height;

    ASSERT_TRUE(place_window(me, "maximize", 1, *windows));
    EXPECT_TRUE(w.pump_until([&] { return windows->is_maximized(w.id()); }, 10000ms));
    ASSERT_TRUE(place_window(me, "bottom_left", 0, *windows));
    EXPECT_TRUE(w.pump_until([&] { return !windows->is_maximized(w.id()); }, 10000ms));
    ASSERT_TRUE(place_window(me, "minimize", 0, *windows));
    EXPECT_TRUE(w.pump_until([&] { return windows->is_minimized(w.id()); }, 10000ms));
    EXPECT_TRUE(window_bring_to_front(me, *windows));
    EXPECT_TRUE(w.pump_until([&] { return !windows->is_minimized(w.id()); }, 10000ms));
    EXPECT_TRUE(w.pump_until([&] {
        auto f = windows->foreground();
        return f && *f && (*f)->id == w.id();
    }, 10000ms));
}

TEST_F(X11Desktop, TheMouseMovesClicksAndScrolls) {
    TestWindow w(display_);
    auto mouse = x11_mouse(display_);
    auto in = mouse->open();
    ASSERT_TRUE(in);
    int x = 0, y = 0;
    XWindowAttributes a;
    XGetWindowAttributes(w.display(), w.id(), &a);
    Window child;
    XTranslateCoordinates(w.display(), w.id(), DefaultRootWindow(w.display()), 10, 10, &x, &y, &child);
    ASSERT_TRUE((*in)->move_to(x, y));
    Window root_ret, child_ret;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(w.display(), DefaultRootWindow(w.display()), &root_ret, &child_ret, &rx, &ry, &wx, &wy, &mask);
    EXPECT_EQ(rx, x);
    EXPECT_EQ(ry, y);
    ASSERT_TRUE((*in)->button(MouseButton::Right, true));
    ASSERT_TRUE((*in)->button(MouseButton::Right, false));
    ASSERT_TRUE((*in)->wheel(true, 2));
    ASSERT_TRUE((*in)->wheel(false, -1));
    EXPECT_TRUE(w.pump_until([&] { return w.buttons.size() >= 4; }, 10000ms));
    EXPECT_EQ(w.buttons, (std::vector<unsigned>{3, 5, 5, 6}));
}

TEST_F(X11Desktop, ScreenOffReportsWhatTheDisplaySays) {
    auto r = x11_screen_off(display_);
    if (!r) {
        EXPECT_TRUE(r.error().message() == "the display can't turn its screens off (no DPMS)" ||
                    r.error().message() == "the display refused to turn its screens off")
            << r.error().message();
    }
}

}  // namespace
}  // namespace morvik

namespace morvik {
namespace {

using namespace std::chrono_literals;

// A display of its own, for tests that change its keyboard layout.
class X11Layout : public ::testing::Test {
protected:
    void SetUp() override {
        XInitThreads();
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        std::string why;
        session_ = test::XDisplaySession::start(why);
        if (!session_) GTEST_SKIP() << "no X display for this test: " << why;
        display_ = session_->display();
    }
    void set_layout(const std::string& layout) {
        auto r = test::run_process({"/usr/bin/setxkbmap", "-display", display_, layout});
        ASSERT_EQ(r.status, 0) << "setxkbmap " << layout << ": " << r.err;
    }
    std::unique_ptr<test::XDisplaySession> session_;
    std::string display_;
};

TEST_F(X11Layout, AltGrCharactersOfAGermanLayoutArriveAsTyped) {
    set_layout("de");
    TestWindow w(display_);
    auto kb = x11_keyboard(display_);
    auto in = kb->open();
    ASSERT_TRUE(in);
    // @ { } are AltGr+q, AltGr+7, AltGr+0; € is not a keysym of the layout
    // as the character's own; Z and y swap places with the US layout.
    std::string want = "a@b\u20ac{}Zy\\|~";
    ASSERT_TRUE((*in)->type_text(want));
    EXPECT_TRUE(w.pump_until([&] { return w.typed_utf8() == want; }, 10000ms)) << w.typed_utf8();
}

// The input connection stays open across a layout change: the key that
// types y moves, and the next y still arrives as y.
TEST_F(X11Layout, KeysFollowALayoutChangedWhileTheConnectionIsOpen) {
    set_layout("us");
    TestWindow w(display_);
    auto kb = x11_keyboard(display_);
    ASSERT_TRUE(keys_press_release(*kb, {char_key(U'y')}, 0));
    ASSERT_TRUE(w.pump_until([&] { return w.typed() == "y"; }, 10000ms)) << w.typed();
    set_layout("de");
    ASSERT_TRUE(keys_press_release(*kb, {char_key(U'y')}, 0));
    EXPECT_TRUE(w.pump_until([&] { return w.typed() == "yy"; }, 10000ms)) << w.typed();
}

TEST_F(X11Layout, LongTextOutsideTheLayoutArrivesExactlyAndTheMapComesBack) {
    set_layout("us");
    Display* d = XOpenDisplay(display_.c_str());
    ASSERT_TRUE(d);
    int min_code = 0, max_code = 0, per = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    auto keymap = [&] {
        KeySym* map = XGetKeyboardMapping(d, KeyCode(min_code), max_code - min_code + 1, &per);
        std::vector<KeySym> out(map, map + (max_code - min_code + 1) * per);
        XFree(map);
        return out;
    };
    std::vector<KeySym> before = keymap();
    std::string want;
    for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) utf8_append(want, c);
    {
        TestWindow w(display_);
        auto kb = x11_keyboard(display_);
        auto in = kb->open();
        ASSERT_TRUE(in);
        // The window reads its events while the text goes out, as a program
        // in front does.
        std::atomic<bool> typed{false};
        Status r;
        std::thread typist([&] {
            r = (*in)->type_text(want);
            typed = true;
        });
        EXPECT_TRUE(w.pump_until([&] { return typed && w.typed_utf8().size() >= want.size(); }, 60000ms));
        typist.join();
        ASSERT_TRUE(r) << r.error().message();
        std::string got = w.typed_utf8();
        size_t wrong = 0;
        for (size_t i = 0, j = 0; i < want.size() && j < got.size();) {
            char32_t a = utf8_next(want, i), b = utf8_next(got, j);
            wrong += a != b;
        }
        EXPECT_TRUE(got == want) << wrong << " of 300 characters arrived as others";
        in->reset();
    }  // the keyboard goes: the keys it added leave the map
    XSync(d, False);
    EXPECT_EQ(keymap(), before);
    XCloseDisplay(d);
}

// Another program that owns the clipboard: it offers text and formats of its
// own, sends those larger than `incr_above` incrementally (INCR), and answers
// nothing for the formats named in `silent`.
class ForeignOwner {
public:
    ForeignOwner(const std::string& display, std::map<std::string, std::string> formats,
                 std::vector<std::string> silent = {}, size_t incr_above = 64 * 1024)
        : formats_(std::move(formats)), silent_(std::move(silent)), incr_above_(incr_above) {
        d_ = XOpenDisplay(display.c_str());
        win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
        XSetSelectionOwner(d_, clipboard_, win_, CurrentTime);
        XSync(d_, False);
        thread_ = std::thread([this] { loop(); });
    }
    ~ForeignOwner() {
        stop_ = true;
        thread_.join();
        XDestroyWindow(d_, win_);
        XCloseDisplay(d_);
    }
    int incr_transfers() const { return incr_done_; }

private:
    struct Transfer {
        Window w;
        Atom prop, type;
        std::string bytes;
        size_t sent = 0;
        bool ended = false;
    };

    void loop() {
        while (!stop_) {
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == SelectionRequest) answer(e.xselectionrequest);
                if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) next_piece(e.xproperty);
            }
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
    }

    void answer(const XSelectionRequestEvent& rq) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = rq.requestor;
        reply.selection = rq.selection;
        reply.target = rq.target;
        reply.time = rq.time;
        reply.property = 0;
        char* n = XGetAtomName(d_, rq.target);
        std::string name = n ? n : "";
        if (n) XFree(n);
        if (std::find(silent_.begin(), silent_.end(), name) != silent_.end()) return;  // never answered
        if (name == "TARGETS") {
            std::vector<Atom> atoms{rq.target};
            for (auto& [f, b] : formats_) atoms.push_back(XInternAtom(d_, f.c_str(), False));
            for (auto& f : silent_) atoms.push_back(XInternAtom(d_, f.c_str(), False));
            XChangeProperty(d_, rq.requestor, rq.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(atoms.data()), int(atoms.size()));
            reply.property = rq.property;
        } else if (auto it = formats_.find(name); it != formats_.end()) {
            if (it->second.size() > incr_above_) {
                long size = long(it->second.size());
                XSelectInput(d_, rq.requestor, PropertyChangeMask);
                XChangeProperty(d_, rq.requestor, rq.property, XInternAtom(d_, "INCR", False), 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&size), 1);
                transfers_.push_back({rq.requestor, rq.property, rq.target, it->second});
            } else {
                XChangeProperty(d_, rq.requestor, rq.property, rq.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(it->second.data()), int(it->second.size()));
            }
            reply.property = rq.property;
        }
        XSendEvent(d_, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
    }

    void next_piece(const XPropertyEvent& e) {
        for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
            if (it->w != e.window || it->prop != e.atom) continue;
            if (it->ended) {
                transfers_.erase(it);
                ++incr_done_;
                return;
            }
            size_t n = std::min<size_t>(16 * 1024, it->bytes.size() - it->sent);
            XChangeProperty(d_, it->w, it->prop, it->type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(it->bytes.data() + it->sent), int(n));
            it->sent += n;
            it->ended = n == 0;
            XFlush(d_);
            return;
        }
    }

    Display* d_;
    Window win_;
    Atom clipboard_;
    std::map<std::string, std::string> formats_;
    std::vector<std::string> silent_;
    size_t incr_above_;
    std::vector<Transfer> transfers_;
    std::atomic<bool> stop_{false};
    std::atomic<int> incr_done_{0};
    std::thread thread_;
};

class X11Clipboards : public X11Layout {};

TEST_F(X11Clipboards, AnImageOfferedIncrementallySurvivesAPasteAndItsRestore) {
    std::string image(3 * 1024 * 1024, '\0');
    std::mt19937 random(7);
    for (auto& c : image) c = char(random());
    auto owner = std::make_unique<ForeignOwner>(display_, std::map<std::string, std::string>{
                                                              {"UTF8_STRING", "the user's"}, {"image/png", image}});
    auto host = x11_clipboard(display_);
    auto kb = x11_keyboard(display_);
    auto paste = std::make_shared<PasteRestore>();
    ASSERT_TRUE(paste_text(*kb, host, paste, "pasted", Json::object()));
    for (int i = 0; i < 500 && owner->incr_transfers() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(owner->incr_transfers(), 1);  // the image was read in pieces
    std::this_thread::sleep_for(800ms);     // the restore comes 500 ms after the paste
    auto reader = x11_clipboard(display_);  // another program pasting now
    auto back = reader->save(kClipboardSaveMax, x_clip_deadline());
    ASSERT_TRUE(back);
    std::map<std::string, std::string> got;
    for (auto& f : *back) got[f.format] = f.bytes;
    EXPECT_EQ(got["UTF8_STRING"], "the user's");
    ASSERT_EQ(got["image/png"].size(), image.size());
    EXPECT_TRUE(got["image/png"] == image);
}

TEST_F(X11Clipboards, ASaveWaitsOneSecondInAllForFormatsThatNeverCome) {
    std::vector<std::string> silent;
    for (int i = 0; i < 40; ++i) silent.push_back("application/x-silent-" + std::to_string(i));
    ForeignOwner owner(display_, {{"UTF8_STRING", "kept"}}, silent);
    auto host = x11_clipboard(display_);
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    auto saved = host->save(kClipboardSaveMax, x_clip_deadline());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(saved);
    // What came is kept; the rest is left out after one second in all.
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front(), (ClipboardFormat{"UTF8_STRING", "kept"}));
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
    auto lines = log.matching("too late to keep");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("40 format(s)"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace morvik

namespace morvik {
namespace {

using namespace std::chrono_literals;

// The display goes away under the host and comes back: no call ends the
// process, calls made meanwhile fail with the reason, and keys, windows and
// the clipboard work again once it is back; the input thread reconnects by
// itself and tells the keyboard's user.
TEST(X11Reconnect, EverythingWorksAgainOnceTheDisplayIsBack) {
    XInitThreads();
    test::XvfbServer x;
    std::string why;
    if (!x.start(why)) GTEST_SKIP() << why;
    auto kb = x11_keyboard(x.display());
    auto windows = x11_windows(x.display());
    auto clip = x11_clipboard(x.display());
    std::atomic<int> back{0};
    kb->on_reconnect([&] { ++back; });
    auto in = kb->open();
    ASSERT_TRUE(in) << in.error().message();
    ASSERT_TRUE((*in)->press(vk_key(vk::Shift)));
    EXPECT_TRUE(x.key_down(XK_Shift_L));
    ASSERT_TRUE(windows->screens());
    ASSERT_TRUE(clip->set_text("before", x_clip_deadline()));

    LogCapture logs;
    x.stop();
    auto lost = (*in)->press(char_key(U'x'));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(), "the X display " + x.display() + " could not be opened");
    EXPECT_FALSE(windows->screens());
    EXPECT_FALSE(clip->set_text("meanwhile", x_clip_deadline()));
    EXPECT_EQ(back, 0);

    ASSERT_TRUE(x.start(why)) << why;
    EXPECT_TRUE(test::eventually([&] { return back == 1; }, 15s)) << "the input thread did not come back by itself";
    EXPECT_EQ(logs.matching("the X display " + x.display() + " went away; keys and the mouse").size(), 1u);
    EXPECT_EQ(logs.matching("the X display " + x.display() + " is back for keys and the mouse").size(), 1u);
    // Shift went with the old server; keys go out on the new one.
    EXPECT_FALSE(x.key_down(XK_Shift_L));
    ASSERT_TRUE((*in)->press(char_key(U'x')));
    EXPECT_TRUE(x.key_down(XK_x));
    ASSERT_TRUE((*in)->release(char_key(U'x')));
    EXPECT_TRUE(x.keys_down().empty());
    EXPECT_TRUE(windows->screens());
    EXPECT_TRUE(clip->set_text("after", x_clip_deadline()));
    EXPECT_EQ(back, 1);
}

// The keys, windows and clipboard threads each hold a connection with its
// own extensions (XTest; RANDR and DPMS; XFixes), and all of them wake on the
// hang-up and close at once when the display ends. Round after round they
// find the display again and work, and the process lives on.
TEST(X11Reconnect, ThreadsThatLoseTheDisplayAtOnceComeBackEachTime) {
    XInitThreads();
    test::XvfbServer x;
    std::string why;
    if (!x.start(why)) GTEST_SKIP() << why;
    auto kb = x11_keyboard(x.display());
    auto windows = x11_windows(x.display());
    auto clip = x11_clipboard(x.display());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Each job finds the display the round began with (the first after a
        // loss opens it anew), and every thread then sits on its connection.
        ASSERT_TRUE(keys_press_release(*kb, {char_key(U'x')}, 0));
        auto screens = windows->screens();
        ASSERT_TRUE(screens) << screens.error().message();
        ASSERT_TRUE(clip->set_text("round", x_clip_deadline()));
        x.stop();
        ASSERT_TRUE(x.start(why)) << why;
    }
    EXPECT_TRUE(keys_press_release(*kb, {char_key(U'y')}, 0));
    EXPECT_TRUE(windows->screens());
}

// Connections opened, given their extensions and closed on several threads
// at once, as the threads of one display do when it ends: libXext's lists of
// displays, which it frees when the last one leaves, outlive it all.
TEST(X11Connections, OpenedAndClosedAtOnceOnSeveralThreadsTheyTakeTurns) {
    XInitThreads();
    test::XvfbServer x;
    std::string why;
    if (!x.start(why)) GTEST_SKIP() << why;
    // A client of the test's own keeps the server as it is: a bare server
    // starts afresh whenever its last client leaves, as a desktop never does.
    Display* keeper = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(keeper);
    constexpr int kThreads = 4, kRounds = 150;
    std::barrier all(kThreads);
    std::atomic<int> failed{0};
    std::mutex why_mutex;
    std::string why_first;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const bool keys = t % 2 == 0;
            XExtensions uses = keys ? XExtensions{.xtest = true} : XExtensions{.randr = true, .dpms = true};
            for (int round = 0; round < kRounds; ++round) {
                auto c = XConn::open(x.display(), std::chrono::steady_clock::now() + 10s, uses);
                // Xvfb has no DPMS: asked for all the same, it joins libXext's list.
                if (!c || !(keys ? c->extensions().xtest : c->extensions().randr)) {
                    std::lock_guard hold(why_mutex);
                    if (failed++ == 0) why_first = c ? "an extension is missing" : c.error().message();
                }
                all.arrive_and_wait();  // then every connection closes at once
            }
        });
    }
    for (auto& t : threads) t.join();
    XCloseDisplay(keeper);
    EXPECT_EQ(failed, 0) << why_first;
}

// While the display is gone the input thread tries it again 250 ms after the
// loss, then twice as long each time up to 4 s. A listener in the display's
// place counts the tries and turns each away at once.
TEST(X11Reconnect, AGoneDisplayIsTriedAgainAfter250MsThenTwiceAsLongUpTo4s) {
    using Clock = std::chrono::steady_clock;
    XInitThreads();
    test::XvfbServer x;
    std::string why;
    if (!x.start(why)) GTEST_SKIP() << why;
    auto kb = x11_keyboard(x.display());
    ASSERT_TRUE(kb->open());
    x.stop();
    const std::string path = "/tmp/.X11-unix/X" + x.display().substr(1);
    ::unlink(path.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    std::vector<Clock::time_point> tries;
    for (auto end = Clock::now() + 17s; tries.size() < 6 && Clock::now() < end;) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        tries.push_back(Clock::now());
        ::close(c);
    }
    ::close(listener);
    ::unlink(path.c_str());
    ASSERT_EQ(tries.size(), 6u);
    // The first try comes 250 ms after the loss; on a slow machine the
    // listener may be up only after it, and the gaps start one step later.
    std::vector<std::chrono::milliseconds> want{500ms, 1000ms, 2000ms, 4000ms, 4000ms, 4000ms};
    auto gap = [&](size_t i) { return std::chrono::duration_cast<std::chrono::milliseconds>(tries[i + 1] - tries[i]); };
    size_t first = gap(0) > 750ms ? 1 : 0;
    for (size_t i = 0; i + 1 < tries.size(); ++i) {
        EXPECT_GE(gap(i), want[first + i] - 30ms) << "gap " << i;
        EXPECT_LE(gap(i), want[first + i] + 500ms) << "gap " << i;
    }
}


// A server frozen in place (SIGSTOP), as a hung desktop or a suspended
// session leaves it: it keeps every connection open and answers none.
class X11Frozen : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;
    void SetUp() override {
        XInitThreads();
        std::string why;
        if (!x.start(why)) GTEST_SKIP() << why;
        // A client of the test's own keeps the server as it is (a bare server
        // starts afresh when its last client leaves) and hears every key
        // press: with no window manager the keys go to the root window.
        watcher = XOpenDisplay(x.display().c_str());
        ASSERT_TRUE(watcher);
        XSelectInput(watcher, DefaultRootWindow(watcher), KeyPressMask);
        XSync(watcher, False);
    }
    void TearDown() override {
        x.thaw();
        if (watcher) XCloseDisplay(watcher);
    }
    // Runs `f` on a thread of its own and waits for it, 5 s at most; a call
    // still held then is let go by thawing the server, so a fault fails the
    // test rather than hanging it.
    template <class F>
    auto within_5s(F f, bool& in_time) {
        auto started = Clock::now();
        auto answer = std::async(std::launch::async, f);
        in_time = answer.wait_for(5s) == std::future_status::ready;
        if (!in_time) x.thaw();
        auto out = answer.get();
        in_time = in_time && Clock::now() - started < 5s;
        return out;
    }
    int presses_of(KeySym sym) {
        KeyCode kc = XKeysymToKeycode(watcher, sym);
        while (XPending(watcher)) {
            XEvent e;
            XNextEvent(watcher, &e);
            if (e.type == KeyPress && e.xkey.keycode == kc) ++presses_[kc];
        }
        return presses_[kc];
    }
    bool keys_up_within(std::chrono::milliseconds limit) {
        return test::eventually([&] { return test::keys_down(watcher).empty(); }, limit);
    }

    test::XvfbServer x;
    Display* watcher = nullptr;
    std::map<KeyCode, int> presses_;
};

// Every call made while the server is frozen answers within seconds with the
// reason; keys pressed meanwhile are never typed once it runs again, the
// keys it held come up, and keys and windows work again by themselves.
TEST_F(X11Frozen, CallsFailInTimeAndNothingPressedMeanwhileArrivesLate) {
    auto kb = x11_keyboard(x.display());
    auto windows = x11_windows(x.display());
    auto clip = x11_clipboard(x.display());
    const KeyChord held = hotkey_parse("shift+q").value();
    const KeyChord ctrl_y = hotkey_parse("ctrl+y").value();
    ASSERT_TRUE(hold_down_blocking(*kb, held, true));
    ASSERT_TRUE(windows->foreground());
    ASSERT_TRUE(clip->set_text("before", x_clip_deadline()));
    ASSERT_TRUE(test::eventually([&] { return test::keys_down(watcher).size() == 2; }));
    LogCapture logs;
    x.freeze();

    bool in_time = false;
    auto asked = Clock::now();
    auto pressed = within_5s([&] { return keys_press_release(*kb, ctrl_y, 0); }, in_time);
    EXPECT_TRUE(in_time);
    // The server had its two seconds to answer.
    EXPECT_GE(Clock::now() - asked, 2s - 50ms);
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error().message(), "could not press a key: the X display isn't answering");
    // A burst from several buttons meanwhile: every press fails, none waits.
    std::atomic<int> went{0};
    within_5s(
        [&] {
            std::vector<std::thread> buttons;
            for (int b = 0; b < 4; ++b)
                buttons.emplace_back([&] {
                    for (int i = 0; i < 25; ++i)
                        if (keys_press_release(*kb, ctrl_y, 0)) ++went;
                });
            for (auto& t : buttons) t.join();
            return 0;
        },
        in_time);
    EXPECT_TRUE(in_time);
    EXPECT_EQ(went, 0);
    auto front = within_5s([&] { return windows->foreground(); }, in_time);
    EXPECT_TRUE(in_time);
    ASSERT_FALSE(front);
    EXPECT_EQ(front.error().message(), "the X display isn't answering");
    auto pasted = within_5s([&] { return clip->set_text("meanwhile", x_clip_deadline()); }, in_time);
    EXPECT_TRUE(in_time);
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().message(), "the X display isn't answering");
    // Letting go goes out for the server to read once it runs.
    EXPECT_TRUE(within_5s([&] { return let_go_blocking(*kb, held); }, in_time));
    EXPECT_TRUE(in_time);
    EXPECT_EQ(logs.matching("the X display " + x.display() + " isn't answering; keys and the mouse will use it again")
                  .size(),
              1u);

    x.thaw();
    EXPECT_TRUE(keys_up_within(10s)) << test::keys_down(watcher).size() << " keys still down";
    EXPECT_TRUE(test::eventually([&] { return keys_press_release(*kb, {char_key(U'y')}, 0).has_value(); }, 10s));
    EXPECT_TRUE(test::eventually([&] { return windows->foreground().has_value(); }, 10s));
    EXPECT_TRUE(test::eventually([&] { return clip->set_text("after", x_clip_deadline()).has_value(); }, 10s));
    EXPECT_TRUE(test::eventually([&] { return presses_of(XK_y) >= 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(presses_of(XK_y), 1) << "presses made while the server was frozen were typed when it ran again";
    EXPECT_TRUE(keys_up_within(3s));
    EXPECT_EQ(logs.matching("the X display " + x.display() + " is back for keys and the mouse").size(), 1u);
}

// The input thread ends with its keyboard within seconds even while the
// server is frozen under a held key: the connection it cannot close politely
// is cut.
TEST_F(X11Frozen, TheInputThreadEndsUnderAFrozenServer) {
    auto kb = x11_keyboard(x.display());
    ASSERT_TRUE(hold_down_blocking(*kb, hotkey_parse("shift+f5").value(), true));
    ASSERT_TRUE(test::eventually([&] { return test::keys_down(watcher).size() == 2; }));
    x.freeze();
    bool in_time = false;
    within_5s(
        [&] {
            kb.reset();
            return 0;
        },
        in_time);
    EXPECT_TRUE(in_time);
}

// A paste on a frozen server is one job with one deadline: its looks at the
// clipboard, the save of the user's contents and the text put on all share
// the two seconds, and the answer says why the text is not on the clipboard.
// Once the server runs again pastes work by themselves.
TEST_F(X11Frozen, APasteHasOneDeadlineAndItsAnswerSaysWhy) {
    auto kb = x11_keyboard(x.display());
    auto clip = x11_clipboard(x.display());
    auto paste = std::make_shared<PasteRestore>();
    const Json settings{{"text", "pasted"}, {"how", "paste"}};
    ASSERT_TRUE(text_step(*kb, clip, paste, settings));
    std::this_thread::sleep_for(800ms);  // the restore comes 500 ms after the paste
    x.freeze();
    bool in_time = false;
    auto asked = Clock::now();
    auto pasted = within_5s([&] { return text_step(*kb, clip, paste, settings); }, in_time);
    auto took = Clock::now() - asked;
    EXPECT_TRUE(in_time);
    EXPECT_GE(took, 2s - 50ms) << "the server had its two seconds";
    EXPECT_LT(took, 2700ms) << "the paste waited more than once";
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error().message(), "could not put the text on the clipboard: the X display isn't answering");
    x.thaw();
    EXPECT_TRUE(test::eventually([&] { return text_step(*kb, clip, paste, settings).has_value(); }, 10s));
}

// Opening a connection waits for the server's answer with the same deadline
// (Xlib's open would wait for ever), and a thread that keeps trying a frozen
// server still ends at once when asked to.
TEST_F(X11Frozen, AConnectionOpenedToAFrozenServerFailsInTime) {
    x.freeze();
    auto windows = x11_windows(x.display());
    bool in_time = false;
    auto screens = within_5s([&] { return windows->screens(); }, in_time);
    EXPECT_TRUE(in_time);
    ASSERT_FALSE(screens);
    EXPECT_EQ(screens.error().message(), "the X display isn't answering");
    within_5s(
        [&] {
            windows.reset();
            return 0;
        },
        in_time);
    EXPECT_TRUE(in_time);
    x.thaw();
    windows = x11_windows(x.display());
    EXPECT_TRUE(windows->screens());
}

// A server that froze while a connection was being opened: it answered the
// look before, then never the open itself, on which Xlib would wait for
// ever. Keys, windows and the clipboard each fail with the reason once the
// open's two seconds have passed, and each ends at once after.
TEST(X11FrozenWhileOpening, EachCallFailsWithTheReasonOnceTheOpensDeadlinePassed) {
    using Clock = std::chrono::steady_clock;
    const std::pair<const char*, std::function<morvik::Status(const std::string&)>> calls[] = {
        {"a key",
         [](const std::string& d) { return keys_press_release(*x11_keyboard(d), hotkey_parse("ctrl+y").value(), 0); }},
        {"a window call",
         [](const std::string& d) -> morvik::Status {
             auto screens = x11_windows(d)->screens();
             if (!screens) return fail(screens.error());
             return {};
         }},
        {"the clipboard", [](const std::string& d) { return x11_clipboard(d)->set_text("x", x_clip_deadline()); }},
    };
    for (const auto& [what, call] : calls) {
        test::FreezingXServer x;
        auto asked = Clock::now();
        auto answer = std::async(std::launch::async, call, x.display());
        const bool in_time = answer.wait_for(5s) == std::future_status::ready;
        if (!in_time) x.release();
        auto r = answer.get();
        auto took = Clock::now() - asked;
        EXPECT_TRUE(in_time) << what;
        EXPECT_GE(took, 2s - 50ms) << what;
        ASSERT_FALSE(r) << what;
        EXPECT_TRUE(r.error().message().ends_with("the X display isn't answering")) << what << ": "
                                                                                     << r.error().message();
        EXPECT_GE(x.connections(), 2) << what << ": the server froze only once the connection opened";
    }
}

// DISPLAY in each form Xlib reads: the open of a server that froze after
// the look still ends by its deadline with the reason (an open left
// unwatched would wait, holding the lock every other open and close
// takes, until the server ran again), and a name no open could follow is
// refused at once with why.
TEST(X11FrozenWhileOpening, EveryFormOfTheDisplayNameKeepsTheOpensDeadline) {
    using Clock = std::chrono::steady_clock;
    const std::string forms[] = {":N",           "unix/:N",         "unix:N",        ":N.0",
                                 "unix/unix:N.0", "tcp/127.0.0.1:N", "127.0.0.1:N.0", "inet/localhost:N"};
    for (const std::string& form : forms) {
        test::FreezingXServer x{test::FreezingXServer::Tcp{}};
        std::string name = form;
        name.replace(name.find('N'), 1, x.display().substr(1));
        auto asked = Clock::now();
        auto answer = std::async(std::launch::async, [&name] { return XConn::open(name, Clock::now() + 2s); });
        const bool in_time = answer.wait_for(5s) == std::future_status::ready;
        if (!in_time) x.release();
        auto r = answer.get();
        auto took = Clock::now() - asked;
        EXPECT_TRUE(in_time) << name << ": the open waited for the frozen server";
        EXPECT_LT(took, 3s) << name;
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), "the X display isn't answering") << name;
        EXPECT_GE(x.connections(), 2) << name << ": the open never reached the server";
    }
    for (const std::string name : {"tcp/:1", "decnet/host:0", "host", ":x", "/nowhere/X0"}) {
        auto asked = Clock::now();
        auto r = XConn::open(name, Clock::now() + 2s);
        EXPECT_LT(Clock::now() - asked, 500ms) << name;
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), "the X display " + name +
                                           " could not be opened: its name is not of the form "
                                           "[protocol/][host]:display[.screen] or a socket's path")
            << name;
    }
}

// The input thread tries the server again by itself; held in Xlib's open of
// a server that froze again, it still ends at once when its keyboard goes.
TEST(X11FrozenWhileOpening, AThreadHeldInTheOpenEndsAtOnce) {
    using Clock = std::chrono::steady_clock;
    test::FreezingXServer x(true);
    auto kb = x11_keyboard(x.display());
    EXPECT_FALSE(keys_press_release(*kb, hotkey_parse("ctrl+y").value(), 0));
    // A quarter of a second on, the thread looks again, which is answered,
    // and opens again, which is not.
    ASSERT_TRUE(test::eventually([&] { return x.connections() >= 4; }, 3s));
    std::this_thread::sleep_for(100ms);
    auto asked = Clock::now();
    auto ended = std::async(std::launch::async, [&] { kb.reset(); });
    if (ended.wait_for(5s) != std::future_status::ready) x.release();
    ended.get();
    EXPECT_LT(Clock::now() - asked, 1s);
}

// Two opens at once on a server that freezes under each: the window call
// looked first but its look was answered only after a second, while the key
// press looked and began its open at once. The window call's open then
// waits its turn behind the key's, and still fails with the reason by its
// own deadline rather than waiting for the frozen server.
TEST(X11FrozenWhileOpening, AnOpenThatWaitsBehindAnotherEndsByItsOwnDeadline) {
    using Clock = std::chrono::steady_clock;
    // The window call's look, the key's look, then every open freezes.
    test::FreezingXServer x(std::vector<int>{1000, 0});
    auto windows = x11_windows(x.display());
    auto kb = x11_keyboard(x.display());
    auto asked = Clock::now();
    auto window_call = std::async(std::launch::async, [&] { return windows->screens(); });
    ASSERT_TRUE(test::eventually([&] { return x.connections() >= 1; }, 1s));
    auto key = std::async(std::launch::async,
                          [&] { return keys_press_release(*kb, hotkey_parse("ctrl+y").value(), 0); });
    const bool in_time = window_call.wait_for(5s) == std::future_status::ready;
    if (!in_time) x.release();
    auto screens = window_call.get();
    auto took = Clock::now() - asked;
    auto pressed = key.get();
    EXPECT_TRUE(in_time) << "the window call waited for the frozen server";
    EXPECT_LT(took, 3s);
    ASSERT_FALSE(screens);
    EXPECT_EQ(screens.error().message(), "the X display isn't answering");
    ASSERT_FALSE(pressed);
    EXPECT_TRUE(pressed.error().message().ends_with("the X display isn't answering")) << pressed.error().message();
    EXPECT_GE(x.connections(), 3) << "the key's open never reached the server";
}

}  // namespace
}  // namespace morvik
