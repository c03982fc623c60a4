// The PC sound picture, its keys and the six verbs, over a fake sound system
// that records every change.
#include <gtest/gtest.h>

#include <stdexcept>

#include "deck/deck_store.hpp"
#include "integrations/sound/client.hpp"
#include "integrations/sound/verbs.hpp"
#include "router/action_text.hpp"
#include "router/router.hpp"
#include "router/verb_table.hpp"
#include "support/hub_rig.hpp"
#include "support/log_capture.hpp"
#include "support/peers/fake_sound.hpp"
#include "support/run_async.hpp"

using namespace morvik;
using morvik::test::FakeSoundEndpoints;

namespace {

// Drives the sound integration against a fake: each test fills the fake's reading, runs the code
// under test, then compares state keys, error texts or the fake's log of calls. The key tests
// follow a reading through sound_snapshot into sound_publish and read the result back with
// sound_key, which answers "<absent>" for a key the tree doesn't hold, so that absent and null
// stay distinct. The verb tests check settings alone, then run verbs on the fake, then go through
// a hub and its router. The last test runs the polling thread in real time, so its expected counts
// depend on its sleeps.
Json sound_key(SharedState& s, std::string_view k) {
    return s.with([&](StateTree& t) {
        const Json* v = state_get(t, k);
        return v ? *v : Json("<absent>");
    });
}

// The values differ on purpose: the output is unmuted and the microphone muted, so a toggle must
// go opposite ways, and the two Player streams disagree on volume and mute, so a test can tell
// which one an app's values came from.
SoundReading two_outputs() {
    SoundReading r;
    r.outputs = {{"alpha", "Alpha"}, {"beta", "Beta"}};
    r.inputs = {{"mic", "Mic"}};
    r.default_output = "alpha";
    r.default_input = "mic";
    r.out_volume = 0.5;
    r.in_volume = 1.0;
    r.out_muted = false;
    r.in_muted = true;
    // Two streams of one app named in two cases, then an event sound.
    r.streams = {{7, "Player", 0.25, false}, {9, "player", 0.75, true}, {11, "", 1.0, false}};
    return r;
}

// The id is hashed exactly as given, so an app's key needs the spelling of its first stream:
// "Player" here, not "player".
std::string out_base(std::string_view id) { return "sound.out." + sound_key_id(id); }
std::string app_base(std::string_view id) { return "sound.app." + sound_key_id(id); }

}  // namespace

TEST(SoundKeys, KeyIdIsTheDigestsFirstSixBytes) {
    // SHA-256("abc") begins ba7816bf8f01.
    EXPECT_EQ(sound_key_id("abc"), "dba7816bf8f01");
    EXPECT_EQ(sound_key_id("abc"), sound_key_id("abc"));
    // Ids that differ only in case get different keys, although streams are grouped into apps
    // without regard to case.
    EXPECT_NE(sound_key_id("Alpha"), sound_key_id("alpha"));
    // Even an empty id gives the full length: the letter d and six bytes as twelve hex digits.
    EXPECT_EQ(sound_key_id("").size(), 13u);
}

TEST(SoundKeys, PictureGroupsStreamsByProgramFirstStreamFirst) {
    FakeSoundEndpoints fake;
    fake.reading = two_outputs();
    auto snap = sound_snapshot(fake);
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->apps.size(), 1u);  // no app for the stream without a program
    EXPECT_EQ(snap->apps[0].id, "Player");
    // Volume and mute are those of stream 7, the first. Stream 9 has 0.75 and is muted; an average
    // would give 0.5.
    EXPECT_EQ(snap->apps[0].volume, 0.25);
    EXPECT_FALSE(snap->apps[0].muted);
    // Both stream ids are kept under the one app, so that a later change can reach each of them.
    EXPECT_EQ(snap->apps[0].streams, (std::vector<uint32_t>{7, 9}));

    // Names that are not UTF-8 are repaired before they reach a key.
    fake.reading.outputs[1].name = "Be\xfftA";
    snap = sound_snapshot(fake);
    // The byte FF can't occur in UTF-8, so it becomes U+FFFD, written EF BF BD. The t after it
    // also ends the hex escape in the literal; a hex digit there would be read as part of the
    // escape.
    EXPECT_EQ(snap->outputs[1].name, "Be\xEF\xBF\xBDtA");

    // Without a default output there are no apps.
    fake.reading.default_output.reset();
    // The streams are still in the reading; the missing default alone empties the list.
    EXPECT_TRUE(sound_snapshot(fake)->apps.empty());
}

// A device's and a program's names are shown without control characters, as
// every outside name is; the program keeps its id.
TEST(SoundKeys, NamesAreShownWithoutControlCharacters) {
    auto state = state_handle_new();
    FakeSoundEndpoints fake;
    fake.reading = two_outputs();
    // The length is given because the zero byte would end a plain C string after "B". The six
    // characters are B, zero, e, bell, t and a, and the four printable ones remain.
    fake.reading.outputs[1].name = std::string("B\0e\ata", 6);
    fake.reading.streams.push_back({13, "Gam\ae", 1.0, false});
    sound_publish(*state, *sound_snapshot(fake));
    EXPECT_EQ(sound_key(*state, out_base("beta") + ".name"), "Beta");
    // The key is built from the raw id, bell included; only the shown name is cleaned. Hashing the
    // cleaned name would look under another key.
    EXPECT_EQ(sound_key(*state, app_base("Gam\ae") + ".name"), "Game");
}

// Five pictures go to the same state one after another, so each step relies on the keys the
// earlier ones left behind.
TEST(SoundKeys, PublishMarksTheDefaultAndClearsWhatWentOnce) {
    auto state = state_handle_new();
    FakeSoundEndpoints fake;
    fake.reading = two_outputs();
    sound_publish(*state, *sound_snapshot(fake));
    EXPECT_EQ(sound_key(*state, out_base("alpha") + ".name"), "Alpha");
    EXPECT_EQ(sound_key(*state, out_base("alpha") + ".default"), true);
    EXPECT_EQ(sound_key(*state, out_base("beta") + ".default"), false);
    EXPECT_EQ(sound_key(*state, "sound.in." + sound_key_id("mic") + ".default"), true);
    EXPECT_EQ(sound_key(*state, "sound.out.volume"), 0.5);
    EXPECT_EQ(sound_key(*state, "sound.in.muted"), true);
    EXPECT_EQ(sound_key(*state, app_base("Player") + ".volume"), 0.25);
    EXPECT_EQ(sound_key(*state, app_base("Player") + ".muted"), false);

    // The app ends and Beta is unplugged: each is cleared once.
    fake.reading.streams.clear();
    fake.reading.outputs.pop_back();
    sound_publish(*state, *sound_snapshot(fake));
    // A cleared entry keeps its keys: name and volume become null, while the flags become false.
    EXPECT_EQ(sound_key(*state, app_base("Player") + ".name"), nullptr);
    EXPECT_EQ(sound_key(*state, app_base("Player") + ".volume"), nullptr);
    EXPECT_EQ(sound_key(*state, app_base("Player") + ".muted"), false);
    EXPECT_EQ(sound_key(*state, out_base("beta") + ".name"), nullptr);
    EXPECT_EQ(sound_key(*state, out_base("beta") + ".default"), false);
    EXPECT_EQ(sound_key(*state, out_base("beta") + ".muted"), "<absent>");  // no such key for a device
    // Values alone couldn't show that a clear was repeated, as they would look the same after it;
    // the change counter can.
    uint64_t changes = state->with([](StateTree& t) { return t.change_count; });
    sound_publish(*state, *sound_snapshot(fake));
    EXPECT_EQ(state->with([](StateTree& t) { return t.change_count; }), changes) << "a steady picture changes nothing";

    // Plugged in again, Beta comes back under the same key id.
    fake.reading = two_outputs();
    sound_publish(*state, *sound_snapshot(fake));
    EXPECT_EQ(sound_key(*state, out_base("beta") + ".name"), "Beta");

    // No picture: the four top keys go null and every device is cleared.
    sound_publish(*state, std::nullopt);
    EXPECT_EQ(sound_key(*state, "sound.out.volume"), nullptr);
    // The top mute key goes null, unlike the mute of an app that went, which reads false.
    EXPECT_EQ(sound_key(*state, "sound.in.muted"), nullptr);
    EXPECT_EQ(sound_key(*state, out_base("alpha") + ".name"), nullptr);
    // Alpha was the default until now, so this false comes from the clearing, where Beta's had
    // been false all along.
    EXPECT_EQ(sound_key(*state, out_base("alpha") + ".default"), false);
}

TEST(SoundVerbs, ChecksInOrder) {
    struct Case {
        const char* id;
        const char* settings;
        // No value means that the settings pass.
        std::optional<std::string> broken;
    };
    // The table shows what is trimmed and what isn't: " off " passes as a mute action, but " out"
    // is refused as a kind. A volume passes without its position, which is judged only when the
    // verb runs. An app need only be named here; whether it plays is also left to the run.
    const Case cases[] = {
        {"sound.mute", R"({"kind":"out","do":"toggle"})", std::nullopt},
        {"sound.mute", R"({"kind":" out","do":"on"})", "choose speakers or microphone"},
        {"sound.mute", R"({"kind":"in"})", "choose what the mute does"},
        {"sound.mute", R"({"kind":"in","do":" off "})", std::nullopt},
        {"sound.mute", R"({"kind":"in","do":"flip"})", "choose what the mute does"},
        {"sound.volume", R"({"kind":"in"})", std::nullopt},
        {"sound.volume", R"({"kind":"speakers","pos":1})", "choose speakers or microphone"},
        {"sound.output", R"({"device":"alpha"})", std::nullopt},
        {"sound.input", R"({"device":"   "})", "choose the device"},
        {"sound.output", R"({"device":"a\tb"})", "choose the device"},
        {"sound.output", R"({"device":7})", "choose the device"},
        {"sound.app_volume", R"({"app":"player"})", std::nullopt},
        {"sound.app_mute", R"({"app":"player"})", "choose what the mute does"},
        {"sound.app_mute", R"({"do":"on"})", "choose the app"},
        {"sound.bass", R"({})", "'sound.bass' is not one of this PC's sound actions"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sound_verb_check(c.id, Json::parse(c.settings)), c.broken) << c.id << " " << c.settings;
    // The limit is inclusive: 512 characters pass and 513 don't.
    EXPECT_EQ(sound_verb_check("sound.output", Json{{"device", std::string(513, 'x')}}), "choose the device");
    EXPECT_EQ(sound_verb_check("sound.output", Json{{"device", std::string(512, 'x')}}), std::nullopt);
}

TEST(SoundVerbs, RunsChangeTheSystemAndAnswerTheNewPicture) {
    struct Case {
        const char* id;
        const char* settings;
        std::vector<std::string> changes;
        std::string error;  // empty: success
    };
    // Numbers outside 0 to 1 are clamped, so 1.5 becomes 1 and -0.2 becomes 0, but text or a
    // missing position is refused. The error names the device by the "name" setting when there is
    // one, else by its id. Alpha fails as an input because it is only an output, and "player"
    // fails because an app's id must match in case. The app toggle follows stream 7, which is
    // unmuted, so both streams are muted, even stream 9 that already was.
    const Case cases[] = {
        {"sound.volume", R"({"kind":"out","pos":1.5})", {"volume out 1.000000"}, ""},
        {"sound.volume", R"({"kind":"in","pos":-0.2})", {"volume in 0.000000"}, ""},
        {"sound.volume", R"({"kind":"out","pos":"0.5"})", {}, "a volume is a slider's"},
        {"sound.volume", R"({"kind":"out"})", {}, "a volume is a slider's"},
        {"sound.mute", R"({"kind":"out","do":" on "})", {"mute out on"}, ""},
        {"sound.mute", R"({"kind":"in","do":"toggle"})", {"mute in off"}, ""},  // it was muted
        {"sound.output", R"({"device":" beta "})", {"default out beta"}, ""},
        {"sound.input", R"({"device":"alpha"})", {}, "alpha isn't connected to your PC now. Plug it in, or pick another in Morvik Deck on your PC."},
        {"sound.output", R"({"device":"gone","name":"Headset"})", {}, "Headset isn't connected to your PC now. Plug it in, or pick another in Morvik Deck on your PC."},
        {"sound.app_volume", R"({"app":"Player","pos":0.5})", {"stream 7 level 0.500000", "stream 9 level 0.500000"}, ""},
        {"sound.app_mute", R"({"app":"Player","do":"toggle"})", {"stream 7 mute", "stream 9 mute"}, ""},
        {"sound.app_mute", R"({"app":"player","do":"on"})", {}, "player isn't connected to your PC now. Plug it in, or pick another in Morvik Deck on your PC."},
    };
    for (const auto& c : cases) {
        // A new fake for each case keeps one case's changes out of the next one's log.
        FakeSoundEndpoints fake;
        fake.reading = two_outputs();
        auto r = sound_run_verb(fake, c.id, Json::parse(c.settings));
        // Compared for failing cases too: a verb that answers an error must have changed nothing.
        EXPECT_EQ(fake.changes(), c.changes) << c.id << " " << c.settings;
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.id << " " << c.settings << ": " << (r ? "" : r.error().display());
        } else {
            ASSERT_FALSE(r.has_value()) << c.id;
            EXPECT_EQ(r.error().display(), c.error) << c.id << " " << c.settings;
        }
    }
}

TEST(SoundVerbs, UnknownMuteTogglesOnAndFailuresStopThere) {
    FakeSoundEndpoints fake;
    fake.reading = two_outputs();
    // With the mute state unknown, toggle acts as if the output were unmuted and so mutes it.
    fake.reading.out_muted.reset();
    ASSERT_TRUE(sound_run_verb(fake, "sound.mute", Json{{"kind", "out"}, {"do", "toggle"}}));
    EXPECT_EQ(fake.changes(), (std::vector<std::string>{"mute out on"}));

    // A refused change fails with the system's text and reads nothing after.
    fake.calls.clear();
    fake.change_error = "Access denied";
    auto r = sound_run_verb(fake, "sound.app_volume", Json{{"app", "Player"}, {"pos", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Access denied");
    // The picture is read first, then the streams are listed again, then stream 7 is refused.
    // Stream 9 is not tried after that.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"read", "streams", "stream 7 level 1.000000"}));

    // The app stopped between the picture and the change.
    fake.change_error.reset();
    EXPECT_TRUE(sound_app_apply(fake, "Player", 0.5, std::nullopt));
    fake.reading.streams.clear();
    // Called directly, because through the verb an empty stream list would already fail at the
    // picture, with the "isn't connected" text.
    EXPECT_EQ(sound_app_apply(fake, "Player", 0.5, std::nullopt).error().message(), "Player isn't playing sound");
}

TEST(SoundVerbs, RouterRunsOnTheBlockingPoolAndPublishes) {
    verb_families_install();
    boost::asio::io_context ioc;
    auto [hub, commands] = hub_with_engine_queue(ioc.get_executor());
    ASSERT_TRUE(hub->sound) << "the hub makes the sound handle";
    auto fake = std::make_shared<FakeSoundEndpoints>();
    fake->reading = two_outputs();
    // Put in place before the first verb runs, so that the verbs act on the fake and not on this
    // machine's sound.
    hub->sound->endpoints = fake;
    std::optional<VerbResult> r;
    run_async(ioc, store_result(run_integration_verb(hub, "sound.output", Json{{"device", "beta"}}), &r));
    // The outer optional tells that the coroutine finished and stored an answer, the inner result
    // whether the verb succeeded.
    ASSERT_TRUE(r && *r);
    // This test starts no sound_thread, so the key comes from the verb's own publishing.
    EXPECT_EQ(sound_key(*hub->state, out_base("alpha") + ".name"), "Alpha") << "published at once";

    // A job that dies on its thread is the sound step's stop.
    fake->on_read = [] { throw std::runtime_error("boom"); };
    run_async(ioc, store_result(run_integration_verb(hub, "sound.volume", Json{{"kind", "out"}, {"pos", 1}}), &r));
    // The first run left a success in r, so a failure here shows that the second run stored its
    // own answer.
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().display(), "the sound step stopped: boom");
    EXPECT_EQ(action_error_text(*hub, "sound.volume", r->error()), "the sound step stopped: boom");

    // The check comes first and the settings checker uses it too.
    run_async(ioc, store_result(run_integration_verb(hub, "sound.mute", Json{{"kind", "up"}}), &r));
    // Reading the fake still throws, so this text shows that the check ended the verb before any
    // read. The "do" setting is missing as well, and the kind is told first.
    EXPECT_EQ(r->error().display(), "choose speakers or microphone");
    EXPECT_EQ(check_action_settings("sound.app_mute", Json{{"app", "x"}}), "choose what the mute does");
}

TEST(SoundThread, ReadsEachSecondWhileTheDeckMentionsSoundAndClearsOnce) {
    verb_families_install();
    boost::asio::io_context ioc;
    auto [hub, commands] = hub_with_engine_queue(ioc.get_executor());
    auto fake = std::make_shared<FakeSoundEndpoints>();
    fake->reading = two_outputs();
    hub->sound->endpoints = fake;
    // The sound thread adds to the same list of calls, so counting needs the fake's lock.
    auto reads = [&] {
        std::lock_guard lk(fake->mu);
        return std::count(fake->calls.begin(), fake->calls.end(), "read");
    };
    // Saves a deck that differs only in the tile's label; its one action is not a sound verb, so
    // the label alone decides whether the deck mentions sound. The deck is set before the channel
    // publishes, so a listener finds the new one. A failed ASSERT in here leaves the lambda, not
    // the test.
    auto mention = [&](bool on) {
        Json doc = Json::parse(R"({"schema":2,"deck_id":"d","name":"D","pages":[{"page_id":"p","name":"P","tiles":[
            {"id":"t","kind":"button","label":"x","triggers":{"down":[{"action":"obs.scene"}]}}]}]})");
        if (on) doc["pages"][0]["tiles"][0]["label"] = "{sound.out.volume}";
        auto deck = deck_read(std::move(doc));
        ASSERT_TRUE(deck);
        hub->saved_deck.set(SavedDeck{std::make_shared<const Deck>(std::move(*deck)), "x"});
        hub->deck_channel->publish(nullptr, nullptr);
    };
    LogCapture log;
    mention(true);
    // Declared after the log, the fake and the hub, so at the end of the test it is stopped and
    // joined before they go.
    std::jthread thread([hub = hub, handle = hub->sound](std::stop_token st) { sound_thread(hub, handle, st); });
    // Half a second past the third read and half a second before the fourth, which leaves slack
    // both ways on a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Reads at 0, 1 and 2 seconds: the real pace.
    EXPECT_EQ(reads(), 3);
    EXPECT_EQ(sound_key(*hub->state, "sound.out.volume"), 0.5);

    {
        std::lock_guard lk(fake->mu);
        fake->read_error = "Connection refused";
    }
    // Runs from about 2.5 to 3.5 seconds, so it spans one read, at 3 seconds, and one log line is
    // expected.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(log.matching("[sound] couldn't read this PC's sound: Connection refused").size(), 1u);
    EXPECT_EQ(sound_key(*hub->state, "sound.out.volume"), 0.5) << "a failed read publishes nothing";

    mention(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Counted only after a whole second, so a read already due when the deck changed isn't taken
    // for a later one. The fake still refuses reads, so the clearing below doesn't depend on a
    // successful one.
    const auto after = reads();
    EXPECT_EQ(sound_key(*hub->state, "sound.out.volume"), nullptr);
    EXPECT_EQ(sound_key(*hub->state, out_base("alpha") + ".name"), nullptr);
    // Longer than the one-second pace, so a thread that still polled would add at least one read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(reads(), after) << "no reads while the deck does not mention sound.";
}
