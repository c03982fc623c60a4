/*
 * Fetches a file through `read_small_file` and turns a refusal into a reason, which goes back to
 * the caller and, for anything but a missing file, to the log when it differs from the last line
 * logged. `read` is `take` with the reason dropped, so both share that memory.
 */
#include "integrations/common/watched_file.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/log.hpp"

namespace morvik {

// A unit is used only when it divides the size exactly: 65536 gives "64 KiB", while 1536 stays
// "1536 bytes".
std::string size_words(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

std::optional<std::string> WatchedFile::read(const std::filesystem::path& p) {
    auto got = take(p);
    if (!got) return std::nullopt;
    return std::move(*got);
}

std::expected<std::string, std::string> WatchedFile::take(const std::filesystem::path& p) {
    auto got = read_small_file(p, most_);
    std::string why;
    if (got) {
        std::lock_guard lk(mu_);
        said_.clear();
        return std::move(*got);
    }
    switch (got.error().kind) {
    case SmallReadFailure::Kind::not_regular: why = "it is not a regular file"; break;
    case SmallReadFailure::Kind::too_large: why = fmt::format("it is larger than {}", size_words(most_)); break;
    case SmallReadFailure::Kind::system: {
        why = Error::from_code(got.error().ec).message();
        const int err = got.error().ec.value();
        // Returning here leaves `said_` alone, so a file that vanishes and comes back with the
        // same fault is not logged again.
        if (err == ENOENT || err == ENOTDIR) return std::unexpected(std::move(why));
        break;
    }
    }
    std::string line = fmt::format("skipping {}: {}", log_cut(p.string()), why);
    std::lock_guard lk(mu_);
    if (line != said_) {
        said_ = line;
        log_line(tag_, line);
    }
    return std::unexpected(std::move(why));
}

}  // namespace morvik
