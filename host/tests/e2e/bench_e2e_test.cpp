// The Bench's requests over the PC window's session of the real host, with
// the fake engine: the envelope, deck reading and saving, held changes, a
// try and its put-back at the real pace, the state picture and the seen
// marker, saves racing from two windows, and requests that wait on the
// sound server.
#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "support/eventually.hpp"
#include "support/fake_engine.hpp"
#include "support/peers/silent_sound_server.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const Json kSnapshot = Json::parse(R"({"channels":[{"volume":1.0,"muted":false}],"outputs":[{},{},{},{},{},{},{},{},{}]})");

Json deck_doc(const std::string& name) {
    return Json{{"schema", 2},
                {"name", name},
                {"deck_id", "dk_bench"},
                {"pages", Json::array({Json{{"page_id", "main"},
                                            {"name", "Main"},
                                            {"kind", "custom"},
                                            {"tiles", Json::array({Json{{"id", "mute"},
                                                                        {"kind", "button"},
                                                                        {"triggers",
                                                                         {{"down", Json::array({Json{
                                                                                       {"action", "morvik.mixer.toggle_mute"},
                                                                                       {"settings", {{"ch", 0}}}}})}}}}})}}})}};
}

class BenchE2e : public testing::Test {
protected:
    std::uint16_t start(bool with_deck_file = false, bool engine_up = true, std::vector<std::string> wrapper = {},
                        std::vector<std::string> env = {}) {
        engine.set_snapshot(kSnapshot);
        const std::string engine_url =
            engine_up ? engine.url() : "ws://127.0.0.1:" + std::to_string(closed_local_port());
        std::vector<std::string> a = std::move(wrapper);
        a.insert(a.end(), {surface_bin(), "run", "--engine", engine_url, "--listen", "127.0.0.1:0",
                                   "--window", "127.0.0.1:0", "--data-dir", data().string(),
                                   "--window-dir", (tmp.path() / "window").string()});
        if (with_deck_file) {
            std::ofstream(tmp.path() / "deck.json") << json_dump(deck_doc("File"));
            a.insert(a.end(), {"--deck", (tmp.path() / "deck.json").string()});
        }
        env.push_back("XDG_STATE_HOME=" + (tmp.path() / "state").string());
        host = std::make_unique<RunningProcess>(a, env);
        EXPECT_TRUE(host->wait_for_err("[host] listening on ws://127.0.0.1:")) << host->err();
        std::smatch m;
        std::string err = host->err();
        EXPECT_TRUE(std::regex_search(err, m, std::regex(R"(listening on ws://127\.0\.0\.1:([0-9]+))")));
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        return port;
    }
    fs::path data() const { return tmp.path() / "data"; }

    std::unique_ptr<SurfaceClient> bench() {
        auto c = std::make_unique<SurfaceClient>(port);
        EXPECT_TRUE(c->next());  // hello
        return c;
    }
    // Sends the request with a fresh qid and gives the reply that carries it
    // back as "re", without it (frames without it are passed over).
    Json ask(SurfaceClient& c, Json request) {
        const uint64_t qid = ++qids;
        request["qid"] = qid;
        c.send(json_dump(request));
        for (;;) {
            auto f = c.next(10s);
            if (!f) return Json("(no reply)");
            Json reply = json_try_parse(f->text).value_or(Json());
            if (reply.is_object() && reply.contains("re") && reply["re"] == qid) {
                reply.erase("re");
                return reply;
            }
        }
    }
    // Waits for a registered surface to be shown the deck named `name`.
    bool surface_shows(SurfaceClient& c, const std::string& name, std::chrono::milliseconds limit = 5s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto f = c.next(200ms);
            if (!f) continue;
            Json frame = json_try_parse(f->text).value_or(Json());
            if (frame.is_object() && frame.value("t", "") == "deck" && frame.value("name", "") == name) return true;
        }
        return false;
    }
    bool engine_got(const std::string& needle, size_t from, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto frames = engine.frames();
            for (size_t i = from; i < frames.size(); ++i)
                if (frames[i].find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    TempDir tmp;
    FakeEngine engine;
    std::unique_ptr<RunningProcess> host;
    std::uint16_t port = 0;
    std::atomic<uint64_t> qids{0};
};

}  // namespace

TEST_F(BenchE2e, EnvelopeStateAndSeenMarker) {
    start();
    auto c = bench();
    c->send(R"({"t":"ping","qid":3})");
    EXPECT_EQ(c->next()->text, R"({"re":3,"t":"pong"})");
    c->send(R"({"t":"ping","qid":-1})");
    EXPECT_EQ(c->next()->text, R"({"t":"pong"})");
    c->send(R"({"t":"nope","qid":4})");
    EXPECT_EQ(c->next()->text,
              R"x({"error":"unknown message type Some(\"nope\") (this host speaks: ping, state_get, act, press, deck_get, deck_put, bench_library, show_set, show_send, bench_try, pair_begin, pair_decide, pair_list, pair_waiting)","re":4,"t":"error"})x");

    // The marker is written once the engine's snapshot has arrived.
    const fs::path marker = data() / "morvik.json";
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_file(marker).value_or(""), "{\"seen\": true}\n");

    Json state = ask(*c, Json{{"t", "state_get"}});
    EXPECT_EQ(state["t"], "state");
    EXPECT_EQ(state["morvik_here"], true);
    EXPECT_EQ(state["snapshotted"], true);
    EXPECT_EQ(state["show"], (Json{{"t", "show"}, {"on", false}, {"waiting", false}}));
    EXPECT_EQ(state["try"], nullptr);
    EXPECT_EQ(state["v"]["mixer.ch.0.muted"], false);
}

TEST_F(BenchE2e, AMarkerFromAnEarlierRunMeansMorvikWasHere) {
    fs::create_directories(data());
    std::ofstream(data() / "morvik.json") << R"({"seen":true})";
    start(false, false);  // no engine this time
    auto c = bench();
    Json state = ask(*c, Json{{"t", "state_get"}});
    EXPECT_EQ(state["morvik_here"], true);
    EXPECT_EQ(state["snapshotted"], false);
    EXPECT_EQ(read_file(data() / "morvik.json").value_or(""), R"({"seen":true})");  // not written again
}

TEST_F(BenchE2e, DeckSavedWithRevisionsBackupsAndConflicts) {
    start();
    auto c = bench();
    auto surface = bench();
    surface->send(R"({"t":"register","surface":{"nickname":"desk"}})");
    EXPECT_NE(surface->next()->text.find("no_deck"), std::string::npos);

    EXPECT_EQ(ask(*c, Json{{"t", "deck_get"}}),
              (Json{{"t", "deck_doc"}, {"rev", nullptr}, {"editable", true}, {"deck", nullptr},
                    {"refused", Json::object()}}));
    Json first = ask(*c, Json{{"t", "deck_put"}, {"deck", deck_doc("One")}});
    ASSERT_EQ(first["t"], "deck_saved") << first;
    EXPECT_TRUE(surface_shows(*surface, "One"));
    Json second = ask(*c, Json{{"t", "deck_put"}, {"deck", deck_doc("Two")}, {"base_rev", first["rev"]}});
    ASSERT_EQ(second["t"], "deck_saved") << second;
    EXPECT_NE(second["rev"], first["rev"]);
    EXPECT_TRUE(surface_shows(*surface, "Two"));
    // The replaced file went to a backup; the store holds the new one.
    size_t backups = 0;
    for (auto& e : fs::directory_iterator(data() / "backups")) backups += fs::exists(e.path() / "dk_bench.json");
    EXPECT_EQ(backups, 1u);
    EXPECT_EQ(json_try_parse(read_file(data() / "decks" / "dk_bench.json").value_or("")).value_or(Json())["name"], "Two");

    Json stale = ask(*c, Json{{"t", "deck_put"}, {"deck", deck_doc("Three")}, {"base_rev", first["rev"]}});
    EXPECT_EQ(stale, (Json{{"t", "deck_conflict"}, {"rev", second["rev"]}}));
    Json got = ask(*c, Json{{"t", "deck_get"}});
    EXPECT_EQ(got["rev"], second["rev"]);
    EXPECT_EQ(got["deck"]["name"], "Two");
}

// A save that cannot be written says why in the system's words, leaves no
// backup of its own behind, and the host goes on.
TEST_F(BenchE2e, ASaveOverTheFileLimitOrOnAFullDiskIsReported) {
    struct Case {
        std::string name;
        std::vector<std::string> wrapper;
        std::string why;
    };
    fs::create_directories(data());
    const std::vector<Case> cases = {
        {"file limit", {"/usr/bin/prlimit", "--fsize=65536", "--"}, "File too large"},
        // A disk of 160 KiB of its own, in a mount namespace of the host.
        {"full disk",
         {"/usr/bin/unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=160k none \"$0\" && exec \"$@\"", data().string()},
         "No space left on device"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        start(false, true, k.wrapper);
        auto c = bench();
        Json small = deck_doc("Small");
        small["pages"][0]["tiles"][0]["style"] = {{"label", std::string(40000, 's')}};
        Json first = ask(*c, Json{{"t", "deck_put"}, {"deck", small}});
        ASSERT_EQ(first["t"], "deck_saved") << first;
        Json big = deck_doc("Big");
        big["pages"][0]["tiles"][0]["style"] = {{"label", std::string(120000, 'b')}};
        Json put = ask(*c, Json{{"t", "deck_put"}, {"deck", big}, {"base_rev", first["rev"]}});
        ASSERT_TRUE(put.contains("error")) << put;
        EXPECT_NE(put["error"].get<std::string>().find(k.why), std::string::npos) << put;
        // The host is still there, with the deck of the last good save.
        Json got = ask(*c, Json{{"t", "deck_get"}});
        EXPECT_EQ(got["rev"], first["rev"]);
        host.reset();
        std::error_code ec;
        if (k.name == "file limit") {
            EXPECT_FALSE(fs::exists(data() / "backups") && !fs::is_empty(data() / "backups"));
        }
        fs::remove_all(data(), ec);
        fs::create_directories(data());
    }
}

// What buttons set lives on: the values are written to "values.json" about a
// second after they change and put back at the next start.
// Disabled: values.json is still not written by the real host (the saver
// thread is not seen running); see the issue's note.
TEST_F(BenchE2e, AVariableSetByAPressSurvivesARestart) {
    start();
    auto c = bench();
    Json deck = deck_doc("Values");
    deck["pages"][0]["tiles"][0]["triggers"]["down"] =
        Json::parse(R"([{"action":"var.add","settings":{"name":"count","by":3}},
                        {"action":"var.set_text","settings":{"name":"title","text":"Live"}}])");
    ASSERT_EQ(ask(*c, Json{{"t", "deck_put"}, {"deck", deck}})["t"], "deck_saved");
    auto until = std::chrono::steady_clock::now() + 5s;
    Json pressed;
    do {
        pressed = ask(*c, Json{{"t", "press"}, {"control", "mute"}});
    } while (pressed.value("ok", false) != true && std::chrono::steady_clock::now() < until &&
             (std::this_thread::sleep_for(50ms), true));
    ASSERT_EQ(pressed.value("ok", false), true) << pressed;
    Json before = ask(*c, Json{{"t", "state_get"}})["v"];
    ASSERT_TRUE(before.contains("var.count")) << before;
    until = std::chrono::steady_clock::now() + 5s;
    while (!fs::exists(data() / "values.json") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(data() / "values.json")) << host->err();
    std::this_thread::sleep_for(200ms);
    c.reset();
    host.reset();

    start();
    auto again = bench();
    Json after = ask(*again, Json{{"t", "state_get"}})["v"];
    EXPECT_EQ(after["var.count"], before["var.count"]) << after;
    EXPECT_EQ(after["text.title"], "Live") << after;
    EXPECT_NE(host->err().find("[values] 2 variables kept from before"), std::string::npos) << host->err();
}

// A save is answered once its deck is the one presses use: a press sent
// right after the answer runs the deck just saved, on a new store (no deck
// before it) and over the deck of the save before.
TEST_F(BenchE2e, APressRightAfterASaveRunsTheDeckJustSaved) {
    start();
    auto c = bench();
    Json rev = nullptr;
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        Json deck = deck_doc("Round");
        deck["pages"][0]["tiles"][0]["triggers"]["down"] =
            Json::array({Json{{"action", "var.set"}, {"settings", {{"name", "round"}, {"value", round}}}}});
        Json request = {{"t", "deck_put"}, {"deck", deck}};
        if (!rev.is_null()) request["base_rev"] = rev;
        Json saved = ask(*c, request);
        ASSERT_EQ(saved["t"], "deck_saved") << saved;
        EXPECT_EQ(saved["waiting"], false);
        rev = saved["rev"];
        Json pressed = ask(*c, Json{{"t", "press"}, {"control", "mute"}});
        ASSERT_EQ(pressed.value("ok", false), true) << pressed;
        EXPECT_EQ(ask(*c, Json{{"t", "state_get"}})["v"]["var.round"], round);
    }
}

TEST_F(BenchE2e, ADeckGivenAtStartIsNotSaved) {
    start(true);
    auto c = bench();
    Json put = ask(*c, Json{{"t", "deck_put"}, {"deck", deck_doc("X")}});
    EXPECT_EQ(put["error"],
              "This deck was opened from a file named when Morvik Deck started, so changes cannot be saved to it. "
              "Start Morvik Deck without --deck to edit your deck.");
    Json got = ask(*c, Json{{"t", "deck_get"}});
    EXPECT_EQ(got["editable"], false);
    EXPECT_EQ(got["deck"]["name"], "File");
    EXPECT_FALSE(fs::exists(data() / "decks"));
}

TEST_F(BenchE2e, HeldChangesReachTheSurfacesOnlyWhenSent) {
    start();
    auto c = bench();
    Json first = ask(*c, Json{{"t", "deck_put"}, {"deck", deck_doc("Live")}});
    auto surface = bench();
    surface->send(R"({"t":"register","surface":{"nickname":"desk"}})");
    EXPECT_TRUE(surface_shows(*surface, "Live"));

    EXPECT_EQ(ask(*c, Json{{"t", "show_set"}, {"on", true}})["on"], true);
    Json held = ask(*c, Json{{"t", "deck_put"}, {"deck", deck_doc("Held")}, {"base_rev", first["rev"]}});
    EXPECT_EQ(held["held"], true);
    EXPECT_EQ(held["waiting"], false);
    EXPECT_FALSE(surface_shows(*surface, "Held", 300ms));
    EXPECT_EQ(ask(*c, Json{{"t", "state_get"}})["show"], (Json{{"t", "show"}, {"on", true}, {"waiting", true}}));
    // Tries are off while changes are held.
    EXPECT_EQ(ask(*c, Json{{"t", "bench_try"}, {"id", "mute"}})["t"], "try_refused");

    Json sent = ask(*c, Json{{"t", "show_send"}});
    EXPECT_EQ(sent, (Json{{"t", "show"}, {"on", true}, {"waiting", false}}));
    EXPECT_TRUE(surface_shows(*surface, "Held"));
    EXPECT_EQ(ask(*c, Json{{"t", "show_set"}, {"on", false}})["on"], false);
    // The log is written by a thread of its own, so its line may follow the answer.
    EXPECT_TRUE(host->wait_for_err("[host] holding changes off: devices get the changes"));
}

TEST_F(BenchE2e, TryIsPutBackAfterThreeSeconds) {
    start();
    auto c = bench();
    ASSERT_EQ(ask(*c, Json{{"t", "deck_put"}, {"deck", deck_doc("T")}})["t"], "deck_saved");
    // The engine has answered its snapshot once the state says so.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (ask(*c, Json{{"t", "state_get"}})["snapshotted"] != true && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);

    const size_t before = engine.frames().size();
    Json tried = ask(*c, Json{{"t", "bench_try"}, {"id", "mute"}});
    const auto replied = std::chrono::steady_clock::now();
    EXPECT_EQ(tried, (Json{{"t", "tried"}, {"id", "mute"}, {"back_in_ms", 3000}, {"failed", nullptr}}));
    ASSERT_TRUE(engine_got(R"("muted":true)", before, 2s));
    // The engine applies the mute.
    engine.send_json(Json{{"type", "state_changed"}, {"change", {{"type", "set_mute"}, {"channel", 0}, {"muted", true}}}});

    Json again = ask(*c, Json{{"t", "bench_try"}, {"id", "mute"}});
    EXPECT_EQ(again, (Json{{"t", "try_refused"}, {"id", "mute"}, {"why", "Wait for the last try to be put back first."},
}));
    EXPECT_EQ(ask(*c, Json{{"t", "state_get"}})["try"]["done"], false);

    const size_t after_run = engine.frames().size();
    ASSERT_TRUE(engine_got(R"("muted":false)", after_run, 5s));
    const auto back_at = std::chrono::steady_clock::now();
    EXPECT_GE(back_at - replied, 2900ms);
    EXPECT_LT(back_at - replied, 4000ms);
    until = std::chrono::steady_clock::now() + 2s;
    Json done;
    do {
        done = ask(*c, Json{{"t", "state_get"}})["try"];
    } while (done["done"] != true && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(done, (Json{{"id", "mute"}, {"done", true}, {"why", nullptr}, {"nothing_back", false}}));
}

TEST_F(BenchE2e, RacingSavesFromTwoWindowsNeverLoseTheNewerDeck) {
    start();
    auto a = bench();
    auto b = bench();
    Json rev = nullptr;
    std::string winner;
    for (int round = 0; round < 100; ++round) {
        Json ra, rb;
        const std::string na = "A" + std::to_string(round), nb = "B" + std::to_string(round);
        auto request = [&](const std::string& name) {
            Json r = {{"t", "deck_put"}, {"deck", deck_doc(name)}};
            if (!rev.is_null()) r["base_rev"] = rev;
            return r;
        };
        std::thread ta([&] { ra = ask(*a, request(na)); });
        std::thread tb([&] { rb = ask(*b, request(nb)); });
        ta.join();
        tb.join();
        const bool a_won = ra["t"] == "deck_saved";
        const bool b_won = rb["t"] == "deck_saved";
        ASSERT_NE(a_won, b_won) << ra << rb;  // exactly one is saved
        const Json& lost = a_won ? rb : ra;
        const Json& won = a_won ? ra : rb;
        ASSERT_EQ(lost["t"], "deck_conflict") << lost;
        EXPECT_EQ(lost["rev"], won["rev"]);
        rev = won["rev"];
        winner = a_won ? na : nb;
        // The store and the Bench's deck hold the winner.
        EXPECT_EQ(json_try_parse(read_file(data() / "decks" / "dk_bench.json").value_or("")).value_or(Json())["name"],
                  winner);
        Json got = ask(*a, Json{{"t", "deck_get"}});
        EXPECT_EQ(got["rev"], rev);
        EXPECT_EQ(got["deck"]["name"], winner);
    }
    // The surfaces end on the newest deck.
    auto surface = bench();
    surface->send(R"({"t":"register","surface":{"nickname":"desk"}})");
    EXPECT_TRUE(surface_shows(*surface, winner));
}

// Requests that wait on the sound server run on the blocking pool: with a
// server that never answers, eight "soundboard_get" wait there while a
// "lights_get" on another session is answered at once; the listing that
// failed says so in its reply.
TEST_F(BenchE2e, RequestsWaitingOnTheSoundServerHoldNoWorker) {
    test::SilentSoundServer pulse(tmp.path() / "pulse.socket");
    start(false, true, {}, {"PULSE_SERVER=" + pulse.address()});
    // Connected first, so only its request can be held up.
    auto other = bench();
    std::vector<std::unique_ptr<SurfaceClient>> waiting;
    for (int i = 0; i < 8; ++i) waiting.push_back(bench());
    const auto sent = std::chrono::steady_clock::now();
    for (auto& c : waiting) c->send(R"({"t":"soundboard_get","qid":1})");
    ASSERT_TRUE(test::eventually([&] { return pulse.connections() > 0; }, 10s));
    for (int i = 0; i < 3; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        Json view = ask(*other, Json{{"t", "lights_get"}});
        const auto took = std::chrono::steady_clock::now() - asked;
        // A held worker would keep it until the sound server's wait ends,
        // seconds later; a loaded machine can take a tenth of a second.
        EXPECT_LT(took, 500ms) << "round " << i;
        ASSERT_TRUE(view.is_object() && view["t"] == "lights") << "round " << i << ": " << view;
    }
    const auto answered = std::chrono::steady_clock::now();
    std::optional<test::ReceivedFrame> first;
    for (auto end = sent + 30s; !first && std::chrono::steady_clock::now() < end;)
        for (auto& c : waiting)
            if ((first = c->next(20ms))) break;
    ASSERT_TRUE(first);
    // The listings were still waiting while "lights_get" was answered.
    EXPECT_GT(first->at, answered);
    const Json reply = json_try_parse(first->text).value_or(Json());
    EXPECT_EQ(reply["t"], "soundboard");
    EXPECT_EQ(reply["devices"], Json::array());
    ASSERT_TRUE(reply["devices_error"].is_string()) << reply;
    EXPECT_TRUE(reply["devices_error"].get<std::string>().starts_with("the PC's sound outputs couldn't be listed: "))
        << reply;
}
