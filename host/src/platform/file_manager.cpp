/*
 * Shows a file in its folder by asking the desktop's file manager over D-Bus, and opens the plain
 * folder when that call fails. The D-Bus route needs the path as a percent-encoded address, while
 * the fallback passes the folder path as it is. An error is returned only when no route worked.
 */
#include "platform/file_manager.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/desktop.hpp"
#include "platform/sdbus.hpp"

namespace morvik {

namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

class DbusFileManager final : public FileManager {
public:
    DbusFileManager(std::string bus, std::shared_ptr<Processes> processes)
        : bus_(std::move(bus)), processes_(std::move(processes)) {}

    // Without a Processes object there is no fallback, and the D-Bus error is returned alone.
    Status show_in_folder(const std::filesystem::path& file) override {
        auto shown = show_items(file);
        if (shown) return {};
        // A bare name such as notes.txt has an empty parent, so the current directory "." is
        // opened instead.
        const std::string folder = file.parent_path().string();
        if (!processes_) return fail(shown.error().message());
        // Opened as `system.open` opens a file: the opener's status tells
        // whether a window came, so an opener that found no program for a
        // folder is a failure, not a folder shown.
        auto opened = processes_->open_default(folder.empty() ? std::string(".") : folder);
        if (opened) return {};
        // Both reasons are kept, the D-Bus one first.
        return fail(fmt::format("{}; {}", shown.error().message(), opened.error().message()));
    }

private:
    Status show_items(const std::filesystem::path& file) {
        auto b = bus_open(bus_, false);
        if (!b) return fail(b.error().message());
        sd_bus* bus = (*b)->bus;
        const std::string uri = file_uri(file);
        Reply r;
        // In "ass" the 1 is the length of the string array, followed by its single address and
        // then the separate last string.
        int rc = sdbus().sd_bus_call_method(bus, kFileManager, kFileManagerPath, kFileManager, "ShowItems", &r.error, &r.m,
                                    "ass", 1, uri.c_str(), "");
        if (rc < 0) return fail("no file manager answered: " + r.why(rc));
        return {};
    }

    std::string bus_;
    std::shared_ptr<Processes> processes_;
};

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
    // Each part between slashes encoded on its own, the slashes kept.
    const std::string text = path.string();
    std::string out = "file://";
    size_t from = 0;
    for (;;) {
        const size_t slash = text.find('/', from);
        out += url_encode(std::string_view(text).substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos) break;
        out += '/';
        from = slash + 1;
    }
    return out;
}

std::shared_ptr<FileManager> dbus_file_manager(const std::string& session_bus, std::shared_ptr<Processes> processes) {
    return std::make_shared<DbusFileManager>(session_bus, std::move(processes));
}

}  // namespace morvik
