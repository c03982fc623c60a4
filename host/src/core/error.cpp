#include "core/error.hpp"

#include <cstring>

#include <fmt/format.h>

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

namespace {
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    // Further lines of a multi-line cause keep the indent of its first line.
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start);
        if (!first) out += indent;
        out += line;
        out += '\n';
        first = false;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}
}  // namespace

std::string Error::report() const {
    std::string out = "Error: ";
    append_indented(out, message_, "");
    if (causes_.empty()) return out;
    out += "\nCaused by:\n";
    if (causes_.size() == 1) {
        out += "    ";
        append_indented(out, causes_[0], "    ");
        return out;
    }
    for (size_t i = 0; i < causes_.size(); ++i) {
        out += fmt::format("{:>5}: ", i);
        append_indented(out, causes_[i], "       ");
    }
    return out;
}

std::string display_path(const std::filesystem::path& p) { return p.string(); }

Error ctx_error(std::string_view what, const std::filesystem::path& p, const std::error_code& ec) {
    return Error::from_code(ec).context(fmt::format("{} {}", what, display_path(p)));
}

Error ctx_error(std::string_view what, const std::filesystem::path& p, const Error& cause) {
    return cause.context(fmt::format("{} {}", what, display_path(p)));
}

}  // namespace morvik
