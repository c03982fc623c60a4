#include "core/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace morvik {

Error Error::from_errno(int err) { return from_code(std::error_code(err, std::generic_category())); }

Error Error::from_code(const std::error_code& ec) {
    // Name the system's code too, as its own error text does ("... (os error 2)");
    // the host's own codes have no number worth showing.
    const bool os = ec.category() == std::generic_category() || ec.category() == std::system_category();
    if (!os) return Error(ec.message());
    return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

Error Error::context(std::string context) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(context));
}

Error Error::context(std::string context) && {
    std::vector<std::string> chain;
    chain.reserve(causes_.size() + 1);
    chain.push_back(std::move(message_));
    for (auto& c : causes_) chain.push_back(std::move(c));
    return Error(std::move(context), std::move(chain));
}

// The report goes to the log, so each text in it is escaped as a log line
// is: a path or a peer's text holding a line break cannot forge a line.
std::string Error::report() const {
    std::string out = "Error: " + log_escape(message_) + "\n";
    if (causes_.empty()) return out;
    out += "\nCaused by:\n";
    if (causes_.size() == 1) return out + "    " + log_escape(causes_[0]) + "\n";
    for (size_t i = 0; i < causes_.size(); ++i) out += fmt::format("{:>5}: {}\n", i, log_escape(causes_[i]));
    return out;
}

std::string display_path(const std::filesystem::path& p) {
    const std::string& raw = p.native();
    if (utf8_valid(raw)) return raw;
    // A name is bytes to the system: each byte that is not UTF-8 is shown by
    // its value ("\x{ff}"), so the line stays text and still tells the
    // folder apart from its neighbours.
    std::string out;
    out.reserve(raw.size() + 8);
    for (size_t i = 0; i < raw.size();) {
        const size_t start = i;
        const char32_t c = utf8_next(raw, i);
        if (!utf8_replaced(raw, start, i, c)) {
            out.append(raw, start, i - start);
            continue;
        }
        for (size_t k = start; k < i; ++k) out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(raw[k]));
    }
    return out;
}

Error ctx_error(std::string_view what, const std::filesystem::path& p, const std::error_code& ec) {
    return Error::from_code(ec).context(fmt::format("{} {}", what, display_path(p)));
}

Error ctx_error(std::string_view what, const std::filesystem::path& p, const Error& cause) {
    return cause.context(fmt::format("{} {}", what, display_path(p)));
}

}  // namespace morvik
