// The start-up's small rules: the address policy, the window and Bench
// folders and the surface port given to the window server.
#include <fstream>

#include <gtest/gtest.h>

#include "app/run.hpp"
#include "support/tempdir.hpp"

using namespace morvik;

namespace {

TEST(AddressPolicy, LoopbackOnlyWithoutPhone) {
    // The first argument comes back as surface and the second as window, with "localhost"
    // rewritten to 127.0.0.1.
    auto ok = address_policy("localhost:9002", "127.0.0.1:9003", false);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->surface, "127.0.0.1:9002");
    EXPECT_EQ(ok->window, "127.0.0.1:9003");
    // Only the host part decides here: an empty port and "x" both pass through unchecked.
    EXPECT_EQ(address_policy("127.0.0.1:", "localhost:x", false)->window, "127.0.0.1:x");

    for (std::string bad : {"0.0.0.0:9002", "[::1]:9002", "LOCALHOST:9002", "localhost", "127.0.0.10:9002", ""}) {
        auto r = address_policy(bad, "127.0.0.1:9003", false);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().what(), "loopback only without --phone; refusing to listen on " + bad);
    }
    EXPECT_EQ(address_policy("127.0.0.1:9002", "0.0.0.0:9003", false).error().what(),
              "loopback only without --phone; refusing to listen on 0.0.0.0:9003");
    // With both addresses refused, the error names the surface one.
    EXPECT_EQ(address_policy("1.2.3.4:1", "5.6.7.8:2", false).error().what(),
              "loopback only without --phone; refusing to listen on 1.2.3.4:1");
}

TEST(AddressPolicy, WithPhoneEveryAddressAtThePort) {
    auto r = address_policy("127.0.0.1:9100", "localhost:9003", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->surface, "0.0.0.0:9100");
    EXPECT_EQ(r->window, "0.0.0.0:9003");
    EXPECT_EQ(address_policy("9100", "192.168.1.5:9002", true)->surface, "0.0.0.0:9100");
    EXPECT_EQ(address_policy("9100", "192.168.1.5:9002", true)->window, "0.0.0.0:9002");
}

TEST(SurfacePortOf, SixteenBitsElse9002) {
    EXPECT_EQ(surface_port_of("127.0.0.1:9100"), 9100);
    EXPECT_EQ(surface_port_of("127.0.0.1:+9003"), 9003);
    // The host has colons of its own, so the port is what follows the last one.
    EXPECT_EQ(surface_port_of("[::1]:7"), 7);
    // 65536 is one past the 16-bit range and must give the default, not wrap to 0.
    for (std::string bad : {"127.0.0.1:9003a", "127.0.0.1:", "127.0.0.1:65536"})
        EXPECT_EQ(surface_port_of(bad), 9002) << bad;
}

TEST(WindowFolder, FirstWithIndexElseTwoUp) {
    TempDir tmp;
    const auto bin = tmp.path() / "build" / "release" / "morvik-surface";
    // Paths compare element by element, so the ".." parts must stay unresolved here to match.
    const auto two_up = tmp.path() / "build" / "release" / ".." / ".." / "window";
    EXPECT_EQ(default_window_dir_for(bin), two_up);
    EXPECT_EQ(default_window_dir_for(std::nullopt), std::filesystem::path("window"));

    std::filesystem::create_directories(tmp.path() / "window");
    std::ofstream(tmp.path() / "window" / "index.html") << "x";
    EXPECT_EQ(default_window_dir_for(bin), two_up);  // found there now, and still second
    std::filesystem::create_directories(bin.parent_path() / "window");
    // Both folders now hold an index.html, so this pins the order: beside the binary wins.
    std::ofstream(bin.parent_path() / "window" / "index.html") << "x";
    EXPECT_EQ(default_window_dir_for(bin), bin.parent_path() / "window");
}

TEST(BenchFolder, BesideTheWindowFolder) {
    EXPECT_EQ(bench_dir_for("/opt/deck/window"), std::filesystem::path("/opt/deck/bench/dist"));
    EXPECT_EQ(bench_dir_for("window"), std::filesystem::path("bench/dist"));
    // The parent of "/" is "/" itself, so joining onto it would give "/bench/dist"; the relative
    // path is expected instead.
    EXPECT_EQ(bench_dir_for("/"), std::filesystem::path("bench/dist"));
    EXPECT_EQ(bench_dir_for("/window"), std::filesystem::path("/bench/dist"));
}

}  // namespace
