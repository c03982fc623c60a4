#include "core/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/fsutil.hpp"

namespace morvik {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// A host that has just taken the lock writes its id a moment later: a second
// host looks a few times before it reports the folder's holder without one.
constexpr int kHolderReadTries = 25;
constexpr auto kHolderReadPause = std::chrono::milliseconds(4);

Error in_use_error(const fs::path& folder) {
    std::optional<long> pid;
    for (int i = 0; i < kHolderReadTries && !pid; ++i) {
        if (i > 0) std::this_thread::sleep_for(kHolderReadPause);
        pid = data_folder_lock_holder(folder);
    }
    std::string who = pid ? fmt::format("another Morvik Deck host (process {})", *pid)
                          : std::string("another Morvik Deck host");
    return Error(fmt::format("{} is already using the data folder {}; only one host at a time can use it", who,
                             display_path(folder)));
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
    auto bytes = read_small_file(folder / kDataLockFile, 64);
    if (!bytes) return std::nullopt;
    std::string_view text = *bytes;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    long pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || pid <= 0) return std::nullopt;
    return pid;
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
        if (errno == EWOULDBLOCK) return fail(in_use_error(folder));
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
    std::lock_guard lk(mu);
    kept = std::move(*lock);
    return {};
}

}  // namespace morvik
