#include "platform/shared_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace morvik {

namespace {

struct ShmFd {
    int fd;
    ~ShmFd() {
        if (fd >= 0) ::close(fd);
    }
};

class PosixSharedMemory final : public SharedMemory {
public:
    std::optional<std::vector<unsigned char>> copy(std::string_view name, uint64_t max) override {
        if (name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos) return std::nullopt;
        std::string path(1, '/');
        path.append(name);
        // Not blocking: a FIFO put there under the name must not hold the
        // thread in its open.
        ShmFd f{::shm_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0)};
        if (f.fd < 0) return std::nullopt;
        // /dev/shm is shared by every account on the PC: a segment another
        // account made under the name is not the game's, and reads as none.
        struct stat st {};
        if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size <= 0)
            return std::nullopt;
        const uint64_t n = std::min(static_cast<uint64_t>(st.st_size), max);
        if (n == 0) return std::nullopt;
        // Read through the descriptor, never through a mapping: the writer
        // may shrink the segment at any moment, and a mapped page past its
        // new end faults, where a read only comes up short.
        std::vector<unsigned char> out(n);
        uint64_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(f.fd, out.data() + got, n - got, static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<uint64_t>(r);
        }
        // A segment that shrank before or after the copy gives no half
        // reading: the copy is whole, or none.
        if (got < n || ::fstat(f.fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < n) return std::nullopt;
        return out;
    }
};

}  // namespace

std::shared_ptr<SharedMemory> shared_memory_posix() {
    static const std::shared_ptr<SharedMemory> posix = std::make_shared<PosixSharedMemory>();
    return posix;
}

}  // namespace morvik
