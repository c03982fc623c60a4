/*
 * Exercises the host's state tree, a keyed store of JSON values that records which keys changed,
 * and its helpers for value equality, name cleaning and slugs. Most tests write through one entry
 * point, such as state_set, state_publish, set_user_key or state_set_hw_count, then read back
 * three things: the stored value, the changed sets and the counters. The entry points differ in
 * which keys they admit, so the refusal tests also check that the key is absent and nothing was
 * counted. Retiring takes two steps, first a null that readers can see and then
 * state_retired_drop, which removes the key. Later tests hold the key set against std::set, run
 * two writers against the shared handle, and check the size bounds on the saved values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "state/state.hpp"
#include "state/values.hpp"

using namespace morvik;

namespace {

// A tree with the seeded keys and nothing counted yet.
struct StateFixture : ::testing::Test {
    StateTree t = state_new();

    // Forgets the marks left by a test's setup, so that later checks see only the writes under
    // test. The values stay, and so do layout_rev and the saved counters, which means a repeated
    // write after this call is still compared with what was stored before it.
    void reset_changes() {
        t.changed.clear();
        t.changed_meters.clear();
        t.change_count = 0;
    }
};

// Wraps the number 1 in the given number of arrays, from the inside out, with a loop and no
// recursion: a depth of 2 gives [[1]].
Json deep_array(int depth) {
    Json v = 1;
    for (int i = 0; i < depth; ++i) {
        Json outer = Json::array();
        // Moving matters here: copying the nested value at each level would walk everything built
        // so far, and at great depth the copy itself could exhaust the stack.
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

}  // namespace

// The two seeded keys are present from the start but leave no mark and no count. Other tests rely
// on that when they expect a count of exactly 1 after one write, or two more values than they
// stored themselves.
TEST_F(StateFixture, NewTreeHoldsTheSeededKeysUncounted) {
    EXPECT_EQ(state_to_json(t), (Json{{"engine.connected", false}, {"engine.state_protocol", false}}));
    EXPECT_TRUE(t.changed.empty());
    EXPECT_EQ(t.change_count, 0u);
    EXPECT_EQ(t.layout_rev, 0u);
    EXPECT_EQ(t.deck_hw_outputs, 3u);
    // 2 is the starting entry for each channel; the persona test further down relies on it to show
    // that the setters leave this array alone.
    for (uint8_t e : t.persona_enabled) EXPECT_EQ(e, 2);
}

// Pins the equality that decides whether a write counts as a change. A float never equals an
// integer of the same value, while signed and unsigned integers do match, and both rules hold at
// any depth the table reaches: {"a":[{"x":1}]} differs from {"a":[{"x":1.0}]}.
TEST(StateValueEqual, TypeAndNumberFormDecide) {
    struct Case {
        Json a, b;
        bool equal;
    };
    const Case cases[] = {
        {Json(), Json(), true},
        {true, true, true},
        {true, false, false},
        {Json(5u), Json(5u), true},
        {Json(5u), Json(int64_t{5}), true},  // both non-negative integers
        {Json(5u), Json(5.0), false},
        {Json(1.0), Json(1u), false},
        {Json(-1), Json(-1), true},
        {Json(-1), Json(-1.0), false},
        {Json(0.5), Json(0.5), true},
        {Json(std::nan("")), Json(std::nan("")), false},  // IEEE equality
        {Json(0.0), Json(-0.0), true},
        {"a", "a", true},
        {"a", "b", false},
        {Json(), false, false},
        {Json(0u), false, false},
        {Json::array({1, 2, 3}), Json::array({1, 2, 3}), true},
        {Json::array({1, 2, 3}), Json::array({1, 2.0, 3}), false},
        {Json::array({1, 2}), Json::array({1, 2, 3}), false},
        {Json{{"a", 1}}, Json{{"a", 1}}, true},
        {Json{{"a", 1}}, Json{{"a", 1.0}}, false},
        {Json{{"a", 1}}, Json{{"b", 1}}, false},
        {Json{{"a", Json::array({Json{{"x", 1}}})}}, Json{{"a", Json::array({Json{{"x", 1}}})}}, true},
        {Json{{"a", Json::array({Json{{"x", 1}}})}}, Json{{"a", Json::array({Json{{"x", 1.0}}})}}, false},
        {Json::array(), Json::object(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(state_value_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
        // Run with the sides swapped as well, because a check that looks at the type of only one
        // side could pass in one direction and fail in the other.
        EXPECT_EQ(state_value_equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
    }
}

TEST(StateValueEqual, DeepValuesCompareWithoutRecursion) {
    // Far deeper than any call stack could follow recursively.
    Json a = deep_array(200000), b = deep_array(200000);
    // Passes the plain bool on purpose. EXPECT_EQ on the two values would use the JSON library's
    // own comparison, which recurses through nested arrays.
    EXPECT_TRUE(state_value_equal(a, b));
    // Both values are torn down iteratively by the JSON library.
}

// A write marks its key and raises change_count only if the stored value differs. The set holds a
// key once however often it changes, while the count rises with each change, so two changes of
// var.x leave one key and a count of 2.
TEST_F(StateFixture, SetCountsOnlyRealChanges) {
    state_set(t, "var.x", Json(5u));
    EXPECT_EQ(t.change_count, 1u);
    EXPECT_EQ(t.changed, (StateKeySet{"var.x"}));
    reset_changes();

    state_set(t, "var.x", Json(5u));  // same value
    EXPECT_EQ(t.change_count, 0u);
    EXPECT_TRUE(t.changed.empty());

    // 5.0 replaces 5 although the numbers are equal, so a reader that cares about the number form
    // sees the new one.
    state_set(t, "var.x", Json(5.0));  // same value, another number form
    EXPECT_EQ(t.change_count, 1u);
    EXPECT_TRUE(state_get(t, "var.x")->is_number_float());

    state_set(t, "var.x", Json(6.0));  // a second change of a key already in the set
    EXPECT_EQ(t.change_count, 2u);
    EXPECT_EQ(t.changed, (StateKeySet{"var.x"}));
}

TEST_F(StateFixture, ArraysCompareByElement) {
    state_set(t, "x.list", Json::array({1, 2, 3}));
    reset_changes();
    state_set(t, "x.list", Json::array({1, 2, 3}));
    EXPECT_EQ(t.change_count, 0u);
    // One differing element makes the whole array a change, and it is marked under the array's
    // key: one change and one key, not one per element.
    state_set(t, "x.list", Json::array({1, 9, 3}));
    EXPECT_EQ(t.change_count, 1u);
    EXPECT_EQ(t.changed.size(), 1u);
}

// Meter writes are kept out of both changed and change_count, so fast level updates don't look
// like ordinary state changes. They still skip equal values: the second write of -12.5 marks
// nothing.
TEST_F(StateFixture, MeterWritesGoToTheirOwnSet) {
    state_set_meter(t, "mixer.ch.0.peak_db", Json(-12.5));
    EXPECT_EQ(t.changed_meters, (StateKeySet{"mixer.ch.0.peak_db"}));
    EXPECT_TRUE(t.changed.empty());
    EXPECT_EQ(t.change_count, 0u);
    t.changed_meters.clear();
    state_set_meter(t, "mixer.ch.0.peak_db", Json(-12.5));
    EXPECT_TRUE(t.changed_meters.empty());
}

TEST_F(StateFixture, EachTakeOfTheChangedKeysStartsAfresh) {
    // Marks before a take must not leak into the next round, in either set.
    for (int round = 0; round < 3; ++round) {
        state_set_meter(t, "mixer.ch.0.peak_db", Json(-1.0 * round));
        state_set_meter(t, "engine.latency_ms", Json(5.0));  // equal after the first round
        state_set(t, "var.x", Json(round));
        // Both writes change the value in each round: round 1 finds 100 stored, writes 1 and then
        // 101. That is two changes on one key.
        state_set(t, "var.x", Json(round + 100));  // twice in one round: one key
        if (round == 0) EXPECT_EQ(t.changed_meters, (StateKeySet{"engine.latency_ms", "mixer.ch.0.peak_db"}));
        else EXPECT_EQ(t.changed_meters, (StateKeySet{"mixer.ch.0.peak_db"}));
        EXPECT_EQ(t.changed, (StateKeySet{"var.x"}));
        // Taking the keys clears the sets but not the count, so it runs 2, 4, 6 over the three
        // rounds. Meter writes add nothing to it.
        EXPECT_EQ(t.change_count, 2u * (round + 1));
        t.changed.clear();
        t.changed_meters.clear();
    }

    // A copied tree carries its marks and marks on its own from then on.
    state_set(t, "var.a", Json(1u));
    // The copy starts with var.a already marked. From here its writes must not reach the original,
    // whose set still holds var.a alone at the end, and moving the copy must carry both of its
    // marks along.
    StateTree copy = t;
    state_set(copy, "var.b", Json(2u));
    state_set(copy, "var.a", Json(3u));
    EXPECT_EQ(t.changed, (StateKeySet{"var.a"}));
    EXPECT_EQ(copy.changed, (StateKeySet{"var.a", "var.b"}));
    StateTree moved = std::move(copy);
    state_set(moved, "var.c", Json(4u));
    EXPECT_EQ(moved.changed, (StateKeySet{"var.a", "var.b", "var.c"}));
}

// The key set against an ordered set of strings, through rounds of inserts
// (repeats, keys that prefix others, bytes above 0x7f), reads and takes,
// with one round far larger than the rest.
TEST(StateKeySet, BehavesAsAnOrderedSetAcrossTakes) {
    // The fixed seed makes every run draw the same keys, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<std::string> pool = {"", "a", "a.", "a.b", "b", "\xc3\xa9t\xc3\xa9", "zz", "mixer.ch.10.peak_db"};
    for (int i = 0; i < 6000; ++i) pool.push_back(fmt::format("k.{}.{}", i % 97, i));

    StateKeySet set;
    for (int round = 0; round < 12; ++round) {
        std::set<std::string> want;
        const size_t n = round == 4 ? 20000 : 40 + static_cast<size_t>(round) * 7;
        // Ordinary rounds draw from the first 61 keys only, so repeats are frequent. Round 4 draws
        // 20000 times from the whole pool of 6008, which forces growth, and the small rounds after
        // it show that a set that was once large still behaves.
        std::uniform_int_distribution<size_t> pick(0, round == 4 ? pool.size() - 1 : 60);
        for (size_t i = 0; i < n; ++i) {
            const std::string& k = pool[pick(rng)];
            // insert must report whether the key was new, exactly as std::set does; repeated draws
            // exercise the false answer.
            EXPECT_EQ(set.insert(k), want.insert(k).second) << k;
            // Reading in the middle catches an order that is worked out once and not renewed: keys
            // inserted after this point must still appear in their places at the end of the round.
            if (i == n / 2) {  // a read in key order halfway through the round
                std::vector<std::string> got(set.begin(), set.end());
                ASSERT_EQ(got, std::vector<std::string>(want.begin(), want.end()));
            }
        }
        ASSERT_EQ(set.size(), want.size());
        std::vector<std::string> got(set.begin(), set.end());
        ASSERT_EQ(got, std::vector<std::string>(want.begin(), want.end())) << "round " << round;
        // Asks for the whole pool, so that keys not inserted in this round are also checked. One
        // left over from an earlier round would show up here.
        for (const std::string& k : pool) ASSERT_EQ(set.contains(k), want.contains(k)) << k;

        StateKeySet copy = set;
        EXPECT_EQ(copy, set);
        // The added key is in no round's pool, so the copy must now differ, and the checks on the
        // original that follow show that the two share no storage that matters.
        copy.insert("not.in.the.pool");
        EXPECT_NE(copy, set);
        set.clear();
        EXPECT_TRUE(set.empty());
        EXPECT_EQ(set.begin(), set.end());
        EXPECT_FALSE(set.contains(pool[0]));
    }
}

TEST(StateKeySet, KeysWhoseHashesMatchStayApart) {
    // The set keeps 32 bits of each key's hash; look for two keys that share them.
    std::unordered_map<uint32_t, std::string> seen;
    std::string a, b;
    // Runs until two keys share the low 32 bits of their hash. With a well-spread hash that takes
    // about 80000 keys, since pairs grow with the square of the count, so the limit of two million
    // only stops a search that would otherwise never end.
    for (int i = 0; a.empty(); ++i) {
        ASSERT_LT(i, 2'000'000);
        std::string k = fmt::format("var.v{}", i);
        auto [at, fresh] = seen.emplace(static_cast<uint32_t>(StateKeyHash{}(k)), k);
        if (!fresh) a = at->second, b = k;
    }
    StateKeySet set{a};
    // Only a comparison of the full key text can tell b from a here. Matching on the kept hash
    // bits alone would report b as present and then refuse to insert it.
    EXPECT_FALSE(set.contains(b));
    EXPECT_TRUE(set.insert(b));
    EXPECT_EQ(set.size(), 2u);
    // The repeated a collapses to one entry, so the right side has one key and the left has two.
    EXPECT_NE(set, (StateKeySet{a, a}));
}

// Equality depends on the keys alone: b is given in another order and with x.1 twice, yet equals
// a. The set of the same size with x.4 in place of x.3 shows that matching sizes are not enough.
TEST(StateKeySet, EqualityIgnoresInsertOrder) {
    StateKeySet a{"x.2", "x.1", "x.3"};
    StateKeySet b{"x.1", "x.3", "x.2", "x.1"};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, (StateKeySet{"x.1", "x.2", "x.4"}));  // same size, one key apart
    EXPECT_NE(a, (StateKeySet{"x.1", "x.2"}));
    StateKeySet moved = std::move(a);
    EXPECT_EQ(moved, b);
}

// Publishing needs two things at once: a key the host knows and a prefix that belongs to an
// integration. obs.nosuchkey fails the first and mixer.ch.1.muted the second. The dot is part of
// the prefix, so obsx.streaming and a bare obs are refused too.
TEST_F(StateFixture, PublishAcceptsOnlyKnownKeysUnderIntegrationPrefixes) {
    struct Case {
        const char* key;
        bool accepted;
    };
    const Case cases[] = {
        {"obs.streaming", true},
        {"acc.flag.orange", true},   // last prefix of the table
        {"osc.text.a.b", true},
        {"mcu.ch.1.meter", true},    // meter keys publish too
        {"obs.nosuchkey", false},
        {"mixer.ch.1.muted", false},  // known, but the engine's
        {"engine.sample_rate", false},
        {"var.count", false},
        {"tile.t.text", false},
        {"link.rtt_ms", false},
        {"obsx.streaming", false},
        {"obs", false},
    };
    for (const auto& c : cases) {
        // A new tree for each row keeps the expected count at 0 or 1. None of these keys is
        // seeded, so finding one in the tree proves that this call stored it.
        StateTree fresh = state_new();
        EXPECT_EQ(state_publish(fresh, c.key, true), c.accepted) << c.key;
        EXPECT_EQ(state_get(fresh, c.key) != nullptr, c.accepted) << c.key;
        // The meter key counts here like the others: publishing it raises change_count, which
        // state_set_meter does not do.
        EXPECT_EQ(fresh.change_count, c.accepted ? 1u : 0u) << c.key;
    }
    // Every one of the 32 integration prefixes, in the documents' order, lets
    // a known key of its own in; the host's own prefixes never do.
    const std::pair<const char*, const char*> prefixes[] = {
        {"obs.", "obs.connected"},           {"streamerbot.", "streamerbot.connected"},
        {"ha.", "ha.connected"},             {"vts.", "vts.connected"},
        {"slobs.", "slobs.connected"},       {"midi.", "midi.ch.1.note.60"},
        {"media.", "media.playing"},         {"light.", "light.desk.on"},
        {"vmix.", "vmix.connected"},         {"reaper.", "reaper.connected"},
        {"twitch.", "twitch.connected"},     {"meld.", "meld.connected"},
        {"osc.", "osc.text.a"},              {"firebot.", "firebot.connected"},
        {"mixitup.", "mixitup.connected"},   {"sound.", "sound.in.muted"},
        {"soundboard.", "soundboard.horn.playing"}, {"clock.", "clock.hour"},
        {"web.", "web.weather.num"},         {"stats.", "stats.cpu"},
        {"timer.", "timer.egg.running"},     {"goxlr.", "goxlr.connected"},
        {"nvb.", "nvb.connected"},           {"mcu.", "mcu.online"},
        {"ts.", "ts.connected"},             {"running.", "running.game.on"},
        {"webcam.", "webcam.cam.pan.auto"},  {"cal.", "cal.next.soon"},
        {"elite.", "elite.running"},         {"xp.", "xp.connected"},
        {"ir.", "ir.running"},               {"acc.", "acc.live"},
    };
    ASSERT_EQ(std::size(prefixes), 32u);
    for (const auto& [prefix, key] : prefixes) {
        // Guards the table itself: a key listed beside the wrong prefix would otherwise pass while
        // testing some other row's prefix.
        ASSERT_TRUE(std::string_view(key).starts_with(prefix));
        StateTree fresh = state_new();
        EXPECT_TRUE(state_publish(fresh, key, true)) << key;
        EXPECT_NE(state_get(fresh, key), nullptr) << key;
    }
    for (const char* prefix : {"mixer.", "persona.", "dsp.", "engine.", "link.", "deck.", "var.", "text.", "tile.",
                               "page."}) {
        // Tries two endings per prefix. For engine. the first gives engine.connected, which
        // already exists in a new tree and is refused all the same.
        for (const auto& key : {std::string(prefix) + "connected", std::string(prefix) + "x"}) {
            StateTree fresh = state_new();
            EXPECT_FALSE(state_publish(fresh, key, true)) << key;
        }
    }
    for (const auto& c : cases) {
        StateTree fresh = state_new();
        EXPECT_EQ(state_publish(fresh, c.key, true), c.accepted) << c.key;
        EXPECT_EQ(state_get(fresh, c.key) != nullptr, c.accepted) << c.key;
        EXPECT_EQ(fresh.change_count, c.accepted ? 1u : 0u) << c.key;
    }
    // Accepted even when the value is equal and nothing changes.
    ASSERT_TRUE(state_publish(t, "obs.streaming", true));
    reset_changes();
    // The result says whether the key was admitted, not whether anything changed; callers who need
    // the latter must look at change_count.
    EXPECT_TRUE(state_publish(t, "obs.streaming", true));
    EXPECT_EQ(t.change_count, 0u);
}

TEST_F(StateFixture, PublishObsTakesOnlyObsKeys) {
    EXPECT_TRUE(state_publish_obs(t, "obs.scene", "Main"));
    // slobs.connected is a key state_publish admits, so its refusal here comes from the narrower
    // rule and not from the key being unknown.
    EXPECT_FALSE(state_publish_obs(t, "slobs.connected", true));
    EXPECT_FALSE(state_publish_obs(t, "obs.nosuchkey", true));
    EXPECT_EQ(state_keys_with_prefix(t, "obs."), std::vector<std::string>{"obs.scene"});
    EXPECT_EQ(state_get(t, "slobs.connected"), nullptr);
}

// User writes are limited to four families: var and text with one lowercase name, tile with a name
// and text or state, and page with a name and shown. A tile's avail and why are refused because
// the host writes those through state_set_tile_avail. A name of 33 characters is already too long
// for var.
TEST_F(StateFixture, UserKeysTakeOnlyTheUserShapes) {
    struct Case {
        std::string key;
        bool accepted;
    };
    const Case cases[] = {
        {"var.count", true},
        {"text.greeting", true},
        {"tile.mute_mic.text", true},
        {"tile.mute_mic.state", true},
        {"page.main.shown", true},
        {"var.Count", false},
        {"var.a.b", false},
        {"text.", false},
        {"var." + std::string(33, 'a'), false},
        {"tile.x.avail", false},
        {"tile.x.why", false},
        {"tile.X.text", false},
        {"page.main.shown.x", false},
        {"page.main", false},
        {"obs.streaming", false},
        {"mixer.ch.1.muted", false},
    };
    for (const auto& c : cases) {
        StateTree fresh = state_new();
        EXPECT_EQ(set_user_key(fresh, c.key, 3), c.accepted) << c.key;
        EXPECT_EQ(state_get(fresh, c.key) != nullptr, c.accepted) << c.key;
    }
}

// Copies must share no values with their source, and a moved-to tree must stay writable, with its
// key lookup intact.
TEST_F(StateFixture, CopiesAndMovesKeepTheirOwnValues) {
    state_set(t, "var.a", Json(1u));
    StateTree copy = t;
    state_set(copy, "var.a", Json(2u));
    state_set(copy, "var.b", Json(3u));
    EXPECT_EQ(*state_get(t, "var.a"), 1u);
    EXPECT_EQ(state_get(t, "var.b"), nullptr);
    EXPECT_EQ(*state_get(copy, "var.a"), 2u);

    StateTree moved = std::move(copy);
    state_set(moved, "var.a", Json(4u));
    EXPECT_EQ(*state_get(moved, "var.a"), 4u);
    EXPECT_EQ(*state_get(moved, "var.b"), 3u);
    // The two seeded keys plus var.a and var.b.
    EXPECT_EQ(moved.values.size(), 4u);

    // A moved-from tree must accept assignment and then work in full, including new keys, without
    // touching the tree it was assigned from.
    copy = moved;  // assigning back into the moved-from tree
    EXPECT_EQ(*state_get(copy, "var.b"), 3u);
    state_set(copy, "var.c", Json(5u));
    EXPECT_EQ(state_get(moved, "var.c"), nullptr);
}

TEST_F(StateFixture, TileAvailWritesBothTexts) {
    state_set_tile_avail(t, "mute_mic", "off", "Morvik isn't running.");
    EXPECT_EQ(*state_get(t, "tile.mute_mic.avail"), "off");
    EXPECT_EQ(*state_get(t, "tile.mute_mic.why"), "Morvik isn't running.");
    EXPECT_EQ(t.change_count, 2u);
}

// Only a JSON bool counts as one. The number 1 and a missing key both read as nullopt, which a
// caller can tell apart from a stored false such as engine.connected; state_is_true folds all of
// these into false.
TEST_F(StateFixture, BoolReadsAreStrict) {
    state_set(t, "x.one", Json(1u));
    state_set(t, "x.yes", true);
    auto shared = std::make_shared<SharedState>(t);
    EXPECT_EQ(state_get_bool(t, "x.one"), std::nullopt);
    EXPECT_EQ(state_get_bool(t, "x.missing"), std::nullopt);
    EXPECT_EQ(state_get_bool(t, "x.yes"), true);
    EXPECT_EQ(state_get_bool(t, "engine.connected"), false);
    EXPECT_FALSE(state_is_true(*shared, "x.one"));
    EXPECT_FALSE(state_is_true(*shared, "x.missing"));
    EXPECT_TRUE(state_is_true(*shared, "x.yes"));
}

TEST_F(StateFixture, PrefixListingAndLiveViewFollowKeyOrder) {
    // state_set doesn't check keys against the known ones, so odd neighbours can be stored here.
    // obs.scen sorts just before the wanted range and obs.scenex just after it, since a dot sorts
    // below x, and the b key goes in before the a key to show that the listing sorts.
    for (const char* k : {"obs.scene.b.live", "obs.scene.a.live", "obs.scenex", "obs.scen", "obt.x",
                          "mixer.ch.0.muted", "mixer.ch.0.peak_db", "persona.ch.1.live",
                          "persona.ch.1.enabled", "mcu.ch.2.meter", "link.rtt_ms", "obs.streaming"})
        state_set(t, k, true);
    EXPECT_EQ(state_keys_with_prefix(t, "obs.scene."),
              (std::vector<std::string>{"obs.scene.a.live", "obs.scene.b.live"}));
    EXPECT_TRUE(state_keys_with_prefix(t, "zzz").empty());
    // The live view is a selection and not everything that is stored: persona.ch.1.live is in it,
    // while persona.ch.1.enabled, the obs keys and the seeded engine keys are not.
    Json live = state_to_json_live(t);
    std::vector<std::string> keys;
    for (auto& [k, v] : live.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"link.rtt_ms", "mcu.ch.2.meter", "mixer.ch.0.muted",
                                              "mixer.ch.0.peak_db", "persona.ch.1.live"}));
    EXPECT_EQ(state_to_json(t).size(), t.values.size());
}

TEST_F(StateFixture, FrontAppMovesTheLayoutOnlyWhenItChanges) {
    state_set_front_app(t, "");  // an empty name is still a first app
    EXPECT_EQ(t.layout_rev, 1u);
    state_set_front_app(t, "");
    EXPECT_EQ(t.layout_rev, 1u);
    state_set_front_app(t, "obs64.exe");
    state_set_front_app(t, "obs64.exe");
    EXPECT_EQ(t.layout_rev, 2u);
    EXPECT_EQ(t.front_app, "obs64.exe");
}

// Six of the engine's outputs are not hardware, so a total of 9 gives 3 and 12 gives 6. Totals of
// 6 and 14 give no usable count and are passed over: with 14 the published 4 wins, or the deck's 5
// if nothing was published. A usable engine total beats a published count, as 12 against 2 shows.
TEST_F(StateFixture, HwCountPrefersTheEngineThenThePublishedThenTheDeckCount) {
    struct Case {
        std::optional<uint64_t> engine_outputs;
        std::optional<uint32_t> published;
        uint32_t deck;
        uint64_t want;
    };
    const Case cases[] = {
        {9, std::nullopt, 3, 3},  {12, 2, 1, 6},          {7, std::nullopt, 5, 1},
        {14, std::nullopt, 5, 5}, {6, std::nullopt, 2, 2}, {14, 4, 5, 4},
        {std::nullopt, std::nullopt, 3, 3},
    };
    for (const auto& c : cases) {
        StateTree fresh = state_new();
        fresh.engine_outputs = c.engine_outputs;
        fresh.published_hw_count = c.published;
        fresh.deck_hw_outputs = c.deck;
        state_set_hw_count(fresh);
        const Json* hw = state_get(fresh, "mixer.hw_count");
        ASSERT_NE(hw, nullptr);
        // The number form is part of the contract, because a float here would count as a different
        // value in later comparisons.
        EXPECT_TRUE(hw->is_number_unsigned());
        EXPECT_EQ(hw->get<uint64_t>(), c.want);
        EXPECT_EQ(fresh.layout_rev, 1u);

        // Nothing changed: nothing stored, layout left alone.
        uint64_t count = fresh.change_count;
        // The second call works out the same count, so neither change_count nor layout_rev may
        // move; otherwise each repeated report would look like a new layout.
        state_set_hw_count(fresh);
        EXPECT_EQ(fresh.change_count, count);
        EXPECT_EQ(fresh.layout_rev, 1u);
    }
}

// With the deck's default of 3 the number is the same, but 3.0 and 3 differ in form, so the key is
// rewritten and the layout revision moves once.
TEST_F(StateFixture, HwCountStoredAsAFloatIsReplacedByAnInteger) {
    state_set(t, "mixer.hw_count", Json(3.0));
    state_set_hw_count(t);
    EXPECT_TRUE(state_get(t, "mixer.hw_count")->is_number_unsigned());
    EXPECT_EQ(t.layout_rev, 1u);
}

// When the total shrinks, the keys of outputs at or above it go null and are marked, so readers
// learn that they are gone. Lower outputs keep their values, and keys that merely resemble output
// keys are left alone.
TEST_F(StateFixture, FewerOutputsNullTheirKeysAndRoutes) {
    t.deck_hw_outputs = 4;  // total 10
    state_set_hw_count(t);
    // Writes outputs 10 and 11 too, although the total is 10, to show that the sweep covers every
    // stored index from the new total up and not just the two outputs that were lost.
    for (int o = 0; o < 12; ++o) {
        state_set(t, fmt::format("mixer.out.{}.volume", o), Json(0.5));
        state_set(t, fmt::format("mixer.out.{}.name", o), Json("Out"));
        for (int c = 0; c < 7; ++c) state_set(t, fmt::format("mixer.route.{}.{}.on", c, o), true);
    }
    state_set(t, "mixer.out.9.icon_num", Json());  // already null: not written again
    state_set(t, "mixer.out.1.volume", Json(0.25));
    state_set(t, "mixer.route.x.10.on", true);     // any channel piece counts
    state_set(t, "mixer.outx.9.name", Json("x"));  // not an output key
    // Clears the setup's marks so that the set checked below comes from the second
    // state_set_hw_count alone.
    reset_changes();

    t.deck_hw_outputs = 2;  // total 8
    state_set_hw_count(t);
    // With a total of 8, outputs 8 to 11 each lose a volume, a name and seven routes, which is 36
    // keys. The count itself and the x route bring it to 38. The icon key that was already null
    // must not appear.
    StateKeySet want{"mixer.hw_count", "mixer.route.x.10.on"};
    for (int o = 8; o < 12; ++o) {
        want.insert(fmt::format("mixer.out.{}.volume", o));
        want.insert(fmt::format("mixer.out.{}.name", o));
        for (int c = 0; c < 7; ++c) want.insert(fmt::format("mixer.route.{}.{}.on", c, o));
    }
    EXPECT_EQ(t.changed, want);
    // The count equals the number of marked keys, so no key was written twice during the sweep.
    EXPECT_EQ(t.change_count, want.size());
    EXPECT_TRUE(state_get(t, "mixer.out.8.volume")->is_null());
    EXPECT_TRUE(state_get(t, "mixer.route.6.11.on")->is_null());
    EXPECT_EQ(*state_get(t, "mixer.out.7.volume"), 0.5);
    EXPECT_EQ(*state_get(t, "mixer.out.1.volume"), 0.25);
    EXPECT_EQ(*state_get(t, "mixer.route.6.7.on"), true);
    EXPECT_EQ(*state_get(t, "mixer.outx.9.name"), "x");
}

// Twelve outputs have indices 0 to 11, so output 11 is still inside the total. An off-by-one in
// the sweep would null its volume and add a second key to the set.
TEST_F(StateFixture, TwelveOutputsNullNothing) {
    state_set(t, "mixer.out.11.volume", Json(0.5));
    reset_changes();
    t.engine_outputs = 12;
    state_set_hw_count(t);
    EXPECT_EQ(t.changed, (StateKeySet{"mixer.hw_count"}));
}

TEST_F(StateFixture, PersonaSettersWriteTheirKeys) {
    state_set_persona_number(t, 2, "control.3", 0.75);
    // JSON has no infinity, so the setter stores null in its place and the key stays present.
    state_set_persona_number(t, 2, "pitch", std::numeric_limits<double>::infinity());
    state_set_persona_enabled(t, 2, true, "robot");
    state_set_persona_enabled(t, 3, false, std::nullopt);
    EXPECT_TRUE(state_get(t, "persona.ch.2.control.3")->is_number_float());
    EXPECT_TRUE(state_get(t, "persona.ch.2.pitch")->is_null());
    EXPECT_EQ(*state_get(t, "persona.ch.2.voice_id"), "robot");
    EXPECT_EQ(*state_get(t, "persona.ch.3.enabled"), false);
    // Without a voice the setter writes only the enabled key, and voice_id is not created even as
    // a null.
    EXPECT_EQ(state_get(t, "persona.ch.3.voice_id"), nullptr);
    EXPECT_EQ(t.persona_enabled[2], 2);  // the engine's echo records the channel
}

// The order of the steps shows in the results: controls go first, then the cut to 64 characters,
// then the trim. Two spaces and 70 letters are cut to two spaces and 62 letters, and the trim
// leaves 62; trimming first would have left 64.
TEST(CleanName, DropsControlsCutsThenTrims) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"\t  Main Mix  \a", "Main Mix"},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"\x01\x7f", std::nullopt},
        {std::string(70, 'a'), std::string(64, 'a')},
        {"  " + std::string(70, 'b'), std::string(62, 'b')},      // leading spaces count toward 64
        {"Mi\nc\xC2\x85", "Mic"},                                  // U+0085 is a control
        {"\xE3\x80\x80" "Caf\xC3\xA9" "\xE3\x80\x80", "Caf\xC3\xA9"},  // ideographic space trimmed
        {std::string(64, 'x') + "\xC3\xA9", std::string(64, 'x')},  // counts characters, not bytes
    };
    for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.want) << c.in;
    // 65 characters in, 64 out: only the last x is cut. The result is 65 bytes long because the
    // accented letter takes two, so a cut by bytes would have split it.
    EXPECT_EQ(clean_name(std::string(63, 'x') + "\xC3\xA9x"), std::string(63, 'x') + "\xC3\xA9");
}

// A slug has 1 to 48 characters. The underscore is allowed, while uppercase letters, hyphens,
// spaces and bytes outside ASCII are refused.
TEST(IsSlug, LengthAndCharacters) {
    EXPECT_TRUE(is_slug(std::string(48, 'a')));
    EXPECT_TRUE(is_slug("mic_2"));
    for (const std::string& s : {std::string(49, 'a'), std::string(), std::string("Mic"),
                                 std::string("a-b"), std::string("a b"), std::string("caf\xC3\xA9")})
        EXPECT_FALSE(is_slug(s)) << s;
}

TEST(SharedState, OneLockSerialisesWriters) {
    StateHandle h = state_handle_new();
    constexpr int kPerThread = 2000;
    // Each thread puts its id in the key, so the 4000 keys are distinct and a lost write would
    // show in both totals below. The writers take no lock themselves; state_publish_locked must do
    // it.
    auto writer = [&](int id) {
        for (int i = 0; i < kPerThread; ++i)
            state_publish_locked(*h, fmt::format("timer.t{}_{}.seconds", id, i), Json(i));
    };
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
    // Both writers are joined before this point. The guard gives access to the tree and is held to
    // the end of the test.
    auto t = h->lock();
    EXPECT_EQ(t->change_count, 2u * kPerThread);
    EXPECT_EQ(state_keys_with_prefix(*t, "timer.").size(), 2u * kPerThread);
}

// ---- keys that leave ----

TEST_F(StateFixture, ARetiredKeyGoesNullThenLeavesUnlessWrittenAgain) {
    state_set(t, "obs.scene.a.name", "A");
    state_set(t, "obs.scene.a.live", true);
    state_set(t, "obs.scene.b.name", "B");
    state_set(t, "var.x", 1);
    reset_changes();

    // Retiring writes null as an ordinary change, so the three keys are marked and counted and
    // still exist. Readers can then see the null before the key is removed.
    EXPECT_TRUE(state_retire(t, "obs.scene.a.name"));
    EXPECT_TRUE(state_retire(t, "obs.scene.a.live"));
    EXPECT_TRUE(state_retire(t, "obs.scene.b.name"));
    ASSERT_NE(state_get(t, "obs.scene.a.name"), nullptr);
    EXPECT_TRUE(state_get(t, "obs.scene.a.name")->is_null());
    EXPECT_TRUE(t.changed.contains("obs.scene.a.live"));
    EXPECT_EQ(t.change_count, 3u);
    // Refused: a user key, a key that is not there.
    EXPECT_FALSE(state_retire(t, "var.x"));
    EXPECT_FALSE(state_retire(t, "obs.scene.zz.name"));
    EXPECT_FALSE(state_retire(t, "engine.connected"));
    EXPECT_EQ(*state_get(t, "var.x"), 1);

    // Written again before the tick took it: it stays.
    state_set(t, "obs.scene.b.name", "B again");
    // Only two of the three retired keys leave: the new value of obs.scene.b.name cancelled its
    // retirement.
    EXPECT_EQ(state_retired_drop(t), 2u);
    EXPECT_EQ(state_get(t, "obs.scene.a.name"), nullptr);
    EXPECT_EQ(state_get(t, "obs.scene.a.live"), nullptr);
    EXPECT_EQ(*state_get(t, "obs.scene.b.name"), "B again");
    EXPECT_EQ(state_keys_with_prefix(t, "obs."), (std::vector<std::string>{"obs.scene.b.name"}));
    EXPECT_EQ(state_retired_drop(t), 0u);  // forgotten once dropped
    // A key that left can come back.
    state_set(t, "obs.scene.a.name", "A");
    EXPECT_EQ(*state_get(t, "obs.scene.a.name"), "A");

    // Counts the keys it retired: the a name that came back and the b name. For var. the answer is
    // 0 although var.x exists, because user keys can't be retired by prefix either.
    EXPECT_EQ(state_retire_prefix(t, "obs.scene."), 2u);
    EXPECT_EQ(state_retire_prefix(t, "var."), 0u);
    state_retired_drop(t);
    EXPECT_TRUE(state_keys_with_prefix(t, "obs.").empty());
}

// Removal moves entries of the hash index around: every key left must still
// be found, by the index and in key order, through growth, removal and the
// index shrinking again.
TEST_F(StateFixture, KeysLeftAfterManyRemovalsAreAllFound) {
    std::mt19937 rng(7);
    std::set<std::string> live;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 3000; ++i) {
            // Drawing from 20000 names over six rounds brings back some names that were dropped
            // earlier, so adding a key again after its removal is covered as well.
            std::string k = fmt::format("ha.entity.e{}.state", rng() % 20000);
            state_set(t, k, i);
            live.insert(k);
        }
        // Collected first and retired afterwards, because erasing from live while iterating over
        // it would invalidate the iterator. About three quarters go in each round, and the last
        // round takes everything.
        std::vector<std::string> gone;
        for (const std::string& k : live)
            if (rng() % 4 != 0 || round == 5) gone.push_back(k);
        for (const std::string& k : gone) {
            ASSERT_TRUE(state_retire(t, k));
            live.erase(k);
        }
        state_retired_drop(t);
        // Both directions matter: a bad move inside the index could leave a dropped key findable
        // or make a kept one unreachable.
        for (const std::string& k : gone) ASSERT_EQ(state_get(t, k), nullptr) << k;
        for (const std::string& k : live) ASSERT_NE(state_get(t, k), nullptr) << k;
        std::vector<std::string> want(live.begin(), live.end());
        ASSERT_EQ(state_keys_with_prefix(t, "ha."), want);
    }
    EXPECT_EQ(t.values.size(), 2u);  // the seeded keys
}

// The saved values never hold more than "values.json" carries: their count
// and text length follow every write, a change past either bound is refused
// with nothing changed, and a change that takes no more room always goes in.
TEST_F(StateFixture, SavedValuesStayWithinWhatTheirFileHolds) {
    // Builds the saved text anew from the tree on every call, as an independent measure to hold
    // the running saved_bytes against.
    auto file_text = [&] { return json_dump(vars_collect(t)); };
    ASSERT_TRUE(set_user_key(t, "var.a", 1));
    ASSERT_TRUE(set_user_key(t, "text.b", "x\n\u00e9"));
    ASSERT_TRUE(set_user_key(t, "var.c", 2.5));
    ASSERT_TRUE(set_user_key(t, "tile.t.text", std::string(1000, 'x')));  // not saved
    EXPECT_EQ(t.saved_count, 3u);
    // Each saved entry is counted with one separator. Three entries need two commas and two
    // braces, four characters where three were counted, hence the one extra. With no entries
    // saved_bytes is 0 and the rule doesn't apply.
    EXPECT_EQ(t.saved_bytes + 1, file_text().size());
    // Long texts and lists, whose escapes make their written text longer.
    std::string long_text;
    for (int i = 0; i < 40000; ++i) long_text += i % 3 == 0 ? "\"\n" : i % 3 == 1 ? "\u00e9\x01" : "ab";
    ASSERT_TRUE(set_user_key(t, "text.long", long_text));
    ASSERT_TRUE(set_user_key(t, "var.list", Json::array({1, "x\"y", Json::object({{"k", long_text}})})));
    EXPECT_EQ(t.saved_count, 5u);
    EXPECT_EQ(t.saved_bytes + 1, file_text().size());
    // A null is not saved, so setting one must give back the whole written length of the old
    // value, escapes included, and lower the count.
    ASSERT_TRUE(set_user_key(t, "text.long", nullptr));
    ASSERT_TRUE(set_user_key(t, "var.list", nullptr));
    EXPECT_EQ(t.saved_bytes + 1, file_text().size());
    ASSERT_TRUE(set_user_key(t, "var.a", 1000.0));
    ASSERT_TRUE(set_user_key(t, "text.b", nullptr));
    EXPECT_EQ(t.saved_count, 2u);
    EXPECT_EQ(t.saved_bytes + 1, file_text().size());
    ASSERT_TRUE(set_user_key(t, "var.a", nullptr));
    ASSERT_TRUE(set_user_key(t, "var.c", nullptr));
    EXPECT_EQ(t.saved_count, 0u);
    EXPECT_EQ(t.saved_bytes, 0u);

    // One text fills the file to the byte: {"text.big":"…"} is 15 bytes more.
    const std::string big(kSavedValuesTextMost - 15, 'x');
    // Reaching the bound exactly is allowed; only going past it is refused.
    ASSERT_EQ(user_key_store(t, "text.big", big), Result<bool>(true));
    EXPECT_EQ(file_text().size(), kSavedValuesTextMost);
    const uint64_t rev = t.saved_rev;
    auto refused = user_key_store(t, "var.x", 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "var.x was not set: the saved variables would take more than " + size_text(kSavedValuesTextMost) +
                  ", the most values.json holds");
    // One byte too many for a key that is already saved. The refusal must leave the old text in
    // place, as the checks on saved_rev and on the stored length confirm.
    EXPECT_FALSE(user_key_store(t, "text.big", big + "y"));
    EXPECT_EQ(t.saved_rev, rev);
    EXPECT_EQ(state_get(t, "var.x"), nullptr);
    EXPECT_EQ(state_get(t, "text.big")->get_ref<const std::string&>().size(), big.size());
    // Other keys, the same value again and null are never refused.
    EXPECT_TRUE(set_user_key(t, "tile.t.text", "y"));
    EXPECT_TRUE(user_key_store(t, "text.big", big));
    EXPECT_TRUE(user_key_store(t, "text.gone", nullptr));
    // A shorter text makes room.
    ASSERT_TRUE(user_key_store(t, "text.big", big.substr(10)));
    EXPECT_TRUE(user_key_store(t, "var.x", 1));
    EXPECT_EQ(file_text().size(), kSavedValuesTextMost);

    // The count at its bound: four million real keys would take seconds and
    // much memory here, so the tree's own count stands in for them.
    ASSERT_TRUE(set_user_key(t, "text.big", nullptr));
    t.saved_count = kSavedValuesMost - 1;  // var.x stands for all of them but one
    // This brings the count to the bound itself, which is still allowed; var.n2 would be one more
    // and is refused.
    EXPECT_TRUE(user_key_store(t, "var.n1", 1));
    auto many = user_key_store(t, "var.n2", 1);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().message(), fmt::format("var.n2 was not set: the saved variables would number more than "
                                                  "{}, the most values.json holds",
                                                  kSavedValuesMost));
    EXPECT_TRUE(user_key_store(t, "var.n1", 2));  // a value that is there already changes
    // Setting null frees the place that var.n1 held, so var.n2, refused a moment ago, now fits.
    EXPECT_TRUE(user_key_store(t, "var.n1", nullptr));
    EXPECT_TRUE(user_key_store(t, "var.n2", 1));
}
