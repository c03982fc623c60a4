#include "net/oversize.hpp"

#include <fmt/format.h>

#include "core/digits.hpp"

namespace morvik {

namespace {

// 16 MiB as "16 MiB", 24.5 MiB as "24.5 MiB".
std::string mebibytes(std::uint64_t n) {
    const double mib = static_cast<double>(n) / double(1 << 20);
    return n % (1 << 20) == 0 ? fmt::format("{} MiB", n >> 20) : fmt::format("{:.1f} MiB", mib);
}

std::string bytes_text(std::uint64_t n) { return fmt::format("{} bytes ({})", digits_grouped(n), mebibytes(n)); }

}  // namespace

std::string oversize_size_text(const Oversize& o) {
    return fmt::format("{}{}", o.more ? "more than " : "", bytes_text(o.size));
}

std::string oversize_limit_text(const Oversize& o) { return bytes_text(o.limit); }

}  // namespace morvik
