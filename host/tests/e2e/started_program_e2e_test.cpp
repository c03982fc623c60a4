// A program a button starts, on the real host: it gets the three standard
// streams and nothing else of the host's, so once the host ends its ports and
// its data folder are free for the next host while the program runs on; and
// it is scheduled as a program started from a shell is (the host's own short
// turns stay the host's), its own children too, whichever way the button
// starts it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/host_e2e.hpp"
#include "support/process.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A child of process `parent` whose program is `name`, or 0.
int child_named(int parent, const std::string& name) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (name) state ppid ...": the name may hold spaces and brackets.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        if (rest >> state >> ppid && ppid == parent && stat.substr(open + 1, close - open - 1) == name)
            return std::stoi(pid);
    }
    return 0;
}

// Each descriptor process `pid` holds, with what it points at.
std::map<int, std::string> descriptors(int pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path(), ec).string();
    return out;
}

std::string listing(const std::map<int, std::string>& fds) {
    std::string out;
    for (const auto& [fd, what] : fds) out += std::to_string(fd) + " -> " + what + "\n";
    return out;
}

std::string port_after(const std::string& text, const std::string& lead) {
    const auto at = text.find(lead);
    if (at == std::string::npos) return {};
    const auto from = at + lead.size();
    return text.substr(from, text.find_first_not_of("0123456789", from) - from);
}

// The started program outlives the host by design; the test ends it.
struct EndsAtExit {
    int pid = 0;
    ~EndsAtExit() {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
};

class StartedProgramE2e : public HostE2eTest {};

// A script that writes how the scheduler runs it and a child of its own
// ("policy", "prio" and "se.slice" of each, the child's after "child") to
// `<folder>/<its own file name>.txt`, whatever its arguments.
std::string sched_report_script(const fs::path& folder) {
    const std::string lines = "grep -E '^(policy|prio|se\\.slice) '";
    return "#!/bin/sh\nme=$(basename \"$0\")\n{ " + lines + " /proc/$$/sched; echo child; " + lines +
           " /proc/self/sched; } > '" + folder.string() + "'/\"$me\".tmp\nmv '" + folder.string() + "'/\"$me\".tmp '" +
           folder.string() + "'/\"$me\".txt\n";
}

std::string read_whole(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The "se.slice" value of a scheduler report (/proc/PID/sched, or the
// script's: of the program, or of its child).
std::string slice_of(const std::string& report, bool child = false) {
    const auto mark = report.find("\nchild\n");
    const std::string part = mark == std::string::npos ? report : child ? report.substr(mark + 7) : report.substr(0, mark);
    const auto at = part.find("se.slice");
    if (at == std::string::npos) return {};
    const auto colon = part.find(':', at);
    const auto from = part.find_first_not_of(' ', colon + 1);
    return part.substr(from, part.find('\n', from) - from);
}

TEST_F(StartedProgramE2e, ProgramsAndTheirChildrenAreScheduledAsFromAShell) {
    const fs::path bin = tmp.path() / "bin";
    const fs::path reports = tmp.path() / "reports";
    fs::create_directories(bin);
    fs::create_directories(reports);
    // The same script under the name of each program a button starts: one of
    // the user's, the desktop's opener, a browser; and one the test runs
    // from a shell, the measure.
    for (const char* name : {"starter", "xdg-open", "firefox", "from-shell"}) {
        std::ofstream(bin / name) << sched_report_script(reports);
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    std::ofstream(tmp.path() / "notes.txt") << "notes\n";
    const Json with_args{{"action", "system.open"},
                         {"settings", {{"target", (bin / "starter").string()}, {"args", "--one \"two words\""}}}};
    const Json file{{"action", "system.open"}, {"settings", {{"target", (tmp.path() / "notes.txt").string()}}}};
    const Json browser{{"action", "system.open"},
                       {"settings", {{"target", "https://example.test/page"}, {"browser", "firefox"}}}};
    const char* path = std::getenv("PATH");
    start(deck_of(Json::array({button("args", 0, "Args", with_args), button("file", 1, "File", file),
                               button("browser", 2, "Browser", browser)})),
          {"PATH=" + bin.string() + ":" + (path ? path : "")});

    const std::string host_sched = read_whole("/proc/" + std::to_string(host->pid()) + "/sched");
    const std::string host_slice = slice_of(host_sched);
    auto shell = run_process({"/bin/sh", "-c", (bin / "from-shell").string()});
    ASSERT_EQ(shell.status, 0) << shell.err;
    const std::string measure = read_whole(reports / "from-shell.txt");
    ASSERT_NE(slice_of(measure), "") << measure;
    ASSERT_NE(host_slice, "") << host_sched;
    if (host_slice == slice_of(measure))
        GTEST_SKIP() << "the host's threads run with the default turn here (" << host_slice
                     << "): this kernel keeps its own turns";

    for (const auto& [tile, program] : {std::pair{"args", "starter"}, {"file", "xdg-open"}, {"browser", "firefox"}}) {
        auto pressed = cli({"press", tile});
        ASSERT_EQ(pressed.status, 0) << tile << ": " << pressed.out << pressed.err << host->err();
        const fs::path report = reports / (std::string(program) + ".txt");
        for (auto end = std::chrono::steady_clock::now() + 10s;
             !fs::exists(report) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(20ms);
        const std::string seen = read_whole(report);
        EXPECT_EQ(seen, measure) << tile << " started " << program << " otherwise than a shell does (the host's turn is "
                                 << host_slice << ")";
        std::printf("[ figure   ] %s: se.slice %s, its child %s (from a shell %s, the host %s)\n", program,
                    slice_of(seen).c_str(), slice_of(seen, true).c_str(), slice_of(measure).c_str(),
                    host_slice.c_str());
    }
    host->signal(SIGINT);
    EXPECT_EQ(host->finish(15s).status, 0) << host->err();
}

TEST_F(StartedProgramE2e, KeepsNothingOfTheHostSoTheNextHostBindsItsPorts) {
    const Json open_sleeper{{"action", "system.open"}, {"settings", {{"target", "/bin/sleep"}, {"args", "600"}}}};
    start(deck_of(Json::array({button("sleeper", 0, "Sleep", open_sleeper)})));
    ASSERT_TRUE(host->wait_for_err("[host] deck window at http://127.0.0.1:")) << host->err();
    const std::string surface_port = std::to_string(port);
    const std::string window_port = port_after(host->err(), "[host] deck window at http://127.0.0.1:");
    ASSERT_FALSE(window_port.empty()) << host->err();

    auto pressed = cli({"press", "sleeper"});
    ASSERT_EQ(pressed.status, 0) << pressed.out << pressed.err;
    EndsAtExit sleeper;
    for (auto end = std::chrono::steady_clock::now() + 5s; !sleeper.pid && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
        sleeper.pid = child_named(host->pid(), "sleep");
    ASSERT_GT(sleeper.pid, 0) << "the press started no program\n" << host->err();

    const auto fds = descriptors(sleeper.pid);
    EXPECT_EQ(fds, (std::map<int, std::string>{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}}))
        << listing(fds);

    host->signal(SIGINT);
    const auto ended = host->finish(15s);
    ASSERT_EQ(ended.status, 0) << ended.err;
    ASSERT_EQ(::kill(sleeper.pid, 0), 0) << "the program ended with the host, so nothing is shown";

    // The next host, on the same ports and the same data folder.
    RunningProcess next({surface_bin(), "run", "--engine", engine.url(), "--listen", "127.0.0.1:" + surface_port,
                         "--window", "127.0.0.1:" + window_port, "--no-mdns", "--data-dir",
                         (tmp.path() / "data").string(), "--window-dir", (tmp.path() / "window").string()},
                        {"XDG_STATE_HOME=" + (tmp.path() / "state").string()});
    EXPECT_TRUE(next.wait_for_err("[host] listening on ws://127.0.0.1:" + surface_port + " ")) << next.err();
    EXPECT_TRUE(next.wait_for_err("[host] deck window at http://127.0.0.1:" + window_port + "/")) << next.err();
    next.signal(SIGINT);
    EXPECT_EQ(next.finish(15s).status, 0) << next.err();
}

}  // namespace
