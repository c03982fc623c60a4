/*
 * Stands in for the keyboard, mouse, windows, clipboard, programs, power, popups and file manager,
 * so code that drives a desktop can be tested without one. A test makes a `FakeDesktop`, sets
 * refusals or pretended state in its public members, hands `desktop()` to the code under test and
 * then reads the records. Both sides share the same fakes through shared pointers. Where a fake
 * has a mutex, its methods lock it themselves, so a caller must not hold it while calling them.
 */
#pragma once
// Fakes of the desktop interfaces: each records what reached it, with the
// time, and can be told to fail.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/thread_group.hpp"
#include "platform/desktop.hpp"

namespace morvik {

using FakeClock = std::chrono::steady_clock;

// One entry of the keyboard's log. Down and Up fill `key` and leave `text` empty; Type does the
// reverse.
struct KeyEvent {
    enum Kind { Down, Up, Type } kind;
    InputKey key;
    std::string text;
    FakeClock::time_point at;
};

// `open` gives out inputs that all write into `log`. Refusals are looked up at each call, so a
// test can change them under the mutex while an input is open.
class FakeKeyboard final : public Keyboard {
public:
    Result<std::unique_ptr<KeyInput>> open() override;
    void on_reconnect(std::function<void()> hook) override {
        std::lock_guard h(mutex);
        // One hook is kept; a later call replaces it.
        reconnect_hook = std::move(hook);
    }
    // What the input layer does once its display is back.
    void reconnected() {
        std::function<void()> hook;
        {
            std::lock_guard h(mutex);
            // Copied under the lock but called after it is released, since a hook that opens the
            // keyboard again needs the same mutex.
            hook = reconnect_hook;
        }
        if (hook) hook();
    }

    // Returns a copy, so the caller can walk through it while other threads go on pressing keys.
    std::vector<KeyEvent> events() const {
        std::lock_guard h(mutex);
        return log;
    }
    // "d:<key>" / "u:<key>" / "t:<text>", keys as "c" for a character or "#hex" for a virtual key.
    std::vector<std::string> trace() const;

    // Mutable because `events` is const and still has to lock it.
    mutable std::mutex mutex;
    std::vector<KeyEvent> log;
    std::optional<std::string> refuse_open;  // open fails with this text
    std::set<uint16_t> refuse_press_vk;      // pressing these fails
    // The same for characters; it has no effect on a key that has a virtual key code.
    std::set<char32_t> refuse_press_ch;
    // While true, releases fail and are not logged; presses still work.
    bool refuse_release = false;
    int opened = 0;
    std::function<void()> reconnect_hook;
};

// One entry of the mouse's log; `a` and `b` are read according to `kind`, and `b` is 0 for a
// button.
struct MouseEvent {
    enum Kind { Move, Down, Up, Wheel } kind;
    int32_t a = 0, b = 0;  // x, y / button / vertical, steps
    // Lets a test compare an event, or a whole log, with the expected one.
    bool operator==(const MouseEvent&) const = default;
};

class FakeMouse final : public Mouse {
public:
    Result<std::unique_ptr<MouseInput>> open() override;
    std::mutex mutex;
    std::vector<MouseEvent> log;
    std::optional<std::string> refuse_open;
    // Fails each action of an input that is already open, while `refuse_open` fails the opening
    // itself.
    bool refuse_input = false;
};

struct FakeWindow {
    uint64_t id = 0;
    std::string exe;
    ScreenRect rect;
    // Without it `visible_frame` answers nothing, and only `rect` describes the window.
    std::optional<ScreenRect> frame;  // the drawn part, when set
    bool minimized = false, maximized = false;
};

// Window calls are written to `calls` and also change the matching `FakeWindow`, so a later query
// sees the result: after `minimize`, `is_minimized` is true until `restore`.
class FakeWindows final : public WindowSystem {
public:
    Result<std::vector<TopWindow>> top_windows() override;
    Result<std::optional<TopWindow>> foreground() override;
    Result<ScreenRect> window_rect(uint64_t id) override;
    std::optional<ScreenRect> visible_frame(uint64_t id) override;
    bool is_minimized(uint64_t id) override;
    bool is_maximized(uint64_t id) override;
    Status minimize(uint64_t id) override;
    Status restore(uint64_t id) override;
    Status maximize(uint64_t id) override;
    Status move_resize(uint64_t id, const ScreenRect& r) override;
    Status activate(uint64_t id) override;
    Result<std::vector<WorkArea>> screens() override { return work_areas; }

    // The caller must hold `mutex` if other threads use the fake. The result is null for an
    // unknown id.
    FakeWindow* find(uint64_t id);

    std::mutex mutex;
    std::vector<FakeWindow> windows;  // front first
    // Kept apart from the order of `windows`: `activate` sets this and does not reorder the list.
    // Empty means that no window is in front.
    std::optional<uint64_t> front;
    std::vector<WorkArea> work_areas;
    std::vector<std::string> calls;  // "minimize 3", "move 3 x y w h" …
    // When false, `activate` is still recorded and succeeds, but `front` stays as it was.
    bool activate_brings_to_front = true;
    // Called on the thread that asks for the window in front.
    std::function<void()> on_foreground;
};

// Holds the contents and a sequence number that goes up by one with each `set_text`, `write_back`
// and `user_copies`. An unchanged number therefore means that none of them ran in between. The
// deadlines are ignored, since nothing here waits.
class FakeClipboard final : public Clipboard {
public:
    Result<uint64_t> sequence(Deadline) override {
        std::lock_guard h(mutex);
        return seq;
    }
    std::optional<SavedClipboard> save(size_t max_bytes, Deadline) override;
    Status set_text(const std::string& utf8, Deadline) override;
    void write_back(const SavedClipboard& saved, Deadline) override;
    // What a user's copy does.
    void user_copies(const std::string& text);
    std::string text() {
        std::lock_guard h(mutex);
        // Gives the bytes of the first format only, whatever its name, and "" when the clipboard
        // is empty.
        return contents.empty() ? std::string() : contents.front().bytes;
    }

    std::mutex mutex;
    SavedClipboard contents;
    uint64_t seq = 1;
    // Makes `save` give nothing; the try still counts in `saves`.
    bool unreadable = false;
    bool refuse_set = false;
    int saves = 0, write_backs = 0;
};

// Starts and closes no real process: requests are recorded, and `close_app` answers with the
// number that `running` holds for the name, or 0 when it has none.
class FakeProcesses final : public Processes {
public:
    Status spawn(const std::string& program, const std::vector<std::string>& args) override;
    Status open_default(const std::string& target) override;
    Result<int> close_app(const std::string& program_name, bool force) override;

    std::mutex mutex;
    std::vector<std::vector<std::string>> spawned;  // program, then its arguments
    std::vector<std::string> opened;
    // The program name and whether closing was forced.
    std::vector<std::pair<std::string, bool>> closed;
    std::set<std::string> missing_programs;  // spawning these fails
    std::optional<std::string> refuse_open;
    std::map<std::string, int> running;  // program name -> processes
};

class FakePower final : public Power {
public:
    Status lock() override { return record("lock"); }
    Status sleep() override { return record("sleep"); }
    Status screen_off() override { return record("screen_off"); }
    std::vector<std::string> calls;
    std::optional<std::string> refuse;

private:
    Status record(std::string what) {
        // Recorded before the refusal is looked at, so a refused call shows in `calls` too.
        calls.push_back(std::move(what));
        if (refuse) return std::unexpected(Error(*refuse));
        return {};
    }
};

// Records every popup; with `hold` set each stays up like a real one, for
// its time or until stopped.
class FakeNotifier final : public Notifier {
public:
    Status show(const std::string& title, const std::string& text, int show_ms, std::stop_token stop) override {
        {
            std::lock_guard h(mutex);
            // Recorded in a scope of its own, so the lock is free during the sleep below and `all`
            // can be read while a popup is still up.
            shown.push_back({title, text, show_ms});
        }
        // The result is dropped on purpose: a popup that was stopped early succeeds like one that
        // stayed its full time.
        if (hold) (void)sleep_unless_stopped(stop, std::chrono::milliseconds(show_ms));
        return {};
    }
    // Atomic because `show` reads it after giving up the mutex.
    std::atomic<bool> hold{false};
    struct Shown {
        std::string title, text;
        int ms;
    };
    std::vector<Shown> all() {
        std::lock_guard h(mutex);
        return shown;
    }
    std::mutex mutex;
    std::vector<Shown> shown;
};

// Records every file it was asked to show; `refuse` makes it fail.
class FakeFileManager final : public FileManager {
public:
    Status show_in_folder(const std::filesystem::path& file) override {
        std::lock_guard h(mutex);
        // Comes before the refusal, so a file whose showing failed is in the list as well.
        shown.push_back(file);
        if (refuse) return std::unexpected(Error(*refuse));
        return {};
    }
    std::mutex mutex;
    std::vector<std::filesystem::path> shown;
    std::optional<std::string> refuse;
};

// One fake of each kind. The members stay typed as fakes, so a test reaches their records and
// settings without a cast.
struct FakeDesktop {
    std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
    std::shared_ptr<FakeMouse> mouse = std::make_shared<FakeMouse>();
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>();
    std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    std::shared_ptr<FakeFileManager> files = std::make_shared<FakeFileManager>();
    // Each call builds a new `Desktop` over the same fakes, so what reaches one copy shows in the
    // records of all.
    Desktop desktop() const {
        Desktop d{keyboard, mouse, windows, clipboard, processes, power, notifier};
        d.files = files;
        return d;
    }
};

}  // namespace morvik
