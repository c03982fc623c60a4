#pragma once
// The PC's desktop behind small interfaces: keyboard and mouse input, windows
// and screens, the clipboard, processes, power and popups. The program picks
// the implementations once at start (`desktop_linux`) and hands them down;
// tests hand down fakes that record what reached them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/file_manager.hpp"
#include "platform/media_session.hpp"
#include "platform/webcams.hpp"

namespace morvik {

// One key as the input layer knows it: a virtual key (the code the key
// tables of the PC verbs use, media keys included) or a printable character.
struct InputKey {
    uint16_t vk = 0;     // a virtual-key code, 0 for a character key
    char32_t ch = 0;     // the character of a character key
    bool operator==(const InputKey&) const = default;
};

// One open input handle: presses and releases exactly what it is told.
class KeyInput {
public:
    virtual ~KeyInput() = default;
    virtual Status press(const InputKey& key) = 0;
    virtual Status release(const InputKey& key) = 0;
    // Types UTF-8 text as characters; a tab goes out as the Tab key and a
    // line feed as the Enter key.
    virtual Status type_text(const std::string& text) = 0;
};

class Keyboard {
public:
    virtual ~Keyboard() = default;
    virtual Result<std::unique_ptr<KeyInput>> open() = 0;
    // Puts back any keys the input layer added to the keyboard map for
    // characters the layout lacks (the host calls it as it ends).
    virtual void restore_map() {}
    // As the host ends: lets go of every key and mouse button the input
    // layer holds and puts its keyboard map back, and waits, until `until`
    // at most, for the desktop to confirm it has all of that; past it the
    // log names the keys that may still be down.
    virtual void release_all(std::chrono::steady_clock::time_point /*until*/) {}
    // Sets the one function the input layer runs once it has its display
    // again after losing it, when keys it could not let go meanwhile can be
    // let go. It runs on the input layer's own thread, so it hands any key
    // work to another thread rather than waiting for it.
    virtual void on_reconnect(std::function<void()> hook) {}
};

enum class MouseButton : uint8_t { Left, Middle, Right };

class MouseInput {
public:
    virtual ~MouseInput() = default;
    // To (x, y) in pixels of the primary screen.
    virtual Status move_to(int32_t x, int32_t y) = 0;
    virtual Status button(MouseButton b, bool down) = 0;
    // Wheel steps: vertical positive is down, horizontal positive is right.
    virtual Status wheel(bool vertical, int32_t steps) = 0;
};

class Mouse {
public:
    virtual ~Mouse() = default;
    virtual Result<std::unique_ptr<MouseInput>> open() = 0;
};

// A rectangle in screen pixels.
struct ScreenRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// One screen: whether it is the primary one and its work area (the screen
// less panels and docks).
struct WorkArea {
    bool primary = false;
    double x = 0, y = 0, w = 0, h = 0;
};

// A top-level window the user sees, and the program that owns it.
struct TopWindow {
    uint64_t id = 0;
    std::filesystem::path exe;  // empty when its process is not known
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // Visible top-level windows without an owner, front first.
    virtual Result<std::vector<TopWindow>> top_windows() = 0;
    // The window in front, or none.
    virtual Result<std::optional<TopWindow>> foreground() = 0;
    // The window's whole rectangle, decorations included.
    virtual Result<ScreenRect> window_rect(uint64_t id) = 0;
    // The part of the window that is drawn, when the desktop gives it apart
    // from the whole rectangle (invisible resize borders).
    virtual std::optional<ScreenRect> visible_frame(uint64_t id) = 0;
    virtual bool is_minimized(uint64_t id) = 0;
    virtual bool is_maximized(uint64_t id) = 0;
    virtual Status minimize(uint64_t id) = 0;
    virtual Status restore(uint64_t id) = 0;
    virtual Status maximize(uint64_t id) = 0;
    // Places the whole window (decorations included) without raising it.
    virtual Status move_resize(uint64_t id, const ScreenRect& r) = 0;
    // Raises the window and gives it the focus.
    virtual Status activate(uint64_t id) = 0;
    // Every screen, in no particular order.
    virtual Result<std::vector<WorkArea>> screens() = 0;
};

// The clipboard's contents as saved before a paste: (format, bytes) pairs in
// the order the owner lists them.
struct ClipboardFormat {
    std::string format;
    std::string bytes;
    bool operator==(const ClipboardFormat&) const = default;
};
using SavedClipboard = std::vector<ClipboardFormat>;

// Each call is done by `by`, the deadline of the job it is part of, or
// fails: a desktop that did not answer by then fails it with "the X display
// isn't answering", and every later call of the job fails at once.
class Clipboard {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    virtual ~Clipboard() = default;
    // A number that changes whenever anything (this host included) puts
    // something on the clipboard.
    virtual Result<uint64_t> sequence(Deadline by) = 0;
    // The current contents, at most `max_bytes` of format data in all; a
    // format that would pass the cap is left out. None when the clipboard
    // cannot be read now.
    virtual std::optional<SavedClipboard> save(size_t max_bytes, Deadline by) = 0;
    // Puts the text on the clipboard, kept out of clipboard histories where
    // the desktop allows it.
    virtual Status set_text(const std::string& utf8, Deadline by) = 0;
    // Puts saved contents back; an empty list leaves the clipboard empty.
    virtual void write_back(const SavedClipboard& saved, Deadline by) = 0;
};

class Processes {
public:
    virtual ~Processes() = default;
    // Starts a program with these arguments (each one argument, no shell),
    // input and output connected to nothing, and lets it go.
    virtual Status spawn(const std::string& program, const std::vector<std::string>& args) = 0;
    // Hands a file or web address to the desktop's default handler.
    virtual Status open_default(const std::string& target) = 0;
    // Asks every process of this user whose program is `program_name`
    // (compared without letter case) to end, or ends it when forced.
    // The number of processes asked.
    virtual Result<int> close_app(const std::string& program_name, bool force) = 0;
};

class Power {
public:
    virtual ~Power() = default;
    virtual Status lock() = 0;
    virtual Status sleep() = 0;
    virtual Status screen_off() = 0;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows a popup and blocks for `show_ms`, or until `stop` is asked,
    // before taking it away.
    virtual Status show(const std::string& title, const std::string& text, int show_ms, std::stop_token stop) = 0;
};

// The set the program hands down.
struct Desktop {
    std::shared_ptr<Keyboard> keyboard;
    std::shared_ptr<Mouse> mouse;
    std::shared_ptr<WindowSystem> windows;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<Processes> processes;
    std::shared_ptr<Power> power;
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<MediaSession> media;
    std::shared_ptr<Webcams> webcams;
    std::shared_ptr<FileManager> files;
};

// Where the Linux implementations connect: the X display (empty: $DISPLAY)
// and the D-Bus addresses (empty: the user's session bus and the system bus).
struct DesktopPlaces {
    std::string display;
    std::string session_bus;
    std::string system_bus;
};

// X11 with XTest and EWMH for keys, mouse, windows, the clipboard and screen
// off; logind for lock and sleep; desktop notifications for popups;
// posix_spawn and xdg-open for programs. Without an X display each input,
// window and clipboard call fails with an error naming what is missing.
Desktop desktop_linux(const DesktopPlaces& places = {});

}  // namespace morvik
