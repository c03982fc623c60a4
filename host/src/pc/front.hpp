#pragma once
// The app in front and the app form of a program's path.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"

namespace morvik {

struct FrontApp {
    std::string id;               // the program's file stem in lower case
    std::filesystem::path path;   // the program's file
};

// A name or path as an app id: trimmed, its last path part, lower case,
// without a final ".exe".
std::string app_name_of_path(std::string_view path);

// The app of the window in front, or none.
std::optional<FrontApp> front_app_now(WindowSystem& windows);

}  // namespace morvik
