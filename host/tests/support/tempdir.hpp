#pragma once
// A temporary folder for one test, removed with everything in it.
#include <filesystem>
#include <string>

#include "core/text.hpp"

namespace morvik {

class TempDir {
public:
    TempDir() {
        path_ = std::filesystem::temp_directory_path() / ("morvik-test-" + random_hex(12));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace morvik
