// The data folder's lock: one holder at a time, the holder named to the one
// refused, and the folder free again once the holder lets go.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/data_lock.hpp"
#include "core/fsutil.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
namespace fs = std::filesystem;

namespace {

unsigned lock_mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(DataFolderLock, OneHolderAtATimeAndTheOtherIsToldWhoHoldsIt) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "new" / "data";
    auto first = data_folder_lock(folder);
    ASSERT_TRUE(first) << first.error().report();
    EXPECT_TRUE(first->held());
    EXPECT_EQ(lock_mode_of(folder), 0700u);
    EXPECT_EQ(lock_mode_of(folder / "host.lock"), 0600u);
    EXPECT_EQ(read_file(folder / "host.lock").value(), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(data_folder_lock_holder(folder), ::getpid());

    // A second open of the lock file, as a second host makes it, is refused:
    // the lock belongs to the open file, not to this process.
    auto second = data_folder_lock(folder);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "another Morvik Deck host (process " + std::to_string(::getpid()) +
                                            ") is already using the data folder " + folder.string() +
                                            "; only one host at a time can use it");
    // The refused one left the holder's id alone.
    EXPECT_EQ(data_folder_lock_holder(folder), ::getpid());

    *first = DataFolderLock();
    auto third = data_folder_lock(folder);
    ASSERT_TRUE(third) << third.error().report();
}

TEST(DataFolderLock, AHolderWhoseIdCannotBeReadIsStillRefusedWithoutOne) {
    TempDir tmp;
    auto first = data_folder_lock(tmp.path());
    ASSERT_TRUE(first);
    for (std::string text : {"", "garbage\n", "-5\n", "12 34\n"}) {
        std::ofstream(tmp.path() / "host.lock", std::ios::binary | std::ios::trunc) << text;
        EXPECT_FALSE(data_folder_lock_holder(tmp.path())) << text;
        auto second = data_folder_lock(tmp.path());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), "another Morvik Deck host is already using the data folder " +
                                                tmp.path().string() + "; only one host at a time can use it");
    }
}

TEST(DataFolderLock, ALinkOrAFolderInPlaceOfTheLockFileIsNeverUsed) {
    TempDir tmp;
    const fs::path target = tmp.path() / "elsewhere.txt";
    std::ofstream(target) << "keep me";
    fs::create_directories(tmp.path() / "a");
    fs::create_symlink(target, tmp.path() / "a" / "host.lock");
    EXPECT_FALSE(data_folder_lock(tmp.path() / "a"));
    EXPECT_EQ(read_file(target).value(), "keep me");

    fs::create_directories(tmp.path() / "b" / "host.lock");
    EXPECT_FALSE(data_folder_lock(tmp.path() / "b"));
}
