/*
 * Carries out the desktop calls in memory: most take the fake's mutex, look at its refusal
 * settings, then record the call or change the pretended state. Opening the keyboard or the mouse
 * gives a small input object that writes into the log of the fake that opened it, so all inputs of
 * one fake share one ordered log. The window, clipboard and process fakes answer from plain
 * containers that a test fills beforehand and reads afterwards.
 */
#include "support/fake_desktop.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace morvik {

namespace {

// A virtual key wins over the character: `vk` 13 gives "#0d", while `vk` 0 with `ch` 'a' gives
// "a".
std::string key_text(const InputKey& k) {
    if (k.vk) return fmt::format("#{:02x}", k.vk);
    std::string s;
    utf8_append(s, k.ch);
    return s;
}

class FakeKeyInput final : public KeyInput {
public:
    // Keeps a reference only, so the keyboard must outlive each input it opened.
    explicit FakeKeyInput(FakeKeyboard& kb) : kb_(kb) {}
    Status press(const InputKey& key) override {
        std::lock_guard h(kb_.mutex);
        // The character set is looked at only for keys without a virtual key. A refused press
        // returns before the log, so it leaves no event.
        if ((key.vk && kb_.refuse_press_vk.contains(key.vk)) || (!key.vk && kb_.refuse_press_ch.contains(key.ch)))
            return std::unexpected(Error("the key was refused"));
        kb_.log.push_back({KeyEvent::Down, key, {}, FakeClock::now()});
        return {};
    }
    Status release(const InputKey& key) override {
        std::lock_guard h(kb_.mutex);
        // A refused release is not logged either: the key's last event stays Down, as for a key
        // that is stuck.
        if (kb_.refuse_release) return std::unexpected(Error("the key stuck"));
        kb_.log.push_back({KeyEvent::Up, key, {}, FakeClock::now()});
        return {};
    }
    Status type_text(const std::string& text) override {
        std::lock_guard h(kb_.mutex);
        // The whole text is one event; it is not split into presses and releases.
        kb_.log.push_back({KeyEvent::Type, {}, text, FakeClock::now()});
        return {};
    }

private:
    FakeKeyboard& kb_;
};

class FakeMouseInput final : public MouseInput {
public:
    explicit FakeMouseInput(FakeMouse& m) : m_(m) {}
    // The two numbers of an event depend on its kind. A move to 10, 20 is {Move, 10, 20}; a wheel
    // call with `vertical` true and -3 steps is {Wheel, 1, -3}.
    Status move_to(int32_t x, int32_t y) override { return add({MouseEvent::Move, x, y}); }
    Status button(MouseButton b, bool down) override {
        return add({down ? MouseEvent::Down : MouseEvent::Up, int32_t(b), 0});
    }
    Status wheel(bool vertical, int32_t steps) override { return add({MouseEvent::Wheel, vertical ? 1 : 0, steps}); }

private:
    // Every mouse action ends here, so `refuse_input` stops all of them and a refused one is not
    // logged.
    Status add(MouseEvent e) {
        std::lock_guard h(m_.mutex);
        if (m_.refuse_input) return std::unexpected(Error("the pointer is grabbed"));
        m_.log.push_back(e);
        return {};
    }
    FakeMouse& m_;
};

}  // namespace

Result<std::unique_ptr<KeyInput>> FakeKeyboard::open() {
    std::lock_guard h(mutex);
    if (refuse_open) return std::unexpected(Error(*refuse_open));
    // Counts only opens that succeeded.
    ++opened;
    return std::unique_ptr<KeyInput>(new FakeKeyInput(*this));
}

std::vector<std::string> FakeKeyboard::trace() const {
    std::vector<std::string> out;
    // `events` returns a copy, so the lock is not held while the text is built.
    for (const auto& e : events()) {
        if (e.kind == KeyEvent::Type) out.push_back("t:" + e.text);
        else out.push_back((e.kind == KeyEvent::Down ? "d:" : "u:") + key_text(e.key));
    }
    return out;
}

Result<std::unique_ptr<MouseInput>> FakeMouse::open() {
    std::lock_guard h(mutex);
    if (refuse_open) return std::unexpected(Error(*refuse_open));
    return std::unique_ptr<MouseInput>(new FakeMouseInput(*this));
}

// Takes no lock: the methods here call it with `mutex` already held, and locking that again would
// deadlock. The pointer leads into `windows` and holds only until that vector changes.
FakeWindow* FakeWindows::find(uint64_t id) {
    for (auto& w : windows)
        if (w.id == id) return &w;
    return nullptr;
}

Result<std::vector<TopWindow>> FakeWindows::top_windows() {
    std::lock_guard h(mutex);
    std::vector<TopWindow> out;
    for (auto& w : windows) out.push_back({w.id, w.exe});
    return out;
}

Result<std::optional<TopWindow>> FakeWindows::foreground() {
    // Runs before the lock is taken, so the hook may lock `mutex` itself and change `front`; the
    // answer below then shows the change.
    if (on_foreground) on_foreground();
    std::lock_guard h(mutex);
    if (!front) return std::optional<TopWindow>();
    FakeWindow* w = find(*front);
    // An id in front that is not in `windows` is still reported, with an empty program name.
    return std::optional<TopWindow>(TopWindow{*front, w ? w->exe : std::string()});
}

Result<ScreenRect> FakeWindows::window_rect(uint64_t id) {
    std::lock_guard h(mutex);
    FakeWindow* w = find(id);
    // An unknown id is an error here, while the three queries below answer it with nothing or
    // false.
    if (!w) return std::unexpected(Error("gone"));
    return w->rect;
}

std::optional<ScreenRect> FakeWindows::visible_frame(uint64_t id) {
    std::lock_guard h(mutex);
    FakeWindow* w = find(id);
    return w ? w->frame : std::nullopt;
}

bool FakeWindows::is_minimized(uint64_t id) {
    std::lock_guard h(mutex);
    FakeWindow* w = find(id);
    return w && w->minimized;
}

bool FakeWindows::is_maximized(uint64_t id) {
    std::lock_guard h(mutex);
    FakeWindow* w = find(id);
    return w && w->maximized;
}

Status FakeWindows::minimize(uint64_t id) {
    std::lock_guard h(mutex);
    // Recorded before the lookup: a call for an unknown id also shows in `calls` and succeeds,
    // here and in the four methods below.
    calls.push_back(fmt::format("minimize {}", id));
    if (FakeWindow* w = find(id)) w->minimized = true;
    return {};
}

Status FakeWindows::restore(uint64_t id) {
    std::lock_guard h(mutex);
    calls.push_back(fmt::format("restore {}", id));
    if (FakeWindow* w = find(id)) w->minimized = w->maximized = false;
    return {};
}

Status FakeWindows::maximize(uint64_t id) {
    std::lock_guard h(mutex);
    calls.push_back(fmt::format("maximize {}", id));
    if (FakeWindow* w = find(id)) w->maximized = true;
    return {};
}

Status FakeWindows::move_resize(uint64_t id, const ScreenRect& r) {
    std::lock_guard h(mutex);
    calls.push_back(fmt::format("move {} {} {} {} {}", id, r.x, r.y, r.width, r.height));
    // Only `rect` follows the move; `frame` and the two flags stay as the test set them.
    if (FakeWindow* w = find(id)) w->rect = r;
    return {};
}

Status FakeWindows::activate(uint64_t id) {
    std::lock_guard h(mutex);
    calls.push_back(fmt::format("activate {}", id));
    if (activate_brings_to_front) front = id;
    return {};
}

std::optional<SavedClipboard> FakeClipboard::save(size_t max_bytes, Deadline) {
    std::lock_guard h(mutex);
    ++saves;
    if (unreadable) return std::nullopt;
    SavedClipboard out;
    size_t total = 0;
    for (auto& f : contents) {
        // A format that does not fit is left out, and later smaller ones may still go in. With a
        // limit of 10 and sizes 6, 8 and 4, the first and the third are saved.
        if (total + f.bytes.size() > max_bytes) continue;
        total += f.bytes.size();
        out.push_back(f);
    }
    return out;
}

Status FakeClipboard::set_text(const std::string& utf8, Deadline) {
    std::lock_guard h(mutex);
    if (refuse_set) return std::unexpected(Error("refused"));
    // Replaces every format, so what was there before survives only in a copy from `save`.
    contents = {{"UTF8_STRING", utf8}};
    ++seq;
    return {};
}

void FakeClipboard::write_back(const SavedClipboard& saved, Deadline) {
    std::lock_guard h(mutex);
    contents = saved;
    // Writing back counts as a change too, so the sequence number moves on and never returns to
    // its earlier value.
    ++seq;
    ++write_backs;
}

void FakeClipboard::user_copies(const std::string& text) {
    // Does not look at `refuse_set`, so a test can change the clipboard even while the code's own
    // writes fail.
    std::lock_guard h(mutex);
    contents = {{"UTF8_STRING", text}};
    ++seq;
}

Status FakeProcesses::spawn(const std::string& program, const std::vector<std::string>& args) {
    std::lock_guard h(mutex);
    // A missing program is not added to `spawned`.
    if (missing_programs.contains(program)) return std::unexpected(Error("No such file or directory"));
    std::vector<std::string> line{program};
    line.insert(line.end(), args.begin(), args.end());
    spawned.push_back(std::move(line));
    return {};
}

Status FakeProcesses::open_default(const std::string& target) {
    std::lock_guard h(mutex);
    if (refuse_open) return std::unexpected(Error(*refuse_open));
    opened.push_back(target);
    return {};
}

Result<int> FakeProcesses::close_app(const std::string& program_name, bool force) {
    std::lock_guard h(mutex);
    // Recorded even when nothing by that name runs. `running` is left alone, so a second call
    // gives the same count.
    closed.emplace_back(program_name, force);
    auto it = running.find(program_name);
    return it == running.end() ? 0 : it->second;
}

}  // namespace morvik
