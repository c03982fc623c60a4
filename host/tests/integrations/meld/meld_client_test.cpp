// Meld Studio's setup, supervisor and connection against the fake Meld on
// 127.0.0.1: the settings file, the Bench's view and save, the start-up
// exchange, verbs over the live connection, the ways a connection ends and
// the back-off between attempts (at its real values).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/fsutil.hpp"
#include "integrations/meld/client.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/meld/verbs.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/peers/fake_meld.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeMeld;
using test::FakeMeldScript;

// Binary mode keeps the bytes as they are on disk, without newline translation. A file that cannot
// be opened reads as an empty string, not as an error.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed by the
// end of the statement and the next line of a test can already read the file.
void write_text(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A handle whose settings file is `path` (not read), holding `initial`.
MeldHandlePtr handle_at(std::filesystem::path path, std::optional<meld::Settings> initial = std::nullopt) {
    auto h = meld_new(state_handle_new());
    // The reader passed here ignores the file and yields nothing, so only the path is taken from
    // this call.
    h->settings.start_once(std::move(path), [](const Json&) { return std::optional<meld::Settings>(); });
    // Putting the initial settings this way does not count as a save: the revision is still 0
    // afterwards, which the tests below rely on.
    h->settings.put_for_tests(std::move(initial));
    return h;
}

// The supervisor running on a thread of its own.
struct Running {
    boost::asio::io_context io;
    // Without this guard run() would return as soon as no handler was pending, and the thread
    // would end between two pieces of work.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    // Made with the object, not in start(), so that a test can put settings into the handle before
    // the supervisor starts.
    MeldHandlePtr h = meld_new(state_handle_new());
    std::thread thread;

    void start(std::optional<std::filesystem::path> path) {
        // Called before the thread exists, so nothing the supervisor posts to the context can run
        // until meld_start has returned.
        meld_start(h, std::move(path), io.get_executor());
        thread = std::thread([this] { io.run(); });
    }
    // Starts with a settings file of its own that names `url`.
    void start_at(const std::string& url) {
        write_text(files.path() / "meld.json", R"({"url": ")" + url + R"("})");
        start(files.path() / "meld.json");
    }
    TempDir files;
    // The work guard keeps run() going, so the context has to be stopped before the join. A test
    // that ends before start() leaves the thread unjoinable, and joining it then would throw. The
    // members are destroyed only after this body, when no supervisor code runs any more.
    ~Running() {
        io.stop();
        if (thread.joinable()) thread.join();
    }
    // Copies the value out while the state is held. A key that does not exist reads as the string
    // "absent", which equals neither true nor false, so a polling test keeps waiting until the key
    // is first published.
    Json key(std::string_view k) {
        return h->state->with([&](StateTree& t) {
            const Json* v = state_get(t, k);
            return v ? *v : Json("absent");
        });
    }
    std::string status() { return h->status.get(); }
    // A verb run on the supervisor's own context, as the router runs it.
    VerbResult verb(std::string id, Json settings) {
        // The calling thread blocks on the future while the supervisor's thread runs the
        // coroutine. It therefore needs start() first, and calling it from the context's own
        // thread would deadlock.
        auto done = boost::asio::co_spawn(io, meld_run_verb(h, std::move(id), std::move(settings)),
                                          boost::asio::use_future);
        return done.get();
    }
};

TEST(MeldSettings, FileReadAndWritten) {
    struct Case {
        std::string bytes;
        std::optional<std::string> url;
    };
    // Accepted are an object with one string "url" and an array of exactly one address. Other
    // members are ignored, even a nested "url", but "url" twice at the top level is refused
    // instead of letting one of them win. The byte 0xff can never occur in UTF-8, so that text is
    // refused too.
    const std::vector<Case> cases = {
        {R"({"url":"ws://a:1"})", "ws://a:1"},
        {R"({"password":"x","url":"ws://a:1"})", "ws://a:1"},
        {R"(["ws://a:1"])", "ws://a:1"},
        {R"(["ws://a:1", "x"])", std::nullopt},
        {R"({"url":"ws://a:1","url":"ws://b:2"})", std::nullopt},
        {R"({"other":{"url":"x"},"url":"ws://a:1"})", "ws://a:1"},
        {R"({"address":"ws://a:1"})", std::nullopt},
        {R"({"url":5})", std::nullopt},
        {"{\"url\":\"ws://a\xff\"}", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = meld_settings_read(c.bytes);
        EXPECT_EQ(got ? std::optional<std::string>(got->url) : std::nullopt, c.url) << c.bytes;
    }
    // The written form is indented by two spaces and has no newline at its end.
    EXPECT_EQ(meld_settings_text({"ws://127.0.0.1:13376"}), "{\n  \"url\": \"ws://127.0.0.1:13376\"\n}");
}

TEST(MeldSettings, BenchSaveAndView) {
    TempDir dir;
    const auto path = dir.path() / "meld.json";
    auto h = handle_at(path);

    // With nothing saved the view still offers the default address, so "url" alone does not tell
    // whether Meld Studio is set up; "set_up" does.
    Json info = meld_app_info(*h);
    EXPECT_EQ(info, (Json{{"t", "app"}, {"id", "meld"}, {"set_up", false}, {"url", "ws://127.0.0.1:13376"},
                          {"has_password", false}, {"connected", false}, {"status", "Meld Studio is not set up."}}));

    struct Step {
        std::optional<std::string> url;
        bool clear;
        std::optional<std::string> stored;  // the address after the step (none: cleared)
        std::optional<std::string> error;
    };
    const std::vector<Step> steps = {
        {std::string(" "), false, "ws://127.0.0.1:13376", std::nullopt},  // nothing saved yet: the default
        {std::string("127.0.0.1"), false, "ws://127.0.0.1:13376", std::nullopt},
        {std::string("  ws://10.0.0.2:9000/x  "), false, "ws://10.0.0.2:9000/x", std::nullopt},
        {std::string(""), false, "ws://10.0.0.2:9000/x", std::nullopt},
        {std::nullopt, false, "ws://10.0.0.2:9000/x", std::nullopt},
        {std::string("http://host:1"), false, "ws://10.0.0.2:9000/x", "Meld Studio's address looks like 127.0.0.1:13376"},
        {std::string("ws://a b"), false, "ws://10.0.0.2:9000/x", "Meld Studio's address looks like 127.0.0.1:13376"},
        {"ws://" + std::string(260, 'a'), false, "ws://10.0.0.2:9000/x",
         "Meld Studio's address looks like 127.0.0.1:13376"},
        {std::string("WSS://secure.example"), false, "wss://secure.example", std::nullopt},
        {std::string("ws://kept"), true, std::nullopt, std::nullopt},
    };
    // Counts accepted steps, including those that leave the address as it was: after the first
    // five it is 5, the three refused ones leave it there, and the last two bring it to 7.
    uint64_t revision = 0;
    for (const Step& s : steps) {
        Status r = meld_app_set(*h, s.url, s.clear);
        std::string what = s.url.value_or("(none)");
        if (s.error) {
            ASSERT_FALSE(r) << what;
            EXPECT_EQ(r.error().message(), *s.error);
        } else {
            ASSERT_TRUE(r) << what;
            ++revision;
        }
        EXPECT_EQ(h->settings.revision(), revision) << what;
        auto now = h->settings.copy();
        EXPECT_EQ(now ? std::optional<std::string>(now->url) : std::nullopt, s.stored) << what;
        if (s.stored) {
            // Reads the file back through the real reader after refused steps as well, so file and
            // memory are shown to agree each time.
            EXPECT_EQ(meld_settings_read(read_text(path))->url, *s.stored) << what;
            EXPECT_EQ(meld_app_info(*h)["url"], *s.stored);
            EXPECT_EQ(meld_app_info(*h)["set_up"], true);
        } else {
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
}

TEST(MeldSettings, FailedFileStepsFollowTheFrame) {
    TempDir dir;
    // A save whose file cannot be written changes nothing.
    write_text(dir.path() / "file", "x");
    auto h = handle_at(dir.path() / "file" / "meld.json", meld::Settings{"ws://old:1"});
    ASSERT_FALSE(meld_app_set(*h, std::string("ws://new:2"), false));
    EXPECT_EQ(h->settings.copy()->url, "ws://old:1");
    EXPECT_EQ(h->settings.revision(), 0u);

    // A clear whose file stays is an error; memory is cleared all the same.
    std::filesystem::create_directories(dir.path() / "meld.json" / "inside");
    h = handle_at(dir.path() / "meld.json", meld::Settings{"ws://old:1"});
    Status cleared = meld_app_set(*h, std::nullopt, true);
    ASSERT_FALSE(cleared);
    EXPECT_NE(cleared.error().message().find("cannot remove"), std::string::npos) << cleared.error().message();
    EXPECT_FALSE(h->settings.copy());
    // The revision rises although the call returned an error, so a failed clear must not be read
    // as "nothing changed".
    EXPECT_EQ(h->settings.revision(), 1u);

    // A clear with no file is fine.
    h = handle_at(dir.path() / "absent.json", meld::Settings{"ws://old:1"});
    EXPECT_TRUE(meld_app_set(*h, std::nullopt, true));
}

TEST(MeldSettings, StartReadsTheFileOnce) {
    struct Case {
        std::string bytes;
        bool set_up;
    };
    for (const Case& c : std::vector<Case>{{R"({"url": "ws://127.0.0.1:1"})", true},
                                           {R"({"url": "ws://127.0.0.1:1", "url": "ws://127.0.0.1:2"})", false},
                                           {R"(["ws://127.0.0.1:1"])", true},
                                           {"{\"url\": \"ws://\xc3\"}", false}}) {
        TempDir dir;
        write_text(dir.path() / "meld.json", c.bytes);
        // This context is never run, so the checks below see only what meld_start does before it
        // returns: the file is read inside the call itself.
        boost::asio::io_context io;
        auto h = meld_new(state_handle_new());
        meld_start(h, dir.path() / "meld.json", io.get_executor());
        EXPECT_EQ(h->settings.present(), c.set_up) << c.bytes;
        EXPECT_EQ(h->settings.path(), dir.path() / "meld.json");
        // A second start does nothing.
        meld_start(h, std::nullopt, io.get_executor());
        // The second call passed no path; had it taken effect, this path would be gone.
        EXPECT_EQ(h->settings.path(), dir.path() / "meld.json");
    }
}

TEST(MeldSupervisor, NotSetUp) {
    TempDir dir;
    // Declared before the supervisor so that it is destroyed after it, once the thread that writes
    // log lines has been joined.
    LogCapture log;
    Running run;
    run.start(dir.path() / "meld.json");
    // The key is absent until the supervisor publishes it, so seeing false proves that it has run
    // and is not just the starting value.
    ASSERT_TRUE(eventually([&] { return run.key("meld.connected") == false; }));
    EXPECT_EQ(run.status(), "Meld Studio is not set up.");
    EXPECT_TRUE(log.matching("[meld]").empty());  // the first status is not a change
    EXPECT_EQ(meld_app_info(*run.h)["set_up"], false);
    EXPECT_EQ(meld_app_info(*run.h)["url"], "ws://127.0.0.1:13376");
}

// The peer most tests connect to: one live scene, one track, not streaming, but recording. Later
// updates address these properties by number, 1 for the session and 2 for isStreaming, and the
// closing 9 is the signal that carries gain changes. The method list is short on purpose of the
// camera verb, which must be answered as too old.
FakeMeldScript studio() {
    FakeMeldScript s;
    s.description = test::meld_description(
        {"setClientName", "registerTrackObserver", "showScene", "toggleMute", "setGain", "toggleStream"},
        {{"session", Json{{"items",
                           {{"Scene-1", {{"type", "scene"}, {"name", "Intro"}, {"current", true}}},
                            {"Mic-1", {{"type", "track"}, {"name", "Mic"}}}}}}},
         {"isStreaming", false},
         {"isRecording", true}},
        9);
    return s;
}

// One connection is carried through its whole life, and later steps depend on earlier ones: the
// stream verb needs the streaming update, and the last scene name comes from the second big model.
TEST(MeldSupervisor, ConnectsRunsVerbsAndSeesMeldClose) {
    FakeMeld meld(studio());
    LogCapture log;
    Running run;
    run.start_at(meld.url());
    ASSERT_TRUE(eventually([&] { return run.key("meld.connected") == true; }));
    EXPECT_EQ(run.status(), "Connected to Meld Studio.");
    EXPECT_EQ(log.matching("[meld]"), std::vector<std::string>{"[meld] Connected to Meld Studio."});
    EXPECT_EQ(run.key("meld.scene.scene_1.name"), "Intro");
    EXPECT_EQ(run.key("meld.scene.scene_1.live"), true);
    EXPECT_EQ(run.key("meld.recording"), true);
    EXPECT_EQ(meld_app_info(*run.h)["connected"], true);

    // The first frame, then the track observer (the initial "session"), the
    // subscription, the client name and the idle message.
    ASSERT_TRUE(meld.wait_frames([](auto& f) { return f.size() >= 5; }));
    auto frames = meld.frames();
    // The first and fifth frames are compared as exact text. Those between are parsed, so the
    // order of their members does not matter.
    EXPECT_EQ(frames[0], R"({"id":0,"type":3})");
    EXPECT_EQ(Json::parse(frames[1])["args"], Json::array({"morvik-deck", "Mic-1"}));
    EXPECT_EQ(Json::parse(frames[2]), (Json{{"type", 7}, {"object", "meld"}, {"signal", 9}}));
    EXPECT_EQ(Json::parse(frames[3])["method"], "setClientName");
    EXPECT_EQ(frames[4], R"({"type":4})");

    // Updates and the gain signal.
    meld.update(2, true);
    ASSERT_TRUE(eventually([&] { return run.key("meld.streaming") == true; }));
    // Gain 0.5 is shown as level 0.9, so the level is a converted value and not the raw gain.
    meld.signal(9, Json::array({"Mic-1", 0.5, true}));
    ASSERT_TRUE(eventually([&] { return run.key("meld.track.mic_1.level") == 0.9; }));
    EXPECT_EQ(run.key("meld.track.mic_1.muted"), true);

    // Big models (past the host's big-message size) are taken one after another.
    for (std::string name : {"Big one", "Big two"}) {
        meld.update(1, Json{{"items", {{"Scene-1", {{"type", "scene"}, {"name", name}, {"current", true}}},
                                       {"Mic-1", {{"type", "track"}, {"name", "Mic"}}}}},
                            {"padding", std::string(1500000, 'p')}});
        // Waiting for each name before sending the next model proves that both were taken, not
        // just the last.
        ASSERT_TRUE(eventually([&] { return run.key("meld.scene.scene_1.name") == name; })) << name;
    }

    // Verbs over the live connection.
    EXPECT_TRUE(run.verb("meld.scene", {{"scene", "Scene-1"}}));
    // The method on offer is a toggle, so calling it for "start" while streaming would stop the
    // stream. That no call was made shows below, where the last call is still showScene.
    EXPECT_TRUE(run.verb("meld.stream", {{"do", "start"}}));  // streaming already: no call
    VerbResult old = run.verb("meld.camera", Json::object());
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().display(), kMeldTooOldText);
    auto calls = meld.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.back()["method"], "showScene");
    EXPECT_EQ(calls.back()["args"], Json::array({"Scene-1"}));

    // Meld Studio closes the connection while a verb waits for its answer.
    meld.set_answer_calls(false);
    // run.verb blocks this thread, so the close has to come from another one. It waits for one
    // call more than were seen so far, which puts the close after the mute request has arrived.
    std::thread closer([&] {
        meld.wait_calls(calls.size() + 1);
        meld.close_all();
    });
    auto waited_from = std::chrono::steady_clock::now();
    VerbResult gone = run.verb("meld.mute", {{"track", "Mic-1"}});
    closer.join();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "Meld Studio went away");
    EXPECT_LT(std::chrono::steady_clock::now() - waited_from, 2s);
    ASSERT_TRUE(eventually([&] { return run.key("meld.connected") == false; }));
    EXPECT_EQ(run.status(), "Meld Studio closed the connection.");
    EXPECT_FALSE(meld_is_connected(*run.h));
    EXPECT_EQ(run.key("meld.scene.scene_1.name"), "Big two");  // kept until the next connection

    // The next attempt comes after twice the back-off.
    auto closed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return meld.connections() == 2; }, 5s));
    auto waited = std::chrono::steady_clock::now() - closed_at;
    EXPECT_GE(waited, 1800ms);
    EXPECT_LT(waited, 3000ms);
    ASSERT_TRUE(eventually([&] { return run.key("meld.connected") == true; }));
}

// A Meld Studio that reads and answers promptly while it sends big models in
// a row (400 new tracks each) is never taken for one that stopped reading:
// the connection stays and every track of the last model is observed.
TEST(MeldSupervisor, BigModelsInARowFromAPeerThatReadsKeepTheConnection) {
    // Every id contains the model's number, so each model replaces all 400 tracks with new ones
    // that need observers of their own.
    auto session = [](int n) {
        Json items = Json::object();
        items["Scene-" + std::to_string(n)] = {{"type", "scene"}, {"name", "Scene"}, {"current", true}};
        for (int t = 0; t < 400; ++t)
            items[fmt::format("Track-{}-{}", n, t)] = {{"type", "track"}, {"name", fmt::format("Track {}", t)}};
        return Json{{"items", items}};
    };
    FakeMeldScript script;
    script.description = test::meld_description({"setClientName", "registerTrackObserver"},
                                                {{"session", session(0)}, {"isStreaming", false}}, 9);
    FakeMeld meld(script);
    LogCapture log;
    Running run;
    run.start_at(meld.url());
    ASSERT_TRUE(eventually([&] { return run.key("meld.connected") == true; }));
    constexpr int kModels = 40;
    for (int n = 1; n <= kModels; ++n) meld.update(1, session(n));
    // Sent last on the same connection, so once streaming shows as true the forty models before it
    // have been taken in.
    meld.update(2, true);
    auto meld_lines = [&] {
        std::string all;
        for (const auto& l : log.matching("[meld]")) all += l + "\n";
        return all;
    };
    ASSERT_TRUE(eventually([&] { return run.key("meld.streaming") == true; }, 30s)) << meld_lines();
    auto observed_last = [&] {
        size_t n = 0;
        // The method is tested first because calls of other methods need not have a second
        // argument to look at.
        for (const Json& c : meld.calls())
            n += c["method"] == "registerTrackObserver" &&
                 c["args"][1].get<std::string>().starts_with(fmt::format("Track-{}-", kModels));
        return n;
    };
    // Exactly 400 means that no track of the last model was left out and none was registered twice
    // by then.
    EXPECT_TRUE(eventually([&] { return observed_last() == 400; }, 30s)) << observed_last();
    EXPECT_EQ(run.key(fmt::format("meld.track.track_{}_399.name", kModels)), "Track 399");
    EXPECT_EQ(meld.connections(), 1u);
    EXPECT_TRUE(log.matching("not reading").empty());
    EXPECT_EQ(run.key("meld.connected"), true);
}

TEST(MeldSupervisor, SilentServerIsNotMeldAfterSixSeconds) {
    FakeMeldScript script;
    // The fake accepts the connection but never answers the first frame, so only the supervisor's
    // own time limit can end the attempt.
    script.silent = true;
    FakeMeld meld(script);
    TempDir dir;
    write_text(dir.path() / "meld.json", R"({"url": ")" + meld.url() + R"("})");
    LogCapture log;
    Running run;
    auto started = std::chrono::steady_clock::now();
    run.start(dir.path() / "meld.json");
    const std::string text = "Something on port " + std::to_string(meld.port()) + " answered, but it isn't Meld Studio.";
    ASSERT_TRUE(eventually([&] { return run.status() == text; }, 9s)) << run.status();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 6s);
    EXPECT_LT(took, 7500ms);
    EXPECT_EQ(log.matching("[meld] Something"), std::vector<std::string>{"[meld] " + text});
    // Until the peer has answered, nothing but the first frame is sent to it.
    EXPECT_EQ(meld.frames(), std::vector<std::string>{R"({"id":0,"type":3})"});
}

TEST(MeldSupervisor, ForeignAnswerAndTheDefaultPortText) {
    FakeMeldScript script;
    script.foreign = true;
    FakeMeld meld(script);
    Running run;
    run.h->settings.put_for_tests(meld::Settings{meld.url()});
    // With no settings file the supervisor works from the address already in memory.
    run.start(std::nullopt);
    ASSERT_TRUE(eventually([&] {
        return run.status() == "Something on port " + std::to_string(meld.port()) + " answered, but it isn't Meld Studio.";
    })) << run.status();
    EXPECT_EQ(run.key("meld.connected"), false);
    EXPECT_EQ(meld_not_meld_text("ws://127.0.0.1:13376"), "Something on port 13376 answered, but it isn't Meld Studio.");
    // Without a port in the address the scheme decides: 443 for wss, 80 for ws. The colons inside
    // a bracketed IPv6 host are not taken for the start of a port.
    EXPECT_EQ(meld_address_port("wss://host/path"), "443");
    EXPECT_EQ(meld_address_port("ws://[::1]:7000/x"), "7000");
    EXPECT_EQ(meld_address_port("ws://[::1]/x"), "80");
}

TEST(MeldSupervisor, NewAddressWhileConnected) {
    FakeMeld first(studio()), second(studio());
    TempDir dir;
    Running run;
    run.h->settings.put_for_tests(meld::Settings{first.url()});
    // The file does not exist yet; the path gives the save below a place to write to, and the
    // address put in beforehand is still the one used.
    run.start(dir.path() / "meld.json");
    ASSERT_TRUE(eventually([&] { return run.key("meld.connected") == true; }));
    ASSERT_TRUE(meld_app_set(*run.h, second.url(), false));
    auto saved = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return first.open_connections() == 0; }, 2s));
    // A save ends the live connection promptly; it does not wait for the peer to close it.
    EXPECT_LT(std::chrono::steady_clock::now() - saved, 600ms);
    // The connected key may still be true from the first connection, so it counts only together
    // with a connection at the second peer.
    ASSERT_TRUE(eventually([&] { return second.connections() == 1 && run.key("meld.connected") == true; }, 2s));
    EXPECT_EQ(run.status(), "Connected to Meld Studio.");
    EXPECT_EQ(first.connections(), 1u);
}

// Log lines with the time each was written.
struct TimedLog {
    // Lines are added on the thread that logs and read on the test's thread.
    std::mutex mu;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines;
    // The log keeps a bare pointer to this object, so it must stay where it is until the
    // destructor takes the sink away.
    TimedLog() { log_set_sink(&TimedLog::sink, this); }
    ~TimedLog() { log_set_sink(nullptr, nullptr); }
    static void sink(std::string_view line, void* self) {
        auto* me = static_cast<TimedLog*>(self);
        std::lock_guard lk(me->mu);
        me->lines.emplace_back(std::chrono::steady_clock::now(), std::string(line));
    }
    // Returns a copy made under the lock, so callers can go through it while new lines arrive.
    auto copy() {
        std::lock_guard lk(mu);
        return lines;
    }
};

TEST(MeldSupervisor, NotAnsweringBacksOffTwoFourEightTenTen) {
    TimedLog log;
    Running run;
    // Nothing listens on this port, so attempts fail at once and the gaps between them are almost
    // entirely back-off.
    const std::string url = "ws://127.0.0.1:" + std::to_string(test::closed_local_port());
    run.h->settings.put_for_tests(meld::Settings{url});
    run.start(std::nullopt);
    // Takes each "[meld]" line other than the status line as the mark of one attempt. The status
    // line is left out because it would count the first failure twice.
    auto attempts = [&] {
        std::vector<std::chrono::steady_clock::time_point> at;
        for (auto& [t, line] : log.copy())
            if (line.starts_with("[meld] ") && line.find("Meld Studio is not answering") == std::string::npos)
                at.push_back(t);
        return at;
    };
    // Six attempts give five gaps, 2 + 4 + 8 + 10 + 10 = 34 seconds in all, so 40 leaves some
    // slack.
    ASSERT_TRUE(eventually([&] { return attempts().size() >= 6; }, 40s));
    auto at = attempts();
    // The wait doubles after each failure and stops growing at ten seconds: 16 would follow 8, but
    // 10 is used.
    const std::vector<int> expected = {2, 4, 8, 10, 10};
    for (size_t i = 0; i < expected.size(); ++i) {
        double gap = std::chrono::duration<double>(at[i + 1] - at[i]).count();
        EXPECT_NEAR(gap, expected[i], 0.35) << "attempt " << i + 1;
    }
    // The status is logged when it changes, not at each failure, so six failed attempts leave a
    // single line.
    size_t status_lines = 0;
    for (auto& [t, line] : log.copy())
        if (line == "[meld] Meld Studio is not answering. Open Meld Studio on this PC.") ++status_lines;
    EXPECT_EQ(status_lines, 1u);
    EXPECT_EQ(run.key("meld.connected"), false);
}

}  // namespace
}  // namespace morvik
