// Capped reads: the size is checked before a byte is read, and a file over
// the cap gives a code of its own that names the size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
namespace fs = std::filesystem;

namespace {

void fsutil_put(const fs::path& p, std::size_t bytes) {
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// A file of `bytes` that takes no disk space.
void fsutil_sparse(const fs::path& p, std::uintmax_t bytes) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
}

}  // namespace

TEST(ReadFileCapped, AFileUpToTheCapIsReadAndALargerOneNamesItsSize) {
    TempDir dir;
    const auto at = dir.path() / "at";
    const auto over = dir.path() / "over";
    fsutil_put(at, 1000);
    fsutil_put(over, 1001);

    auto ok = read_file(at, 1000);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size(), 1000u);

    auto big = read_file(over, 1000);
    ASSERT_FALSE(big.has_value());
    EXPECT_TRUE(is_too_big(big.error()));
    EXPECT_EQ(too_big_size(big.error()), 1001u);
    EXPECT_EQ(big.error().message(), "it is 1001 bytes, more than this file may hold");
    // Callers that test for the system's "too large" still recognise it.
    EXPECT_EQ(big.error(), std::errc::file_too_large);

    // The other failures are unchanged and never read as too big.
    auto missing = read_file(dir.path() / "none", 10);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(is_too_big(missing.error()));
    EXPECT_EQ(too_big_size(missing.error()), 0u);
    auto folder = read_file(dir.path(), 10);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

TEST(ReadFileCapped, HugeFilesAreRefusedBeforeReadingAndTheirSizeIsNamed) {
    TempDir dir;
    struct Case {
        std::uintmax_t size;
        std::uintmax_t named;
        const char* message;
    };
    const Case cases[] = {
        {64ull << 20, 64ull << 20, "it is 64 MiB (67108864 bytes), more than this file may hold"},
        {(1ull << 30) + (1ull << 29), (1ull << 30) + (1ull << 29),
         "it is 1.5 GiB (1610612736 bytes), more than this file may hold"},
        // Past what an int holds exactly the size is kept to the KiB.
        {(3ull << 30) + 1500, (3ull << 30) + 1024, "it is 3.0 GiB, more than this file may hold"},
        {8ull << 40, (2ull << 40) - 1024, "it is 2048.0 GiB, more than this file may hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto p = dir.path() / "big";
        fsutil_sparse(p, c.size);
        auto got = read_file(p, 512 * 1024);
        ASSERT_FALSE(got.has_value());
        ASSERT_TRUE(is_too_big(got.error()));
        EXPECT_EQ(too_big_size(got.error()), c.named);
        EXPECT_EQ(got.error().message(), c.message);
    }
}

TEST(ReadFileCapped, AFileThatReportsNoSizeIsStillCutAtTheCap) {
    // /proc files report a size of 0 and are read to their end: the cap
    // holds while reading as well.
    auto got = read_file("/proc/self/status", 16);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(is_too_big(got.error()));
    EXPECT_GT(too_big_size(got.error()), 16u);
    ASSERT_TRUE(read_file("/proc/self/status", 1 << 20).has_value());
}

TEST(ReadFileCapped, SizeText) {
    EXPECT_EQ(size_text(0), "0 bytes");
    EXPECT_EQ(size_text(1023), "1023 bytes");
    EXPECT_EQ(size_text(1024), "1 KiB");
    EXPECT_EQ(size_text(1536), "1.5 KiB");
    EXPECT_EQ(size_text(512 * 1024), "512 KiB");
    EXPECT_EQ(size_text(1ull << 30), "1 GiB");
}
