#pragma once
// File helpers shared by every module that reads or rewrites files.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace morvik {

// What a path that should be a regular file turned out to be instead. A
// FIFO would wait for a writer for good, a device may never end: neither is
// ever read as a file. Errors of this kind read "it is a FIFO, not a regular
// file" and the like.
enum class NotRegular { fifo = 1, device, socket, other };
const std::error_category& not_regular_category();
std::error_code make_error_code(NotRegular kind);
// None for a regular file's `st_mode`; else std::errc::is_a_directory or the
// `NotRegular` code of what it is.
std::error_code file_kind_error(mode_t mode);

// The UTF-8 byte order mark some editors put at the start of a text file:
// the readers of files a user may edit read past it.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// A link that leads nowhere (to a disk that is not mounted, say). The code
// compares equal to std::errc::no_such_file_or_directory, so a caller that
// only asks whether a file is there reads it as none; one that would then
// write there asks `is_dangling_link` first and leaves the link alone.
std::error_code dangling_link_error();
bool is_dangling_link(const std::error_code& ec);
// "it is a link to /media/usb/values.json, which is not there"
std::string dangling_link_text(const std::filesystem::path& link);

// The file a rewrite of `p` replaces: `p` itself when it is no link (or
// nothing is there), else the file the link leads to, so that a file the
// user keeps elsewhere and linked in is written where it is, and the link
// stays. A link that leads nowhere is refused (`dangling_link_text`), and so
// is one that leads to anything but a regular file (named for its kind).
Result<std::filesystem::path> write_target(const std::filesystem::path& p);

// Closes the descriptor it holds (when there is one) as it goes.
struct FdCloser {
    int fd;
    ~FdCloser();
};

// A file larger than its reader takes. The code's value keeps the file's
// size, so its message names it: "it is 64 MiB (67108864 bytes), more than
// this file may hold". Sizes of 2 GiB and more are kept to the KiB.
const std::error_category& file_too_big_category();
std::error_code too_big_error(std::uintmax_t size);
bool is_too_big(const std::error_code& ec);
// The size a too-big code names; 0 for any other code.
std::uintmax_t too_big_size(const std::error_code& ec);
// "512 KiB", "64 MiB", "1.5 GiB", "700 bytes": a size for a message.
std::string size_text(std::uintmax_t bytes);

// The whole file, when it holds at most `most` bytes. The open never waits
// (nor makes a terminal the controlling one), and anything but a regular file
// is refused before a byte is read: a folder with std::errc::is_a_directory,
// the rest with a `NotRegular` code. The size is checked before reading too:
// a larger file (or one that grows past `most` while being read) gives a
// too-big code (is_too_big) and costs no more memory than `most`. The error
// code tells a missing file (std::errc::no_such_file_or_directory) from other
// failures. Every file a user can put in the data folder is read with a cap
// of its own.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& p, std::size_t most);
// The same without a cap, for files the system makes (/proc and the like).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& p);
// A file of the data folder that a user may write by hand, read as the
// start reads it and as every later look must read it again: `read_file`
// with the file's cap, and a UTF-8 byte order mark at its start (which
// some editors write) read past, as no part of what the file holds.
std::expected<std::string, std::error_code> read_user_file(const std::filesystem::path& p, std::size_t most);
// A user's text as every reader of one takes it (a file of the data folder,
// a deck file, an import, saved values): a UTF-8 byte order mark at its
// start, which some editors write, is no part of it. The one place that
// reads past one.
std::string_view text_past_bom(std::string_view text);

// Why `read_small_file` gave no bytes: the system's error, a file that is not
// a regular one (a FIFO would wait for a writer, a device may never end), or
// one larger than the caller takes.
struct SmallReadFailure {
    enum class Kind { system, not_regular, too_large };
    Kind kind = Kind::system;
    std::error_code ec;  // for `system`
};

// The whole of `p` when it is a regular file of at most `most` bytes. The
// open never waits (nor makes a terminal the controlling one), the kind and
// size are checked before a byte is read, and a file that grows past `most`
// while being read is too large as well.
std::expected<std::string, SmallReadFailure> read_small_file(const std::filesystem::path& p, std::size_t most);

// The temporary file that a rewrite of `p` uses when made from the calling
// thread: "." + file name + ".tmp-<process id>-<thread id>" beside it (the
// name as UTF-8, bad bytes replaced). Two writes that run at the same time,
// in one process or in two, never share one.
std::filesystem::path tmp_path_for(const std::filesystem::path& p);
// Whether `name` is of that shape: "." + a name + ".tmp-<pid>-<tid>" (or
// ".tmp-<pid>", as older hosts named them), each id as the system writes one
// (no leading zero, at most 4194304).
bool is_tmp_name(std::string_view name);

// Creates or truncates `p` with `mode` (for a new file), writes every byte,
// flushes it to the disk and closes it on every path.
std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& p, std::string_view bytes,
                                                      unsigned mode = 0644);

// Why `write_new_file` failed: the system's error, and whether the file had
// been made (the write or the flush failed) or not (the create did).
struct NewFileFailure {
    std::error_code ec;
    bool created = false;
};

// Makes `p` a new file with `mode`, writes every byte, flushes it to the disk
// and closes it. A file left at `p` by an earlier write is removed first; the
// create itself is exclusive and never follows a link, so nothing that
// appears there in between is written through. On a failure after the create
// the file stays; the caller decides whether it goes.
std::expected<void, NewFileFailure> write_new_file(const std::filesystem::path& p, std::string_view bytes,
                                                   unsigned mode = 0644);
// The same for `name` in the folder open as `dir_fd`.
std::expected<void, NewFileFailure> write_new_file_at(int dir_fd, const std::string& name, std::string_view bytes,
                                                      unsigned mode = 0644);

// Writes `bytes` beside the target (tmp_path_for), flushes, then renames it
// over `target`, so a reader sees either the old file or the new one, never
// half of one. A link at `target` is written through (`write_target`): the
// temporary file goes beside the file it leads to and replaces that one. On
// failure the temporary file is removed and the target is untouched. Errors: "cannot write <target>" (never the temporary file's
// name, which the user never sees) or "cannot replace <target>" over the
// system's error.
Status atomic_write(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644);

// Renames `from` to `to` unless something exists at `to` (then the error is
// std::errc::file_exists and nothing moves).
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Deletes the file `p` (a link goes itself; a folder only when empty). A
// file already gone is no error. Under a data folder that was moved away
// nothing is deleted: the refusal is the error, so no file of whatever
// folder took its path ever goes.
std::error_code file_remove(const std::filesystem::path& p);

// Creates `dir` and its missing parents; the folders it creates get `mode`.
std::expected<void, std::error_code> create_dirs(const std::filesystem::path& dir, unsigned mode = 0755);

// The folder `name` in the folder open as `dir_fd`, opened without following
// a link, when it is the one `listed` (fstatat of that name, not followed)
// described: same device and inode. A link gives ELOOP or ENOTDIR, another
// folder swapped in std::errc::operation_canceled. The caller closes it.
std::expected<int, std::error_code> open_listed_folder(int dir_fd, const std::string& name, const struct stat& listed);
// The names in the folder open as `fd`, without "." and ".." (`fd` stays
// open and keeps its place).
std::expected<std::vector<std::string>, std::error_code> list_folder(int fd);

// Removes the entry `name` of the folder open as `dir_fd`, and when it is a
// folder everything in it first. No link is ever followed: a link goes
// itself, each folder is opened without following one and checked to be
// the folder listed (device and inode) before anything in it goes, and each
// removal is made relative to the folder it is in. A folder swapped for
// another entry in between is left as it is (std::errc::operation_canceled).
// A missing entry is std::errc::no_such_file_or_directory.
std::expected<void, std::error_code> remove_tree_at(int dir_fd, const std::string& name);
// The same for `p`: the folder it is in is opened as `folder_open` opens it,
// never through a link, and `p` itself is never followed.
std::expected<void, std::error_code> remove_tree(const std::filesystem::path& p);

// The folder `dir`, opened for work relative to it (the caller closes it).
// Inside the held data folder it is reached from the descriptor the host
// holds, one step at a time, never through a link met on the way; outside
// it is opened by its path. `follow_own` lets a link at `dir`'s own place
// lead where it leads: a folder the user keeps on another disk. Anything
// but a folder at the end gives ENOTDIR (a link not followed: ELOOP).
std::expected<int, std::error_code> folder_open(const std::filesystem::path& dir, bool follow_own);

// ---- the data folder this process locked ----
// A data folder moved or renamed while its host runs must not take that
// host's saves into whatever appears at its old path (another host's new
// folder). Once the folder is locked, `data_folder_hold` keeps the
// descriptor the lock holds open (which stays open while the folder is
// held), its identity (device and inode) and its path as the kernel opened
// it (links and ".." steps taken as the kernel took them, never made plain
// by text), and gives that path: every path the host builds in the folder
// starts with it. From then on every write these helpers make under that
// path (a new or rewritten file, a folder made, a rename, a removal) first
// checks that the path still leads to that folder, and is refused with
// `data_folder_moved_error()` when it does not. The first refusal is logged
// once, naming the folder, and once more if it happens again after the
// folder was found back. Paths outside the folder are never checked.
std::filesystem::path data_folder_hold(const std::filesystem::path& folder, int fd);
// None when `target` is outside the held folder, or the folder's path still
// leads to it; else the refusal.
std::error_code data_folder_check(const std::filesystem::path& target);
std::error_code data_folder_moved_error();
// Forgets the held folder. Only for tests, which lock many folders in one process.
void data_folder_release_for_tests();

}  // namespace morvik

template <>
struct std::is_error_code_enum<morvik::NotRegular> : std::true_type {};
