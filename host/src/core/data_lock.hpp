#pragma once
// The data folder belongs to one host at a time. A host takes an exclusive
// lock on "host.lock" in the folder before it reads or writes anything there,
// and holds it while it runs. A second host names the one in the way from the
// kernel's own table of locks, never from what the file says: the file holds
// the holder's process id for people to read, and a host that has just taken
// the lock has not written its own yet.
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
// made, or is not a regular file; another holder ("another Morvik Deck host
// (process <pid>) is already using the data folder <folder>", the pid left
// out unless the holder is known to be a running host).
Result<DataFolderLock> data_folder_lock(const std::filesystem::path& folder);

// The process that holds `folder`'s lock, when it is a running host (a
// process of this same program).
std::optional<long> data_folder_lock_holder(const std::filesystem::path& folder);

// `data_folder_lock`, kept until the process ends: whatever still writes to
// the folder while the host shuts down does so under the lock. Once it is
// held, the temporary files that killed writes left anywhere in the folder
// go.
Status data_folder_lock_for_process(const std::filesystem::path& folder);

}  // namespace morvik
