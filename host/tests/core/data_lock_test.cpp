// The data folder's lock: one holder at a time, the holder named to the one
// refused (and only the holder), and the folder free again once the holder
// lets go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>

#include "core/data_lock.hpp"
#include "core/fsutil.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
namespace fs = std::filesystem;

namespace {

unsigned lock_mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// A child of this test under another program's name, holding `file`'s lock
// until it is killed.
class OtherProgramHolding {
public:
    explicit OtherProgramHolding(const fs::path& file) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        const char* path = file.c_str();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_NAME, "other-program");
            const int fd = ::open(path, O_RDWR | O_CLOEXEC);
            if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) (void)!::write(ready[1], "k", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
    }
    ~OtherProgramHolding() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    OtherProgramHolding(const OtherProgramHolding&) = delete;
    OtherProgramHolding& operator=(const OtherProgramHolding&) = delete;

private:
    pid_t pid_ = -1;
};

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

// A host that has just taken the lock has not written its id yet: the file
// still holds the last host's, which may have ended or whose number may now
// be another program's. The refusal names the process that holds the lock,
// whatever the file says, and only when it is a host.
TEST(DataFolderLock, TheRefusalNamesTheHolderNeverAnIdLeftInTheFile) {
    TempDir tmp;
    const fs::path lock_file = tmp.path() / "host.lock";
    test::RunningProcess unrelated({"/bin/sleep", "30"});
    const std::string refusal = " is already using the data folder " + tmp.path().string() +
                                "; only one host at a time can use it";
    for (std::string text : {std::to_string(unrelated.pid()) + "\n", std::string("999999999\n"), std::string(),
                             std::string("garbage\n"), std::string("-5\n"), std::string("12 34\n")}) {
        SCOPED_TRACE(text);
        std::ofstream(lock_file, std::ios::binary | std::ios::trunc) << text;
        // Locked as the winner locks it, the id not yet written.
        const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        auto refused = data_folder_lock(tmp.path());
        EXPECT_EQ(data_folder_lock_holder(tmp.path()), ::getpid());
        ::close(fd);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  "another Morvik Deck host (process " + std::to_string(::getpid()) + ")" + refusal);
    }

    // Held by some other program: no process is named, even with a live
    // one's id in the file.
    std::ofstream(lock_file, std::ios::binary | std::ios::trunc) << unrelated.pid() << "\n";
    OtherProgramHolding other(lock_file);
    auto refused = data_folder_lock(tmp.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "another Morvik Deck host" + refusal);
    EXPECT_FALSE(data_folder_lock_holder(tmp.path()));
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
