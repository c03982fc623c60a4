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
#include <vector>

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

// Where a process's program file is, without the " (deleted)" the kernel
// adds once it was removed or replaced.
std::optional<std::string> program_path(const std::string& exe_link) {
    std::error_code ec;
    std::string path = fs::read_symlink(exe_link, ec).string();
    if (ec || path.empty()) return std::nullopt;
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

// Whether `pid` runs this same program: only a host is named as one. The
// program file is compared, never the process's name, which any program can
// take. A host started before its file was replaced by a newer build still
// counts: its file was at the same path.
bool runs_this_program(long pid) {
    const std::string theirs = fmt::format("/proc/{}/exe", pid);
    struct stat a {}, b {};
    if (::stat(theirs.c_str(), &a) == 0 && ::stat("/proc/self/exe", &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        return true;
    auto their_path = program_path(theirs);
    auto my_path = program_path("/proc/self/exe");
    return their_path && my_path && *their_path == *my_path;
}

std::optional<long> host_holding(const struct stat& st) {
    auto pid = flock_holder(st.st_dev, st.st_ino);
    if (!pid || !runs_this_program(*pid)) return std::nullopt;
    return pid;
}

// The running host that holds the folder's own lock, else the lock file's.
std::optional<long> host_holding_folder(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (auto pid = host_holding(st)) return pid;
    }
    if (::lstat((folder / kDataLockFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return host_holding(st);
}

// The refusal, naming the holder of the lock that was in the way (`fd`'s).
Error in_use_error(const fs::path& folder, int fd) {
    struct stat st {};
    const std::optional<long> pid = ::fstat(fd, &st) == 0 ? host_holding(st) : std::nullopt;
    std::string who = pid ? fmt::format("another Morvik Deck host (process {})", *pid)
                          : std::string("another Morvik Deck host");
    return Error(fmt::format("{} is already using the data folder {}; only one host at a time can use it", who,
                             display_path(folder)));
}

// Whether `name` is the hidden folder a backup is made in before it gets
// its stamp: "." + "20250314T091502.042Z" + ".tmp-<pid>-<thread>".
bool is_backup_staging_name(std::string_view name) {
    if (!is_tmp_name(name) || name.size() < 22) return false;
    const std::string_view stamp = name.substr(1, 20);
    if (name.substr(21, 5) != ".tmp-") return false;
    for (size_t i = 0; i < stamp.size(); ++i) {
        const char c = stamp[i];
        const bool ok = i == 8 ? c == 'T' : i == 15 ? c == '.' : i == 19 ? c == 'Z' : c >= '0' && c <= '9';
        if (!ok) return false;
    }
    return true;
}

// Removes a backup's hidden folder `name` in "backups" (open as `backups_fd`)
// when it holds nothing but regular files (the copy, or the copy's own
// temporary file); anything else in it, and the folder, stay. It is opened
// without following a link and must be the folder listed; each file goes
// relative to it, so a link swapped in is never followed.
void staging_remove(int backups_fd, const std::string& name, const struct stat& listed) {
    auto opened = open_listed_folder(backups_fd, name, listed);
    if (!opened) return;
    const int fd = *opened;
    auto names = list_folder(fd);
    bool only_files = names.has_value();
    if (names) {
        for (const auto& n : *names) {
            struct stat st {};
            if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) only_files = false;
        }
    }
    if (only_files)
        for (const auto& n : *names) ::unlinkat(fd, n.c_str(), 0);
    ::close(fd);
    if (only_files) ::unlinkat(backups_fd, name.c_str(), AT_REMOVEDIR);
}

// The sweep of the folder open as `fd`, `depth` folders below the data
// folder; `in_backups` when it is the data folder's "backups". Each folder
// below is opened without following a link and checked to be the one
// listed, and everything goes relative to the folder it is in.
void sweep_at(int fd, int depth, bool in_backups) {
    auto names = list_folder(fd);
    if (!names) return;
    for (const auto& name : *names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (is_tmp_name(name)) {
            // unlinkat never follows a link: one swapped in goes itself.
            if (S_ISREG(st.st_mode)) ::unlinkat(fd, name.c_str(), 0);
            else if (S_ISDIR(st.st_mode) && in_backups && is_backup_staging_name(name))
                staging_remove(fd, name, st);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        auto sub = open_listed_folder(fd, name, st);
        if (!sub) continue;  // not readable, or no longer the folder listed
        sweep_at(*sub, depth + 1, depth == 0 && name == "backups");
        ::close(*sub);
    }
}

}  // namespace

// Leftovers of writes that never finished. Only what the host's own writes
// make goes: a folder that merely looks like a temporary file is the user's,
// and is neither removed nor looked into.
void leftovers_sweep(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    sweep_at(fd, 0, false);
    ::close(fd);
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)), fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        if (folder_fd_ >= 0) ::close(folder_fd_);
        folder_fd_ = std::exchange(other.folder_fd_, -1);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DataFolderLock::~DataFolderLock() {
    // Closing the only descriptor of an open file lets go of its lock.
    if (fd_ >= 0) ::close(fd_);
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

std::optional<long> data_folder_lock_holder(const fs::path& folder) { return host_holding_folder(folder); }

Result<DataFolderLock> data_folder_lock(const fs::path& folder) {
    if (auto made = create_dirs(folder, 0700); !made) return fail(ctx_cannot_create(folder, made.error()));
    // Takes the lock on `fd`; false when another holds it.
    auto take = [](int fd) -> std::expected<bool, std::error_code> {
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return false;
            return std::unexpected(errno_code(errno));
        }
    };
    // The folder itself first: it stays while the host runs, whatever a user
    // deletes in it.
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return fail(ctx_error("cannot open", folder, errno_code(errno)));
    DataFolderLock lock(folder_fd, -1);
    if (auto got = take(folder_fd); !got) return fail(ctx_error("cannot lock", folder, got.error()));
    else if (!*got) return fail(in_use_error(folder, folder_fd));

    const fs::path path = folder / kDataLockFile;
    // Never through a link, and never waiting on something that is not a file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return fail(ctx_error("cannot open", path, errno_code(errno)));
    lock.fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(ctx_error("cannot open", path, errno_code(errno)));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("cannot use {}: it is not a regular file", display_path(path)));
    // Held by a host that locks only the file (an older one).
    if (auto got = take(fd); !got) return fail(ctx_error("cannot lock", path, got.error()));
    else if (!*got) return fail(in_use_error(folder, fd));
    // The id is a courtesy to the next host that finds the folder taken; the
    // lock works without it.
    const std::string pid = fmt::format("{}\n", static_cast<long>(::getpid()));
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    return lock;
}

Result<fs::path> data_folder_lock_for_process(const fs::path& folder) {
    static std::mutex mu;
    static DataFolderLock kept;
    auto lock = data_folder_lock(folder);
    if (!lock) return fail(std::move(lock).error());
    int fd = -1;
    {
        std::lock_guard lk(mu);
        kept = std::move(*lock);
        fd = kept.folder_fd();
    }
    // From here on the host writes only into this folder, never into
    // another that takes its path while it runs.
    fs::path held = data_folder_hold(folder, fd);
    // Under the lock no other host writes here: every temporary file of the
    // host's naming is what a killed or crashed one left behind.
    sweep_at(fd, 0, false);
    return held;
}

}  // namespace morvik
