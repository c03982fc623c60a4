/*
 * Checks how a copy of iRacing's telemetry memory becomes `ir.*` keys, how action settings become
 * command messages, and how a task publishes the keys to a hub. The reading tests build a byte
 * image with Memory, pass it to iracing_read and compare the resulting pairs by key. The verb
 * tests hold the check and the run to the same verdict, then run verbs against a shared memory
 * segment that is absent at first and later holds the race() image. The task test writes that
 * image before the task starts, then clears its status word and watches the hub.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "core/blocking.hpp"
#include "integrations/iracing/client.hpp"
#include "integrations/iracing/keys.hpp"
#include "integrations/iracing/verbs.hpp"
#include "router/action_text.hpp"
#include "router/router.hpp"
#include "router/verb_table.hpp"
#include "support/deck_rig.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/shm_segment.hpp"
#include "support/task_runner.hpp"

namespace morvik {
namespace {

using test::put_f32;
using test::put_f64;
using test::put_i32;

// One variable header to be written. The type codes used here are 1 for a one-byte bool, 2 for an
// int32, 3 for int32 bit flags, 4 for a float and 5 for a double; the offset counts from the start
// of a buffer.
struct Var {
    std::string name;
    int32_t type;
    int32_t offset;
};

// The entries start at byte 48 and take 16 bytes each, so 48 + 4 * 16 = 112 is the first free
// byte.
constexpr size_t kHeaders = 112;  // after the four buffer entries
constexpr size_t kBufferBytes = 256;

// A telemetry memory: the variables' headers, then one 256-byte buffer per
// tick; `fill(buffer_index, bytes, buffer_offset)` writes the values.
struct Memory {
    std::vector<Var> vars;
    // Its size decides how many buffers are laid out, and each value is that buffer's tick count.
    std::vector<int32_t> ticks = {1};
    // When set, the header claims this count instead of the real one, so a test can make the two
    // disagree.
    std::optional<int32_t> buffer_count;
    int32_t status = 1;

    // The vector starts zeroed, so whatever neither the headers nor `fill` write reads as 0. One
    // variable and one tick give 112 + 144 + 256 = 512 bytes.
    std::vector<unsigned char> build(const std::function<void(size_t, std::vector<unsigned char>&, size_t)>& fill) const {
        std::vector<unsigned char> b(kHeaders + 144 * vars.size() + kBufferBytes * ticks.size());
        put_i32(b, 4, status);
        put_i32(b, 24, int32_t(vars.size()));
        put_i32(b, 28, int32_t(kHeaders));
        put_i32(b, 32, buffer_count.value_or(int32_t(ticks.size())));
        for (size_t i = 0; i < vars.size(); ++i) {
            size_t at = kHeaders + 144 * i;
            put_i32(b, at, vars[i].type);
            put_i32(b, at + 4, vars[i].offset);
            // At most 32 bytes are copied and no terminator is added: a shorter name is ended by
            // the zeroed bytes after it, a 32-byte name fills its field.
            std::memcpy(b.data() + at + 16, vars[i].name.data(), std::min<size_t>(32, vars[i].name.size()));
        }
        const size_t first = kHeaders + 144 * vars.size();
        // Only four entries fit. A fifth would land at 48 + 64 = 112, on top of the first variable
        // header.
        for (size_t i = 0; i < ticks.size() && i < 4; ++i) {
            put_i32(b, 48 + 16 * i, ticks[i]);
            put_i32(b, 52 + 16 * i, int32_t(first + kBufferBytes * i));
        }
        // A buffer past the fourth is filled too, although no entry points to it; the reader test
        // with five ticks relies on this.
        for (size_t i = 0; i < ticks.size(); ++i) fill(i, b, first + kBufferBytes * i);
        return b;
    }
};

// A repeated key keeps its last value. Indexing the map with an absent key gives a default Json(),
// so a null expectation alone does not prove that the key was sent.
std::map<std::string, Json> as_map(const SimPairs& pairs) {
    std::map<std::string, Json> m;
    for (const auto& [k, v] : pairs) m[k] = v;
    return m;
}

// A race in progress: every variable the keys read, in buffer 0.
std::vector<unsigned char> race() {
    Memory m;
    m.vars = {{"Lap", 2, 0},
              {"PlayerCarPosition", 2, 4},
              {"PlayerCarClassPosition", 2, 8},
              {"FuelLevel", 4, 12},
              {"FuelLevelPct", 4, 16},
              {"SessionLapsRemainEx", 2, 20},
              {"SessionTimeRemain", 5, 24},
              {"LapLastLapTime", 4, 32},
              {"LapBestLapTime", 4, 36},
              {"SessionFlags", 3, 40},
              {"EngineWarnings", 3, 44},
              {"OnPitRoad", 1, 48},
              {"PlayerCarInPitStall", 1, 49},
              {"PitSvFlags", 3, 52}};
    return m.build([](size_t, std::vector<unsigned char>& b, size_t at) {
        put_i32(b, at + 0, 7);
        put_i32(b, at + 4, 2);
        put_i32(b, at + 8, 1);
        put_f32(b, at + 12, 40.25f);
        put_f32(b, at + 16, 0.555f);
        // 32767 stands for no lap count and must come out as null; 32766 is still a real count, as
        // the laps cases further down show.
        put_i32(b, at + 20, 32767);
        put_f64(b, at + 24, 604799.9);
        put_f32(b, at + 32, 83.4564f);
        put_f32(b, at + 36, -1.0f);
        put_i32(b, at + 40, 0x4000);
        put_i32(b, at + 44, 0x10);
        b[at + 48] = 1;
        b[at + 49] = 0;
        put_i32(b, at + 52, 0x04);
    });
}

TEST(IracingRead, VariablesBecomeTheirKeys) {
    auto mem = race();
    auto pairs = iracing_read(mem);
    ASSERT_TRUE(pairs);
    // The table below names 19 keys; the other five are the checkered, white, red, blue and black
    // flags. The count catches a key that is added, dropped or repeated.
    ASSERT_EQ(pairs->size(), 24u);
    auto m = as_map(*pairs);
    // Fuel 40.25 rounds up to 40.3, and 0.555 becomes 55.5 percent, then 56.0. Time left drops its
    // fraction: 604799 s is 167 h (601200 s) plus 3599 s, so 167:59:59. The lap of 83.4564 s is
    // rounded to milliseconds, and the best lap of -1 means no time yet.
    const std::map<std::string, Json> want = {
        {"ir.running", true},         {"ir.lap", 7},
        {"ir.position", 2},           {"ir.class_position", 1},
        {"ir.fuel", 40.3},            {"ir.fuel_pct", 56.0},
        {"ir.laps_left", nullptr},    {"ir.time_left", "167:59:59"},
        {"ir.last_lap", "1:23.456"},  {"ir.best_lap", "--"},
        {"ir.flag.yellow", true},     {"ir.flag.green", false},
        {"ir.pit_limiter", true},     {"ir.on_pit_road", true},
        {"ir.in_pit_stall", false},   {"ir.pit.tires", true},
        {"ir.pit.fuel", false},       {"ir.pit.tearoff", false},
        {"ir.pit.fast_repair", false},
    };
    for (const auto& [key, value] : want) EXPECT_EQ(m[key], value) << key;
    for (const auto& [key, value] : *pairs) EXPECT_TRUE(key_kind(key).known()) << key;
}

// Valid headers with no variables are still a reading: numbers turn null, times turn to dashes and
// switches turn false, rather than the whole result being empty.
TEST(IracingRead, MissingVariablesGiveNullDashesAndFalse) {
    Memory mem;
    auto pairs = iracing_read(mem.build([](size_t, std::vector<unsigned char>&, size_t) {}));
    ASSERT_TRUE(pairs);
    auto m = as_map(*pairs);
    EXPECT_EQ(m["ir.lap"], Json());
    EXPECT_EQ(m["ir.fuel"], Json());
    EXPECT_EQ(m["ir.time_left"], "--");
    EXPECT_EQ(m["ir.on_pit_road"], false);
    EXPECT_EQ(m["ir.flag.green"], false);
}

TEST(IracingRead, TheSecondNewestBufferIsRead) {
    struct Case {
        std::vector<int32_t> ticks;
        std::optional<int32_t> count;
        int32_t lap;  // the value of the buffer expected to be read
    };
    // Buffer i holds Lap = 100 + i.
    const Case cases[] = {
        {{10, 12, 11}, std::nullopt, 102},  // tick 11 (buffer 2), not the newest (buffer 1)
        {{5}, 0, 100},                      // a count of 0 uses buffer 0
        {{1, 2, 3, 4, 9}, 6, 102},          // a count of 6 looks at buffers 0 to 3 only
        {{7, 7, 7}, std::nullopt, 101},     // equal ticks keep buffer order
    };
    for (const Case& c : cases) {
        Memory mem;
        mem.vars = {{"Lap", 2, 0}};
        mem.ticks = c.ticks;
        mem.buffer_count = c.count;
        auto bytes = mem.build([](size_t i, std::vector<unsigned char>& b, size_t at) { put_i32(b, at, 100 + int32_t(i)); });
        auto pairs = iracing_read(bytes);
        ASSERT_TRUE(pairs);
        EXPECT_EQ(as_map(*pairs)["ir.lap"], c.lap) << ::testing::PrintToString(c.ticks);
    }
}

// Damage to the headers voids the whole reading, unlike a value that merely lies outside the copy,
// which costs only its own key.
TEST(IracingRead, BrokenHeadersGiveNoReading) {
    auto base = [] {
        Memory mem;
        mem.vars = {{"Lap", 2, 0}};
        return mem;
    };
    auto none = [](const std::vector<unsigned char>& b) { return !iracing_read(b).has_value(); };
    auto fill = [](size_t, std::vector<unsigned char>&, size_t) {};
    {
        Memory mem = base();
        mem.status = 0;  // status bit 0 clear, values present
        EXPECT_TRUE(none(mem.build(fill)));
    }
    {
        auto b = base().build(fill);
        put_i32(b, 24, 10001);  // too many variables
        EXPECT_TRUE(none(b));
        put_i32(b, 24, -1);
        EXPECT_TRUE(none(b));
    }
    {
        auto b = base().build(fill);
        // The copy is 512 bytes, so the header would start at 412 and need 144 bytes, ending at
        // 556.
        put_i32(b, 28, int32_t(b.size()) - 100);  // a header past the copy's end
        EXPECT_TRUE(none(b));
        put_i32(b, 28, std::numeric_limits<int32_t>::max());
        EXPECT_TRUE(none(b));
        put_i32(b, 28, -4);
        EXPECT_TRUE(none(b));
    }
    {
        auto b = base().build(fill);
        // Byte 4 of a variable header is its value offset, here that of Lap.
        put_i32(b, kHeaders + 4, -1);  // a negative value offset
        EXPECT_TRUE(none(b));
    }
    {
        auto b = base().build(fill);
        put_i32(b, 52, -1);  // the only buffer has a negative offset
        EXPECT_TRUE(none(b));
    }
    // 47 bytes end before the first buffer entry at byte 48.
    EXPECT_TRUE(none(std::vector<unsigned char>(47)));
}

TEST(IracingRead, ValuesOutsideTheCopyAreMissing) {
    Memory mem;
    // The double at 250 needs bytes 250 to 257 of a 256-byte buffer, while the bool at 255 just
    // fits. The single buffer is the last thing in the image, so its end is also the end of the
    // copy.
    mem.vars = {{"Lap", 2, std::numeric_limits<int32_t>::max()}, {"FuelLevel", 5, 250}, {"OnPitRoad", 1, 255}};
    auto b = mem.build([](size_t, std::vector<unsigned char>& bytes, size_t at) { bytes[at + 255] = 1; });
    auto m = as_map(*iracing_read(b));
    EXPECT_EQ(m["ir.lap"], Json());
    EXPECT_EQ(m["ir.fuel"], Json()) << "a double that would run past the end";
    EXPECT_EQ(m["ir.on_pit_road"], true) << "the last byte of the copy is inside";
    // A buffer offset and a value offset whose sum wraps in 64 bits.
    EXPECT_FALSE(iracing_var_value(b, std::numeric_limits<uint64_t>::max(), 2, 0));
    // The type is the last argument. Buffer and value offsets of 0 are inside the copy, so the
    // type is what gets refused.
    EXPECT_FALSE(iracing_var_value(b, 0, 0, 6)) << "an unknown type";
}

TEST(IracingRead, ANameOf32BytesIsReadWhole) {
    const std::string name(32, 'N');
    Memory mem;
    mem.vars = {{name, 2, 0}};
    auto b = mem.build([](size_t, std::vector<unsigned char>& bytes, size_t at) { put_i32(bytes, at, 5); });
    auto index = iracing_var_index(b);
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->count(name));
}

TEST(IracingText, TimesLapsAndFlags) {
    // Seconds are cut, not rounded, so 59.9 stays 0:59. Zero is a valid time, but 604800, exactly
    // seven days, already counts as no limit and gives dashes.
    const std::pair<std::optional<double>, std::string> left[] = {
        {604799.9, "167:59:59"}, {604800.0, "--"}, {59.9, "0:59"}, {0.0, "0:00"}, {-1.0, "--"}, {std::nullopt, "--"}};
    for (const auto& [s, text] : left) EXPECT_EQ(iracing_time_left_text(s), text);
    // Rounding to milliseconds comes before the split into minutes: 59.9996 becomes 60.000 and
    // carries into 1:00.000. A time of zero or a false first argument returns the fallback text.
    EXPECT_EQ(lap_time_text(true, 59.9996, "--"), "1:00.000");
    EXPECT_EQ(lap_time_text(true, 0, "--"), "--");
    EXPECT_EQ(lap_time_text(false, 80, "x"), "x");

    struct FlagCase {
        int32_t flags;
        std::string lit;
    };
    // Three different bits light yellow. The loop also checks that the other six flags stay dark
    // for each value.
    const FlagCase flag_cases[] = {{0x100, "yellow"}, {0x4000, "yellow"}, {0x8, "yellow"}, {0x1, "checkered"},
                                   {0x10000, "black"}, {0x20, "blue"}};
    for (const FlagCase& c : flag_cases) {
        Memory mem;
        mem.vars = {{"SessionFlags", 3, 0}};
        auto b = mem.build([&](size_t, std::vector<unsigned char>& bytes, size_t at) { put_i32(bytes, at, c.flags); });
        auto m = as_map(*iracing_read(b));
        for (std::string name : {"checkered", "white", "green", "yellow", "red", "blue", "black"})
            EXPECT_EQ(m["ir.flag." + name], name == c.lit) << std::hex << c.flags << " " << name;
    }
    struct LapsCase {
        int32_t laps;
        Json want;
    };
    for (const LapsCase& c : {LapsCase{32767, nullptr}, LapsCase{32766, 32766}, LapsCase{0, 0}, LapsCase{-1, nullptr}}) {
        Memory mem;
        mem.vars = {{"SessionLapsRemainEx", 2, 0}};
        auto b = mem.build([&](size_t, std::vector<unsigned char>& bytes, size_t at) { put_i32(bytes, at, c.laps); });
        EXPECT_EQ(as_map(*iracing_read(b))["ir.laps_left"], c.want) << c.laps;
    }
}

// ---- commands ----

TEST(IracingVerbs, ChecksAndMessages) {
    struct Case {
        std::string id;
        std::string settings;
        std::string error;  // empty: passes
        // The messages iracing_run_verb returns for these settings, in order; nothing is sent in
        // this test.
        std::vector<IracingMessage> sent;
    };
    // Macros count from 1 in the settings and from 0 in the message, so 15 becomes 14, and 3.0 is
    // refused because it is not a JSON integer. Tires expand to four messages. Fuel of 12.5 rounds
    // up to 13, and no liters means 0. The type of liters is checked even for `clear`, which then
    // leaves the amount out of its message.
    const Case cases[] = {
        {"ir.chat", R"({"macro":1})", "", {{8, 0, 0}}},
        {"ir.chat", R"({"macro":15})", "", {{8, 0, 14}}},
        {"ir.chat", R"({"macro":0})", "choose a chat macro, 1 to 15", {}},
        {"ir.chat", R"({"macro":16})", "choose a chat macro, 1 to 15", {}},
        {"ir.chat", R"({"macro":-1})", "choose a chat macro, 1 to 15", {}},
        {"ir.chat", R"({"macro":3.0})", "choose a chat macro, 1 to 15", {}},
        {"ir.chat", R"({"macro":"3"})", "choose a chat macro, 1 to 15", {}},
        {"ir.chat", R"({})", "choose a chat macro, 1 to 15", {}},
        {"ir.pit", R"({"do":"tires"})", "", {{9, 3, 0}, {9, 4, 0}, {9, 5, 0}, {9, 6, 0}}},
        {"ir.pit", R"({"do":"fuel","liters":12.5})", "", {{9, 2, 13}}},
        {"ir.pit", R"({"do":"fuel"})", "", {{9, 2, 0}}},
        {"ir.pit", R"({"do":"fuel","liters":501})", "fuel is 0 to 500 liters", {}},
        {"ir.pit", R"({"do":"fuel","liters":-0.5})", "fuel is 0 to 500 liters", {}},
        {"ir.pit", R"({"do":"clear","liters":"x"})", "fuel is a number of liters", {}},
        {"ir.pit", R"({"do":"clear","liters":40})", "", {{9, 0, 0}}},
        {"ir.pit", R"({"do":"clear_fuel"})", "", {{9, 11, 0}}},
        {"ir.pit", R"({"do":"refuel"})", "choose what the pit crew does", {}},
        {"ir.capture", R"({"do":"screenshot"})", "", {{13, 0, 0}}},
        {"ir.capture", R"({"do":"video"})", "choose what it captures", {}},
        {"ir.drive", R"({})", "'ir.drive' is not one of iRacing's actions here", {}},
    };
    for (const Case& c : cases) {
        Json settings = Json::parse(c.settings);
        auto check = iracing_verb_check(c.id, settings);
        auto run = iracing_run_verb(c.id, settings);
        if (c.error.empty()) {
            EXPECT_FALSE(check) << c.id << " " << c.settings;
            ASSERT_TRUE(run) << c.id << " " << c.settings;
            EXPECT_EQ(*run, c.sent) << c.id << " " << c.settings;
        } else {
            // Both calls must refuse with the same text, so a check made in advance never
            // disagrees with the run.
            EXPECT_EQ(check.value_or(""), c.error) << c.id << " " << c.settings;
            ASSERT_FALSE(run);
            EXPECT_EQ(run.error().message(), c.error);
        }
    }
    // The first number goes in the low 16 bits and the second in the high 16: 11 is 0xB, giving
    // 0xB0009.
    EXPECT_EQ(iracing_wparam({9, 11, 0}), 0xB0009u);
}

TEST(IracingVerbs, NotRunningThenNotAvailableHere) {
    verb_families_install();
    boost::asio::io_context ioc;
    HubHandle hub = hub_with_deck(std::nullopt);
    // No segment has this name yet, which is what makes the first runs find no game. Creating it
    // earlier would change their error.
    std::string name = test::unique_shm_name("irsdk");
    auto run = [&](std::string id, Json settings) {
        return run_held_for_result(iracing_verb_run(hub, std::move(id), std::move(settings), name));
    };
    auto gone = run("ir.chat", {{"macro", 1}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "iRacing isn't running.");
    // The check comes first, game or not.
    auto bad = run("ir.chat", {{"macro", 0}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "choose a chat macro, 1 to 15");

    test::ShmSegment seg(name);
    // With a live image in place the same chat verb gets past the running test and stops at the
    // platform instead.
    ASSERT_TRUE(seg.write(race()));
    auto here = run("ir.chat", {{"macro", 1}});
    ASSERT_FALSE(here);
    EXPECT_EQ(here.error().display(), "iRacing's commands are not available on this platform.");

    // The router's road with the real memory name: no iRacing on this machine.
    auto routed = run_for_result(run_integration_verb(hub, "ir.capture", Json{{"do", "screenshot"}}));
    ASSERT_FALSE(routed);
    EXPECT_EQ(routed.error().display(), "iRacing isn't running.");
    EXPECT_EQ(check_action_settings("ir.capture", Json::object()), "choose what it captures");
}

TEST(IracingTask, PublishesAndResetsWhenStatusClears) {
    std::string name = test::unique_shm_name("irsdk");
    test::ShmSegment seg(name);
    ASSERT_TRUE(seg.write(race()));
    HubHandle hub = hub_with_deck(deck_of("ir.lap"));
    // Started only after the segment holds data. As the last local it is also destroyed first,
    // while the hub and the segment still exist.
    test::TaskRunner runner(iracing_task(hub, name));
    // Publishing happens on the task's own time, so the test waits for one key; the next line
    // reads another without waiting and needs both to be published by then.
    ASSERT_TRUE(test::eventually([&] { return state_key(*hub, "ir.lap") == Json(7); }));
    EXPECT_EQ(state_key(*hub, "ir.running"), Json(true));
    auto cleared = race();
    // Only the status word changes and the lap is still 7 in the bytes, so the null below comes
    // from the status and not from missing data.
    put_i32(cleared, 4, 0);
    ASSERT_TRUE(seg.write(cleared));
    ASSERT_TRUE(test::eventually([&] { return state_key(*hub, "ir.running") == Json(false); }));
    EXPECT_EQ(state_key(*hub, "ir.lap"), Json());
    EXPECT_EQ(state_key(*hub, "ir.on_pit_road"), Json(false));
    // With the game gone the time is null, not the "--" that a live reading without that variable
    // gives.
    EXPECT_EQ(state_key(*hub, "ir.time_left"), Json());
}

}  // namespace
}  // namespace morvik
