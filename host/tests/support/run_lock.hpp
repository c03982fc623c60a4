#pragma once
// A name that every test run on this machine could reach for at once (a JACK
// server's name, an X display number): the run that holds the lock file
// "<temporary folder>/<file>" has it, for as long as it keeps the file open.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace morvik::test {

// The open lock file, or -1 when another run holds it (or it cannot be made).
inline int run_lock_take(const std::string& file) {
    const auto path = std::filesystem::temp_directory_path() / file;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace morvik::test
