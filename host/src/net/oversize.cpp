/*
 * Words the size of an over-long message and the limit it passed, for people to read. The public
 * functions all build on bytes_text, which from 1,024 bytes up adds a KiB or MiB figure to the
 * exact count, so size and limit read alike.
 */
#include "net/oversize.hpp"

#include <fmt/format.h>

#include "core/digits.hpp"

namespace morvik {

namespace {

// 16 MiB as "16 MiB", 24.5 MiB as "24.5 MiB"; under 1 MiB in KiB ("64 KiB",
// "64.0 KiB"), as a line's limit is.
std::string mebibytes(std::uint64_t n) {
    if (n < (1 << 20)) {
        const double kib = static_cast<double>(n) / 1024.0;
        return n % 1024 == 0 ? fmt::format("{} KiB", n >> 10) : fmt::format("{:.1f} KiB", kib);
    }
    const double mib = static_cast<double>(n) / double(1 << 20);
    return n % (1 << 20) == 0 ? fmt::format("{} MiB", n >> 20) : fmt::format("{:.1f} MiB", mib);
}

std::string bytes_text(std::uint64_t n) {
    if (n < 1024) return fmt::format("{} bytes", n);
    return fmt::format("{} bytes ({})", digits_grouped(n), mebibytes(n));
}

}  // namespace

std::string oversize_size_text(const Oversize& o) {
    return fmt::format("{}{}", o.more ? "more than " : "", bytes_text(o.size));
}

std::string oversize_limit_text(const Oversize& o) { return bytes_text(o.limit); }

std::string oversize_against_limit(const Oversize& o) {
    // A lower bound that does not pass the limit would say nothing the limit does not, so only the
    // limit is named.
    if (o.more && o.size <= o.limit) return fmt::format("more than the {}", bytes_text(o.limit));
    return fmt::format("{}, more than the {}", oversize_size_text(o), bytes_text(o.limit));
}

}  // namespace morvik
