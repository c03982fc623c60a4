#include "platform/process_info.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

#include <system_error>

#include "core/fsutil.hpp"
#include "core/text.hpp"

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

std::optional<std::string> process_program_name(long pid) {
    std::string dir = "/proc/" + std::to_string(pid);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
    if (!ec) {
        std::string name = exe.filename().string();
        // A program replaced on disk reads "name (deleted)".
        if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
        if (!name.empty()) return name;
    }
    // Another account's process: its command line and short name stay readable.
    if (auto cmdline = read_file(dir + "/cmdline"); cmdline && !cmdline->empty()) {
        std::string first = cmdline->substr(0, cmdline->find('\0'));
        std::string name = std::filesystem::path(first).filename().string();
        if (!name.empty()) return name;
    }
    if (auto comm = read_file(dir + "/comm")) {
        std::string name(trim_space(*comm));
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

std::vector<long> process_ids() {
    std::vector<long> ids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return ids;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (end && !*end && pid > 0) ids.push_back(pid);
    }
    ::closedir(proc);
    return ids;
}

std::vector<std::string> running_processes() {
    std::vector<std::string> names;
    for (long pid : process_ids())
        if (auto name = process_program_name(pid)) names.push_back(std::move(*name));
    return names;
}

}  // namespace morvik
