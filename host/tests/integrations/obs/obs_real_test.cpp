// The host against a real OBS Studio 29 (obs-websocket 5.1.0), headless under
// Xvfb with software GL in a network namespace of its own (it listens on
// every interface and reaches out at start). The host runs in OBS's
// namespace: the password is checked for real, the load fills the keys, and
// "obs.scene" follows OBS's own event after a verb. Needs root (namespaces)
// and the packages of scripts/setup, as CI has them.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "obs-test-password";

fs::path peer_dir() {
    const char* src = std::getenv("MORVIK_SOURCE_DIR");
    return fs::path(src ? src : ".") / "host" / "tests" / "support" / "peers" / "obs";
}

class RealObs : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a real OBS needs root for its network namespace";
        if (run_process({"/usr/bin/sh", "-c", "command -v obs"}).status != 0)
            GTEST_SKIP() << "obs-studio is not installed (scripts/setup installs it)";
        home = tmp.path() / "obs-home";
        ProcessResult started = run_process({"/usr/bin/env", "OBS_NO_INSTALL=1", std::string("OBS_WS_PASSWORD=") + kPassword,
                                             "OBS_VIDEO=640x360@10", (peer_dir() / "start.sh").string(), home.string()},
                                            60s);
        ASSERT_EQ(started.status, 0) << started.err;
        pid = std::string(started.out.substr(0, started.out.find('\n')));
        ASSERT_FALSE(pid.empty()) << started.err;
    }
    void TearDown() override {
        host.reset();
        if (!pid.empty()) run_process({(peer_dir() / "start.sh").string(), "--stop", home.string()});
    }
    // A command inside OBS's network namespace.
    std::vector<std::string> inside(std::vector<std::string> args) const {
        args.insert(args.begin(), {"/usr/bin/nsenter", "-t", pid, "-n"});
        return args;
    }
    std::string state(const std::string& prefix) {
        return run_process(inside({surface_bin(), "state", prefix, "--host", "127.0.0.1:" + port})).out;
    }
    bool state_shows(const std::string& prefix, const std::string& text, std::chrono::milliseconds limit = 10s) {
        for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(100ms))
            if (state(prefix).find(text) != std::string::npos) return true;
        return false;
    }

    TempDir tmp;
    fs::path home;
    std::string pid;
    std::unique_ptr<RunningProcess> host;
    std::string port;
};

TEST_F(RealObs, AuthenticatesLoadsAndFollowsTheProgramScene) {
    fs::path data = tmp.path() / "data";
    fs::create_directories(data);
    std::ofstream(data / "obs.json") << Json{{"url", "ws://127.0.0.1:4455"}, {"password", kPassword}}.dump();
    host = std::make_unique<RunningProcess>(
        inside({surface_bin(), "run", "--engine", "ws://127.0.0.1:9", "--listen", "127.0.0.1:0", "--window",
                "127.0.0.1:0", "--no-mdns", "--data-dir", data.string(), "--window-dir",
                (tmp.path() / "window").string()}),
        std::vector<std::string>{"XDG_STATE_HOME=" + (tmp.path() / "state").string()});
    ASSERT_TRUE(host->wait_for_err("[host] listening on ws://127.0.0.1:")) << host->err();
    std::smatch m;
    std::string err = host->err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on ws://127\.0\.0\.1:([0-9]+))")));
    port = m[1];
    ASSERT_TRUE(host->wait_for_err("[obs] Connected to OBS.", 15s)) << host->err();

    // The load: OBS's one default scene is live.
    ASSERT_TRUE(state_shows("obs.scene", "\"Scene\"")) << state("obs.");
    EXPECT_NE(state("obs.").find("obs.scene.scene.live"), std::string::npos);

    // A scene made in OBS appears through its event and the list asked again.
    ProcessResult made = run_process(inside({"/usr/bin/python3", (peer_dir() / "scene.py").string(), "--password",
                                             kPassword, "--name", "Second"}));
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    ASSERT_TRUE(state_shows("obs.scene.second", "Second")) << state("obs.");

    // A verb switches it; "obs.scene" follows OBS's CurrentProgramSceneChanged.
    ProcessResult act = run_process(inside({surface_bin(), "act", "obs.scene", "scene=Second", "--host", "127.0.0.1:" + port}));
    EXPECT_EQ(act.status, 0) << act.out << act.err;
    EXPECT_TRUE(state_shows("obs.scene.second.live", "true")) << state("obs.");
    std::string after = state("obs.scene");
    EXPECT_NE(after.find("\"Second\""), std::string::npos) << after;
}

}  // namespace
