// A program a button starts, on the real host: it gets the three standard
// streams and nothing else of the host's, so once the host ends its ports and
// its data folder are free for the next host while the program runs on.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/host_e2e.hpp"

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
