#pragma once
// A named shared-memory segment a test writes the way a game would, under a
// name of its own (so tests running at once never share one), removed when
// the test ends or on `remove`.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace morvik::test {

class ShmSegment {
public:
    // `name` as the host reads it (without the leading "/").
    explicit ShmSegment(std::string name) : name_(std::move(name)) {}
    ~ShmSegment() { remove(); }
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;

    // Replaces the whole segment with these bytes.
    bool write(const std::vector<unsigned char>& bytes) {
        int fd = ::shm_open(("/" + name_).c_str(), O_CREAT | O_RDWR, 0600);
        if (fd < 0) return false;
        bool ok = ::ftruncate(fd, off_t(bytes.size())) == 0;
        if (ok && !bytes.empty()) {
            void* view = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ok = view != MAP_FAILED;
            if (ok) {
                std::memcpy(view, bytes.data(), bytes.size());
                ::munmap(view, bytes.size());
            }
        }
        ::close(fd);
        written_ = ok;
        return ok;
    }
    void remove() {
        if (written_) ::shm_unlink(("/" + name_).c_str());
        written_ = false;
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool written_ = false;
};

// "Local\{base}.{pid}.{n}": one name per call in this process.
inline std::string unique_shm_name(const std::string& base) {
    static std::atomic<int> n{0};
    return "Local\\" + base + "." + std::to_string(::getpid()) + "." + std::to_string(n++);
}

// Little-endian writers into a byte image.
inline void put_i32(std::vector<unsigned char>& b, size_t at, int32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    std::memcpy(b.data() + at, &v, 4);
}
inline void put_f32(std::vector<unsigned char>& b, size_t at, float v) {
    if (b.size() < at + 4) b.resize(at + 4);
    std::memcpy(b.data() + at, &v, 4);
}
inline void put_f64(std::vector<unsigned char>& b, size_t at, double v) {
    if (b.size() < at + 8) b.resize(at + 8);
    std::memcpy(b.data() + at, &v, 8);
}

}  // namespace morvik::test
