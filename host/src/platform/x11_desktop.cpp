// Keys, text, mouse, windows, the clipboard and screen off on an X11 display:
// XTest for input, EWMH for windows, XRandR for screens, XFixes to see the
// clipboard change hands, DPMS for the screens.
#include "platform/linux_desktop.hpp"
#include "platform/process_info.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <X11/keysym.h>

#include "platform/x11_connection.hpp"
// Xlib's macros would shadow names of ours.
#undef Status
#undef Bool
#undef None
constexpr unsigned long kNone = 0L;

// A paste's save of the clipboard waits this long in all for the owner.
constexpr auto kClipboardSaveLimit = std::chrono::seconds(1);
// A clipboard job that ends right at its deadline has this long to say so
// before its connection is cut.
constexpr auto kClipboardCutGrace = std::chrono::milliseconds(100);
// The clipboard's end waits this long for its thread before cutting it.
constexpr auto kClipboardEndWait = std::chrono::milliseconds(500);
// An incremental transfer out whose requestor takes no piece for this long
// is given up.
constexpr auto kIncrStall = std::chrono::seconds(10);

#include "core/log.hpp"
#include "core/text.hpp"

namespace morvik {

namespace {

// ---- key tables ----

KeySym keysym_of_vk(uint16_t vk) {
    if (vk >= 0x70 && vk <= 0x83) return XK_F1 + (vk - 0x70);
    if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
    switch (vk) {
        case 0x08: return XK_BackSpace;
        case 0x09: return XK_Tab;
        case 0x0D: return XK_Return;
        case 0x10: return XK_Shift_L;
        case 0x11: return XK_Control_L;
        case 0x12: return XK_Alt_L;
        case 0x14: return XK_Caps_Lock;
        case 0x1B: return XK_Escape;
        case 0x20: return XK_space;
        case 0x21: return XK_Page_Up;
        case 0x22: return XK_Page_Down;
        case 0x23: return XK_End;
        case 0x24: return XK_Home;
        case 0x25: return XK_Left;
        case 0x26: return XK_Up;
        case 0x27: return XK_Right;
        case 0x28: return XK_Down;
        case 0x2D: return XK_Insert;
        case 0x2E: return XK_Delete;
        case 0x5B: return XK_Super_L;
        case 0x6A: return XK_KP_Multiply;
        case 0x6B: return XK_KP_Add;
        case 0x6D: return XK_KP_Subtract;
        case 0x6E: return XK_KP_Decimal;
        case 0x6F: return XK_KP_Divide;
        case 0xA0: return XK_Shift_L;
        case 0xA1: return XK_Shift_R;
        case 0xA2: return XK_Control_L;
        case 0xA3: return XK_Control_R;
        case 0xA5: return XK_Alt_R;
        case 0xAD: return XF86XK_AudioMute;
        case 0xAE: return XF86XK_AudioLowerVolume;
        case 0xAF: return XF86XK_AudioRaiseVolume;
        case 0xB0: return XF86XK_AudioNext;
        case 0xB1: return XF86XK_AudioPrev;
        case 0xB2: return XF86XK_AudioStop;
        case 0xB3: return XF86XK_AudioPlay;
        default: return 0;
    }
}

KeySym keysym_of_char(char32_t c) {
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return KeySym(c);
    return KeySym(0x01000000u | c);
}

// Spare keycodes (empty in the layout) that this host maps to keysyms the
// layout lacks. A program looks a key up when it gets to the key's event,
// and the keyboard map it then reads is the map of that moment, so a spare
// keycode is mapped to another keysym only when its last event is old enough
// for the program in front to have read it (the one used longest ago goes
// first), and never while it is down. Every keycode taken is emptied again
// when the input thread closes its connection. The input thread alone uses
// this record.
struct SpareCodes {
    std::map<KeySym, KeyCode> by_sym;
    std::map<KeyCode, std::chrono::steady_clock::time_point> last_used;
    std::map<KeyCode, int> down;      // presses not yet let go
    std::set<KeyCode> taken;          // every keycode this host mapped
};

// How long a spare keycode keeps its keysym after its last event.
constexpr auto kSpareSettle = std::chrono::milliseconds(400);

// A keycode for a keysym, or (code 0) the moment a spare keycode can be
// mapped again: the caller waits for it off the input thread and asks again.
struct KeyFor {
    KeyCode code = 0;
    std::chrono::steady_clock::time_point not_before{};
};

// The keysym on a spare keycode for typing `sym`, mapped when needed. The
// mapping change has reached the server (XSync) when this returns.
Result<KeyFor> spare_code_for(Display* d, SpareCodes& s, KeySym sym) {
    if (auto it = s.by_sym.find(sym); it != s.by_sym.end()) return KeyFor{it->second};
    int min_code = 0, max_code = 0, per = 0;
    xlib().XDisplayKeycodes(d, &min_code, &max_code);
    KeySym* map = xlib().XGetKeyboardMapping(d, KeyCode(min_code), max_code - min_code + 1, &per);
    if (!map) return fail("the X keyboard map could not be read");
    KeyCode spare = 0;
    for (int code = max_code; code >= min_code && !spare; --code) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(code - min_code) * per + i] == NoSymbol;
        if (empty && !s.taken.contains(KeyCode(code))) spare = KeyCode(code);
    }
    xlib().XFree(map);
    if (!spare) {
        // Every spare keycode holds a keysym: take the one used longest ago
        // that is not down, once the program in front has had time to read
        // its last event.
        auto oldest = s.last_used.end();
        for (auto it = s.last_used.begin(); it != s.last_used.end(); ++it) {
            if (s.down[it->first] > 0) continue;
            if (oldest == s.last_used.end() || it->second < oldest->second) oldest = it;
        }
        if (oldest == s.last_used.end()) return fail("the X keyboard has no free key for this character");
        auto settled = oldest->second + kSpareSettle;
        if (settled > std::chrono::steady_clock::now()) return KeyFor{0, settled};
        spare = oldest->first;
        for (auto it = s.by_sym.begin(); it != s.by_sym.end(); ++it)
            if (it->second == spare) {
                s.by_sym.erase(it);
                break;
            }
    }
    KeySym syms[2] = {sym, sym};
    xlib().XChangeKeyboardMapping(d, spare, 2, syms, 1);
    xlib().XSync(d, False);
    s.taken.insert(spare);
    s.by_sym.emplace(sym, spare);
    s.last_used[spare] = std::chrono::steady_clock::now();
    return KeyFor{spare};
}

void spare_code_used(SpareCodes& s, KeyCode code, int presses) {
    if (!s.taken.contains(code)) return;
    s.last_used[code] = std::chrono::steady_clock::now();
    s.down[code] = std::max(0, s.down[code] + presses);
}

// Empties every keycode this host mapped, so the keyboard map is as it was.
// The changes are written even to a server that does not answer now, which
// makes them once it runs again.
// Whether there was anything to put back.
bool spare_codes_restore(XConn& c, SpareCodes& s, bool wait = true) {
    if (s.taken.empty()) return false;
    for (KeyCode code : s.taken) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        xlib().XChangeKeyboardMapping(c.get(), code, 2, none, 1);
    }
    if (wait) (void)c.answers();
    s = SpareCodes{};
    return true;
}

// One key to type a keysym with the layout as it is: its keycode and the
// modifier keys held around it.
struct Stroke {
    KeyCode code = 0;
    std::vector<KeyCode> modifiers;
};

// What the layout offers now: for each keysym the keycode and shift level
// that give it in the current group, reached with Shift, AltGr (the
// ISO_Level3_Shift modifier) or both.
class LayoutKeys {
public:
    explicit LayoutKeys(Display* d) : d_(d) {
        xkb_ = xlib().XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        XkbStateRec state{};
        if (xlib().XkbGetState(d, XkbUseCoreKbd, &state) == Success) group_ = state.group;
        // Which keycode sets each real modifier: the first of its row, or a
        // level-three shift key where the row has one.
        if (XModifierKeymap* mods = xlib().XGetModifierMapping(d)) {
            for (int m = 0; m < 8; ++m) {
                for (int k = 0; k < mods->max_keypermod; ++k) {
                    KeyCode kc = mods->modifiermap[m * mods->max_keypermod + k];
                    if (!kc) continue;
                    KeySym sym = xlib().XkbKeycodeToKeysym(d, kc, 0, 0);
                    if (!mod_keys_[m] || sym == XK_ISO_Level3_Shift || sym == XK_Shift_L) mod_keys_[m] = kc;
                }
            }
            xlib().XFreeModifiermap(mods);
        }
    }
    ~LayoutKeys() {
        if (xkb_) xlib().XkbFreeKeyboard(xkb_, 0, True);
    }
    LayoutKeys(const LayoutKeys&) = delete;
    LayoutKeys& operator=(const LayoutKeys&) = delete;

    std::optional<Stroke> find(KeySym sym) const {
        if (!xkb_ || !xkb_->map) return std::nullopt;
        std::optional<Stroke> best;
        size_t best_mods = 99;
        for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
            int groups = XkbKeyNumGroups(xkb_, kc);
            if (groups == 0) continue;
            int g = group_ < groups ? group_ : 0;
            int width = XkbKeyGroupWidth(xkb_, kc, g);
            for (int level = 0; level < width; ++level) {
                if (XkbKeySymEntry(xkb_, kc, level, g) != sym) continue;
                auto mods = level_mods(kc, g, level);
                if (mods && mods->size() < best_mods) {
                    best = Stroke{KeyCode(kc), *mods};
                    best_mods = mods->size();
                }
                break;
            }
            if (best_mods == 0) break;
        }
        return best;
    }

private:
    // The modifier keys that select `level` of the key's type; none when a
    // level needs a modifier this host does not press (Lock, NumLock).
    std::optional<std::vector<KeyCode>> level_mods(int kc, int group, int level) const {
        if (level == 0) return std::vector<KeyCode>{};
        XkbKeyTypePtr type = XkbKeyKeyType(xkb_, kc, group);
        std::optional<std::vector<KeyCode>> out;
        for (int i = 0; i < type->map_count; ++i) {
            const XkbKTMapEntryRec& e = type->map[i];
            if (!e.active || e.level != level) continue;
            unsigned mask = e.mods.mask;
            std::vector<KeyCode> keys;
            bool usable = true;
            for (int m = 0; m < 8 && usable; ++m) {
                if (!(mask & (1u << m))) continue;
                // Lock (1) and Mod2 (NumLock, 4) are states, not keys held.
                if (m == 1 || m == 4 || !mod_keys_[m]) usable = false;
                else keys.push_back(mod_keys_[m]);
            }
            if (usable && (!out || keys.size() < out->size())) out = std::move(keys);
        }
        return out;
    }

    Display* d_;
    XkbDescPtr xkb_ = nullptr;
    int group_ = 0;
    std::array<KeyCode, 8> mod_keys_{};
};

// ---- keys and the mouse ----

// The input thread of one display, shared by its keyboard and mouse, and
// what that thread keeps beside its connection. The server keeps a key
// pressed through XTest down until it is let go, even after the connection
// that pressed it has closed: so the thread keeps count of the keys and
// buttons it holds, and lets go of them as its connection closes and when
// the server stops answering (it reads the releases once it runs again).
// A display that went away took its keys with it.
class X11Input {
public:
    explicit X11Input(const std::string& display)
        : thread(display, "keys and the mouse",
                 XThread::Hooks{.closing =
                                    [this](XConn& c) {
                                        let_go_held(c);
                                        spare_codes_restore(c, spares);
                                    },
                                .lost =
                                    [this] {
                                        // A new server has a keyboard map of its own.
                                        spares = SpareCodes{};
                                        layout.reset();
                                        keys_held.clear();
                                        buttons_held.clear();
                                        unconfirmed.clear();
                                        keymap_read = false;
                                        released_on_stall = false;
                                    },
                                .stalling =
                                    [this](XConn& c) {
                                        let_go_held(c);
                                        spare_codes_restore(c, spares);
                                        released_on_stall = true;
                                    }},
                 XExtensions{.xtest = true}) {}

    // Presses or lets go of the key for `sym`; on the input thread. A press
    // runs only once the server has answered; a release is written first and
    // counts as done once written, since a server that does not answer now
    // lets the key go when it runs again.
    Result<std::optional<std::chrono::steady_clock::time_point>> key(XConn& c, KeySym sym, bool down) {
        Display* d = c.get();
        // A press runs once the server has answered a round trip asked
        // after everything written before: every release so far was read.
        if (down) unconfirmed.clear();
        // The first lookup on a connection reads the keyboard map.
        if (!down && !keymap_read && !c.answers()) return fail(not_answering_error());
        keymap_read = true;
        KeyCode kc = 0;
        if (auto it = spares.by_sym.find(sym); it != spares.by_sym.end()) kc = it->second;
        if (!kc) kc = xlib().XKeysymToKeycode(d, sym);
        if (!kc) {
            // Nothing of ours holds a key this host never pressed.
            if (!down) return std::nullopt;
            auto code = spare_code_for(d, spares, sym);
            if (!code) return fail(code.error());
            if (!code->code) return code->not_before;
            kc = code->code;
            spares_mapped = true;
        }
        xlib().XTestFakeKeyEvent(d, kc, down ? True : False, CurrentTime);
        if (!down) {
            count_held(keys_held, kc, -1);
            if (!keys_held.contains(kc)) held_names.erase(kc);
            spare_code_used(spares, kc, -1);
            unconfirmed.insert(key_name(sym));
            if (!c.answers()) return std::nullopt;
            unconfirmed.clear();
            if (!c.sync_ok()) return fail("the X server refused a key");
            return std::nullopt;
        }
        bool ok = c.sync_ok();
        spare_code_used(spares, kc, 1);
        if (!ok) return fail("the X server refused a key");
        count_held(keys_held, kc, 1);
        held_names[kc] = key_name(sym);
        return std::nullopt;
    }

    // Presses or lets go of a mouse button, as `key` does a key.
    morvik::Status button(XConn& c, unsigned n, bool down) {
        if (down) unconfirmed.clear();
        xlib().XTestFakeButtonEvent(c.get(), n, down ? True : False, CurrentTime);
        count_held(buttons_held, n, down ? 1 : -1);
        if (!down) {
            unconfirmed.insert(button_name(n));
            if (!c.answers()) return {};
            unconfirmed.clear();
        }
        if (!c.sync_ok()) return fail("the X server refused the mouse event");
        return {};
    }

    // As the host ends: lets go of every key and button held and empties
    // the keycodes this host mapped, then keeps the connection until the
    // server has read all of it (a server that finds a client gone drops
    // what it had not read, and a key left down repeats for good), or until
    // the connection's deadline; then the log names what may still be down.
    void end(XConn& c) {
        let_go_held(c);
        const bool map_changed = spare_codes_restore(c, spares, false);
        if (unconfirmed.empty() && !map_changed) return;
        xlib().XFlush(c.get());
        if (c.all_read()) {
            unconfirmed.clear();
            return;
        }
        std::string names;
        for (const auto& n : unconfirmed) names += (names.empty() ? "" : ", ") + n;
        if (!names.empty())
            log_line("pc", fmt::format("the X display {} did not answer before the host ended: {} may still be down",
                                       c.name(), names));
        if (map_changed)
            log_line("pc", fmt::format("the X display {} did not answer before the host ended: keys this host added "
                                       "to its keyboard map may stay there",
                                       c.name()));
    }

    // Types one keysym with the layout read at the start of the text; on the
    // input thread.
    Result<std::optional<std::chrono::steady_clock::time_point>> type(XConn& c, KeySym sym, bool first) {
        Display* d = c.get();
        unconfirmed.clear();  // a checked job: the server read everything before it
        if (first || !layout) layout = std::make_unique<LayoutKeys>(d);
        std::optional<Stroke> stroke = layout->find(sym);
        if (!stroke) {
            // Not in the layout at a level we can reach: a spare keycode.
            auto code = spare_code_for(d, spares, sym);
            if (!code) return fail(code.error());
            if (!code->code) return code->not_before;
            spares_mapped = true;
            stroke = Stroke{code->code, {}};
        }
        for (KeyCode m : stroke->modifiers) xlib().XTestFakeKeyEvent(d, m, True, CurrentTime);
        xlib().XTestFakeKeyEvent(d, stroke->code, True, CurrentTime);
        xlib().XTestFakeKeyEvent(d, stroke->code, False, CurrentTime);
        for (auto it = stroke->modifiers.rbegin(); it != stroke->modifiers.rend(); ++it)
            xlib().XTestFakeKeyEvent(d, *it, False, CurrentTime);
        bool ok = c.sync_ok();
        spare_code_used(spares, stroke->code, 0);
        if (!ok) return fail("the X server refused a key");
        return std::nullopt;
    }

    // Input thread only.
    SpareCodes spares;
    std::unique_ptr<LayoutKeys> layout;
    // Keys and buttons this connection pressed and has not let go, and the
    // names of the keys, for the log.
    std::map<KeyCode, int> keys_held;
    std::map<KeyCode, std::string> held_names;
    std::map<unsigned, int> buttons_held;
    // Keys and buttons let go whose release the server has not been seen to
    // read yet.
    std::set<std::string> unconfirmed;
    bool keymap_read = false;
    // Whether any spare keycode was mapped, so the map needs putting back.
    std::atomic<bool> spares_mapped{false};
    // The server stopped answering, and the release of every key and button
    // held was written for it to read once it runs again.
    std::atomic<bool> released_on_stall{false};

private:
    template <class K>
    static void count_held(std::map<K, int>& held, K k, int by) {
        int& n = held[k];
        n += by;
        if (n <= 0) held.erase(k);
    }
    void let_go_held(XConn& c) {
        for (auto& [kc, n] : keys_held) {
            xlib().XTestFakeKeyEvent(c.get(), kc, False, CurrentTime);
            auto name = held_names.find(kc);
            unconfirmed.insert(name != held_names.end() ? name->second : fmt::format("the key with code {}", kc));
        }
        for (auto& [b, n] : buttons_held) {
            xlib().XTestFakeButtonEvent(c.get(), b, False, CurrentTime);
            unconfirmed.insert(button_name(b));
        }
        keys_held.clear();
        held_names.clear();
        buttons_held.clear();
    }
    static std::string key_name(KeySym sym) {
        const char* name = xlib().XKeysymToString(sym);
        return name ? std::string(name) : fmt::format("the key {:#x}", sym);
    }
    static std::string button_name(unsigned n) { return fmt::format("mouse button {}", n); }

public:
    XThread thread;  // last: it stops first, with the connection's closing hook
};

// One input thread per display, kept while a keyboard or mouse uses it.
template <class T>
std::shared_ptr<T> one_per_display(const std::string& display) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<T>> all;
    std::lock_guard hold(mutex);
    std::weak_ptr<T>& slot = all[display];
    if (auto live = slot.lock()) return live;
    auto made = std::make_shared<T>(display);
    slot = made;
    return made;
}

Error need_xtest() { return Error("the X display has no XTest extension"); }

// Opening an input handle answers at once whether keys can be sent.
morvik::Status xtest_ready(XThread& thread) {
    return thread.call([](XConn& c) -> morvik::Status {
        if (!c.extensions().xtest) return fail(need_xtest());
        return {};
    });
}

// Runs a key job until it has its keycode: a character waiting for a spare
// keycode to settle waits here, on the caller's thread, so the input thread
// goes on with other keys meanwhile.
template <class F>
morvik::Status key_job(XThread& thread, F job, bool checked = true) {
    while (true) {
        auto r = thread.call(job, checked);
        if (!r) return fail(r.error());
        if (!*r) return {};
        std::this_thread::sleep_until(**r);
    }
}

class X11KeyInput final : public KeyInput {
public:
    explicit X11KeyInput(std::shared_ptr<X11Input> input) : input_(std::move(input)) {}

    morvik::Status press(const InputKey& key) override { return send(key, true); }
    morvik::Status release(const InputKey& key) override { return send(key, false); }

    // One job per character, so keys of other buttons go out between them.
    morvik::Status type_text(const std::string& text) override {
        bool first = true;
        for (size_t i = 0; i < text.size();) {
            char32_t ch = utf8_next(text, i);
            KeySym sym = ch == U'\t' ? XK_Tab : ch == U'\n' ? XK_Return : keysym_of_char(ch);
            auto typed = key_job(input_->thread, [&](XConn& c) { return input_->type(c, sym, first); });
            if (!typed) return typed;
            first = false;
        }
        return {};
    }

private:
    morvik::Status send(const InputKey& key, bool down) {
        KeySym sym = key.vk ? keysym_of_vk(key.vk) : keysym_of_char(key.ch);
        if (!sym) return fail(fmt::format("no X key for the virtual key {:#04x}", key.vk));
        auto sent = key_job(input_->thread, [&](XConn& c) { return input_->key(c, sym, down); }, down);
        // Every key held was let go when the server stopped answering.
        if (!sent && !down && input_->released_on_stall && input_->thread.not_answering()) return {};
        return sent;
    }

    std::shared_ptr<X11Input> input_;
};

class X11Keyboard final : public Keyboard {
public:
    explicit X11Keyboard(const std::string& display) : input_(one_per_display<X11Input>(display)) {}
    Result<std::unique_ptr<KeyInput>> open() override {
        // While the server does not answer, each press fails on its own with
        // that reason, and letting go must still be possible.
        if (auto ready = xtest_ready(input_->thread); !ready && !input_->thread.not_answering())
            return fail(ready.error());
        return std::unique_ptr<KeyInput>(new X11KeyInput(input_));
    }
    void restore_map() override {
        if (!input_->spares_mapped) return;
        (void)input_->thread.call(
            [this](XConn& c) -> morvik::Status {
                spare_codes_restore(c, input_->spares);
                return {};
            },
            false);
    }
    void on_reconnect(std::function<void()> hook) override { input_->thread.on_reconnect(std::move(hook)); }
    void release_all(std::chrono::steady_clock::time_point until) override {
        input_->thread.call_at_end(
            [this](XConn* c) {
                if (c) input_->end(*c);
            },
            until);
    }

private:
    std::shared_ptr<X11Input> input_;
};

class X11MouseInput final : public MouseInput {
public:
    explicit X11MouseInput(std::shared_ptr<X11Input> input) : input_(std::move(input)) {}
    morvik::Status move_to(int32_t x, int32_t y) override {
        return events([&](Display* d) { xlib().XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime); });
    }
    morvik::Status button(MouseButton b, bool down) override {
        unsigned n = b == MouseButton::Left ? 1 : b == MouseButton::Middle ? 2 : 3;
        return input_->thread.call([&](XConn& c) { return input_->button(c, n, down); }, down);
    }
    morvik::Status wheel(bool vertical, int32_t steps) override {
        // X reports each wheel step as a click of buttons 4 to 7.
        unsigned n = vertical ? (steps < 0 ? 4 : 5) : (steps < 0 ? 6 : 7);
        return events([&](Display* d) {
            for (int32_t i = 0; i < std::abs(steps); ++i) {
                xlib().XTestFakeButtonEvent(d, n, True, CurrentTime);
                xlib().XTestFakeButtonEvent(d, n, False, CurrentTime);
            }
        });
    }

private:
    template <class F>
    morvik::Status events(F send) {
        return input_->thread.call([&](XConn& c) -> morvik::Status {
            send(c.get());
            if (!c.sync_ok()) return fail("the X server refused the mouse event");
            return {};
        });
    }
    std::shared_ptr<X11Input> input_;
};

class X11Mouse final : public Mouse {
public:
    explicit X11Mouse(const std::string& display) : input_(one_per_display<X11Input>(display)) {}
    Result<std::unique_ptr<MouseInput>> open() override {
        if (auto ready = xtest_ready(input_->thread); !ready) return fail(ready.error());
        return std::unique_ptr<MouseInput>(new X11MouseInput(input_));
    }

private:
    std::shared_ptr<X11Input> input_;
};
// ---- windows ----

// A property of 32-bit items (returned as longs by Xlib).
std::vector<unsigned long> long_property(XConn& c, Window w, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (xlib().XGetWindowProperty(c.get(), w, c.atom(name), 0, 4096, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data && format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data) xlib().XFree(data);
    return out;
}

bool has_state(XConn& c, Window w, const char* state) {
    Atom a = c.atom(state);
    for (unsigned long s : long_property(c, w, "_NET_WM_STATE", XA_ATOM))
        if (s == a) return true;
    return false;
}

std::filesystem::path exe_of_window(XConn& c, Window w) {
    auto pid = long_property(c, w, "_NET_WM_PID", XA_CARDINAL);
    if (pid.empty() || pid[0] == 0) return {};
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid[0]), ec);
    if (ec) return {};
    // A game under Wine or Proton is named by its Windows program.
    if (auto windows = windows_program_of(exe.filename().string(), long(pid[0]))) return *windows;
    return exe;
}

void client_message(XConn& c, Window w, const char* type, std::initializer_list<long> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = c.atom(type);
    e.xclient.format = 32;
    int i = 0;
    for (long v : data) e.xclient.data.l[i++] = v;
    xlib().XSendEvent(c.get(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

// The thread of one display's window and screen calls.
struct WindowThread {
    explicit WindowThread(const std::string& display)
        : thread(display, "windows", {}, XExtensions{.randr = true, .dpms = true}) {}
    XThread thread;
};

class X11Windows final : public WindowSystem {
public:
    explicit X11Windows(const std::string& display) : x_(one_per_display<WindowThread>(display)) {}

    Result<std::vector<TopWindow>> top_windows() override {
        return x_->thread.call([](XConn& c) -> Result<std::vector<TopWindow>> {
            auto list = long_property(c, c.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
            if (list.empty()) list = long_property(c, c.root(), "_NET_CLIENT_LIST", XA_WINDOW);
            const Atom dock = c.atom("_NET_WM_WINDOW_TYPE_DOCK"), desk = c.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
            std::vector<TopWindow> out;
            for (auto it = list.rbegin(); it != list.rend(); ++it) {  // stacking order is bottom first
                Window w = *it, owner = 0;
                if (xlib().XGetTransientForHint(c.get(), w, &owner) && owner) continue;
                bool skip = false;
                for (unsigned long t : long_property(c, w, "_NET_WM_WINDOW_TYPE", XA_ATOM))
                    skip = skip || t == dock || t == desk;
                if (skip) continue;
                out.push_back(TopWindow{w, exe_of_window(c, w)});
            }
            return out;
        });
    }

    Result<std::optional<TopWindow>> foreground() override {
        return x_->thread.call([](XConn& c) -> Result<std::optional<TopWindow>> {
            auto active = long_property(c, c.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
            if (active.empty() || active[0] == 0) return std::optional<TopWindow>();
            return std::optional<TopWindow>(TopWindow{active[0], exe_of_window(c, active[0])});
        });
    }

    Result<ScreenRect> window_rect(uint64_t id) override {
        return x_->thread.call([id](XConn& c) { return rect_of(c, id); });
    }

    std::optional<ScreenRect> visible_frame(uint64_t) override { return std::nullopt; }

    bool is_minimized(uint64_t id) override {
        auto r = x_->thread.call([id](XConn& c) -> Result<bool> { return has_state(c, id, "_NET_WM_STATE_HIDDEN"); });
        return r && *r;
    }
    bool is_maximized(uint64_t id) override {
        auto r = x_->thread.call([id](XConn& c) -> Result<bool> {
            return has_state(c, id, "_NET_WM_STATE_MAXIMIZED_VERT") && has_state(c, id, "_NET_WM_STATE_MAXIMIZED_HORZ");
        });
        return r && *r;
    }

    morvik::Status minimize(uint64_t id) override {
        return x_->thread.call([id](XConn& c) {
            xlib().XIconifyWindow(c.get(), id, DefaultScreen(c.get()));
            return flush(c);
        });
    }

    morvik::Status restore(uint64_t id) override {
        return x_->thread.call([id](XConn& c) {
            client_message(c, id, "_NET_WM_STATE",
                           {0, long(c.atom("_NET_WM_STATE_MAXIMIZED_VERT")), long(c.atom("_NET_WM_STATE_MAXIMIZED_HORZ")), 2});
            if (has_state(c, id, "_NET_WM_STATE_HIDDEN")) {
                xlib().XMapWindow(c.get(), id);
                client_message(c, id, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
            }
            return flush(c);
        });
    }

    morvik::Status maximize(uint64_t id) override {
        return x_->thread.call([id](XConn& c) {
            client_message(c, id, "_NET_WM_STATE",
                           {1, long(c.atom("_NET_WM_STATE_MAXIMIZED_VERT")), long(c.atom("_NET_WM_STATE_MAXIMIZED_HORZ")), 2});
            return flush(c);
        });
    }

    morvik::Status move_resize(uint64_t id, const ScreenRect& r) override {
        return x_->thread.call([id, r](XConn& c) {
            auto ext = long_property(c, id, "_NET_FRAME_EXTENTS", XA_CARDINAL);  // left, right, top, bottom
            long l = 0, rt = 0, t = 0, b = 0;
            if (ext.size() == 4) l = long(ext[0]), rt = long(ext[1]), t = long(ext[2]), b = long(ext[3]);
            long w = std::max<long>(1, r.width - l - rt), h = std::max<long>(1, r.height - t - b);
            // Static gravity: x and y are where the client area goes; source: a pager.
            long flags = 10 | (0xF << 8) | (2 << 12);
            client_message(c, id, "_NET_MOVERESIZE_WINDOW", {flags, r.x + l, r.y + t, w, h});
            return flush(c);
        });
    }

    morvik::Status activate(uint64_t id) override {
        return x_->thread.call([id](XConn& c) {
            if (has_state(c, id, "_NET_WM_STATE_HIDDEN")) xlib().XMapWindow(c.get(), id);
            client_message(c, id, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
            xlib().XRaiseWindow(c.get(), id);
            return flush(c);
        });
    }

    Result<std::vector<WorkArea>> screens() override {
        return x_->thread.call([](XConn& c) -> Result<std::vector<WorkArea>> { return screens_of(c); });
    }

private:
    static std::vector<WorkArea> screens_of(XConn& c) {
        std::vector<WorkArea> out;
        int n = 0;
        if (c.extensions().randr) {
            if (XRRMonitorInfo* mons = xlib().XRRGetMonitors(c.get(), c.root(), True, &n)) {
                for (int i = 0; i < n; ++i)
                    out.push_back(WorkArea{mons[i].primary != 0, double(mons[i].x), double(mons[i].y),
                                           double(mons[i].width), double(mons[i].height)});
                xlib().XRRFreeMonitors(mons);
            }
        }
        if (out.empty()) {
            Screen* s = DefaultScreenOfDisplay(c.get());
            out.push_back(WorkArea{true, 0, 0, double(WidthOfScreen(s)), double(HeightOfScreen(s))});
        }
        bool any_primary = false;
        for (auto& s : out) any_primary = any_primary || s.primary;
        if (!any_primary) out.front().primary = true;
        // The desktop's work area (less panels) clips every screen.
        auto wa = long_property(c, c.root(), "_NET_WORKAREA", XA_CARDINAL);
        if (wa.size() >= 4) {
            double X = double(long(wa[0])), Y = double(long(wa[1])), W = double(wa[2]), H = double(wa[3]);
            for (auto& s : out) {
                double l = std::max(s.x, X), t = std::max(s.y, Y);
                double r = std::min(s.x + s.w, X + W), b = std::min(s.y + s.h, Y + H);
                if (r > l && b > t) s = WorkArea{s.primary, l, t, r - l, b - t};
            }
        }
        return out;
    }
    static Result<ScreenRect> rect_of(XConn& c, Window w) {
        Window root = 0, child = 0;
        int x = 0, y = 0, rx = 0, ry = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        x_last_error() = 0;
        if (!xlib().XGetGeometry(c.get(), w, &root, &x, &y, &width, &height, &border, &depth))
            return fail("the window is gone");
        xlib().XTranslateCoordinates(c.get(), w, root, 0, 0, &rx, &ry, &child);
        auto ext = long_property(c, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
        long l = 0, r = 0, t = 0, b = 0;
        if (ext.size() == 4) l = long(ext[0]), r = long(ext[1]), t = long(ext[2]), b = long(ext[3]);
        return ScreenRect{int32_t(rx - l), int32_t(ry - t), int32_t(width + l + r), int32_t(height + t + b)};
    }
    static morvik::Status flush(XConn& c) {
        if (!c.sync_ok()) return fail("the X server refused the window request");
        return {};
    }

    std::shared_ptr<WindowThread> x_;
};
// ---- the clipboard ----

// One thread owns a hidden window on its own connection: it holds the
// CLIPBOARD selection and answers other programs' requests for as long as
// our text must stay pasteable, and runs every clipboard request of the host
// in turn, so only it ever touches that connection.
class X11Clipboard final : public Clipboard {
public:
    explicit X11Clipboard(std::string display) : display_(std::move(display)) {}
    ~X11Clipboard() override {
        {
            std::unique_lock hold(mutex_);
            stopping_ = true;
            wake();
            // Every job was waited for by its caller, so a thread still
            // held after a moment is held by a server that stopped
            // answering, and is cut loose.
            auto ended = [&] { return !running_ && !starting_; };
            if (!cv_.wait_for(hold, kClipboardEndWait, ended)) cut_until(hold, ended);
        }
        if (thread_.joinable()) thread_.join();
        if (wake_[0] >= 0) ::close(wake_[0]), ::close(wake_[1]);
    }

    Result<uint64_t> sequence(Deadline by) override {
        uint64_t out = 0;
        if (auto r = run([&](Display*) { out = sequence_; }, by); !r) return fail(r.error());
        return out;
    }

    std::optional<SavedClipboard> save(size_t max_bytes, Deadline by) override {
        std::optional<SavedClipboard> out;
        (void)run([&](Display* d) { out = read_foreign(d, max_bytes, by); }, by);
        return out;
    }

    morvik::Status set_text(const std::string& utf8, Deadline by) override {
        SavedClipboard formats;
        for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"})
            formats.push_back({t, utf8});
        // Clipboard managers leave out what is marked as a secret, so the
        // pasted text stays out of their histories.
        formats.push_back({"x-kde-passwordManagerHint", "secret"});
        morvik::Status result;
        auto r = run(
            [&](Display* d) {
                if (!take_ownership(d, std::move(formats))) result = fail("another program kept the clipboard");
            },
            by);
        if (!r) return r;
        return result;
    }

    void write_back(const SavedClipboard& saved, Deadline by) override {
        (void)run(
            [&](Display* d) {
                if (saved.empty()) {
                    xlib().XSetSelectionOwner(d, clipboard_, kNone, CurrentTime);
                    owned_.clear();
                    drain(d);
                } else {
                    take_ownership(d, saved);
                }
            },
            by);
    }

private:
    using Job = std::function<void(Display*)>;

    // Runs the job on the owner thread and waits for it, until the deadline
    // of the job it belongs to (a start that waits for the server spends
    // it too) and a moment more for a job that ends right at it.
    morvik::Status run(Job job, Deadline by) {
        if (std::chrono::steady_clock::now() >= by) return fail(not_answering_error());
        const auto deadline = by + kClipboardCutGrace;
        std::unique_lock hold(mutex_);
        if (auto s = start_locked(hold, deadline); !s) return s;
        bool done = false;
        jobs_.push_back([&, job = std::move(job)](Display* d) {
            job(d);
            std::lock_guard h(mutex_);
            done = true;
            cv_.notify_all();
        });
        hold.unlock();
        wake();
        hold.lock();
        if (!cv_.wait_until(hold, deadline, [&] { return done || !running_; })) {
            // The server does not answer: its connection is cut, which ends
            // the thread and takes back every job it has not run.
            cut_until(hold, [&] { return done || !running_; });
            return fail(not_answering_error());
        }
        if (!done) return fail("the clipboard thread stopped");
        return {};
    }

    void cut_locked() {
        if (live_fd_ >= 0) ::shutdown(live_fd_, SHUT_RDWR);
    }

    // Cuts the connection and waits until `done` holds, cutting again each
    // second: the cut ends any call that waits on the server, and an open
    // ends by its own deadline, but a connection that opened after a cut
    // must be cut in turn.
    template <class Done>
    void cut_until(std::unique_lock<std::mutex>& hold, Done done) {
        do cut_locked();
        while (!cv_.wait_for(hold, std::chrono::seconds(1), done));
    }

    // Starts the owner thread, which opens its connection itself; a thread
    // whose display went away has ended, and the next request starts a new
    // one.
    morvik::Status start_locked(std::unique_lock<std::mutex>& hold, std::chrono::steady_clock::time_point deadline) {
        if (running_) return {};
        if (thread_.joinable()) thread_.join();
        if (wake_[0] < 0 && ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::from_errno(errno));
        starting_ = true;
        start_error_.reset();
        thread_ = std::thread([this, deadline] { loop(deadline); });
        auto started = [&] { return !starting_; };
        if (!cv_.wait_until(hold, deadline, started)) {
            // The server stopped answering as the thread set up its window:
            // cut, the thread ends by itself and the next request starts anew.
            cut_until(hold, started);
            if (!start_error_) return fail(not_answering_error());
        }
        if (start_error_) {
            thread_.join();
            return fail(*start_error_);
        }
        return {};
    }

    // The owner thread's connection and hidden window; false when no
    // display can be opened.
    bool open_window(Deadline by) {
        auto c = XConn::open(display_, by, XExtensions{.xfixes = true});
        if (!c) {
            std::lock_guard hold(mutex_);
            start_error_ = c.error();
            return false;
        }
        conn_.emplace(std::move(*c));
        {
            std::lock_guard hold(mutex_);
            live_fd_ = conn_->fd();
        }
        Display* d = conn_->get();
        clipboard_ = conn_->atom("CLIPBOARD");
        targets_ = conn_->atom("TARGETS");
        incoming_ = conn_->atom("MORVIK_CLIPBOARD");
        window_ = xlib().XCreateSimpleWindow(d, conn_->root(), -10, -10, 1, 1, 0, 0, 0);
        // Incremental transfers to us come as property changes on our window.
        xlib().XSelectInput(d, window_, PropertyChangeMask);
        incr_ = conn_->atom("INCR");
        // Larger formats go out incrementally, in pieces a request can carry.
        long max_request = xlib().XExtendedMaxRequestSize(d);
        if (max_request == 0) max_request = xlib().XMaxRequestSize(d);
        incr_chunk_ = std::clamp<size_t>(size_t(max_request) * 4 / 2, 4096, 256 * 1024);
        fixes_event_ = 0;
        if (conn_->extensions().xfixes) {
            fixes_event_ = conn_->xfixes_event();
            xlib().XFixesSelectSelectionInput(d, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
        }
        xlib().XSync(d, False);
        return true;
    }

    void wake() {
        if (wake_[1] >= 0) {
            char b = 1;
            (void)!::write(wake_[1], &b, 1);
        }
    }

    void loop(Deadline open_by) {
        x_thread_started();
        bool opened = open_window(open_by);
        {
            std::lock_guard hold(mutex_);
            starting_ = false;
            running_ = opened;
            cv_.notify_all();
        }
        if (!opened) return;
        Display* d = conn_->get();
        while (true) {
            drain(d);
            // The display went away: what we owned went with it.
            if (conn_->dead()) break;
            std::deque<Job> jobs;
            {
                std::lock_guard hold(mutex_);
                if (stopping_) break;
                jobs.swap(jobs_);
            }
            for (auto& j : jobs) j(d);
            drop_stalled_transfers(d);
            if (!jobs.empty()) continue;
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            ::poll(fds, 2, 1000);
            char buf[64];
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        owned_.clear();
        outgoing_.clear();
        {
            std::lock_guard hold(mutex_);
            live_fd_ = -1;
        }
        conn_.reset();
        std::lock_guard hold(mutex_);
        running_ = false;
        // Callers of jobs not run are answered by the stop.
        jobs_.clear();
        cv_.notify_all();
    }

    // Handles every event already here: requests for our contents, the loss
    // of the selection and owner changes.
    void drain(Display* d) {
        xlib().XSync(d, False);
        while (xlib().XPending(d)) {
            XEvent e;
            xlib().XNextEvent(d, &e);
            handle(d, e);
        }
    }

    void handle(Display* d, XEvent& e) {
        if (fixes_event_ && e.type == fixes_event_ + XFixesSelectionNotify) {
            ++sequence_;
        } else if (e.type == SelectionClear) {
            owned_.clear();
            if (!fixes_event_) ++sequence_;
        } else if (e.type == SelectionRequest) {
            answer(d, e.xselectionrequest);
        } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
            send_next_piece(d, e.xproperty.window, e.xproperty.atom);
        }
    }

    // One format going out to a requestor in pieces (INCR): each piece is
    // written once the requestor has deleted the one before; an empty piece
    // ends it.
    struct OutgoingTransfer {
        Window requestor = 0;
        Atom property = 0, type = 0;
        std::string bytes;
        size_t sent = 0;
        bool finished = false;  // the empty piece has been written
        std::chrono::steady_clock::time_point last;
    };

    void send_next_piece(Display* d, Window w, Atom property) {
        for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
            if (it->requestor != w || it->property != property) continue;
            if (it->finished) {
                outgoing_.erase(it);
                stop_watching(d, w);
                return;
            }
            size_t n = std::min(incr_chunk_, it->bytes.size() - it->sent);
            xlib().XChangeProperty(d, w, property, it->type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(it->bytes.data() + it->sent), int(n));
            it->sent += n;
            it->finished = n == 0;
            it->last = std::chrono::steady_clock::now();
            xlib().XFlush(d);
            return;
        }
    }

    void stop_watching(Display* d, Window w) {
        for (auto& t : outgoing_)
            if (t.requestor == w) return;
        xlib().XSelectInput(d, w, NoEventMask);
    }

    // A requestor that stopped taking pieces is given up on.
    void drop_stalled_transfers(Display* d) {
        auto now = std::chrono::steady_clock::now();
        for (auto it = outgoing_.begin(); it != outgoing_.end();) {
            if (now - it->last > kIncrStall) {
                Window w = it->requestor;
                it = outgoing_.erase(it);
                stop_watching(d, w);
            } else {
                ++it;
            }
        }
    }

    void answer(Display* d, const XSelectionRequestEvent& rq) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = rq.requestor;
        reply.selection = rq.selection;
        reply.target = rq.target;
        reply.time = rq.time;
        reply.property = kNone;
        Atom prop = rq.property ? rq.property : rq.target;
        if (rq.selection == clipboard_ && !owned_.empty()) {
            if (rq.target == targets_) {
                std::vector<Atom> atoms{targets_};
                for (auto& f : owned_) atoms.push_back(xlib().XInternAtom(d, f.format.c_str(), False));
                xlib().XChangeProperty(d, rq.requestor, prop, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(atoms.data()), int(atoms.size()));
                reply.property = prop;
            } else {
                char* name = xlib().XGetAtomName(d, rq.target);
                for (auto& f : owned_) {
                    if (name && f.format == name) {
                        Atom type = f.format == "UTF8_STRING" || f.format == "TEXT" ? xlib().XInternAtom(d, "UTF8_STRING", False)
                                                                                     : rq.target;
                        if (f.bytes.size() > incr_chunk_) {
                            // Too large for one request: announced as INCR
                            // with its size, then written piece by piece.
                            long size = long(f.bytes.size());
                            xlib().XSelectInput(d, rq.requestor, PropertyChangeMask);
                            xlib().XChangeProperty(d, rq.requestor, prop, incr_, 32, PropModeReplace,
                                            reinterpret_cast<unsigned char*>(&size), 1);
                            outgoing_.push_back(
                                {rq.requestor, prop, type, f.bytes, 0, false, std::chrono::steady_clock::now()});
                        } else {
                            xlib().XChangeProperty(d, rq.requestor, prop, type, 8, PropModeReplace,
                                            reinterpret_cast<const unsigned char*>(f.bytes.data()), int(f.bytes.size()));
                        }
                        reply.property = prop;
                        break;
                    }
                }
                if (name) xlib().XFree(name);
            }
        }
        xlib().XSendEvent(d, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        xlib().XFlush(d);
    }

    bool take_ownership(Display* d, SavedClipboard formats) {
        owned_ = std::move(formats);
        xlib().XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
        bool ours = xlib().XGetSelectionOwner(d, clipboard_) == window_;
        if (!ours) owned_.clear();
        drain(d);
        return ours;
    }

    // Waits for an event about our window (a SelectionNotify, or a
    // property's new value for an incremental transfer) until `deadline`,
    // handling every other event meanwhile.
    bool wait_for(Display* d, XEvent& out, std::chrono::steady_clock::time_point deadline, int type) {
        while (true) {
            while (xlib().XPending(d)) {
                xlib().XNextEvent(d, &out);
                if (out.type == type && type == SelectionNotify && out.xselection.requestor == window_) return true;
                if (out.type == type && type == PropertyNotify && out.xproperty.window == window_ &&
                    out.xproperty.atom == incoming_ && out.xproperty.state == PropertyNewValue)
                    return true;
                handle(d, out);
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            ::poll(&fd, 1, int(std::min<long long>(left + 1, 50)));
        }
    }

    struct Converted {
        Atom type = 0;
        int format = 0;
        std::string bytes;
    };
    enum class ConvertEnd : uint8_t { done, refused, late, too_large };

    // Asks the owner for one target and reads the answer, whole or in
    // pieces (INCR), until `deadline`. More than `max_bytes` is too large.
    ConvertEnd convert(Display* d, Atom target, Converted& out, size_t max_bytes,
                       std::chrono::steady_clock::time_point deadline) {
        xlib().XDeleteProperty(d, window_, incoming_);
        xlib().XConvertSelection(d, clipboard_, target, incoming_, window_, CurrentTime);
        xlib().XFlush(d);
        XEvent e;
        if (!wait_for(d, e, deadline, SelectionNotify)) return ConvertEnd::late;
        if (e.xselection.property == kNone) return ConvertEnd::refused;
        auto take = [&](Converted& piece) {
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            bool ok = xlib().XGetWindowProperty(d, window_, incoming_, 0, 0x7fffffff, True, AnyPropertyType, &piece.type,
                                         &piece.format, &count, &after, &data) == Success;
            if (ok && data) {
                size_t unit = piece.format == 32 ? sizeof(long) : piece.format == 16 ? sizeof(short) : 1;
                piece.bytes.assign(reinterpret_cast<char*>(data), count * unit);
            }
            if (data) xlib().XFree(data);
            return ok;
        };
        Converted first;
        if (!take(first)) return ConvertEnd::refused;
        if (first.type != incr_) {
            if (first.bytes.size() > max_bytes) return ConvertEnd::too_large;
            out = std::move(first);
            return ConvertEnd::done;
        }
        // Incremental: the property's deletion above asked for the first
        // piece; each piece read (and deleted) asks for the next, and an
        // empty one ends the transfer.
        out = Converted{};
        bool too_large = false;
        while (true) {
            if (!wait_for(d, e, deadline, PropertyNotify)) return ConvertEnd::late;
            Converted piece;
            if (!take(piece)) return ConvertEnd::refused;
            if (piece.bytes.empty()) break;
            if (out.bytes.size() + piece.bytes.size() > max_bytes) too_large = true;
            if (!too_large) out.bytes += piece.bytes;  // the rest is read and let go, so the owner finishes
            out.type = piece.type;
            out.format = piece.format;
        }
        return too_large ? ConvertEnd::too_large : ConvertEnd::done;
    }

    std::optional<SavedClipboard> read_foreign(Display* d, size_t max_bytes, Deadline by) {
        drain(d);
        if (!owned_.empty()) return owned_;
        if (xlib().XGetSelectionOwner(d, clipboard_) == kNone) return SavedClipboard{};
        // The whole save has one second: a paste never waits longer for an
        // owner that is slow or silent about some of its formats.
        const auto deadline = std::min(by, std::chrono::steady_clock::now() + kClipboardSaveLimit);
        Converted list;
        if (convert(d, targets_, list, 1 << 20, deadline) != ConvertEnd::done || list.format != 32) return std::nullopt;
        std::vector<Atom> atoms(list.bytes.size() / sizeof(long));
        for (size_t i = 0; i < atoms.size(); ++i) atoms[i] = Atom(reinterpret_cast<const long*>(list.bytes.data())[i]);
        SavedClipboard out;
        size_t total = 0;
        std::vector<std::string> late;
        for (Atom a : atoms) {
            char* name = xlib().XGetAtomName(d, a);
            if (!name) continue;
            std::string n = name;
            xlib().XFree(name);
            // Requests about the selection itself, not its contents.
            if (n == "TARGETS" || n == "MULTIPLE" || n == "TIMESTAMP" || n == "SAVE_TARGETS" || n == "DELETE") continue;
            if (std::chrono::steady_clock::now() >= deadline) {
                late.push_back(n);
                continue;
            }
            Converted data;
            ConvertEnd end = convert(d, a, data, max_bytes - total, deadline);
            if (end == ConvertEnd::late) late.push_back(n);
            if (end != ConvertEnd::done || data.format != 8 || data.bytes.empty()) continue;
            total += data.bytes.size();
            out.push_back({n, std::move(data.bytes)});
        }
        if (!late.empty())
            log_line("pc", fmt::format("the clipboard's owner gave {} format(s) too late to keep: {}", late.size(),
                                       log_escape(join_names(late))));
        return out;
    }

    static std::string join_names(const std::vector<std::string>& names) {
        std::string out;
        for (size_t i = 0; i < names.size() && i < 8; ++i) out += (i ? ", " : "") + names[i];
        if (names.size() > 8) out += ", …";
        return out;
    }

    std::string display_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool running_ = false, stopping_ = false, starting_ = false;
    std::optional<Error> start_error_;
    std::thread thread_;
    int wake_[2] = {-1, -1};
    int live_fd_ = -1;  // the connection's socket while it is open
    // Owner thread only, once started.
    std::optional<XConn> conn_;
    Window window_ = 0;
    Atom clipboard_ = 0, targets_ = 0, incoming_ = 0, incr_ = 0;
    size_t incr_chunk_ = 256 * 1024;
    std::list<OutgoingTransfer> outgoing_;
    int fixes_event_ = 0;
    uint64_t sequence_ = 0;
    SavedClipboard owned_;
};

}  // namespace

std::shared_ptr<Keyboard> x11_keyboard(const std::string& display) { return std::make_shared<X11Keyboard>(display); }
std::shared_ptr<Mouse> x11_mouse(const std::string& display) { return std::make_shared<X11Mouse>(display); }
std::shared_ptr<WindowSystem> x11_windows(const std::string& display) { return std::make_shared<X11Windows>(display); }
std::shared_ptr<Clipboard> x11_clipboard(const std::string& display) { return std::make_shared<X11Clipboard>(display); }

morvik::Status x11_screen_off(const std::string& display) {
    auto x = one_per_display<WindowThread>(display);
    return x->thread.call([](XConn& c) -> morvik::Status {
        if (!c.extensions().dpms || !xlib().DPMSCapable(c.get()))
            return fail("the display can't turn its screens off (no DPMS)");
        CARD16 level = 0;
        BOOL enabled = 0;
        xlib().DPMSInfo(c.get(), &level, &enabled);
        if (!enabled) xlib().DPMSEnable(c.get());
        xlib().DPMSForceLevel(c.get(), DPMSModeOff);
        if (!c.sync_ok()) return fail("the display refused to turn its screens off");
        xlib().DPMSInfo(c.get(), &level, &enabled);
        if (level != DPMSModeOff) return fail("the display refused to turn its screens off");
        return {};
    });
}

}  // namespace morvik
