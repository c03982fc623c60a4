#pragma once
// The data folder held as the host holds it once locked (`data_folder_hold`),
// let go at the end of the test.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "core/fsutil.hpp"

namespace morvik::test {

struct HeldDataFolder {
    explicit HeldDataFolder(const std::filesystem::path& folder) {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        data_folder_hold(folder, fd);
    }
    ~HeldDataFolder() {
        data_folder_release_for_tests();
        ::close(fd);
    }
    HeldDataFolder(const HeldDataFolder&) = delete;
    HeldDataFolder& operator=(const HeldDataFolder&) = delete;
    int fd = -1;
};

}  // namespace morvik::test
