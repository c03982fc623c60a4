// Programs started with argument vectors, the opener, and closing an app by
// its program's name, on real processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "platform/linux_desktop.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F f) {
    for (int i = 0; i < 300; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Processes, EachArgumentIsOneArgumentAndNoShellReadsIt) {
    TempDir dir;
    auto procs = linux_processes();
    auto made = dir.path() / "a b; touch $(echo hacked)";
    ASSERT_TRUE(procs->spawn("touch", {made.string()}));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(made); }));
    EXPECT_FALSE(std::filesystem::exists("hacked"));
    EXPECT_EQ(procs->spawn("/nonexistent/program", {}).error().message(), "No such file or directory");
}

TEST(Processes, TheOpenerGetsTheTargetAsOneArgumentAndItsFailureIsReported) {
    TempDir dir;
    auto opener = dir.path() / "opener";
    auto seen = dir.path() / "seen";
    ASSERT_TRUE(write_whole_file(opener,
                                 "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " + seen.string() +
                                     "\ncase \"$1\" in *fail*) exit 3;; esac\n",
                                 0755));
    auto procs = linux_processes(opener.string());
    ASSERT_TRUE(procs->open_default("https://example.org/a b?c=$(x)"));
    EXPECT_EQ(read_file(seen).value_or(""), "1|https://example.org/a b?c=$(x)");
    EXPECT_EQ(procs->open_default("/tmp/fail.txt").error().message(),
              opener.string() + " found no program for it (status 3)");
    EXPECT_EQ(linux_processes("/nonexistent/xdg-open")->open_default("x").error().message(),
              "/nonexistent/xdg-open did not start: No such file or directory");
}

TEST(Processes, CloseAskedEveryProcessOfThatProgram) {
    TempDir dir;
    std::string name = "morvik-sleeper-" + random_hex(6);
    auto program = dir.path() / name;
    std::filesystem::copy_file("/bin/sleep", program);
    ::chmod(program.c_str(), 0755);
    auto procs = linux_processes();
    ASSERT_TRUE(procs->spawn(program.string(), {"30"}));
    ASSERT_TRUE(procs->spawn(program.string(), {"30"}));
    auto count = [&] {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator("/proc")) {
            std::error_code ec;
            auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
            if (!ec && exe.filename() == name) ++n;
        }
        return n;
    };
    ASSERT_TRUE(eventually([&] { return count() == 2; }));
    EXPECT_EQ(procs->close_app(unicode_upper(name), false).value(), 2);
    EXPECT_TRUE(eventually([&] { return count() == 0; }));
    EXPECT_EQ(procs->close_app(name, true).value(), 0);
}

}  // namespace
}  // namespace morvik
