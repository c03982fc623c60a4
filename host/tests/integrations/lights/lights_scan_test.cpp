// The scan of the Bench in a network namespace of its own (nothing reaches
// the machine's network): a real mDNS peer (python3-zeroconf) advertises an
// Elgato light, a Hue bridge and a Nanoleaf controller, and fake LIFX and
// Govee lights answer the broadcast and the multicast at their real
// addresses and ports. The test runs itself again inside the namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "integrations/lights/discovery.hpp"
#include "integrations/lights/settings.hpp"
#include "support/peers/fake_lights.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInside = "MORVIK_LIGHTS_NAMESPACE";

std::string self_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(LightsScan, InANamespace) {
    if (std::getenv(kInside)) GTEST_SKIP() << "the inner run does the scan";
    ProcessResult probe = run_process({"/usr/bin/unshare", "-rn", "true"});
    if (probe.status != 0) GTEST_SKIP() << "no network namespace can be made here: " << probe.err;
    if (run_process({"/usr/bin/python3", "-c", "import zeroconf"}).status != 0)
        GTEST_SKIP() << "python3-zeroconf is missing (scripts/setup installs it)";
    const std::string script =
        "ip link set lo up && ip route add 224.0.0.0/4 dev lo && ip route add 255.255.255.255/32 dev lo && "
        "exec env " + std::string(kInside) + "=1 \"$0\" --gtest_filter=LightsScanInside.*";
    ProcessResult r = run_process({"/usr/bin/unshare", "-rn", "sh", "-c", script, self_path()}, 60s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(LightsScanInside, FindsEveryKind) {
    if (!std::getenv(kInside)) GTEST_SKIP() << "runs only inside the namespace";
    const char* src = std::getenv("MORVIK_SOURCE_DIR");
    ASSERT_TRUE(src);
    RunningProcess peer({"/usr/bin/python3", std::string(src) + "/host/tests/support/peers/mdns_lights.py"});
    ASSERT_TRUE(peer.wait_for_err("ready", 20s)) << peer.err();
    FakeLifx bulb({0xd0, 0x73, 0xd5, 0xaa, 0xbb, 0xcc}, "0.0.0.0", 56700);
    FakeGovee lamp("239.255.255.250", 4001, true);

    boost::asio::io_context ioc;
    auto h = lights_new(state_handle_new());
    // A saved bridge at an old address keeps it; a keyless light moves.
    h->devices.set({Device{"hue_001788fffe123456", "hue", "Bridge", "10.1.1.1", 80, "key", ""},
                    Device{"elgato_key_light_air", "elgato", "Key", "10.1.1.2", 9123, "", ""}});
    std::optional<Json> view;
    const auto t0 = std::chrono::steady_clock::now();
    run_async(ioc, store_result(lights_scan(h), &view));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 12s);

    std::vector<Device> found = h->found.copy();
    std::vector<std::string> ids;
    for (const Device& d : found) ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"elgato_key_light_air", "govee_aa_bb_cc", "hue_001788fffe123456",
                                             "lifx_d073d5aabbcc", "nanoleaf_shapes_1a2b"}));
    std::vector<Device> saved = h->devices.copy();
    EXPECT_EQ(saved[0].host, "10.1.1.1");
    EXPECT_EQ(saved[1].host, "127.0.0.1");
    EXPECT_EQ(saved[1].port, 9123);
    std::vector<std::string> offered;
    for (const Json& f : (*view)["found"]) offered.push_back(f["id"]);
    EXPECT_EQ(offered, (std::vector<std::string>{"govee_aa_bb_cc", "hue_001788fffe123456", "lifx_d073d5aabbcc",
                                                 "nanoleaf_shapes_1a2b"}));
    EXPECT_EQ((*view)["found"][1]["host"], "127.0.0.1");
    EXPECT_EQ((*view)["found"][2]["name"], "Desk Lamp");
}

}  // namespace
