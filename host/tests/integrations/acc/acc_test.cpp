/*
 * Checks how the racing game's two shared memory pages become "acc." state keys. The reading tests
 * fill byte buffers at fixed offsets and look at the pairs that acc_read returns; the text tests
 * cover the lap and time-left formats. The task tests put the same bytes into real shared memory
 * segments, run acc_poll_task against a hub and watch the keys change. on_track is the common
 * starting point, which the tests then alter field by field.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "integrations/acc/client.hpp"
#include "integrations/acc/keys.hpp"
#include "support/deck_rig.hpp"
#include "support/eventually.hpp"
#include "support/shm_segment.hpp"
#include "support/task_runner.hpp"

namespace morvik {
namespace {

using test::put_f32;
using test::put_i32;

// A repeated key would be merged here, so the test counts the pairs before it builds the map.
std::map<std::string, Json> as_map(const SimPairs& pairs) {
    std::map<std::string, Json> m;
    for (const auto& [k, v] : pairs) m[k] = v;
    return m;
}

// Zero-filled buffers of exactly the sizes acc_read asks for; one byte less and there is no
// reading.
struct Pages {
    std::vector<unsigned char> physics = std::vector<unsigned char>(kAccPhysicsBytes);
    std::vector<unsigned char> graphics = std::vector<unsigned char>(kAccGraphicsBytes);
};

// A car on track: live, P3 on lap 5, flag blue.
Pages on_track() {
    // Some fields are stored differently from what is shown: 4 laps at offset 132 become lap 5,
    // and 0 at 1276 becomes engine map 1. 83456 ms reads 1:23.456, 725000 ms reads 12:05, and the
    // infinity at 1412 makes fuel_laps null.
    Pages p;
    put_f32(p.physics, 12, 12.25f);
    put_i32(p.physics, 248, 1);
    put_i32(p.physics, 672, 0);
    put_i32(p.physics, 676, 7);
    put_i32(p.physics, 772, 1);
    put_i32(p.graphics, 4, 2);
    put_i32(p.graphics, 132, 4);
    put_i32(p.graphics, 136, 3);
    put_i32(p.graphics, 144, 83456);
    put_i32(p.graphics, 148, 0);
    put_f32(p.graphics, 152, 725000.0f);
    put_i32(p.graphics, 160, 0);
    put_i32(p.graphics, 1224, 1);
    put_i32(p.graphics, 1236, 1);
    put_i32(p.graphics, 1268, 4);
    put_i32(p.graphics, 1272, 2);
    put_i32(p.graphics, 1276, 0);
    put_i32(p.graphics, 1280, 3);
    put_i32(p.graphics, 1288, 0);
    put_i32(p.graphics, 1292, 1);
    put_i32(p.graphics, 1296, 2);
    put_i32(p.graphics, 1304, 0);
    put_f32(p.graphics, 1412, std::numeric_limits<float>::infinity());
    return p;
}

TEST(AccRead, FieldsBecomeTheirKeys) {
    Pages p = on_track();
    auto pairs = acc_read(p.physics, p.graphics);
    ASSERT_TRUE(pairs);
    // The 27 keys compared below plus the six other flag keys, since there are eight flags and
    // only blue and yellow are in the table.
    ASSERT_EQ(pairs->size(), 33u);
    EXPECT_EQ(pairs->front().first, "acc.running");
    auto m = as_map(*pairs);
    const std::map<std::string, Json> want = {
        {"acc.running", true},       {"acc.live", true},          {"acc.position", 3},
        {"acc.lap", 5},              {"acc.last_lap", "1:23.456"}, {"acc.best_lap", "--"},
        {"acc.time_left", "12:05"},  {"acc.fuel", 12.3},          {"acc.fuel_laps", nullptr},
        {"acc.tc", 4},               {"acc.tc_cut", 2},           {"acc.abs", 3},
        {"acc.engine_map", 1},       {"acc.pit_limiter", true},   {"acc.tc_acting", false},
        {"acc.abs_acting", true},    {"acc.ignition", true},      {"acc.in_pit", false},
        {"acc.in_pit_lane", true},   {"acc.lights", 2},           {"acc.lights_on", true},
        {"acc.rain_lights", false},  {"acc.flashing", true},      {"acc.wipers", 0},
        {"acc.wipers_on", false},    {"acc.flag.blue", true},     {"acc.flag.yellow", false},
    };
    for (const auto& [key, value] : want) {
        // Checked first because operator[] would insert a null for a missing key, and
        // "acc.fuel_laps" would then pass without being there.
        ASSERT_TRUE(m.count(key)) << key;
        EXPECT_EQ(m[key], value) << key;
    }
    // Counts are whole numbers, fuel a float, as the key schema wants them.
    EXPECT_TRUE(m["acc.lap"].is_number_integer());
    EXPECT_TRUE(m["acc.fuel"].is_number_float());
    for (const auto& [key, value] : *pairs)
        EXPECT_TRUE(key_kind(key).known()) << key << " is not a known key";
}

TEST(AccRead, ShortPagesAreNoReading) {
    Pages p = on_track();
    std::vector<unsigned char> short_physics(p.physics.begin(), p.physics.end() - 1);
    std::vector<unsigned char> short_graphics(p.graphics.begin(), p.graphics.end() - 1);
    EXPECT_FALSE(acc_read(short_physics, p.graphics));
    EXPECT_FALSE(acc_read(p.physics, short_graphics));
    EXPECT_FALSE(acc_read({}, {}));
}

TEST(AccRead, FlagsOnlyWhileLive) {
    struct Case {
        int32_t status, code;
        std::string lit;  // the one flag key true, or empty
    };
    // Status 2 is live. The blue code 1 lights nothing under status 3, and the codes 0 and 9 light
    // nothing even while live.
    const Case cases[] = {{2, 1, "blue"},      {2, 5, "checkered"}, {2, 6, "penalty"}, {2, 8, "orange"},
                          {3, 1, ""},          {2, 0, ""},          {2, 9, ""},        {0, 7, ""}};
    for (const Case& c : cases) {
        Pages p = on_track();
        put_i32(p.graphics, 4, c.status);
        put_i32(p.graphics, 1224, c.code);
        auto m = as_map(*acc_read(p.physics, p.graphics));
        EXPECT_EQ(m["acc.live"], c.status == 2);
        // All eight flags are checked in each case, so a second one lit by mistake would show.
        for (std::string name : {"blue", "yellow", "black", "white", "checkered", "penalty", "green", "orange"})
            EXPECT_EQ(m["acc.flag." + name], name == c.lit) << c.status << "/" << c.code << " " << name;
    }
}

TEST(AccRead, CountsAtTheLargestValuesDoNotWrap) {
    // Both fields are shown one higher than stored. 2147483647 + 1 no longer fits in 32 bits, so
    // the sum has to be made in a wider type or it would come out negative.
    Pages p = on_track();
    put_i32(p.graphics, 132, std::numeric_limits<int32_t>::max());
    put_i32(p.graphics, 1276, std::numeric_limits<int32_t>::max());
    auto m = as_map(*acc_read(p.physics, p.graphics));
    EXPECT_EQ(m["acc.lap"], int64_t(2147483648LL));
    EXPECT_EQ(m["acc.engine_map"], int64_t(2147483648LL));
}

TEST(AccText, LapAndTimeLeft) {
    // Zero, negative times and anything from one hour, 3600000 ms, give "--"; one millisecond less
    // is still a lap time.
    const std::pair<int32_t, std::string> laps[] = {{0, "--"},       {-1, "--"},         {1, "0:00.001"},
                                                   {83456, "1:23.456"}, {3599999, "59:59.999"}, {3600000, "--"}};
    for (const auto& [ms, text] : laps) EXPECT_EQ(acc_lap_text(ms), text) << ms;
    // From one hour on the hours are added: 3723000 ms is 3600 + 120 + 3 seconds, so 1:02:03.
    // Parts of a second are cut, not rounded, so 3599999 ms stays 59:59 and half a millisecond
    // gives 0:00.
    const std::pair<float, std::string> left[] = {{3599999.0f, "59:59"},
                                                  {3600000.0f, "1:00:00"},
                                                  {3723000.0f, "1:02:03"},
                                                  {725000.0f, "12:05"},
                                                  {0.5f, "0:00"},
                                                  {0.0f, "--"},
                                                  {-1.0f, "--"},
                                                  {std::numeric_limits<float>::infinity(), "--"},
                                                  {std::numeric_limits<float>::quiet_NaN(), "--"}};
    for (const auto& [ms, text] : left) EXPECT_EQ(acc_time_left_text(ms), text) << ms;
}

TEST(ShmRead, CopiesAtMostWhatIsThereAndWanted) {
    test::ShmSegment seg(test::unique_shm_name("shm"));
    EXPECT_FALSE(shm_read(seg.name(), 100)) << "a missing segment";
    ASSERT_TRUE(seg.write(std::vector<unsigned char>(4096, 7)));
    auto part = shm_read(seg.name(), 1580);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size(), 1580u);
    // More is asked for than the segment holds, so the copy is as long as the segment. The read
    // before it stops at the 1580 bytes wanted.
    auto whole = shm_read(seg.name(), uint64_t(1191936));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 4096u);
    ASSERT_TRUE(seg.write({}));
    EXPECT_FALSE(shm_read(seg.name(), 100)) << "an empty segment";
    EXPECT_FALSE(shm_read("Local\\a/b", 100)) << "a name with a slash names no segment";
}

// The game runs, changes, and stops; the task publishes at its real pace and
// resets the keys once.
TEST(AccTask, PublishesWhileRunningAndResetsOnceWhenGone) {
    // Names of its own keep this test apart from a running game and from other tests that use
    // segments.
    AccPages names{test::unique_shm_name("acc_physics"), test::unique_shm_name("acc_graphics")};
    test::ShmSegment physics(names.physics), graphics(names.graphics);
    Pages p = on_track();
    ASSERT_TRUE(physics.write(p.physics));
    ASSERT_TRUE(graphics.write(p.graphics));

    HubHandle hub = hub_with_deck(deck_of("acc.position"));
    // Declared after the hub and the segments, so it is destroyed before them and the task does
    // not outlive what it reads and writes.
    test::TaskRunner runner(acc_poll_task(hub, names));
    ASSERT_TRUE(test::eventually([&] { return state_key(*hub, "acc.position") == Json(3); }));
    EXPECT_EQ(state_key(*hub, "acc.running"), Json(true));

    // Three changes, each written as soon as the last one shows: they show a
    // pass apart.
    using Clock = std::chrono::steady_clock;
    // Four sightings, for the positions 4 to 7, give the three gaps that are measured.
    std::vector<Clock::time_point> seen;
    for (int32_t pos = 4; pos <= 7; ++pos) {
        put_i32(p.graphics, 136, pos);
        ASSERT_TRUE(graphics.write(p.graphics));
        ASSERT_TRUE(test::eventually([&] { return state_key(*hub, "acc.position") == Json(pos); },
                                     std::chrono::seconds(10)));
        seen.push_back(Clock::now());
    }
    for (size_t i = 1; i < seen.size(); ++i) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(seen[i] - seen[i - 1]);
        // Passes are 250 ms apart, but a change is noticed by polling and so a little late. If one
        // sighting is later than the next, the gap looks shorter, and 220 allows for 30 ms of
        // that.
        EXPECT_GE(gap.count(), 220) << "passes closer than 250 ms";
        EXPECT_LE(gap.count(), 3000);
    }

    // Only the physics page goes; the graphics page is still there, and one missing page is enough
    // to count as no game. Numbers and texts then become null, while the yes-or-no keys become
    // false.
    physics.remove();
    ASSERT_TRUE(test::eventually([&] { return state_key(*hub, "acc.running") == Json(false); }));
    EXPECT_EQ(state_key(*hub, "acc.position"), Json());
    EXPECT_EQ(state_key(*hub, "acc.live"), Json(false));
    EXPECT_EQ(state_key(*hub, "acc.last_lap"), Json());
    EXPECT_EQ(state_key(*hub, "acc.flag.blue"), Json(false));
    // Once: a value that lands under "acc." afterwards is not reset again by
    // the passes that still find no game.
    hub->state->with([](StateTree& t) { state_publish(t, "acc.position", 9); });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(state_key(*hub, "acc.position"), Json(9));
}

TEST(AccTask, NoGameAtStartGivesDefinedFalse) {
    AccPages names{test::unique_shm_name("acc_physics"), test::unique_shm_name("acc_graphics")};
    HubHandle hub = hub_with_deck(deck_of("acc.running"));
    test::TaskRunner runner(acc_poll_task(hub, names));
    // Neither segment exists, yet the key has to become a real false, so a tile that shows it has
    // a defined value from the start.
    ASSERT_TRUE(test::eventually([&] { return state_key(*hub, "acc.running") == Json(false); }));
}

TEST(AccTask, ADeckWithoutThePrefixReadsNothing) {
    AccPages names{test::unique_shm_name("acc_physics"), test::unique_shm_name("acc_graphics")};
    test::ShmSegment physics(names.physics), graphics(names.graphics);
    Pages p = on_track();
    ASSERT_TRUE(physics.write(p.physics));
    ASSERT_TRUE(graphics.write(p.graphics));
    HubHandle hub = hub_with_deck(deck_of("no sims here"));
    // The pages hold a good reading and passes are 20 ms apart, so 300 ms would be plenty to
    // publish it. The key stays null only because the deck does not mention "acc.".
    test::TaskRunner runner(acc_poll_task(hub, names, std::chrono::milliseconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(state_key(*hub, "acc.running"), Json());
}

}  // namespace
}  // namespace morvik
