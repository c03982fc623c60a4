#pragma once
// Keeps a file from being moved or removed, even by root, while it lives:
// the file is made immutable (or, for an ordinary user, its folder
// read-only), as a restore by root or a locked-down folder leaves it.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace morvik::test {

class PinnedFile {
public:
    explicit PinnedFile(const std::filesystem::path& file) : folder_(file.parent_path()) {
        fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        immutable_ = ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) == 0 &&
                     (flags_ |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_) == 0);
        pinned_ = immutable_;
        if (!pinned_ && ::geteuid() != 0) pinned_ = read_only_ = ::chmod(folder_.c_str(), 0555) == 0;
    }
    ~PinnedFile() { unpin(); }
    PinnedFile(const PinnedFile&) = delete;
    PinnedFile& operator=(const PinnedFile&) = delete;
    bool pinned() const { return pinned_; }
    // Only the file itself is pinned; its folder may change.
    bool immutable() const { return immutable_; }
    // Lets the file go before the end of the test.
    void unpin() {
        if (fd_ < 0) return;
        flags_ &= ~FS_IMMUTABLE_FL;
        if (immutable_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
        ::close(fd_);
        fd_ = -1;
        if (read_only_) ::chmod(folder_.c_str(), 0700);
        pinned_ = immutable_ = read_only_ = false;
    }

private:
    std::filesystem::path folder_;
    int fd_ = -1;
    int flags_ = 0;
    bool pinned_ = false;
    bool immutable_ = false;
    bool read_only_ = false;
};

}  // namespace morvik::test
