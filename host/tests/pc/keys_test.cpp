// Key names, chords and sequences, pressed through a recording keyboard with
// the real waits; held keys through the async runner.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "pc/keys.hpp"
#include "core/blocking.hpp"
#include "pc/system.hpp"
#include "pc/typing.hpp"
#include "hub/hub.hpp"
#include "state/state.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include <boost/asio/executor_work_guard.hpp>

#include "support/eventually.hpp"
#include "support/run_async.hpp"

namespace morvik {
namespace {

using Trace = std::vector<std::string>;
using namespace std::chrono;

std::string parse_error(std::string_view text) {
    auto r = hotkey_parse(text);
    return r ? std::string() : r.error().message();
}

long ms_between(const KeyEvent& a, const KeyEvent& b) { return long(duration_cast<milliseconds>(b.at - a.at).count()); }

TEST(HotkeyParse, ReadsChordsAndNamesTheFirstBadPiece) {
    EXPECT_EQ(hotkey_parse(" Ctrl + Shift + S ").value(),
              (KeyChord{vk_key(vk::Control), vk_key(vk::Shift), char_key(U's')}));
    EXPECT_EQ(hotkey_parse("cmd+alt+rctrl+ralt+f20").value(),
              (KeyChord{vk_key(vk::LWin), vk_key(vk::Menu), vk_key(vk::RControl), vk_key(vk::RMenu), vk_key(0x83)}));
    EXPECT_EQ(hotkey_parse("a").value(), KeyChord{char_key(U'a')});
    EXPECT_EQ(hotkey_parse("f05").value(), KeyChord{vk_key(0x74)});
    EXPECT_EQ(hotkey_parse("PageDown").value(), KeyChord{vk_key(vk::Next)});

    const std::pair<const char*, const char*> errors[] = {
        {"", "record the keys this button presses"},
        {"+", "record the keys this button presses"},
        {"ctrl++", "a hotkey ends with a key, not only modifiers"},
        {"a+b", "'a' is not a modifier (ctrl, shift, alt, cmd)"},
        {"ctrl+insert", "'insert' is not a key this PC can press"},
        {"ctrl+alt+shift+win+rctrl+x", "a hotkey is at most four modifiers and a key"},
        {"f21", "'f21' is not a key this PC can press"},
        {"f0", "'f0' is not a key this PC can press"},
        {"f256", "'f256' is not a key this PC can press"},
        {"ctrl+ space bar", "'space bar' is not a key this PC can press"},
    };
    for (auto [text, error] : errors) EXPECT_EQ(parse_error(text), error) << text;
    EXPECT_EQ(parse_error("ctrl+alt+shift+win+x"), "");

    // The check that makes no chord answers as the parse does, word for word.
    auto check_error = [](std::string_view text) {
        auto r = hotkey_check(text);
        return r ? std::string() : r.error().message();
    };
    for (auto [text, error] : errors) EXPECT_EQ(check_error(text), error) << text;
    for (std::string_view text : {" Ctrl + Shift + S ", "ctrl+alt+shift+win+x", "PageDown", "f05", "a+b+c+d+e+f+g",
                                  "CTRL+Thisisalongerkeynamethanfits", "Ctrl+\xc3\x84", "\xc3\x84+x", "ctrl+\xff"})
        EXPECT_EQ(check_error(text), parse_error(text)) << text;
    EXPECT_EQ(key_by_name("f+5"), vk_key(0x74));  // only a held key is one name: "+" splits a chord
}

TEST(KeySequence, ReadsChordsHoldAndTimings) {
    auto seq = key_sequence_check(Json::parse(R"({"keys":"ctrl+a, ctrl+c tab","hold":"Shift","press_ms":0})"));
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->chords.size(), 3u);
    EXPECT_EQ(seq->hold, vk_key(vk::Shift));
    EXPECT_EQ(seq->lead_ms, 120u);
    EXPECT_EQ(seq->press_ms, 0u);
    EXPECT_EQ(seq->gap_ms, 50u);
}

TEST(KeysPressRelease, NoHoldGoesOutBackToBackAndLetsGoLastFirst) {
    FakeKeyboard kb;
    ASSERT_TRUE(keys_press_release(kb, hotkey_parse("ctrl+shift+s").value(), 0));
    EXPECT_EQ(kb.trace(), (Trace{"d:#11", "d:#10", "d:s", "u:s", "u:#10", "u:#11"}));
    auto e = kb.events();
    EXPECT_LT(ms_between(e.front(), e.back()), 20);
}

TEST(KeysPressRelease, AHoldWaits25MsBetweenKeysThenHolds) {
    FakeKeyboard kb;
    ASSERT_TRUE(hotkey_step(kb, Json::parse(R"({"keys":"ctrl+s","hold_ms":500})")));
    auto e = kb.events();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_GE(ms_between(e[0], e[1]), 25);
    EXPECT_LT(ms_between(e[0], e[1]), 200);
    EXPECT_GE(ms_between(e[1], e[2]), 500);
    EXPECT_LT(ms_between(e[2], e[3]), 20);
}

TEST(KeysPressRelease, AFailedPressLetsGoOfWhatItPressed) {
    FakeKeyboard kb;
    kb.refuse_press_ch = {U'x'};
    auto r = keys_press_release(kb, hotkey_parse("ctrl+alt+x").value(), 0);
    EXPECT_EQ(r.error().message(), "could not press a key: the key was refused");
    EXPECT_EQ(kb.trace(), (Trace{"d:#11", "d:#12", "u:#12", "u:#11"}));

    FakeKeyboard refused;
    refused.refuse_open = "no X display";
    EXPECT_EQ(keys_press_release(refused, {char_key(U'a')}, 0).error().message(),
              "this PC refused sent keys: no X display");
}

TEST(KeysStep, HoldKeyWrapsTheSequenceWithItsTimings) {
    FakeKeyboard kb;
    ASSERT_TRUE(keys_step(kb, Json::parse(R"({"keys":"a ctrl+b","hold":"shift","lead_ms":100,"gap_ms":80,"press_ms":0})")));
    EXPECT_EQ(kb.trace(), (Trace{"d:#10", "d:a", "u:a", "d:#11", "d:b", "u:b", "u:#11", "u:#10"}));
    auto e = kb.events();
    EXPECT_GE(ms_between(e[0], e[1]), 100);  // lead after the held key
    EXPECT_GE(ms_between(e[1], e[2]), 1);    // press_ms 0 still holds 1 ms
    EXPECT_GE(ms_between(e[2], e[3]), 80);   // the gap
    EXPECT_GE(ms_between(e[3], e[4]), 25);   // keys of a chord in a sequence go 25 ms apart
}

TEST(KeysStep, AFailedChordStopsTheRestAndStillLetsTheHoldGo) {
    FakeKeyboard kb;
    kb.refuse_press_ch = {U'b'};
    auto r = keys_step(kb, Json::parse(R"({"keys":"a b c","hold":"alt","lead_ms":0,"gap_ms":0})"));
    EXPECT_EQ(r.error().message(), "could not press a key: the key was refused");
    EXPECT_EQ(kb.trace(), (Trace{"d:#12", "d:a", "u:a", "u:#12"}));
}

struct Runtime {
    FakeDesktop fakes;
    std::shared_ptr<BlockingPool> pool = blocking_pool_new(2);
    PcRuntime rt{std::make_shared<PcDeps>(PcDeps{fakes.desktop(), std::make_shared<PasteRestore>()}),
                 pool};
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    Runtime() { pc_install(*hub, rt); }
    // A loop and a pool per call; the loop outlives the pool, whose threads
    // finish on its executor, and waits for the job while the pool runs it.
    template <class A>
    void drive(A a) {
        boost::asio::io_context ioc;
        rt.pool = blocking_pool_new(2);
        pc_install(*hub, rt);
        auto work = boost::asio::make_work_guard(ioc);
        run_async(ioc, std::move(a));
        rt.pool->shutdown();
    }

    Status hold(std::string tile, std::string keys) {
        Status out;
        drive(hold_co(hub, std::move(tile), std::move(keys), &out));
        return out;
    }
    void lift(std::string tile) {
        drive(lift_co(hub, std::move(tile)));
    }
    size_t held() { return hub->held_keys.copy().size(); }

private:
    static boost::asio::awaitable<void> hold_co(HubHandle hub, std::string tile, std::string keys, Status* out) {
        auto job = hold_keys_for_tile(hub, std::move(tile), std::move(keys));
        *out = co_await std::move(job);
    }
    static boost::asio::awaitable<void> lift_co(HubHandle hub, std::string tile) {
        auto job = let_go(hub, std::move(tile));
        co_await std::move(job);
    }
};

TEST(HeldKeys, ATileHoldsItsKeysOnceUntilLetGo) {
    Runtime r;
    LogCapture logs;
    ASSERT_TRUE(r.hold("t1", "ctrl+shift+w"));
    ASSERT_TRUE(r.hold("t1", "ctrl+shift+w"));  // a second down presses nothing
    EXPECT_EQ(r.fakes.keyboard->trace(), (Trace{"d:#11", "d:#10", "d:w"}));
    EXPECT_EQ(r.held(), 1u);
    r.lift("t1");
    r.lift("t1");  // no entry: nothing happens
    EXPECT_EQ(r.fakes.keyboard->trace(), (Trace{"d:#11", "d:#10", "d:w", "u:w", "u:#10", "u:#11"}));
    EXPECT_EQ(r.held(), 0u);
    EXPECT_TRUE(logs.lines().empty());
}

TEST(HeldKeys, AFailedHoldRemovesTheEntryAndPressesNothingFurther) {
    Runtime r;
    r.fakes.keyboard->refuse_press_ch = {U'w'};
    EXPECT_EQ(r.hold("t1", "ctrl+w").error().message(), "could not press a key: the key was refused");
    EXPECT_EQ(r.held(), 0u);
    EXPECT_EQ(r.fakes.keyboard->trace(), (Trace{"d:#11", "u:#11"}));
    EXPECT_EQ(r.hold("t2", "ctrl").error().message(), "a hotkey ends with a key, not only modifiers");
    EXPECT_EQ(r.held(), 0u);
}

TEST(HeldKeys, ARunWithoutAFingerPressesAndLetsGoInPressOrder) {
    Runtime r;
    auto state = std::make_shared<SharedState>();
    r.rt.pool = blocking_pool_new(2);
    boost::asio::io_context ioc;
    auto work = boost::asio::make_work_guard(ioc);
    run_async(ioc, [](PcRuntime rt, std::shared_ptr<SharedState> s) -> boost::asio::awaitable<void> {
        auto run = run_system_verb("system.hold_keys", Json::parse(R"({"keys":"alt+tab"})"), s, rt);
        Status done = co_await std::move(run);
        EXPECT_TRUE(done);
    }(r.rt, state));
    r.rt.pool->shutdown();
    EXPECT_EQ(r.fakes.keyboard->trace(), (Trace{"d:#12", "d:#09", "u:#12", "u:#09"}));
    EXPECT_EQ(r.held(), 0u);
}

// A release that fails leaves the keys down, so the entry stays: the tile
// presses nothing new while it is there, the failure is logged once however
// often it recurs, and the keys are tried again once the input layer has its
// display back, or at shutdown.
TEST(HeldKeys, AFailedReleaseKeepsTheEntryUntilTheKeysGoUp) {
    Runtime r;
    LogCapture logs;
    const std::string line = "[surface] 'stuck' could not let its keys go: could not let a key go: the key stuck";
    ASSERT_TRUE(r.hold("stuck", "ctrl+q"));
    r.fakes.keyboard->refuse_release = true;
    r.lift("stuck");
    EXPECT_EQ(r.held(), 1u);
    EXPECT_EQ(logs.matching(line).size(), 1u);
    ASSERT_TRUE(r.hold("stuck", "ctrl+q"));  // still down: nothing pressed again
    r.lift("stuck");
    EXPECT_EQ(logs.matching(line).size(), 1u);  // logged once per tile
    EXPECT_EQ(r.fakes.keyboard->trace(), (Trace{"d:#11", "d:q"}));

    // The display is back: the release goes out on the pool and takes the entry.
    r.fakes.keyboard->refuse_release = false;
    r.rt.pool = blocking_pool_new(2);
    pc_install(*r.hub, r.rt);
    r.fakes.keyboard->reconnected();
    EXPECT_TRUE(test::eventually([&] { return r.held() == 0; }));
    r.rt.pool->shutdown();
    EXPECT_EQ(logs.matching("[surface] 'stuck' let its keys go once the display was back").size(), 1u);
    EXPECT_EQ(r.fakes.keyboard->trace(), (Trace{"d:#11", "d:q", "u:q", "u:#11"}));
    ASSERT_TRUE(r.hold("stuck", "ctrl+q"));  // a new press holds again
    EXPECT_EQ(r.held(), 1u);

    // A tile stuck again is logged again; at shutdown it is tried once more,
    // not logged a second time, and every entry goes.
    r.fakes.keyboard->refuse_release = true;
    r.lift("stuck");
    EXPECT_EQ(logs.matching(line).size(), 2u);
    r.fakes.keyboard->refuse_release = false;
    ASSERT_TRUE(r.hold("a", "shift+a"));
    ASSERT_TRUE(r.hold("b", "f5"));
    r.fakes.keyboard->refuse_release = true;
    let_go_all(*r.hub);
    EXPECT_EQ(logs.matching("could not let its keys go").size(), 4u);  // 'a' and 'b' once each
    EXPECT_EQ(logs.matching(line).size(), 2u);
    EXPECT_EQ(r.held(), 0u);
    r.fakes.keyboard->refuse_release = false;
    ASSERT_TRUE(r.hold("a", "shift+a"));
    ASSERT_TRUE(r.hold("b", "f5"));
    let_go_all(*r.hub);
    Trace all = r.fakes.keyboard->trace();
    Trace tail(all.end() - 3, all.end());
    EXPECT_EQ(tail, (Trace{"u:a", "u:#10", "u:#74"}));
    EXPECT_EQ(r.held(), 0u);
}

}  // namespace
}  // namespace morvik
