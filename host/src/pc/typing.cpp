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
    // Every clipboard call of the paste shares one deadline: a desktop that
    // does not answer fails the paste once, with the reason.
    const Clipboard::Deadline by = std::chrono::steady_clock::now() + kPasteLimit;
    auto not_put = [](const Error& why) { return fail("could not put the text on the clipboard: " + why.message()); };
    std::unique_lock hold(paste->mutex);
    auto before = clipboard->sequence(by);
    if (!before) return not_put(before.error());  // a pending restore stays as it was
    std::optional<PasteRestore::Pending> taken = std::exchange(paste->pending, std::nullopt);
    // A pending restore whose paste still sits on the clipboard keeps the
    // user's own contents across a series of pastes.
    std::optional<SavedClipboard> kept;
    const bool from_pending = taken && *before == taken->sequence;
    if (from_pending) kept = std::move(taken->saved);
    else kept = clipboard->save(kClipboardSaveMax, by);

    if (auto r = clipboard->set_text(text, by); !r) {
        auto now = clipboard->sequence(by);
        if (kept && now && *now != *before) {
            clipboard->write_back(*kept, by);
        } else if (from_pending) {
            // Our last paste is still on the clipboard: its restore brings
            // the user's contents back as it would have.
            taken->saved = std::move(kept);
            paste->pending = std::move(taken);
        }
        return not_put(r.error());
    }
    uint64_t generation = paste->counter.fetch_add(1) + 1;
    auto after = clipboard->sequence(by);
    paste->pending = PasteRestore::Pending{std::move(kept), after ? *after : 0, generation};
    hold.unlock();

    Status result = keys_press_release(keyboard, {vk_key(vk::Control), char_key(U'v')}, 0);
    if (result && enter_after(settings)) result = press_enter_after(keyboard);
    // The thread holds the record by address: the record's end stops and
    // joins it first.
    const bool started = paste->restorers.start("paste", [clipboard, paste = paste.get(), generation](std::stop_token stop) {
        (void)sleep_unless_stopped(stop, std::chrono::milliseconds(paste->restore_after_ms));
        // The host's end brings the contents back at once, and waits only
        // briefly for a desktop that does not answer.
        const auto limit = stop.stop_requested() ? kRestoreAtEndLimit : kPasteLimit;
        clipboard_restore(*clipboard, *paste, generation, std::chrono::steady_clock::now() + limit);
    });
    if (!started) log_line("pc", "the clipboard will not come back: no thread to bring it back");
    return result;
}

void clipboard_restore(Clipboard& clipboard, PasteRestore& paste, uint64_t generation, Clipboard::Deadline by) {
    std::lock_guard hold(paste.mutex);
    if (!paste.pending || paste.pending->generation != generation) return;
    PasteRestore::Pending p = std::move(*paste.pending);
    paste.pending.reset();
    if (!p.saved) return;
    auto now = clipboard.sequence(by);
    if (now && *now == p.sequence) clipboard.write_back(*p.saved, by);
}

}  // namespace morvik
