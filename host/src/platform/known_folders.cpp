#include "platform/known_folders.hpp"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/fsutil.hpp"
#include "core/text.hpp"

namespace morvik {

namespace {

// The most of "user-dirs.dirs" that is read (a real one is under 1 KiB): a
// larger file names no folder, and costs nothing to find so.
constexpr std::size_t kUserDirsFileMax = std::size_t{64} << 10;

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || *v != '/') return std::nullopt;
    return std::filesystem::path(v);
}

// One value of "user-dirs.dirs": `XDG_DOWNLOAD_DIR="$HOME/Downloads"`. Only
// "$HOME" is expanded, and only at the start, as the format allows.
std::optional<std::filesystem::path> user_dirs_value(std::string_view text, std::string_view name) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim_space(text.substr(start, end - start));
        start = end + 1;
        if (!line.starts_with(name) || line.substr(name.size()).find('=') != 0) continue;
        std::string_view value = line.substr(name.size() + 1);
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        std::string out;
        if (value.starts_with("$HOME")) {
            auto home = absolute_env("HOME");
            if (!home) return std::nullopt;
            out = home->string();
            out += value.substr(5);
        } else {
            out = value;
        }
        if (out.empty() || out.front() != '/') return std::nullopt;
        return std::filesystem::path(out);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> XdgKnownFolders::app_data() {
    if (auto x = absolute_env("XDG_CONFIG_HOME")) return x;
    if (auto h = absolute_env("HOME")) return *h / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> XdgKnownFolders::downloads() {
    if (auto x = absolute_env("XDG_DOWNLOAD_DIR")) return x;
    auto config = app_data();
    if (!config) return std::nullopt;
    auto text = read_file(*config / "user-dirs.dirs", kUserDirsFileMax);
    if (!text) return std::nullopt;
    return user_dirs_value(*text, "XDG_DOWNLOAD_DIR");
}

}  // namespace morvik
