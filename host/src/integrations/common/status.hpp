#pragma once
// An integration's status text: what the Bench shows, logged as "[tag] text"
// only when it changes. The text is logged escaped, so an address or an error
// that came from outside cannot break the log line; passwords, tokens and keys
// never go into a status.
//
// Use: a `StatusText` member in the handle, made with the integration's tag
// and first text; `set` from the client task, `get` for the Bench.
#include <mutex>
#include <string>
#include <string_view>

namespace morvik {

class StatusText {
public:
    StatusText(std::string tag, std::string initial)
        : tag_(std::move(tag)), not_set_up_(initial), text_(std::move(initial)) {}
    StatusText(const StatusText&) = delete;
    StatusText& operator=(const StatusText&) = delete;

    // Stores `text`; when it differs from the stored one, also logs it (under
    // the lock, so two changes never log out of order). True when it changed.
    bool set(std::string_view text);
    std::string get() const;
    // The Bench changed the settings, so the stored text (the last
    // connection's outcome) no longer describes them. A clear: the text the
    // status was made with, which is what the client says with no settings.
    // A save: that `app` is being tried at `address`, until the client's
    // first outcome with the new settings.
    void settings_cleared();
    void settings_saved(std::string_view app, std::string_view address);

private:
    mutable std::mutex mu_;
    const std::string tag_;
    const std::string not_set_up_;
    std::string text_;
};

}  // namespace morvik
