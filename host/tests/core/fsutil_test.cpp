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
#include "support/held_data_folder.hpp"
#include "support/log_capture.hpp"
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

using test::HeldDataFolder;

// Writes go only into the folder the host locked: once its path leads
// elsewhere (the folder moved and another made in its place, or none there)
// every write under that path is refused, nothing is made there, and the
// log says so once; the folder moved back takes writes again.
TEST(DataFolderHold, WritesUnderAMovedDataFolderAreRefusedAndSaidOnce) {
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path moved = tmp.path() / "data.moved";
    fs::create_directories(data);
    HeldDataFolder held(data);
    LogCapture log;
    ASSERT_TRUE(atomic_write(data / "a.json", "mine"));
    ASSERT_TRUE(create_dirs(data / "decks"));

    fs::rename(data, moved);
    const std::string refusal = data_folder_moved_error().message();
    EXPECT_EQ(refusal,
              "the data folder this host started with is no longer at its path (it was moved, renamed or replaced "
              "while the host ran), so nothing is saved there");
    // Nothing at the path: no folder is made again.
    auto made = create_dirs(data / "decks", 0700);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), data_folder_moved_error());
    EXPECT_FALSE(fs::exists(data));

    // Another host's folder at the path: nothing of this one lands there.
    fs::create_directories(data);
    std::ofstream(data / "a.json") << "theirs";
    auto w = atomic_write(data / "a.json", "mine v2");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "cannot write " + (data / "a.json").string());
    EXPECT_EQ(w.error().causes(), std::vector<std::string>{refusal});
    EXPECT_FALSE(write_new_file(data / "b.json", "x"));
    EXPECT_FALSE(write_whole_file(data / "c.json", "x"));
    EXPECT_FALSE(create_dirs(data / "decks"));
    EXPECT_FALSE(rename_no_replace(data / "a.json", data / "a.json.unreadable-1"));
    EXPECT_FALSE(remove_tree(data / "a.json"));
    // The folder as the lock took it is no less refused through another spelling of its path.
    EXPECT_FALSE(atomic_write(data / "." / "decks" / ".." / "a.json", "mine v2"));
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(data)) there.push_back(e.path().filename().string());
    EXPECT_EQ(there, std::vector<std::string>{"a.json"});
    EXPECT_EQ(read_file(data / "a.json").value(), "theirs");
    EXPECT_EQ(read_file(moved / "a.json").value(), "mine");
    // Paths outside the folder are not its business.
    EXPECT_TRUE(atomic_write(tmp.path() / "elsewhere.json", "x"));

    const std::string line = "[host] the data folder " + data.string() +
                             " is no longer the folder this host started with (it was moved, renamed or replaced "
                             "while the host ran): nothing is saved there, and what is not saved yet stays in "
                             "memory until the folder is back at that path";
    EXPECT_EQ(log.lines(), std::vector<std::string>{line});

    // Back at its path, it takes writes again; moved once more, it is said once more.
    fs::rename(data, tmp.path() / "theirs");
    fs::rename(moved, data);
    EXPECT_TRUE(atomic_write(data / "a.json", "mine v2"));
    EXPECT_EQ(read_file(data / "a.json").value(), "mine v2");
    fs::rename(data, moved);
    EXPECT_FALSE(create_dirs(data));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));
}

// The folder held is the one the kernel opened: given through a link and
// "..", its path is where the link's parent leads (never the text made
// plain), and work in it goes relative to it: a removal never goes through
// a link met on the way, while a link at a folder's own place may be
// followed where the caller asks.
TEST(DataFolderHold, TheHeldPathIsTheKernelsAndNoRemovalGoesThroughALink) {
    TempDir tmp;
    const fs::path real = tmp.path() / "releases" / "data";
    fs::create_directories(tmp.path() / "releases" / "v1");
    fs::create_directories(real);
    fs::create_directory_symlink("releases/v1", tmp.path() / "current");
    const fs::path given = tmp.path() / "current" / ".." / "data";
    const int fd = ::open(given.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const fs::path held = data_folder_hold(given, fd);
    EXPECT_EQ(held, real);
    LogCapture log;
    EXPECT_TRUE(atomic_write(held / "a.json", "mine"));
    EXPECT_EQ(read_file(real / "a.json").value_or(""), "mine");

    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside / "staged");
    std::ofstream(outside / "staged" / "show.json") << "keep";
    fs::create_directory_symlink(outside, held / "backups");
    fs::create_directories(held / "decks");
    fs::create_directory_symlink(outside, held / "decks" / "deeper");
    for (const fs::path& through : {held / "backups" / "staged", held / "decks" / "deeper" / "staged"}) {
        SCOPED_TRACE(through.string());
        EXPECT_FALSE(remove_tree(through));
        EXPECT_EQ(read_file(outside / "staged" / "show.json").value_or(""), "keep");
    }
    auto own = folder_open(held / "backups", true);
    ASSERT_TRUE(own) << own.error().message();
    FdCloser close_own{*own};
    EXPECT_EQ(list_folder(*own).value_or(std::vector<std::string>{}), std::vector<std::string>{"staged"});
    EXPECT_FALSE(folder_open(held / "backups", false));
    EXPECT_FALSE(folder_open(held / "backups" / "staged", true));
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
    data_folder_release_for_tests();
    ::close(fd);
}

// A folder removed relative to its parent: a link inside goes itself, what
// it leads to stays.
TEST(RemoveTree, RemovesAFolderWithoutFollowingALinkInside) {
    TempDir tmp;
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    const fs::path tree = tmp.path() / "tree";
    fs::create_directories(tree / "a" / "b");
    std::ofstream(tree / "a" / "b" / "f.txt") << "x";
    fs::create_directory_symlink(outside, tree / "a" / "link");
    EXPECT_TRUE(remove_tree(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(read_file(outside / "keep.txt").value(), "keep");
    auto gone = remove_tree(tree);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), std::errc::no_such_file_or_directory);
}

// A file linked in from elsewhere is rewritten where the link leads, through
// a temporary file beside it there, and the link stays; a link to nothing is
// told apart from no file when read, and refused as a place to write.
TEST(LinkedFiles, AReplaceFollowsALinkAndALinkToNothingIsNamedNotWritten) {
    TempDir home, elsewhere;
    const fs::path real = elsewhere.path() / "keys.json";
    const fs::path link = home.path() / "keys.json";
    fsutil_put(real, 3);
    fs::create_symlink(real, link);
    ASSERT_TRUE(atomic_write(link, "new", 0600));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real).value_or(""), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1);

    // A relative link, two steps long, leads where the kernel takes it.
    fs::create_symlink("keys.json", home.path() / "step");
    fs::create_symlink("step", home.path() / "two.json");
    ASSERT_TRUE(atomic_write(home.path() / "two.json", "two"));
    EXPECT_EQ(read_file(real).value_or(""), "two");
    EXPECT_TRUE(fs::is_symlink(home.path() / "two.json"));

    const fs::path dangling = home.path() / "obs.json";
    fs::create_symlink("/media/not-mounted/obs.json", dangling);
    auto read = read_file(dangling, 100);
    ASSERT_FALSE(read);
    EXPECT_TRUE(is_dangling_link(read.error()));
    EXPECT_TRUE(read.error() == std::errc::no_such_file_or_directory);  // no file, to a caller that asks only that
    EXPECT_FALSE(is_dangling_link(read_file(home.path() / "missing", 100).error()));
    auto written = atomic_write(dangling, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "cannot write " + dangling.string());
    EXPECT_EQ(written.error().causes(),
              std::vector<std::string>{"it is a link to /media/not-mounted/obs.json, which is not there"});
    EXPECT_EQ(fs::read_symlink(dangling), "/media/not-mounted/obs.json");

    // A link to a FIFO is no file to replace.
    ASSERT_EQ(::mkfifo((elsewhere.path() / "pipe").c_str(), 0600), 0);
    fs::create_symlink(elsewhere.path() / "pipe", home.path() / "piped.json");
    written = atomic_write(home.path() / "piped.json", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().causes().at(0), "it is a link to " + (elsewhere.path() / "pipe").string());
    EXPECT_TRUE(fs::is_fifo(elsewhere.path() / "pipe"));
}
