#include "platform/process_info.hpp"

#include <unistd.h>

#include <system_error>

namespace morvik {

std::optional<std::filesystem::path> program_path() {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

const std::optional<std::string>& user_sid() {
    // A function-local static: the first caller computes it, callers that
    // come meanwhile wait for that result.
    static const std::optional<std::string> sid = []() -> std::optional<std::string> {
        std::string text = std::to_string(static_cast<unsigned long>(::geteuid()));
        if (text.empty()) return std::nullopt;
        return text;
    }();
    return sid;
}

}  // namespace morvik
