/*
 * Tests how MIDI settings become bytes and errors, how heard messages become state keys, and how
 * the MIDI thread treats ports, the listen list and its file. The table tests call plain functions
 * and need no thread. The fixture tests share one handle, one state and a set of fake ports; most
 * call `midi_start` with the settings file and then change the ports or send commands. The thread
 * works on its own time, so port openings and statuses are polled with `eventually`, while
 * whatever a call promises on return is checked directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/fsutil.hpp"
#include "integrations/midi/client.hpp"
#include "integrations/midi/keys.hpp"
#include "integrations/midi/settings.hpp"
#include "integrations/midi/verbs.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/state_probe.hpp"
#include "support/fake_midi_ports.hpp"
#include "support/log_capture.hpp"
#include "support/race_points.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using test::state_value;

// The status byte joins the kind's high half with the channel less one, so a note_on for channel
// 16 is 0x90 + 15 = 0x9F. A field is judged only where its kind needs it: note_off accepts the
// value "x" and sends 0, and program accepts 300 and sends two bytes. A message that is not text,
// such as 7, counts as note_on.
TEST(MidiMessage, BytesAndBrokenRulesInOrder) {
    struct Case {
        const char* settings;
        std::variant<Bytes, std::string> want;
    };
    // The order of the checks shows in the errors. The sysex row has no value either, yet the
    // error names the kind, so the kind is judged before the value. A channel of -1 or 2.5 gets
    // the text for a missing channel, while 0 and 17 get the range text.
    const Case cases[] = {
        {R"({"channel":1,"number":60,"value":100})", Bytes{0x90, 60, 100}},
        {R"({"channel":16,"number":60,"value":1,"message":"note_on"})", Bytes{0x9F, 60, 1}},
        {R"({"channel":2,"number":61,"message":"note_off","value":"x"})", Bytes{0x81, 61, 0}},
        {R"({"channel":3,"number":7,"value":127,"message":"cc"})", Bytes{0xB2, 7, 127}},
        {R"({"channel":1,"number":5,"value":300,"message":"program"})", Bytes{0xC0, 5}},
        {R"({"channel":1,"number":60,"value":1,"message":7})", Bytes{0x90, 60, 1}},
        {R"({"channel":0,"number":60,"value":1})", std::string("the channel is 1 to 16")},
        {R"({"channel":17,"number":60,"value":1})", std::string("the channel is 1 to 16")},
        {R"({"channel":"3","number":60,"value":1})", std::string("set the channel")},
        {R"({"channel":2.5,"number":60,"value":1})", std::string("set the channel")},
        {R"({"channel":-1,"number":60,"value":1})", std::string("set the channel")},
        {R"({"channel":1,"value":1})", std::string("set the number")},
        {R"({"channel":1,"number":128,"value":1})", std::string("the number is 0 to 127")},
        {R"({"channel":1,"number":1,"message":"cc"})", std::string("set the value")},
        {R"({"channel":1,"number":1,"value":128})", std::string("the value is 0 to 127")},
        {R"({"channel":1,"number":1,"message":"sysex"})",
         std::string("'sysex' is not note_on, note_off, cc or program")},
    };
    for (const Case& c : cases) {
        auto got = midi_message(Json::parse(c.settings));
        if (auto* bytes = std::get_if<Bytes>(&c.want)) {
            ASSERT_TRUE(got) << c.settings << ": " << got.error();
            EXPECT_EQ(*got, *bytes) << c.settings;
        } else {
            ASSERT_FALSE(got) << c.settings;
            EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.settings;
        }
    }
}

TEST(MidiCheck, PortAndVerbTexts) {
    // A complete, valid setting; the cases below copy it and spoil one field, so the text they get
    // can only come from that field.
    const Json ok = Json::parse(R"({"port":"Keys","channel":1,"number":1,"value":1})");
    EXPECT_EQ(midi_verb_check("midi.send", ok), std::nullopt);
    EXPECT_EQ(midi_verb_check("midi.sendx", ok), "'midi.sendx' is not one of MIDI's actions here");
    // Each entry is JSON source, parsed below. The `\t` stays an escape in the raw string and
    // becomes a real tab only in the parse, so this row tests a control character inside a name.
    for (const char* port : {R"("")", R"("   ")", R"("a\tb")", "5", "null"}) {
        Json s = ok;
        s["port"] = Json::parse(port);
        EXPECT_EQ(midi_verb_check("midi.send", s), "choose the MIDI port") << port;
    }
    // 129 characters are refused and 128 accepted, which pins the limit from both sides.
    Json long_name = ok;
    long_name["port"] = std::string(129, 'p');
    EXPECT_EQ(midi_verb_check("midi.send", long_name), "choose the MIDI port");
    long_name["port"] = std::string(128, 'p');
    EXPECT_EQ(midi_verb_check("midi.send", long_name), std::nullopt);
    Json bad = ok;
    bad["channel"] = 0;
    // With a good port the check goes on to the message fields and gives the same text as
    // `midi_message`.
    EXPECT_EQ(midi_verb_check("midi.send", bad), "the channel is 1 to 16");
}

// The low half of the status byte plus one is the channel: 0x85 is a note off on channel 6. A note
// on with velocity 0 counts as a release. A note off is accepted without its velocity byte, but a
// note on or a controller change without its third byte gives no key, and neither does a message
// that starts with a data byte such as 0x3C.
TEST(MidiInput, MessagesToKeys) {
    struct Case {
        Bytes in;
        const char* key;  // nullptr: no key
        Json value;
    };
    const Case cases[] = {
        {{0x90, 60, 100}, "midi.ch.1.note.60", true},
        {{0x90, 60, 0}, "midi.ch.1.note.60", false},
        {{0x9F, 1, 1}, "midi.ch.16.note.1", true},
        {{0x80, 60}, "midi.ch.1.note.60", false},
        {{0x85, 61, 64}, "midi.ch.6.note.61", false},
        {{0xB0, 7, 127}, "midi.ch.1.cc.7", Json(uint64_t(127))},
        {{0xB0, 7}, nullptr, nullptr},
        {{0x90, 60}, nullptr, nullptr},
        {{0xC0, 5}, nullptr, nullptr},
        {{0xE0, 0, 64}, nullptr, nullptr},
        {{0xA0, 60, 1}, nullptr, nullptr},
        {{0xD0, 60}, nullptr, nullptr},
        {{0xF8}, nullptr, nullptr},
        {{0x3C, 60, 1}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        auto kv = midi_input_key(c.in);
        if (!c.key) {
            // The streamed `kv->first` is evaluated only when the expectation fails, which is when
            // `kv` holds a value.
            EXPECT_FALSE(kv) << kv->first;
            continue;
        }
        ASSERT_TRUE(kv) << c.key;
        EXPECT_EQ(kv->first, c.key);
        EXPECT_EQ(kv->second, c.value) << c.key;
        // JSON numbers compare equal across integer and float types, so the equality above would
        // also let 127.0 through.
        EXPECT_EQ(kv->second.type(), c.value.type()) << c.key;  // 127 stays an integer
    }
}

// Member order matters: `ports` and `state` must exist before `h`, whose initializer takes them
// both. Each test gets a new rig, so no port, key or file carries over.
struct MidiRig : ::testing::Test {
    TempDir dir;
    std::shared_ptr<test::FakeMidiPorts> ports = std::make_shared<test::FakeMidiPorts>();
    StateHandle state = state_handle_new();
    MidiPtr h = midi_new(state, ports);
    // The `cfg` folder does not exist at first. Tests that write the file by hand create it, while
    // `midi_listen_set` has to create it itself.
    std::filesystem::path file() { return dir.path() / "cfg" / "midi.json"; }
};

TEST_F(MidiRig, ListenSetFiltersCapsAndWritesWhole) {
    // `midi_start` is not called here, so the path it would be given is set by hand.
    h->path.set(file());
    std::vector<std::string> names;
    names.push_back("tab\there");
    names.push_back("   ");
    for (int i = 0; i < 40; ++i) names.push_back("Port " + std::to_string(i));
    // Not started: the list is written and kept, then the thread is missed.
    auto set = midi_listen_set(*h, names);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "MIDI is not started");
    auto kept = h->listen.copy();
    // Names are filtered before the list is cut to 32. The tab name and the blank one take no
    // places, so the last name kept is "Port 31"; cutting first would have ended at "Port 29".
    ASSERT_EQ(kept.size(), 32u);
    EXPECT_EQ(kept.front(), "Port 0");
    EXPECT_EQ(kept.back(), "Port 31");
    auto text = read_file(file());
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("{\n  \"listen\": [\n    \"Port 0\",")) << *text;
    EXPECT_EQ(midi_listen_read(file())->size(), 32u);
    // Nothing was left beside the file.
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(file().parent_path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);

    // An empty list while not started succeeds and writes it.
    ASSERT_TRUE(midi_listen_set(*h, {}));
    EXPECT_EQ(*read_file(file()), "{\n  \"listen\": []\n}");
}

TEST_F(MidiRig, ReadKeepsAsideWhatItRefusesAndKeepsUnfilteredNames) {
    auto write = [&](std::string_view text) {
        std::filesystem::create_directories(file().parent_path());
        // A failed `ASSERT_TRUE` leaves only this lambda, not the test, and it compiles here
        // because the lambda returns nothing.
        ASSERT_TRUE(write_whole_file(file(), text));
    };
    // A file it refuses is kept aside as it was, so no save replaces it, and
    // the log names what is wrong.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"listen":["a"],"listen":["b"]})", "can't be used: a member is given twice"},
        {R"({"listen":"Keys"})", R"(can't be used: "listen" must be a list of port names)"},
        {R"({"listen":["Keys", 3]})", R"(can't be used: "listen" must be a list of port names (its entry 2 is not text))"},
        {R"(["Keys"])", "can't be used: it must be a JSON object ({ ... })"},
    };
    for (auto [text, problem] : refused) {
        SCOPED_TRACE(text);
        write(text);
        LogCapture log;
        VaultRead read;
        // A refused file reads as no list at all, which differs from the empty list that a usable
        // file without "listen" gives further down.
        EXPECT_EQ(midi_listen_read(file(), &read), std::nullopt);
        ASSERT_TRUE(read.kept_as);
        EXPECT_EQ(read.problem, problem);
        EXPECT_EQ(read_file(*read.kept_as).value(), text);
        // The file is moved, not copied: its exact text is under the kept name and the old path is
        // free for the next save.
        EXPECT_FALSE(std::filesystem::exists(file()));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[midi] " + file().string() + " " + problem +
                                                        "; it is kept as " + read.kept_as->string()});
        // Clears the folder so that the next case starts without an earlier kept file.
        std::filesystem::remove(*read.kept_as);
    }
    write(R"({"other":1})");
    EXPECT_EQ(midi_listen_read(file()), std::vector<std::string>{});
    // Reading does not filter as `midi_listen_set` does, so the blank name comes back as written.
    write(R"({"listen":["  ", "x"]})");
    EXPECT_EQ(midi_listen_read(file()), (std::vector<std::string>{"  ", "x"}));
    // A missing file also reads as no list, so the result alone can't tell it from a refused one;
    // `kept_as` can.
    EXPECT_EQ(midi_listen_read(dir.path() / "none.json"), std::nullopt);
}

TEST_F(MidiRig, AFileKeptAsideAtStartIsToldInTheBenchsViewUntilASave) {
    std::filesystem::create_directories(file().parent_path());
    ASSERT_TRUE(write_whole_file(file(), R"({"listen":"Keys"})"));
    LogCapture log;
    midi_start(h, file());
    Json view = midi_reply(*h);
    ASSERT_TRUE(view.contains("file_status")) << view;
    std::string status = view["file_status"].get<std::string>();
    // Only the start is compared, because the kept file's name goes on after "midi.json." with a
    // part the test does not fix.
    EXPECT_TRUE(status.starts_with(
        R"(No MIDI input is listened to. Its settings file can't be used: "listen" must be a list of port names; )"
        "it is kept as midi.json."))
        << status;
    // Saving a list writes a new file and the view no longer tells of the old one.
    (void)midi_listen_set(*h, {"Pads"});
    EXPECT_FALSE(midi_reply(*h).contains("file_status"));
    midi_stop(*h);
}

TEST_F(MidiRig, ListenedPortsSetKeysAndShowTheirStatus) {
    // The three listed names cover three outcomes: "Pads" opens, "Busy" is present but refuses to
    // open, and "Gone" is not among the inputs.
    ports->set_inputs({"Pads", "Busy"});
    ports->refuse_open("Busy", "in use");
    std::filesystem::create_directories(file().parent_path());
    ASSERT_TRUE(write_whole_file(file(), R"({"listen":["Pads","Busy","Gone"]})"));
    midi_start(h, file());
    ASSERT_TRUE(test::eventually([&] { return ports->input_open("Pads"); }));
    // An open "Pads" does not mean the scan has dealt with the other names, so the copy waits
    // until all three have a status.
    ASSERT_TRUE(test::eventually([&] { return h->status->copy().size() == 3; }));
    auto status = h->status->copy();
    EXPECT_EQ(status["Pads"], "listening");
    EXPECT_EQ(status["Busy"], "held by another app (in use)");
    EXPECT_EQ(status["Gone"], "not plugged in");

    ASSERT_TRUE(ports->feed("Pads", {0x90, 36, 90}));
    // Read without polling: the key must already be set when `feed` returns.
    EXPECT_EQ(state_value(state, "midi.ch.1.note.36"), true);
    ASSERT_TRUE(ports->feed("Pads", {0x90, 36, 0}));
    EXPECT_EQ(state_value(state, "midi.ch.1.note.36"), false);
    ASSERT_TRUE(ports->feed("Pads", {0xB3, 1, 127}));
    EXPECT_EQ(state_value(state, "midi.ch.4.cc.1").dump(), "127");

    // Leaving the list closes the port and drops its status at once.
    ASSERT_TRUE(midi_listen_set(*h, {"Busy"}));
    ASSERT_TRUE(test::eventually([&] { return !ports->input_open("Pads"); }));
    ASSERT_TRUE(test::eventually([&] { return h->status->copy().size() == 1; }));
    // A key keeps its last value after its port closed.
    EXPECT_EQ(state_value(state, "midi.ch.4.cc.1").dump(), "127");
}

TEST_F(MidiRig, APortPluggedInLaterOpensAtTheNextScanThreeSecondsOn) {
    h->path.set(file());
    midi_start(h, file());
    ASSERT_TRUE(midi_listen_set(*h, {"Later"}));
    // The lookup works on a copy, so asking for a name without a status adds nothing to the real
    // map.
    ASSERT_TRUE(test::eventually([&] { return h->status->copy()["Later"] == "not plugged in"; }));
    const auto seen_missing = std::chrono::steady_clock::now();
    // The port appears only after a scan has reported it missing; any earlier and that first scan
    // could open it, leaving no wait to measure.
    ports->set_inputs({"Later"});
    ASSERT_TRUE(test::eventually([&] { return ports->input_open("Later"); }, 15s));
    const auto waited = std::chrono::steady_clock::now() - seen_missing;
    // The scan that saw it missing ran before `seen_missing`; the next one
    // comes 3 seconds after it, never much sooner.
    EXPECT_GE(waited, 2500ms);
    EXPECT_LT(waited, 12s);
}

TEST_F(MidiRig, SendReachesThePortAndRetriesOnAFreshConnection) {
    ports->set_outputs({"Synth"});
    midi_start(h, file());
    const Json settings = Json::parse(R"({"port":"Synth","channel":1,"number":60,"value":100})");
    auto first = run_for_result(midi_run_verb(h, settings));
    ASSERT_TRUE(first) << first.error().display();
    // Only the next send fails, so the verb's second try goes through and the caller sees success.
    ports->fail_sends(1);
    auto again = run_for_result(midi_run_verb(h, settings));
    ASSERT_TRUE(again) << again.error().display();
    auto sent = ports->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, (Bytes{0x90, 60, 100}));
    // The first run opens one connection and keeps it; the second fails on it and opens another,
    // making two. Opening one for every send would have made three.
    EXPECT_EQ(ports->opened_outputs().size(), 2u);  // the failed connection was replaced

    // Failing twice is the library's text after the port's name.
    ports->fail_sends(2);
    auto failed = run_for_result(midi_run_verb(h, settings));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Synth: device gone");

    // A port no longer listed by the retry says so, in the send's own words.
    ports->set_outputs({});
    ports->fail_sends(1);
    auto gone = run_for_result(midi_run_verb(h, settings));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), error_from_text("no MIDI port named Synth"));

    ports->refuse_open("Held", "Held could not be had");
    ports->set_outputs({"Held"});
    Json held = settings;
    held["port"] = "Held";
    auto refused = run_for_result(midi_run_verb(h, held));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Held could not be opened: Held could not be had");
}

TEST_F(MidiRig, CommandsWithoutTheThread) {
    const Json settings = Json::parse(R"({"port":"Synth","channel":1,"number":60,"value":1})");
    // Without a thread the send fails with an error, while the listing has no way to report one
    // and comes back empty.
    auto not_started = run_for_result(midi_run_verb(h, settings));
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error().display(), "MIDI is not started");
    EXPECT_TRUE(midi_ports(*h).outputs.empty());
}

TEST_F(MidiRig, AStuckThreadAnswersNeitherSendNorListing) {
    ports->set_outputs({"Synth"});
    midi_start(h, file());
    ports->stall(true);
    // Capturing starts before the send, so the single log line expected at the end also shows that
    // the send's time-out does not write that text.
    LogCapture logs;
    const Json settings = Json::parse(R"({"port":"Synth","channel":1,"number":60,"value":1})");
    const auto t0 = std::chrono::steady_clock::now();
    auto late = run_for_result(midi_run_verb(h, settings));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "MIDI did not answer");
    // The send gives up after about 3 seconds and the listing after about 2. The lower bounds
    // allow 100 ms for timing, and the upper ones only prove that neither call hangs.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 20s);

    const auto t1 = std::chrono::steady_clock::now();
    MidiPortLists lists = midi_ports(*h);
    const auto listing = std::chrono::steady_clock::now() - t1;
    EXPECT_TRUE(lists.outputs.empty());
    EXPECT_GE(listing, 1900ms);
    EXPECT_LT(listing, 20s);
    EXPECT_EQ(logs.matching("[midi] the MIDI thread didn't answer within 2 seconds").size(), 1u);
    ports->stall(false);
}

TEST_F(MidiRig, BenchSetKeepsTextNamesAndReplies) {
    ports->set_inputs({"Keys"});
    ports->set_outputs({"Synth"});
    midi_start(h, file());
    // The number and the empty name are dropped without failing the call, and the two good names
    // are both answered and saved.
    auto reply = midi_set(*h, Json::parse(R"({"t":"midi_set","listen":["Keys","Pads",5,""]})"));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ((*reply)["t"], "midi");
    EXPECT_EQ((*reply)["listen"], Json::parse(R"(["Keys","Pads"])"));
    EXPECT_EQ((*reply)["outputs"], Json::parse(R"(["Synth"])"));
    EXPECT_EQ((*reply)["inputs"], Json::parse(R"(["Keys"])"));
    EXPECT_TRUE((*reply)["own"].is_null());
    EXPECT_EQ(*midi_listen_read(file()), (std::vector<std::string>{"Keys", "Pads"}));
    // The reply can be built before the thread has scanned the new list, so the statuses are
    // polled from later replies.
    ASSERT_TRUE(test::eventually([&] {
        auto r = midi_reply(*h);
        return r["status"] == Json::parse(R"({"Keys":"listening","Pads":"not plugged in"})");
    }));
}

// A forget returns only once the MIDI thread has closed the inputs it
// listened to: no note heard after that changes a "midi." key.
TEST_F(MidiRig, NoInputIsHeardOnceAForgetHasReturned) {
    MORVIK_NEED_RACE_POINTS();
    test::RacePointsReleased released;
    auto& points = test::RacePoints::get();
    ports->set_inputs({"Pads"});
    std::filesystem::create_directories(file().parent_path());
    ASSERT_TRUE(write_whole_file(file(), R"({"listen":["Pads"]})"));
    midi_start(h, file());
    ASSERT_TRUE(test::eventually([&] { return ports->input_open("Pads"); }));
    // The thread takes the forget's new list and stands still before using it.
    points.hold("midi.command_taken", 1);
    std::atomic<bool> returned{false};
    // The forget waits for the MIDI thread, which is held until this test releases it; calling it
    // here directly would block for want of that release.
    std::thread forget([&] {
        EXPECT_TRUE(midi_forget(*h));
        returned = true;
    });
    // An expectation rather than an assertion, because leaving the test before the join would
    // destroy a joinable `std::thread` and end the whole process.
    EXPECT_TRUE(points.wait_held("midi.command_taken"));
    // Gives a forget that returns too soon 300 ms to show itself. The result is kept and judged
    // only after the release and the join.
    const bool early = test::eventually([&] { return returned.load(); }, 300ms);
    points.release("midi.command_taken");
    forget.join();
    const bool heard = ports->feed("Pads", {0x90, 36, 90});
    EXPECT_FALSE(early) << "the forget returned while the thread still listened";
    EXPECT_FALSE(heard);
    // "(absent)" is what `state_value` gives for a key that was never set.
    EXPECT_EQ(state_value(state, "midi.ch.1.note.36"), "(absent)");
}

// The host's end: once `midi_stop` returns the inputs are closed (no
// library callback runs into the state any more), the thread is joined, and
// later commands say MIDI stopped.
TEST_F(MidiRig, AStopClosesTheInputsAndJoinsTheThread) {
    ports->set_inputs({"Pads"});
    std::filesystem::create_directories(file().parent_path());
    ASSERT_TRUE(write_whole_file(file(), R"({"listen":["Pads"]})"));
    midi_start(h, file());
    ASSERT_TRUE(test::eventually([&] { return ports->input_open("Pads"); }));
    midi_stop(*h);
    // Checked without polling, since the close must be finished when `midi_stop` returns.
    EXPECT_FALSE(ports->input_open("Pads"));
    EXPECT_FALSE(h->thread.joinable());
    auto later = midi_command(*h, midi::ListPorts{MidiReplyTo<MidiPortLists>(nullptr)});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "MIDI stopped");
    // A stop is final for this handle: starting it again brings no thread back.
    midi_start(h, file());
    EXPECT_FALSE(h->thread.joinable());
}

}  // namespace
}  // namespace morvik
