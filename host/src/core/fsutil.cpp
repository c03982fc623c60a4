#include "core/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "core/text.hpp"

namespace morvik {

namespace {
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Flushes the folder entry of a rename so it survives a power cut.
void sync_parent(const std::filesystem::path& p) {
    auto parent = p.parent_path();
    if (parent.empty()) parent = ".";
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    std::string out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto ec = last_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::expected<std::string, SmallReadFailure> read_small_file(const std::filesystem::path& p, std::size_t most) {
    using Kind = SmallReadFailure::Kind;
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(SmallReadFailure{Kind::system, last_error()});
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(SmallReadFailure{Kind::system, last_error()});
    if (!S_ISREG(st.st_mode)) return std::unexpected(SmallReadFailure{Kind::not_regular, {}});
    if (static_cast<std::uintmax_t>(st.st_size) > most) return std::unexpected(SmallReadFailure{Kind::too_large, {}});
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(SmallReadFailure{Kind::system, last_error()});
        }
        if (n == 0) break;
        if (out.size() + static_cast<size_t>(n) > most) return std::unexpected(SmallReadFailure{Kind::too_large, {}});
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::filesystem::path tmp_path_for(const std::filesystem::path& p) {
    return p.parent_path() / fmt::format(".{}.tmp-{}-{}", utf8_lossy(p.filename().string()), ::getpid(), ::gettid());
}

namespace {

// Writes every byte to `fd`, flushes and closes it (on every path).
std::expected<void, std::error_code> write_fd(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto ec = last_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace

std::expected<void, NewFileFailure> write_new_file(const std::filesystem::path& p, std::string_view bytes,
                                                   unsigned mode) {
    ::unlink(p.c_str());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(NewFileFailure{last_error(), false});
    if (auto w = write_fd(fd, bytes); !w) return std::unexpected(NewFileFailure{w.error(), true});
    return {};
}

std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& p, std::string_view bytes,
                                                      unsigned mode) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    return write_fd(fd, bytes);
}

Status atomic_write(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
    auto tmp = tmp_path_for(target);
    if (auto w = write_new_file(tmp, bytes, mode); !w) {
        if (w.error().created) ::unlink(tmp.c_str());
        return fail(ctx_cannot_write(tmp, w.error().ec));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        auto ec = last_error();
        ::unlink(tmp.c_str());
        return fail(ctx_cannot_replace(target, ec));
    }
    sync_parent(target);
    return {};
}

std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
    // A file system without the flag: a hard link cannot replace anything either.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    ::unlink(from.c_str());
    return {};
}

std::expected<void, std::error_code> create_dirs(const std::filesystem::path& dir, unsigned mode) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        if (auto r = create_dirs(parent, mode); !r) return r;
    }
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(last_error());
    if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    return {};
}

}  // namespace morvik
