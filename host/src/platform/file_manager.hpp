#pragma once
// Showing a file in the desktop's file manager, selected in its folder.
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace morvik {

class Processes;

class FileManager {
public:
    virtual ~FileManager() = default;
    // Opens the file's folder with the file selected where the desktop can,
    // else the folder alone. Does not wait for the window. The error says
    // why neither could be started.
    virtual Status show_in_folder(const std::filesystem::path& file) = 0;
};

// "file://" and the path, each byte but the unreserved ones and "/"
// percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// org.freedesktop.FileManager1.ShowItems on the session bus (empty: the
// user's own) with the file's address; when nothing answers there, the folder
// opened through `processes` as any file is opened (the path one argument, no
// shell, the opener's status awaited).
std::shared_ptr<FileManager> dbus_file_manager(const std::string& session_bus, std::shared_ptr<Processes> processes);

}  // namespace morvik
