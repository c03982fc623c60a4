/*
 * Reads, creates, replaces and removes files, and hands failures back as error codes, small
 * failure structs or `Status` texts. Reads pass through `open_regular`, which settles kind and
 * size, then `read_to_end`, which enforces the cap. A rewrite goes from the data folder check
 * through link resolution, a temporary file and a flush to a rename. The shared state is one
 * `HeldFolder` per process, behind its mutex: until `data_folder_hold` fills it, the checks let
 * every path through. Tree removal works from open descriptors, so that an entry swapped midway is
 * not followed.
 */
#include "core/fsutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace morvik {

namespace {
// Call it straight after the failing call: a later close or unlink may overwrite errno, so callers
// keep the result before they clean up.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Flushes the folder entry of a rename so it survives a power cut.
void sync_parent(const std::filesystem::path& p) {
    auto parent = p.parent_path();
    // A bare name such as "a.txt" has an empty parent, and "" cannot be opened; "." is the folder
    // it lies in.
    if (parent.empty()) parent = ".";
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the rename has already happened when this runs, so a folder that cannot be
    // opened or flushed does not turn the write into a failure.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
}  // namespace

namespace {

class NotRegularCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "morvik.not_regular"; }
    std::string message(int kind) const override {
        switch (static_cast<NotRegular>(kind)) {
            case NotRegular::fifo: return "it is a FIFO, not a regular file";
            case NotRegular::device: return "it is a device, not a regular file";
            case NotRegular::socket: return "it is a socket, not a regular file";
            // Leaves the switch for the general text below, which a value outside the enumerators
            // gets as well.
            case NotRegular::other: break;
        }
        return "it is not a regular file";
    }
};

class DanglingLinkCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "morvik.dangling_link"; }
    std::string message(int) const override { return "it is a link to something that is not there"; }
    // Read as no file by a caller that asks only that.
    bool equivalent(int, const std::error_condition& cond) const noexcept override {
        // This override is what makes the code equal to a condition of another category. It
        // replaces the default comparison, so no other condition matches.
        return cond == std::errc::no_such_file_or_directory;
    }
};

}  // namespace

std::error_code dangling_link_error() {
    // Categories are compared by address, so one object has to serve every call.
    static const DanglingLinkCategory category;
    // The value is 1 because a code of 0 tests as no error; nothing else reads it.
    return {1, category};
}

// Comparing the category tells a dangling link from a plainly missing file, which a comparison
// with no_such_file_or_directory cannot do.
bool is_dangling_link(const std::error_code& ec) { return ec.category() == dangling_link_error().category(); }

std::string dangling_link_text(const std::filesystem::path& link) {
    std::error_code ec;
    const std::filesystem::path to = std::filesystem::read_symlink(link, ec);
    // The link may have gone or changed since the caller looked at it; the text then does without
    // the destination.
    if (ec) return "it is a link to something that is not there";
    return fmt::format("it is a link to {}, which is not there", display_path(to));
}

Result<std::filesystem::path> write_target(const std::filesystem::path& p) {
    struct stat st {};
    // Any lstat failure gives `p` back as it is: a missing file is there to be created, and other
    // trouble shows up when the caller writes.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    // Follows the link and overwrites `st`, so the kind check further down judges the destination
    // and not the link.
    if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return fail(dangling_link_text(p));
        return fail(Error::from_errno(errno));
    }
    std::error_code ec;
    // Resolves a whole chain of links, so that the later rename replaces the final file and not a
    // link in the middle.
    std::filesystem::path real = std::filesystem::canonical(p, ec);
    if (ec) return fail(Error::from_code(ec));
    if (auto kind = file_kind_error(st.st_mode))
        return fail(Error::from_code(kind).context(fmt::format("it is a link to {}", display_path(real))));
    return real;
}

FdCloser::~FdCloser() {
    if (fd >= 0) ::close(fd);
}

// The empty code for a regular file tests false, so callers can use the result directly as a
// condition.
std::error_code file_kind_error(mode_t mode) {
    if (S_ISREG(mode)) return {};
    if (S_ISDIR(mode)) return std::make_error_code(std::errc::is_a_directory);
    if (S_ISFIFO(mode)) return make_error_code(NotRegular::fifo);
    if (S_ISCHR(mode) || S_ISBLK(mode)) return make_error_code(NotRegular::device);
    if (S_ISSOCK(mode)) return make_error_code(NotRegular::socket);
    return make_error_code(NotRegular::other);
}

namespace {

// Opens `p` for reading without waiting on it, and gives its descriptor and
// size only when it is a regular file.
std::expected<std::pair<int, std::uintmax_t>, std::error_code> open_regular(const std::filesystem::path& p) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The kind is checked only after the open.
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A socket cannot be opened at all ("No such device or address"),
        // and a FIFO or device may be closed to this user: what stands there
        // is named for what it is, as when it opens.
        const auto failed = last_error();
        struct stat st {};
        // stat follows links, so a link to a socket is reported as a socket.
        if (::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::unexpected(file_kind_error(st.st_mode));
        // Both a missing file and a link to nowhere fail with ENOENT; only lstat, which looks at
        // the entry itself, tells them apart.
        if (failed == std::errc::no_such_file_or_directory && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected(dangling_link_error());
        return std::unexpected(failed);
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so kind and size belong to the very file that will
    // be read even if the path changes meanwhile.
    std::error_code ec = ::fstat(fd, &st) == 0 ? file_kind_error(st.st_mode) : last_error();
    if (ec) {
        ::close(fd);
        return std::unexpected(ec);
    }
    // From here the descriptor is the caller's to close; the readers below hand it to an
    // `FdCloser` at once.
    return std::pair{fd, static_cast<std::uintmax_t>(st.st_size)};
}

// Reads `fd` to its end; a file that grows past `most` while being read
// gives std::errc::file_too_large.
std::expected<std::string, std::error_code> read_to_end(int fd, std::uintmax_t size, std::size_t most) {
    std::string out;
    // The size is only a hint for the reservation: files under /proc often report 0 and still hold
    // text, so the loop reads until the end. Capping it by `most` bounds the reservation.
    out.reserve(static_cast<size_t>(std::min<std::uintmax_t>(size, most)));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal arrived before any byte was read; the read is simply tried again.
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        // Checked before the append, so `out` never holds more than `most` bytes. With `most` 100
        // and 60 bytes held, 40 more are taken and 41 are refused.
        if (out.size() + static_cast<size_t>(n) > most)
            return std::unexpected(std::make_error_code(std::errc::file_too_large));
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

namespace {

// The value of a too-big code: the size itself below 2 GiB, else minus its
// KiB (capped), so that both fit an int.
constexpr std::uintmax_t kExactBelow = static_cast<std::uintmax_t>(std::numeric_limits<int>::max());

// Avoids saying the same number twice: 700 gives "it is 700 bytes", 1536 gives "it is 1.5 KiB
// (1536 bytes)". From `kExactBelow` up the byte count is left out, since the code has kept only
// whole KiB.
std::string too_big_message(std::uintmax_t size) {
    if (size < 1024) return fmt::format("it is {} bytes, more than this file may hold", size);
    if (size < kExactBelow)
        return fmt::format("it is {} ({} bytes), more than this file may hold", size_text(size), size);
    return fmt::format("it is {}, more than this file may hold", size_text(size));
}

class FileTooBigCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "morvik.file_too_big"; }
    std::string message(int value) const override {
        // A category is given just the number, so the code is built again around it for
        // `too_big_size` to decode.
        return too_big_message(too_big_size(std::error_code(value, *this)));
    }
    // Compares equal to std::errc::file_too_large, as a read past a cap did before.
    bool equivalent(int, const std::error_condition& cond) const noexcept override {
        return cond == std::errc::file_too_large;
    }
};

}  // namespace

const std::error_category& file_too_big_category() {
    static const FileTooBigCategory category;
    return category;
}

std::error_code too_big_error(std::uintmax_t size) {
    int value = 0;
    if (size < kExactBelow) {
        // A size of 0 is stored as 1, because a code with value 0 would test as no error.
        value = static_cast<int>(std::max<std::uintmax_t>(size, 1));
    } else {
        // The sign marks the unit. 3 GiB (3221225472 bytes) becomes 3145728 KiB and is stored as
        // -3145728; the cap, just under 2 TiB, keeps the number within an int.
        value = -static_cast<int>(std::min<std::uintmax_t>(size >> 10, kExactBelow));
    }
    return {value, file_too_big_category()};
}

bool is_too_big(const std::error_code& ec) { return ec.category() == file_too_big_category(); }

// Undoes `too_big_error`. Large sizes come back rounded down to a KiB: 2147483647 is stored as
// -2097151 and read back as 2147482624.
std::uintmax_t too_big_size(const std::error_code& ec) {
    if (!is_too_big(ec)) return 0;
    const int v = ec.value();
    if (v >= 0) return static_cast<std::uintmax_t>(v);
    // Widened before the sign is turned, since negating the smallest int would overflow.
    return static_cast<std::uintmax_t>(-static_cast<std::intmax_t>(v)) << 10;
}

std::string size_text(std::uintmax_t bytes) {
    constexpr std::uintmax_t kib = 1024, mib = kib << 10, gib = mib << 10;
    auto unit = [&](std::uintmax_t one, const char* name) {
        // Whole multiples are shown without a fraction: 67108864 gives "64 MiB", while 2621440
        // gives "2.5 MiB".
        if (bytes % one == 0) return fmt::format("{} {}", bytes / one, name);
        return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(one), name);
    };
    if (bytes >= gib) return unit(gib, "GiB");
    if (bytes >= mib) return unit(mib, "MiB");
    if (bytes >= kib) return unit(kib, "KiB");
    return fmt::format("{} bytes", bytes);
}

const std::error_category& not_regular_category() {
    static const NotRegularCategory category;
    return category;
}

// With the `is_error_code_enum` specialization in the header, this lets a `NotRegular` convert to
// an error code by itself. The enumerators start at 1, so none of them reads as success.
std::error_code make_error_code(NotRegular kind) { return {static_cast<int>(kind), not_regular_category()}; }

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& p, std::size_t most) {
    auto opened = open_regular(p);
    if (!opened) return std::unexpected(opened.error());
    FdCloser closer{opened->first};
    // Refused on the reported size alone, before memory is reserved or a byte is read.
    if (opened->second > most) return std::unexpected(too_big_error(opened->second));
    auto out = read_to_end(opened->first, opened->second, most);
    if (!out && out.error() == std::errc::file_too_large) {
        // It grew while being read: name the size it has now.
        struct stat st {};
        const auto now = ::fstat(opened->first, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
        // The size named must be above the cap even if fstat failed or the file has shrunk again:
        // with `most` 100 and `now` 0 the error says 101.
        return std::unexpected(too_big_error(std::max<std::uintmax_t>(now, std::uintmax_t{most} + 1)));
    }
    return out;
}

std::expected<std::string, std::error_code> read_user_file(const std::filesystem::path& p, std::size_t most) {
    auto read = read_file(p, most);
    // The difference in size is 3 when there is a mark and 0 when there is none, and erasing 0
    // bytes changes nothing. The cap was applied with the mark still counted.
    if (read) read->erase(0, read->size() - text_past_bom(*read).size());
    return read;
}

std::string_view text_past_bom(std::string_view text) {
    // Takes off one mark at most. The result points into the caller's text, which has to outlive
    // it.
    if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
    return text;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& p) {
    auto opened = open_regular(p);
    if (!opened) return std::unexpected(opened.error());
    FdCloser closer{opened->first};
    // The largest size a string can have stands in for the missing cap. The reported size is not
    // tested here, only used as the reservation hint.
    return read_to_end(opened->first, opened->second, std::string().max_size());
}

std::expected<std::string, SmallReadFailure> read_small_file(const std::filesystem::path& p, std::size_t most) {
    using Kind = SmallReadFailure::Kind;
    auto opened = open_regular(p);
    if (!opened) {
        // A folder has its own standard code outside the `NotRegular` category, so it is asked for
        // separately. A dangling link is neither and goes out as `system` with its code.
        const bool kind = opened.error().category() == not_regular_category() ||
                          opened.error() == std::errc::is_a_directory;
        if (kind) return std::unexpected(SmallReadFailure{Kind::not_regular, {}});
        return std::unexpected(SmallReadFailure{Kind::system, opened.error()});
    }
    FdCloser closer{opened->first};
    if (opened->second > most) return std::unexpected(SmallReadFailure{Kind::too_large, {}});
    auto out = read_to_end(opened->first, opened->second, most);
    // A file that grew during the read ends as the same kind as one that was too large from the
    // start.
    if (!out && out.error() == std::errc::file_too_large) return std::unexpected(SmallReadFailure{Kind::too_large, {}});
    if (!out) return std::unexpected(SmallReadFailure{Kind::system, out.error()});
    return std::move(*out);
}

std::filesystem::path tmp_path_for(const std::filesystem::path& p) {
    // Placed in the target's own folder because a rename cannot cross file systems. For /d/a.json,
    // process 12 and thread 34 it gives /d/.a.json.tmp-12-34.
    return p.parent_path() / fmt::format(".{}.tmp-{}-{}", utf8_lossy(p.filename().string()), ::getpid(), ::gettid());
}

bool is_tmp_name(std::string_view name) {
    if (!name.starts_with(".")) return false;
    // Searches from the end, since the file's own name may contain ".tmp-" too.
    const size_t at = name.rfind(".tmp-");
    // At least one character must stand between the leading dot and ".tmp-": in ".tmp-1" the match
    // is at 0 and in "..tmp-1" at 1, and both are refused.
    if (at == std::string_view::npos || at < 2) return false;
    // A process or thread id as the system writes one: no leading zero, at
    // most the largest id Linux hands out (2^22).
    auto digits = [](std::string_view d) {
        // 4194304 has seven digits, so longer text cannot be an id. This and the digit test below
        // also keep `stoul` from throwing.
        if (d.empty() || d.size() > 7 || d[0] == '0') return false;
        if (d.find_first_not_of("0123456789") != std::string_view::npos) return false;
        return std::stoul(std::string(d)) <= (1ul << 22);
    };
    // 5 is the length of ".tmp-".
    std::string_view rest = name.substr(at + 5);
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return digits(rest);
    // Splits at the first dash only, so a second one ends up in the last part and fails the digit
    // test: "12-34" passes, "12-34-5" and "12-" do not.
    return digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

namespace {

// Writes every byte to `fd`, flushes and closes it (on every path).
std::expected<void, std::error_code> write_fd(int fd, std::string_view bytes) {
    // Takes over `fd`: callers must not close it afterwards, whatever the result.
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
        // A write may take only part of the bytes; the next round goes on from where it stopped.
        data += n;
        left -= static_cast<size_t>(n);
    }
    // A rename that follows relies on this flush: the new name must not reach the disk ahead of
    // the content.
    if (::fsync(fd) != 0) {
        auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace

std::expected<void, NewFileFailure> write_new_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                                                      unsigned mode) {
    ::unlinkat(dir_fd, name.c_str(), 0);
    // The result of the unlink is not needed: a missing file is the usual case, and a leftover
    // that could not be removed makes O_EXCL fail here.
    int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // `created` false tells the caller that whatever is at that name was not made by this call, so
    // it must not be deleted in cleanup.
    if (fd < 0) return std::unexpected(NewFileFailure{last_error(), false});
    if (auto w = write_fd(fd, bytes); !w) return std::unexpected(NewFileFailure{w.error(), true});
    return {};
}

std::expected<void, NewFileFailure> write_new_file(const std::filesystem::path& p, std::string_view bytes,
                                                   unsigned mode) {
    // The check belongs to this path version; the version below it works from a folder its caller
    // has already opened, and makes no check.
    if (auto moved = data_folder_check(p)) return std::unexpected(NewFileFailure{moved, false});
    return write_new_file_at(AT_FDCWD, p.string(), bytes, mode);
}

std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& p, std::string_view bytes,
                                                      unsigned mode) {
    if (auto moved = data_folder_check(p)) return std::unexpected(moved);
    // Works in place: an existing file is emptied by the open and a link is followed, so a reader
    // can meet a partly written file. `atomic_write` is for targets where that matters.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    return write_fd(fd, bytes);
}

Status atomic_write(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
    // Refused under the file's own name, not its temporary one.
    if (auto moved = data_folder_check(target)) return fail(ctx_cannot_write(target, moved));
    // Resolved before the temporary name is built, so that the temporary file and the file it
    // replaces share a folder and the rename stays a single step.
    auto real = write_target(target);
    if (!real) return fail(ctx_cannot_write(target, real.error()));
    auto tmp = tmp_path_for(*real);
    if (auto w = write_new_file(tmp, bytes, mode); !w) {
        // Removes the temporary file only if this call made it; after a failed create the entry
        // there may be someone else's.
        if (w.error().created) ::unlink(tmp.c_str());
        return fail(ctx_cannot_write(target, w.error().ec));
    }
    // The target becomes a new file: it has the permissions asked for by `mode`, not those of the
    // old one, and other hard links keep the old content.
    if (::rename(tmp.c_str(), real->c_str()) != 0) {
        auto ec = last_error();
        ::unlink(tmp.c_str());
        return fail(ctx_cannot_replace(target, ec));
    }
    sync_parent(*real);
    return {};
}

std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
    // Only the destination is checked against the held folder, not `from`.
    if (auto moved = data_folder_check(to)) return std::unexpected(moved);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL and ENOSYS mean that the flag or the call is not supported. Any other error is final,
    // including the one for an existing `to`.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
    // A file system without the flag: a hard link cannot replace anything either.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    ::unlink(from.c_str());
    return {};
}

std::error_code file_remove(const std::filesystem::path& p) {
    if (auto moved = data_folder_check(p)) return moved;
    std::error_code ec;
    std::filesystem::remove(p, ec);
    return ec == std::errc::no_such_file_or_directory ? std::error_code() : ec;
}

namespace {

std::expected<void, std::error_code> make_dirs(const std::filesystem::path& dir, unsigned mode) {
    // Ends the recursion for a relative path, whose first step has an empty parent.
    if (dir.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    // Parents come first: for a/b/c the calls make a, then a/b, then a/b/c. The root is its own
    // parent, which the comparison stops at.
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        if (auto r = make_dirs(parent, mode); !r) return r;
    }
    // EEXIST is accepted because another thread or process may have made the folder since the look
    // above. A plain file gives EEXIST too, which the next check catches.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(last_error());
    if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    return {};
}

}  // namespace

std::expected<void, std::error_code> create_dirs(const std::filesystem::path& dir, unsigned mode) {
    // A folder missing under a data folder that was moved away is never made again.
    if (auto moved = data_folder_check(dir)) return std::unexpected(moved);
    // The check is made once for the whole path, outside the recursion.
    return make_dirs(dir, mode);
}

std::expected<std::vector<std::string>, std::error_code> list_folder(int fd) {
    // `closedir` closes the descriptor its stream was made from, so the stream gets a copy and
    // `fd` stays open for the caller.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(last_error());
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        auto ec = last_error();
        ::close(copy);
        return std::unexpected(ec);
    }
    // The copy shares its offset with `fd`: start from the first entry.
    ::rewinddir(dir);
    std::vector<std::string> names;
    // `readdir` returns null both at the end and on an error; only an errno cleared beforehand
    // tells the two apart.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Kept before `closedir`, which may change errno.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(std::error_code(err, std::generic_category()));
    return names;
}

std::expected<int, std::error_code> open_listed_folder(int dir_fd, const std::string& name, const struct stat& listed) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    struct stat st {};
    // The name may have been given to another folder between the listing and the open. Device and
    // inode of the opened one must match, or the caller would work on contents it never looked at.
    if (::fstat(fd, &st) != 0 || st.st_dev != listed.st_dev || st.st_ino != listed.st_ino) {
        ::close(fd);
        return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    return fd;
}

std::expected<void, std::error_code> remove_tree_at(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
    // Links land here as well, since the fstatat above did not follow them: the link goes and its
    // destination stays.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return std::unexpected(last_error());
        return {};
    }
    auto opened = open_listed_folder(dir_fd, name, st);
    if (!opened) return std::unexpected(opened.error());
    // The first failure is kept while the loop goes on, so one stubborn entry does not keep the
    // others from being removed.
    std::error_code first;
    {
        // Held open while the entries are removed, so each level of nesting costs a descriptor
        // during the recursion. The block closes it before the folder itself is removed.
        FdCloser closer{*opened};
        auto names = list_folder(*opened);
        if (!names) return std::unexpected(names.error());
        for (const auto& n : *names) {
            auto gone = remove_tree_at(*opened, n);
            // An entry that vanished in the meantime is already what was wanted, so it does not
            // count as a failure.
            if (!gone && gone.error() != std::errc::no_such_file_or_directory && !first) first = gone.error();
        }
    }
    // Returned before the rmdir, which would fail on the folder that is not empty and hide the
    // real cause.
    if (first) return std::unexpected(first);
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> remove_tree(const std::filesystem::path& p) {
    if (auto moved = data_folder_check(p)) return std::unexpected(moved);
    // "/" and "a/" end without a name, so there is no entry to remove from a parent folder.
    if (!p.has_filename()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto parent = p.parent_path();
    if (parent.empty()) parent = ".";
    // A folder swapped for a link on the way never takes the removal elsewhere.
    auto fd = folder_open(parent, false);
    if (!fd) return std::unexpected(fd.error());
    FdCloser closer{*fd};
    return remove_tree_at(*fd, p.filename().string());
}

// ---- the data folder this process locked ----

namespace {

class FolderMovedCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "morvik.data_folder_moved"; }
    std::string message(int) const override {
        return "the data folder this host started with is no longer at its path (it was moved, renamed or "
               "replaced while the host ran), so nothing is saved there";
    }
};

// The folder's identity and path as they were when it was taken. `fd` is borrowed from whoever
// holds the lock and is not closed here.
struct HeldFolder {
    // Guards every field below. It is not recursive, so code holding it must not call
    // `data_folder_check`, `folder_open` or the others that take it.
    std::mutex mu;
    std::optional<std::filesystem::path> path;  // the kernel's, without a trailing separator
    int fd = -1;                                // the folder, open while it is held
    // Device and inode identify the folder reliably while `fd` is open, because its inode cannot
    // be given to another folder until then.
    dev_t dev = 0;
    ino_t ino = 0;
    bool told = false;  // the refusal is logged
};

HeldFolder& held_folder() {
    static HeldFolder held;
    return held;
}

// `p` absolute and without "." and ".." steps or a trailing separator.
std::filesystem::path plain_absolute(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path out = std::filesystem::absolute(p, ec);
    if (ec) out = p;
    // Works on the text alone, so it also serves paths that do not exist yet.
    out = out.lexically_normal();
    // Normalizing "/a/b/" keeps the final separator, which counts as an empty last element; taking
    // the parent gives "/a/b". The root has to stay as it is.
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
}

// Compares whole elements, not characters: "/data/xy" is not inside "/data/x". A folder counts as
// inside itself, and both paths must already be in plain form.
bool is_inside(const std::filesystem::path& folder, const std::filesystem::path& p) {
    auto f = folder.begin();
    auto i = p.begin();
    for (; f != folder.end(); ++f, ++i) {
        if (i == p.end() || *i != *f) return false;
    }
    return true;
}

// The path the kernel opened as `fd` (its own record of the folder, links
// and ".." steps already taken), when it still leads to that folder.
std::optional<std::filesystem::path> opened_path(int fd, const struct stat& opened) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    struct stat st {};
    // The kernel's text can be out of date or, for a deleted folder, carry a suffix, so it counts
    // only if it leads to the same device and inode.
    if (ec || !p.is_absolute() || ::stat(p.c_str(), &st) != 0 || st.st_dev != opened.st_dev ||
        st.st_ino != opened.st_ino)
        return std::nullopt;
    return p;
}

}  // namespace

std::expected<int, std::error_code> folder_open(const std::filesystem::path& dir, bool follow_own) {
    constexpr int kStep = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Only the last step may follow a link, and only on request; the steps before it always use
    // `kStep`.
    const int last = follow_own ? (kStep & ~O_NOFOLLOW) : kStep;
    std::vector<std::string> steps;
    int fd = -1;
    {
        HeldFolder& h = held_folder();
        // The lock covers the comparison and the opening of the starting point. The walk needs
        // just its own descriptor, so it runs unlocked.
        std::lock_guard lock(h.mu);
        const std::filesystem::path plain = plain_absolute(dir);
        if (!h.path || h.fd < 0 || !is_inside(*h.path, plain)) {
            // Opens the path as given, not the plain form, so that the kernel takes links and ".."
            // steps itself.
            fd = ::open(dir.c_str(), last);
            if (fd < 0) return std::unexpected(last_error());
            return fd;
        }
        // Skips the elements of the held path: with /d/host held, /d/host/a/b leaves the steps "a"
        // and "b".
        for (auto i = std::next(plain.begin(), std::distance(h.path->begin(), h.path->end())); i != plain.end(); ++i)
            steps.push_back(i->string());
        // A fresh descriptor, not the held one, because the walk closes each one it leaves. For
        // the held folder itself there are no steps and this one is returned.
        fd = ::openat(h.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(last_error());
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        const int next = ::openat(fd, steps[i].c_str(), i + 1 == steps.size() ? last : kStep);
        // Read before the close can change errno, and used only when the open failed.
        const auto failed = last_error();
        ::close(fd);
        if (next < 0) return std::unexpected(failed);
        fd = next;
    }
    return fd;
}

std::error_code data_folder_moved_error() {
    static const FolderMovedCategory category;
    return {1, category};
}

std::filesystem::path data_folder_hold(const std::filesystem::path& folder, int fd) {
    struct stat st {};
    // Without an identity there is nothing to compare later, so no folder is held; the caller
    // still gets a usable path.
    if (::fstat(fd, &st) != 0) return plain_absolute(folder);
    std::filesystem::path path;
    if (auto opened = opened_path(fd, st)) {
        path = std::move(*opened);
    } else {
        std::error_code ec;
        // Used when the kernel's record does not lead back to the folder; if links cannot be
        // resolved either, the plain text of the path has to do.
        path = std::filesystem::canonical(folder, ec);
        if (ec) path = plain_absolute(folder);
    }
    HeldFolder& h = held_folder();
    std::lock_guard lock(h.mu);
    h.path = path;
    h.fd = fd;
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    // A newly held folder starts with its refusal not yet logged.
    h.told = false;
    return path;
}

void data_folder_release_for_tests() {
    HeldFolder& h = held_folder();
    std::lock_guard lock(h.mu);
    h.path.reset();
    // The descriptor is dropped without closing it, as it belongs to the caller of
    // `data_folder_hold`. An unset path is enough to switch the checks off.
    h.fd = -1;
}

std::error_code data_folder_check(const std::filesystem::path& target) {
    HeldFolder& h = held_folder();
    std::lock_guard lock(h.mu);
    if (!h.path || !is_inside(*h.path, plain_absolute(target))) return {};
    struct stat st {};
    // stat follows links, so a moved folder still passes when a link at the old path leads to it;
    // what counts is the device and inode reached.
    const bool same = ::stat(h.path->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == h.dev &&
                      st.st_ino == h.ino;
    if (same) {
        // Finding the folder again arms the log message for the next time it goes missing.
        h.told = false;
        return {};
    }
    // Sets the flag and tests its old value in one step, so a run of refused writes logs one
    // message while each still gets the error.
    if (!std::exchange(h.told, true))
        logf("host",
             "the data folder {} is no longer the folder this host started with (it was moved, renamed or replaced "
             "while the host ran): nothing is saved there, and what is not saved yet stays in memory until the "
             "folder is back at that path",
             display_path(*h.path));
    return data_folder_moved_error();
}

}  // namespace morvik
