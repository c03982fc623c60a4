#include "core/reader_log.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace morvik {

void ReaderLog::failed(std::string_view text) {
    std::lock_guard lk(mu_);
    ++tries_;
    if (failing_ && *failing_ == text) return;
    failing_ = std::string(text);
    // Under the lock, so a change is never logged before the line it follows.
    log_line(tag_, text);
}

void ReaderLog::worked() {
    std::lock_guard lk(mu_);
    if (!failing_) return;
    log_line(tag_, fmt::format("{} (after {} failed {})", back_, tries_, tries_ == 1 ? "try" : "tries"));
    failing_.reset();
    tries_ = 0;
}

bool ReaderLog::failing() const {
    std::lock_guard lk(mu_);
    return failing_.has_value();
}

}  // namespace morvik
