#pragma once
// "system.text": a text typed into the app in front, or pasted through the
// clipboard, whose earlier contents come back half a second later unless
// something else changed the clipboard meanwhile.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/thread_group.hpp"
#include "core/json.hpp"
#include "platform/desktop.hpp"

namespace morvik {

inline constexpr size_t kClipboardSaveMax = 33'554'432;
// How long a paste may wait in all for the clipboard (its looks at it, the
// save of what was there and the text put on), and a restore for its own.
inline constexpr auto kPasteLimit = std::chrono::seconds(2);
// A restore as the host ends waits this long at most.
inline constexpr auto kRestoreAtEndLimit = std::chrono::milliseconds(300);

// The one record of the restore that follows a paste.
struct PasteRestore {
    struct Pending {
        std::optional<SavedClipboard> saved;
        uint64_t sequence = 0;  // the clipboard's number right after the paste
        uint64_t generation = 0;
    };
    std::mutex mutex;
    std::optional<Pending> pending;
    std::atomic<uint64_t> counter{0};
    // How long after a paste the earlier contents come back.
    int restore_after_ms = 500;
    // The threads that bring them back; stopped, each brings them back at
    // once. Last, so they end before anything above goes.
    ThreadGroup restorers;
};

Status text_step(Keyboard& keyboard, const std::shared_ptr<Clipboard>& clipboard, const std::shared_ptr<PasteRestore>& paste,
                 const Json& settings);
Status paste_text(Keyboard& keyboard, const std::shared_ptr<Clipboard>& clipboard, const std::shared_ptr<PasteRestore>& paste,
                  const std::string& text, const Json& settings);
void clipboard_restore(Clipboard& clipboard, PasteRestore& paste, uint64_t generation, Clipboard::Deadline by);

}  // namespace morvik
