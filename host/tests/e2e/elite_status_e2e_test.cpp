// Elite Dangerous' Status.json on the real host, as a file that is not the
// game's small regular one: a FIFO that nobody writes. The game's process is
// a stand-in named as the game is under Proton.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/desktop_session.hpp"
#include "support/host_e2e.hpp"
#include "support/surface_client.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class EliteStatusE2e : public HostE2eTest {
protected:
    void SetUp() override {
        status_ = tmp.path() / "user" / "Saved Games" / "Frontier Developments" / "Elite Dangerous" / "Status.json";
        fs::create_directories(status_.parent_path());
        ASSERT_EQ(::mkfifo(status_.c_str(), 0600), 0);
        game_ = spawn_child({"/bin/bash", "-c", R"(exec -a 'C:\Games\EliteDangerous64.exe' sleep 600)"});
        ASSERT_GT(game_, 0);
        start(deck_of(Json::array({button("gear", 0, "{elite.gear}")})),
              {"USERPROFILE=" + (tmp.path() / "user").string(), "LOCALAPPDATA=" + (tmp.path() / "local").string()});
    }
    void TearDown() override {
        // A reader still held in the FIFO's open lets go once a writer comes.
        int fd = ::open(status_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        stop_child(game_);
    }
    fs::path status_;
    pid_t game_ = -1;
};

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The FIFO is skipped, said once, and the host stays open to new surfaces
// and to the command line while the game runs, pass after pass.
TEST_F(EliteStatusE2e, AFifoStatusHoldsNothingAndIsSaidOnce) {
    ASSERT_TRUE(state_has("elite.", "elite.running = true")) << host->err();
    const std::string line = "[elite] skipping " + status_.string() + ": it is not a regular file";
    ASSERT_TRUE(host->wait_for_err(line)) << host->err();
    for (int i = 0; i < 8; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        SurfaceClient surface(port);
        ASSERT_TRUE(surface.next(5s)) << "no greeting for surface " << i;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "surface " << i;
        std::this_thread::sleep_for(250ms);  // the task's passes go on meanwhile (every 500 ms)
    }
    ProcessResult keys = cli({"state", "elite."});
    EXPECT_EQ(keys.status, 0) << keys.err;
    EXPECT_NE(keys.out.find("elite.running = true\n"), std::string::npos) << keys.out;
    EXPECT_EQ(count(host->err(), "[elite] skipping "), 1u) << host->err();
}

}  // namespace
