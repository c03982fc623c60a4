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
    StatusText(std::string tag, std::string initial) : tag_(std::move(tag)), text_(std::move(initial)) {}
    StatusText(const StatusText&) = delete;
    StatusText& operator=(const StatusText&) = delete;

    // Stores `text`; when it differs from the stored one, also logs it (under
    // the lock, so two changes never log out of order). True when it changed.
    bool set(std::string_view text);
    std::string get() const;

private:
    mutable std::mutex mu_;
    const std::string tag_;
    std::string text_;
};

}  // namespace morvik
