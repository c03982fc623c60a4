#include "integrations/common/status.hpp"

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

}  // namespace morvik
