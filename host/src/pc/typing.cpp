#include "pc/typing.hpp"

#include <chrono>
#include <thread>

#include "core/log.hpp"
#include "pc/keys.hpp"

namespace morvik {

namespace {

bool enter_after(const Json& settings) {
    const Json* e = json_member(settings, "enter");
    if (!e) return false;
    if (e->is_boolean()) return e->get<bool>();
    return e->is_string() && e->get_ref<const std::string&>() == "yes";
}

Status press_enter_after(Keyboard& keyboard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return keys_press_release(keyboard, {vk_key(vk::Return)}, 0);
}

}  // namespace

Status text_step(Keyboard& keyboard, const std::shared_ptr<Clipboard>& clipboard,
                 const std::shared_ptr<PasteRestore>& paste, const Json& settings) {
    const std::string* t = json_member_str(settings, "text");
    std::string text = t ? *t : std::string();
    const std::string* how = json_member_str(settings, "how");
    if (how && *how == "paste") return paste_text(keyboard, clipboard, paste, text, settings);
    {
        auto handle = KeyHandle::open(keyboard);
        if (!handle) return fail(handle.error());
        if (text.find('\0') != std::string::npos) return fail("could not type: the text contained a null byte");
        if (auto r = handle->type_text(text); !r) return fail("could not type: " + r.error().message());
    }
    if (enter_after(settings)) return press_enter_after(keyboard);
    return {};
}

Status paste_text(Keyboard& keyboard, const std::shared_ptr<Clipboard>& clipboard,
                  const std::shared_ptr<PasteRestore>& paste, const std::string& text, const Json& settings) {
    std::unique_lock hold(paste->mutex);
    std::optional<PasteRestore::Pending> taken = std::exchange(paste->pending, std::nullopt);
    // A pending restore whose paste still sits on the clipboard keeps the
    // user's own contents across a series of pastes.
    std::optional<SavedClipboard> kept;
    if (taken && clipboard->sequence() == taken->sequence) kept = std::move(taken->saved);
    else kept = clipboard->save(kClipboardSaveMax);
    uint64_t before = clipboard->sequence();

    if (auto r = clipboard->set_text(text); !r) {
        if (kept && clipboard->sequence() != before) clipboard->write_back(*kept);
        return fail("could not put the text on the clipboard");
    }
    uint64_t generation = paste->counter.fetch_add(1) + 1;
    paste->pending = PasteRestore::Pending{std::move(kept), clipboard->sequence(), generation};
    hold.unlock();

    Status result = keys_press_release(keyboard, {vk_key(vk::Control), char_key(U'v')}, 0);
    if (result && enter_after(settings)) result = press_enter_after(keyboard);
    // The thread holds the record by address: the record's end stops and
    // joins it first.
    const bool started = paste->restorers.start("paste", [clipboard, paste = paste.get(), generation](std::stop_token stop) {
        (void)sleep_unless_stopped(stop, std::chrono::milliseconds(paste->restore_after_ms));
        clipboard_restore(*clipboard, *paste, generation);
    });
    if (!started) log_line("pc", "the clipboard will not come back: no thread to bring it back");
    return result;
}

void clipboard_restore(Clipboard& clipboard, PasteRestore& paste, uint64_t generation) {
    std::lock_guard hold(paste.mutex);
    if (!paste.pending || paste.pending->generation != generation) return;
    PasteRestore::Pending p = std::move(*paste.pending);
    paste.pending.reset();
    if (p.saved && clipboard.sequence() == p.sequence) clipboard.write_back(*p.saved);
}

}  // namespace morvik
