#pragma once
// The data folder belongs to one host at a time. A host takes an exclusive
// lock on "host.lock" in the folder before it reads or writes anything there,
// and holds it while it runs; the file also holds the holder's process id, so
// a second host can say which one is in the way.
//
// The lock is an flock on an open file description: it goes when the process
// ends, however it ends, so a crashed host never leaves the folder locked.
// (A POSIX record lock would also go, but it is dropped as soon as the
// process closes any descriptor of the file, which reading it would do.)
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace morvik {

inline constexpr const char* kDataLockFile = "host.lock";

class DataFolderLock {
public:
    DataFolderLock() = default;
    DataFolderLock(DataFolderLock&& other) noexcept;
    DataFolderLock& operator=(DataFolderLock&& other) noexcept;
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;
    ~DataFolderLock();

    bool held() const { return fd_ >= 0; }

private:
    friend Result<DataFolderLock> data_folder_lock(const std::filesystem::path& folder);
    explicit DataFolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Creates `folder` when missing (0700), then locks its "host.lock" and writes
// this process's id into it. Errors: the folder or the lock file cannot be
// made; another holder ("another Morvik Deck host (process <pid>) is already
// using the data folder <folder>", the pid left out when it cannot be read).
Result<DataFolderLock> data_folder_lock(const std::filesystem::path& folder);

// The process id written in `folder`'s lock file, when it reads as one.
std::optional<long> data_folder_lock_holder(const std::filesystem::path& folder);

// `data_folder_lock`, kept until the process ends: whatever still writes to
// the folder while the host shuts down does so under the lock.
Status data_folder_lock_for_process(const std::filesystem::path& folder);

}  // namespace morvik
