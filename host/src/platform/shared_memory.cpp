#include "platform/shared_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace morvik {

namespace {

class PosixSharedMemory final : public SharedMemory {
public:
    std::optional<std::vector<unsigned char>> copy(std::string_view name, uint64_t max) override {
        if (name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos) return std::nullopt;
        std::string path(1, '/');
        path.append(name);
        int fd = ::shm_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (view == MAP_FAILED) return std::nullopt;
        const uint64_t n = std::min(size, max);
        std::optional<std::vector<unsigned char>> out;
        if (n > 0) {
            out.emplace(n);
            std::memcpy(out->data(), view, n);
        }
        ::munmap(view, size);
        return out;
    }
};

}  // namespace

std::shared_ptr<SharedMemory> shared_memory_posix() {
    static const std::shared_ptr<SharedMemory> posix = std::make_shared<PosixSharedMemory>();
    return posix;
}

}  // namespace morvik
