/*
 * Keeps one status text behind a mutex, with each change going through `set`.
 */
#include "integrations/common/status.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace morvik {

bool StatusText::set(std::string_view text) {
    std::lock_guard lk(mu_);
    if (text_ == text) return false;
    text_.assign(text);
    log_line(tag_, log_escape(text_));
    return true;
}

std::string StatusText::get() const {
    std::lock_guard lk(mu_);
    return text_;
}

// Neither settings call takes `mu_` itself: `set` locks it, and a std::mutex must not be locked
// twice by one thread.
void StatusText::settings_cleared() { set(not_set_up_); }

void StatusText::settings_saved(std::string_view app, std::string_view address) {
    if (address.empty())
        set(fmt::format("Saved. Trying {} with the new settings.", app));
    else
        set(fmt::format("Saved. Trying {} at {}.", app, address));
}

}  // namespace morvik
