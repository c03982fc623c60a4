#pragma once
// The data folder belongs to one host at a time. A host takes an exclusive
// lock on the data folder itself before it reads or writes anything there,
// and holds it while it runs: a user may delete any file in the folder, the
// lock stays. It also locks "host.lock" in the folder, as hosts before it
// did, so that an older host is kept out too, and writes its process id
// there for people to read. A second host names the one in the way from the
// kernel's own table of locks, never from what the file says: a host that
// has just taken the lock has not written its own id yet.
//
// The locks are flocks on open file descriptions: they go when the process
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
    // The data folder, held open while the lock is.
    int folder_fd() const { return folder_fd_; }

private:
    friend Result<DataFolderLock> data_folder_lock(const std::filesystem::path& folder);
    DataFolderLock(int folder_fd, int fd) : folder_fd_(folder_fd), fd_(fd) {}
    int folder_fd_ = -1;  // the data folder
    int fd_ = -1;         // its "host.lock"
};

// Creates `folder` when missing (0700), then locks the folder and its
// "host.lock", and writes this process's id into the file. Errors: the
// folder or the lock file cannot be made, or is not a regular file; another
// holder of either ("another Morvik Deck host (process <pid>) is already
// using the data folder <folder>", the pid left out unless the holder is
// known to be a running host).
Result<DataFolderLock> data_folder_lock(const std::filesystem::path& folder);

// The process that holds `folder`'s lock, when it is a running host: a
// process of this same program file (the same file, or the file at the same
// path when it was replaced since that host started).
std::optional<long> data_folder_lock_holder(const std::filesystem::path& folder);

// `data_folder_lock`, kept until the process ends: whatever still writes to
// the folder while the host shuts down does so under the lock. Once it is
// held, the temporary files that killed writes left anywhere in the folder
// go: regular files whose names are of `tmp_path_for`'s shape, and in
// "backups" the hidden folders a backup is made in (named after a backup
// stamp, holding nothing but files). Nothing else goes, no other folder, and
// no link is followed: each folder is opened without following one, checked
// to be the folder listed, and what goes in it goes relative to it. From the
// lock on, the helpers of core/fsutil write only into this folder
// (`data_folder_hold`). Gives the folder's path as the kernel opened it:
// the path every file of the folder is to be reached by.
Result<std::filesystem::path> data_folder_lock_for_process(const std::filesystem::path& folder);

// The sweep alone (for tests).
void leftovers_sweep(const std::filesystem::path& folder);

}  // namespace morvik
