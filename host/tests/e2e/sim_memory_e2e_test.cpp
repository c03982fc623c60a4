// iRacing's shared memory on the real host, written by a "game" that cuts
// the segment down and grows it again without pause while the host reads it
// four times a second. The name is the machine's own, so the test runs again
// inside namespaces of its own with a private /dev/shm.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "support/host_e2e.hpp"
#include "support/net_namespace.hpp"
#include "support/shm_segment.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSimMemoryInside = "MORVIK_SIM_MEMORY_NAMESPACE";

// Still running: there, and not a zombie waiting to be reaped.
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t end = line.rfind(") ");
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
}

class SimMemoryInside : public HostE2eTest {
protected:
    void SetUp() override {
        if (!net_namespace_inside(kSimMemoryInside)) GTEST_SKIP() << "runs only inside its own namespaces";
    }
};

TEST(SimMemoryE2e, InTheirOwnNamespaces) {
    if (net_namespace_inside(kSimMemoryInside)) GTEST_SKIP() << "the inner run does the work";
    namespace_rerun_expect(kSimMemoryInside, "SimMemoryInside.*", NamespaceSetup{.private_shm = true});
}

TEST_F(SimMemoryInside, ASegmentShrinkingForFifteenSecondsLeavesTheHostAlive) {
    const size_t full = 1191936, cut = 4096;
    ShmSegment segment("Local\\IRSDKMemMapFileName");
    std::vector<unsigned char> image(full);
    put_i32(image, 4, 1);  // connected
    ASSERT_TRUE(segment.write(image));
    start(deck_of(Json::array({button("ir", 0, "{ir.running} {ir.lap}")})));
    ASSERT_TRUE(state_has("ir.", "ir.running = true")) << host->err();

    int fd = ::shm_open("/Local\\IRSDKMemMapFileName", O_RDWR | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread game([&] {
        const int32_t connected = 1;
        while (!stop) {
            (void)!::ftruncate(fd, off_t(cut));
            (void)!::ftruncate(fd, off_t(full));
            (void)!::pwrite(fd, &connected, sizeof connected, 4);
        }
    });
    const auto until = std::chrono::steady_clock::now() + 15s;
    bool lived = true;
    while (lived && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(250ms);
        lived = running(host->pid());
    }
    stop = true;
    game.join();
    ::close(fd);
    EXPECT_TRUE(lived) << host->err();
    // Still answering, and reading the game again once it holds still (the
    // last read may have met a cut segment, which reads as not running).
    EXPECT_TRUE(state_has("ir.", "ir.running = true", 5s)) << cli({"state", "ir."}).out;
    host->signal(SIGTERM);
    ProcessResult end = host->finish(10s);
    EXPECT_EQ(end.status, 0) << end.err;
}

}  // namespace
