// The data folder's lock: one holder at a time, the holder named to the one
// refused (and only the holder), and the folder free again once the holder
// lets go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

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

// Another program (`sleep`), holding `file`'s lock until it is killed.
class OtherProgramHolding {
public:
    explicit OtherProgramHolding(const fs::path& file) {
        int done[2];
        if (::pipe2(done, O_CLOEXEC) != 0) return;
        const char* path = file.c_str();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Inherited across the exec: the lock stays with the new program.
            const int fd = ::open(path, O_RDWR);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
            char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
            ::execv("/bin/sleep", argv);
            ::_exit(4);
        }
        ::close(done[1]);
        char c = 0;
        (void)!::read(done[0], &c, 1);  // the end of the pipe closes at the exec
        ::close(done[0]);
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

// The lock is held on the folder itself: deleting "host.lock" while a host
// runs lets no second one in, and the refusal still names the holder.
TEST(DataFolderLock, ADeletedLockFileLetsNoSecondHostIn) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "data";
    auto first = data_folder_lock(folder);
    ASSERT_TRUE(first) << first.error().report();
    ASSERT_TRUE(fs::remove(folder / "host.lock"));

    auto second = data_folder_lock(folder);
    ASSERT_FALSE(second) << "a second host got in";
    EXPECT_EQ(second.error().message(), "another Morvik Deck host (process " + std::to_string(::getpid()) +
                                            ") is already using the data folder " + folder.string() +
                                            "; only one host at a time can use it");
    EXPECT_EQ(data_folder_lock_holder(folder), ::getpid());
    // Also with a new lock file in its place, made by someone else.
    std::ofstream(folder / "host.lock") << "1\n";
    EXPECT_FALSE(data_folder_lock(folder));

    *first = DataFolderLock();
    auto third = data_folder_lock(folder);
    ASSERT_TRUE(third) << third.error().report();
}

namespace {

// A copy of `sleep` under this test program's own file name holding the
// lock on `file` (as a host of an older version locks it) until killed: it
// has this program's process name but is another program file.
class RenamedSleepHolding {
public:
    RenamedSleepHolding(const fs::path& dir, const fs::path& file) {
        std::string comm = read_file("/proc/self/comm").value_or("");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        const fs::path exe = dir / comm;
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        fs::permissions(exe, fs::perms::owner_all);
        int done[2];
        if (::pipe2(done, O_CLOEXEC) != 0) return;
        const std::string exe_s = exe.string(), file_s = file.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Inherited across the exec: the lock stays with the new program.
            const int fd = ::open(file_s.c_str(), O_RDWR);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
            char* argv[] = {const_cast<char*>(exe_s.c_str()), const_cast<char*>("30"), nullptr};
            ::execv(exe_s.c_str(), argv);
            ::_exit(4);
        }
        ::close(done[1]);
        char c = 0;
        (void)!::read(done[0], &c, 1);  // the end of the pipe closes at the exec
        ::close(done[0]);
    }
    ~RenamedSleepHolding() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    RenamedSleepHolding(const RenamedSleepHolding&) = delete;
    RenamedSleepHolding& operator=(const RenamedSleepHolding&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace

// Only a process of this program file is named as a host: another program
// that took the same process name is not.
TEST(DataFolderLock, AProgramThatOnlySharesTheNameIsNotNamedAsAHost) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "data";
    fs::create_directories(folder);
    std::ofstream(folder / "host.lock") << "";
    RenamedSleepHolding other(tmp.path(), folder / "host.lock");
    ASSERT_GT(other.pid(), 0);
    ASSERT_EQ(read_file(fmt::format("/proc/{}/comm", other.pid())).value_or("?"),
              read_file("/proc/self/comm").value_or("!"));

    auto refused = data_folder_lock(folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "another Morvik Deck host is already using the data folder " +
                                             folder.string() + "; only one host at a time can use it");
    EXPECT_FALSE(data_folder_lock_holder(folder));
}

// The start's sweep takes only what the host's own writes leave: regular
// files of its temporary names and its backups' hidden folders. A user's
// folder named like one stays whole, and no link is followed.
TEST(DataFolderLock, TheSweepTakesOnlyTheHostsOwnLeftovers) {
    TempDir tmp;
    const fs::path d = tmp.path() / "data";
    const fs::path outside = tmp.path() / "outside";
    auto put = [](const fs::path& p, std::string_view text = "x") {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    };
    struct Case {
        std::string path;  // under the data folder
        bool goes;
    };
    const Case files[] = {
        {".values.json.tmp-4211-4215", true},
        {"decks/.show.json.tmp-88-88", true},
        {".obs.json.tmp-4194304-1", true},
        {".old.json.tmp-77", true},  // as older hosts named them
        {"backups/.20250314T091502.042Z.tmp-12-34/show.json", true},
        {"backups/.20250314T091502.042Z.tmp-12-35/.show.json.tmp-12-35", true},
        // A user's folders named like temporary files, and what they hold.
        {".photos.tmp-2024-06/me.jpg", false},
        {"sounds/.take.tmp-2023-11/mine.wav", false},
        {"sounds/.take.tmp-2023-1/mine.wav", false},
        {"sounds/.take.tmp-2023-1/.x.tmp-5-5", false},
        // Names no write of the host makes.
        {".notes.tmp-2024-06", false},
        {".notes.tmp-0-1", false},
        {".notes.tmp-4194305-1", false},
        {".notes.tmp-12345678-1", false},
        {"notes.tmp-12-34", false},
        {".tmp-12-34", false},
        // A backup's hidden folder that holds a folder is not the host's.
        {"backups/.20250314T091502.042Z.tmp-12-36/sub/show.json", false},
        {"backups/.20250314T091502.042Z.tmp-12-36/show.json", false},
        // Only in "backups".
        {"decks/.20250314T091502.042Z.tmp-12-34/show.json", false},
    };
    for (const auto& c : files) put(d / c.path);
    // Links: never followed, and a link is not a regular file of the host's.
    put(outside / ".a.tmp-1-2");
    put(outside / "target.txt", "keep");
    fs::create_directory_symlink(outside, d / "linked");
    fs::create_symlink(outside / "target.txt", d / ".link.tmp-1-2");
    fs::create_directory_symlink(outside, d / "backups" / ".20250314T091502.042Z.tmp-9-9");
    ASSERT_EQ(::mkfifo((d / ".fifo.tmp-3-3").c_str(), 0600), 0);

    leftovers_sweep(d);
    for (const auto& c : files) EXPECT_EQ(fs::exists(d / c.path), !c.goes) << c.path;
    EXPECT_FALSE(fs::exists(d / "backups" / ".20250314T091502.042Z.tmp-12-34"));
    EXPECT_FALSE(fs::exists(d / "backups" / ".20250314T091502.042Z.tmp-12-35"));
    EXPECT_TRUE(fs::exists(outside / ".a.tmp-1-2"));
    EXPECT_EQ(read_file(outside / "target.txt").value_or(""), "keep");
    EXPECT_TRUE(fs::is_symlink(d / ".link.tmp-1-2"));
    EXPECT_TRUE(fs::is_symlink(d / "backups" / ".20250314T091502.042Z.tmp-9-9"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(d / ".fifo.tmp-3-3")));
}

// The sweep opens each folder without following a link, checks it is the
// one listed and deletes relative to it: folders swapped for a link to a
// folder outside while the sweep runs (a folder of the data folder, and a
// backup's hidden folder) never have what is outside deleted.
TEST(DataFolderLock, TheSweepNeverDeletesThroughAFolderSwappedForALink) {
    TempDir tmp;
    const fs::path d = tmp.path() / "data";
    const fs::path outside = tmp.path() / "outside";
    constexpr int kOutside = 2000;
    fs::create_directories(outside);
    // Each named as the host's temporary files are, so a sweep that went in
    // would take them all.
    for (int i = 0; i < kOutside; ++i) std::ofstream(outside / fmt::format(".f{}.json.tmp-1-2", i)) << "keep";
    struct Swapped {
        fs::path at, real, link;
    };
    const Swapped swapped[] = {
        {d / "sounds", d / "sounds.real", d / "sounds.link"},
        {d / "backups" / ".20250314T091502.042Z.tmp-5-6", d / "backups" / "staging.real", d / "backups" / "staging.link"},
    };
    for (const auto& s : swapped) {
        // A folder inside keeps the real staging folder from being removed.
        fs::create_directories(s.at / "keep");
        fs::create_directory_symlink(outside, s.link);
    }
    std::atomic<bool> stop{false};
    std::thread racer([&] {
        while (!stop)
            for (const auto& s : swapped) {
                ::rename(s.at.c_str(), s.real.c_str());
                ::rename(s.link.c_str(), s.at.c_str());
                ::rename(s.at.c_str(), s.link.c_str());
                ::rename(s.real.c_str(), s.at.c_str());
            }
    });
    int left = kOutside;
    for (int round = 0; round < 400 && left == kOutside; ++round) {
        leftovers_sweep(d);
        left = 0;
        for (const auto& e : fs::directory_iterator(outside)) left += e.is_regular_file();
    }
    stop = true;
    racer.join();
    EXPECT_EQ(left, kOutside);
}
