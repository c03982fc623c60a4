#include "core/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "core/fsutil.hpp"

namespace morvik {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// The process holding an flock on the file (`dev`, `ino`), as the kernel's
// lock table names it: the pid written in the file may still be the last
// holder's while a new one has just taken the lock, and that process may
// have ended, or its number gone to another.
std::optional<long> flock_holder(dev_t dev, ino_t ino) {
    auto table = read_file("/proc/locks");
    if (!table) return std::nullopt;
    std::istringstream lines(*table);
    std::string line;
    while (std::getline(lines, line)) {
        // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF";
        // a waiter's line has "->" after the number.
        std::istringstream words(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        if (!(words >> number >> kind >> mode >> access >> pid >> where)) continue;
        if (kind != "FLOCK" || access != "WRITE" || pid <= 0) continue;
        unsigned major_no = 0, minor_no = 0;
        unsigned long inode = 0;
        char end = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%lu%c", &major_no, &minor_no, &inode, &end) != 3) continue;
        if (major_no == major(dev) && minor_no == minor(dev) && inode == ino) return pid;
    }
    return std::nullopt;
}

// Whether `pid` runs this same program: only a host is named as one.
bool runs_this_program(long pid) {
    auto theirs = read_file(fmt::format("/proc/{}/comm", pid));
    auto mine = read_file("/proc/self/comm");
    return theirs && mine && !theirs->empty() && *theirs == *mine;
}

std::optional<long> host_holding(const struct stat& st) {
    auto pid = flock_holder(st.st_dev, st.st_ino);
    if (!pid || !runs_this_program(*pid)) return std::nullopt;
    return pid;
}

Error in_use_error(const fs::path& folder, const struct stat& lock_file) {
    const std::optional<long> pid = host_holding(lock_file);
    std::string who = pid ? fmt::format("another Morvik Deck host (process {})", *pid)
                          : std::string("another Morvik Deck host");
    return Error(fmt::format("{} is already using the data folder {}; only one host at a time can use it", who,
                             display_path(folder)));
}

// Leftovers of writes that never finished: temporary files and folders of
// the host's own naming anywhere in the folder (links are not followed).
void leftovers_sweep(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!is_tmp_name(it->path().filename().string())) continue;
        it.disable_recursion_pending();
        std::error_code rm;
        fs::remove_all(it->path(), rm);
    }
}

}  // namespace

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DataFolderLock::~DataFolderLock() {
    // Closing the only descriptor of the open file lets go of the lock.
    if (fd_ >= 0) ::close(fd_);
}

std::optional<long> data_folder_lock_holder(const fs::path& folder) {
    struct stat st {};
    if (::lstat((folder / kDataLockFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return host_holding(st);
}

Result<DataFolderLock> data_folder_lock(const fs::path& folder) {
    if (auto made = create_dirs(folder, 0700); !made) return fail(ctx_cannot_create(folder, made.error()));
    const fs::path path = folder / kDataLockFile;
    // Never through a link, and never waiting on something that is not a file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return fail(ctx_error("cannot open", path, errno_code(errno)));
    DataFolderLock lock(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(ctx_error("cannot open", path, errno_code(errno)));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("cannot use {}: it is not a regular file", display_path(path)));
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return fail(in_use_error(folder, st));
        return fail(ctx_error("cannot lock", path, errno_code(errno)));
    }
    // The id is a courtesy to the next host that finds the folder taken; the
    // lock works without it.
    const std::string pid = fmt::format("{}\n", static_cast<long>(::getpid()));
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    return lock;
}

Status data_folder_lock_for_process(const fs::path& folder) {
    static std::mutex mu;
    static DataFolderLock kept;
    auto lock = data_folder_lock(folder);
    if (!lock) return fail(std::move(lock).error());
    {
        std::lock_guard lk(mu);
        kept = std::move(*lock);
    }
    // Under the lock no other host writes here: every temporary file of the
    // host's naming is what a killed or crashed one left behind.
    leftovers_sweep(folder);
    return {};
}

}  // namespace morvik
