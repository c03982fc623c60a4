#pragma once
// A small file an integration reads again and again (a game's status, an
// application's port file). It is read only when it is a regular file of at
// most a set size, so a FIFO never holds the reader and a huge file is never
// taken in; a file skipped for its kind, its size or the system's refusal is
// named once in the log with the reason, and again only once it has read in
// between or the reason changes. A missing file is no news and stays quiet.
//
// `read` blocks: run it on the blocking pool, never on an I/O thread.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace morvik {

class WatchedFile {
public:
    // `tag` heads the log line; `most` is the largest file read.
    WatchedFile(std::string tag, std::size_t most) : tag_(std::move(tag)), most_(most) {}
    std::optional<std::string> read(const std::filesystem::path& p);
    // The same, giving why nothing was read ("it is not a regular file", the
    // system's reason for a missing file, …) for a caller that tells a user.
    std::expected<std::string, std::string> take(const std::filesystem::path& p);

private:
    std::string tag_;
    std::size_t most_;
    std::mutex mu_;
    std::string said_;  // the skip last logged; empty after a read
};

// "1 MiB", "64 KiB" or "300 bytes": a size as the log line says it.
std::string size_words(std::size_t bytes);

}  // namespace morvik
