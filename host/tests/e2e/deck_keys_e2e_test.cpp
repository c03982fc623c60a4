// What a deck's tiles bound to outside items mean goes with the deck, through
// the real host with a fake OBS and a fake Firebot: tiles made for the scene
// "Intro", the variable "Score" and the scene "Cam Left" (a name that is not
// its own slug) show and light for those items, and the newcomers' tiles for
// theirs, after the deck is exported and imported on a fresh host whatever its
// OBS lists first, after keys.json is deleted or damaged, after a kill in the
// moment the names were first seen, and with the key memory full.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "deck/deck_names.hpp"
#include "deck/key_memory.hpp"
#include "support/host_e2e.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/fake_obs.hpp"
#include "support/surface_client.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kIntroTagged = key_segment("intro", true);
const std::string kScoreTagged = key_segment("score", true);
const std::string kCamTagged = key_segment("Cam-Left", true);

// One host with its own data folder, OBS and Firebot.
struct KeysHost {
    TempDir tmp;
    FakeEngine engine;
    FakeObs obs;
    FakeHttpApp fb;
    std::unique_ptr<RunningProcess> process;
    std::uint16_t port = 0;
    uint64_t qids = 0;

    fs::path data() const { return tmp.path() / "data"; }
    fs::path exports() const { return tmp.path() / "exports"; }

    // `obs_set_up`: OBS is set up on this PC before the first start; else
    // the user sets it up through the Bench (`obs_set_up_now`).
    explicit KeysHost(bool obs_set_up = true) {
        fs::create_directories(data());
        fb.on("GET /api/v1/status", 200, R"({"connections":{"chat":false}})");
        for (const char* list : {"/api/v1/timers", "/api/v1/counters", "/api/v1/queues", "/api/v1/effects/preset"})
            fb.on(std::string("GET ") + list, 200, "[]");
        if (obs_set_up) std::ofstream(data() / "obs.json") << Json{{"url", obs.url()}}.dump();
        std::ofstream(data() / "firebot.json")
            << R"({"host": "127.0.0.1", "port": )" + std::to_string(fb.port()) + "}";
    }
    void scenes(const std::vector<std::string>& names, const std::string& live) {
        Json list = Json::array();
        for (const std::string& n : names) list.push_back({{"sceneName", n}});
        obs.respond("GetSceneList", {{"scenes", list}, {"currentProgramSceneName", live}});
    }
    void variables(const Json& vars) { fb.on("GET /api/v1/custom-variables", 200, vars.dump()); }
    void start() {
        std::vector<std::string> args = host_run_args(tmp.path(), engine.url());
        args.insert(args.end(), {"--export-dir", exports().string()});
        process = std::make_unique<RunningProcess>(args, host_run_env(tmp.path()));
        ASSERT_TRUE(process->wait_for_err("[host] listening on ws://127.0.0.1:")) << process->err();
        std::smatch m;
        const std::string err = process->err();
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on ws://127\.0\.0\.1:([0-9]+))")));
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        if (fs::exists(data() / "obs.json")) {
            ASSERT_TRUE(process->wait_for_err("[obs] Connected to OBS.")) << process->err();
        }
        ASSERT_TRUE(process->wait_for_err("[firebot] Connected to Firebot.")) << process->err();
    }
    void obs_set_up_now() {
        const Json set = ask(Json{{"t", "obs_set"}, {"url", obs.url()}});
        ASSERT_NE(set.value("t", ""), "error") << set;
        ASSERT_TRUE(process->wait_for_err("[obs] Connected to OBS.")) << process->err();
    }
    void stop(int sig = SIGINT) {
        process->signal(sig);
        process->finish(15s);
    }
    Json ask(Json request) {
        SurfaceClient c(port);
        EXPECT_TRUE(c.next());  // hello
        const uint64_t qid = ++qids;
        request["qid"] = qid;
        c.send(json_dump(request));
        for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
            auto f = c.next(10s);
            if (!f) break;
            Json reply = json_try_parse(f->text).value_or(Json());
            if (reply.is_object() && reply.value("re", uint64_t{0}) == qid) return reply;
        }
        return Json("(no reply)");
    }
    // The label of tile `id` of the open deck, as the Bench reads it.
    std::string label(const std::string& id) {
        const Json doc = ask(Json{{"t", "deck_get"}});
        if (!doc.contains("deck") || !doc["deck"].is_object()) return "(no deck) " + doc.dump();
        for (const Json& tile : doc["deck"]["pages"][0]["tiles"])
            if (tile.value("id", "") == id) return tile.value("label", "");
        return "(no tile " + id + ")";
    }
    std::string state_of(const std::string& key) {
        const ProcessResult r =
            run_process({surface_bin(), "state", key, "--host", "127.0.0.1:" + std::to_string(port)});
        const std::string head = key + " = ";
        auto at = r.out.find(head);
        if (at == std::string::npos) return "--";
        std::string v = r.out.substr(at + head.size(), r.out.find('\n', at) - at - head.size());
        return v == "null" ? "--" : v;
    }
    std::string shown_key(const std::string& key, const std::string& want) {
        std::string now;
        for (auto end = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < end && (now = state_of(key)) != want;)
            std::this_thread::sleep_for(50ms);
        return now;
    }
    // What tile `id` shows (the value of the key its label reads), once it
    // is `want` within the wait, else what it is at the end of the wait.
    std::string shown(const std::string& id, const std::string& want) {
        std::string now;
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(100ms)) {
            std::string key = label(id);
            if (key.size() > 2 && key.front() == '{' && key.back() == '}') key = key.substr(1, key.size() - 2);
            now = state_of(key);
            if (now == want) break;
        }
        return now;
    }
};

// The tiles a user made from the library on host A: "Intro", "Score" and
// "Cam Left" while each was alone, "intro" once it came beside "Intro".
// Only the scene tiles' presses name their scenes.
std::string deck_text() {
    auto tile = [](const std::string& id, int x, const std::string& label, const Json& step) {
        Json t{{"id", id}, {"cells", {{"up", {x, 0, 1, 1}}}}, {"kind", "button"}, {"label", label}};
        if (!step.is_null()) t["triggers"] = {{"down", {step}}};
        return t;
    };
    auto scene = [](const std::string& name) {
        return Json{{"action", "obs.scene"}, {"v", 1}, {"settings", {{"scene", name}}}};
    };
    Json tiles = Json::array();
    tiles.push_back(tile("intro", 0, "{obs.scene.intro.name}", scene("Intro")));
    tiles.push_back(tile("intro_live", 1, "{obs.scene.intro.live}", scene("Intro")));
    tiles.push_back(tile("intro_new", 2, "{obs.scene." + kIntroTagged + ".name}", scene("intro")));
    tiles.push_back(tile("score", 3, "{firebot.var.score.value}", Json()));
    tiles.push_back(tile("cam", 4, "{obs.scene.cam_left.name}", Json()));
    return Json{{"schema", 2},
                {"deck_id", "d1"},
                {"name", "Show"},
                {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}}
        .dump();
}

const std::vector<std::string> kBoth = {"Intro", "intro", "Cam Left", "Cam-Left", "Main"};

// Host A as a user meets it: the deck made while "Intro", "Score" and "Cam
// Left" were alone, then "intro", "score" and "Cam-Left" created beside them.
void host_a_run(KeysHost& a) {
    fs::create_directories(a.data() / "decks");
    std::ofstream(a.data() / "decks" / "d1.json") << deck_text();
    a.scenes({"Intro", "Cam Left", "Main"}, "Main");
    a.variables({{"Score", 10}});
    a.start();
    ASSERT_EQ(a.shown("intro", "\"Intro\""), "\"Intro\"");
    ASSERT_EQ(a.shown("score", "\"10\""), "\"10\"");
    ASSERT_EQ(a.shown("cam", "\"Cam Left\""), "\"Cam Left\"");
    a.scenes(kBoth, "intro");
    a.obs.event("SceneCreated", {{"sceneName", "intro"}, {"isGroup", false}});
    a.obs.event("SceneCreated", {{"sceneName", "Cam-Left"}, {"isGroup", false}});
    a.obs.event("CurrentProgramSceneChanged", {{"sceneName", "intro"}});
    a.variables({{"Score", 10}, {"score", 99}});
    ASSERT_EQ(a.shown("intro_new", "\"intro\""), "\"intro\"");
    ASSERT_EQ(a.shown("intro", "\"Intro\""), "\"Intro\"");
}

// The tiles as they must read while both of each pair are listed and "intro"
// is live.
void expect_tiles_right(KeysHost& h, const std::string& where) {
    EXPECT_EQ(h.shown("intro", "\"Intro\""), "\"Intro\"") << where;
    EXPECT_EQ(h.shown("intro_live", "false"), "false") << where;
    EXPECT_EQ(h.shown("intro_new", "\"intro\""), "\"intro\"") << where;
    EXPECT_EQ(h.shown("score", "\"10\""), "\"10\"") << where;
    EXPECT_EQ(h.shown("cam", "\"Cam Left\""), "\"Cam Left\"") << where;
}

// Exported on A and imported through the Bench on a fresh host B whose OBS
// lists both names of each pair, "Intro" first or "intro" first, or lists
// "intro" alone until after the import (its memory gives "intro" the plain
// key, so the deck's bindings move to B's keys for their items).
TEST(DeckKeysE2e, ADeckImportedOnAnotherPcShowsTheItemsItsTilesWereMadeFor) {
    KeysHost a;
    ASSERT_NO_FATAL_FAILURE(host_a_run(a));
    const Json exported = a.ask(Json{{"t", "deck_export"}});
    ASSERT_EQ(exported.value("t", ""), "deck_exported") << exported;
    a.stop();
    std::ifstream in(a.exports() / exported["file"].get<std::string>(), std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(file.empty());

    struct Order {
        const char* name;
        std::vector<std::string> at_import;
    };
    const Order orders[] = {
        {"Intro listed first", kBoth},
        {"intro listed first", {"intro", "Intro", "Cam-Left", "Cam Left", "Main"}},
        {"Intro created after intro", {"intro", "Cam-Left", "Main"}},
    };
    for (const Order& order : orders) {
        KeysHost b;
        b.scenes(order.at_import, "intro");
        b.variables(order.at_import.size() == kBoth.size() ? Json{{"score", 99}, {"Score", 10}} : Json{{"score", 99}});
        b.start();
        // B has keyed the names it lists before the deck comes.
        for (auto end = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < end && b.state_of("obs.scene.main.name") == "--";)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(b.state_of("obs.scene.main.name"), "\"Main\"") << order.name;
        const Json read = b.ask(Json{{"t", "deck_read"}, {"text", file}});
        ASSERT_EQ(read.value("t", ""), "deck_read") << read;
        const Json put = b.ask(Json{{"t", "deck_put"}, {"deck", read["deck"]}});
        ASSERT_EQ(put.value("t", ""), "deck_saved") << put;
        if (order.at_import.size() != kBoth.size()) {
            b.scenes({"intro", "Intro", "Cam-Left", "Cam Left", "Main"}, "intro");
            b.obs.event("SceneCreated", {{"sceneName", "Intro"}, {"isGroup", false}});
            b.obs.event("SceneCreated", {{"sceneName", "Cam Left"}, {"isGroup", false}});
            b.variables({{"score", 99}, {"Score", 10}});
        }
        expect_tiles_right(b, order.name);
        // The press of the "Intro" tile still names "Intro".
        EXPECT_NE(b.ask(Json{{"t", "deck_get"}}).dump().find(R"("scene":"Intro")"), std::string::npos);
        b.stop();
        host_log_on_failure(b.process->err());
    }
    host_log_on_failure(a.process->err());
}

// A deck saved before decks carried their records, made where "intro" held
// the plain key: its "Intro" tile binds the tagged key of "Intro" and its
// status tile the plain key, neither with a step. Imported through the Bench
// on a PC whose OBS listed "Intro" alone (so "Intro" holds the slug there),
// or opened at the start of such a PC, the "Intro" tile shows and lights for
// "Intro", and the status tile for "intro" once OBS lists it.
TEST(DeckKeysE2e, AnOlderDecksTaggedTileShowsItsNameWhereTheOtherNameHoldsTheSlug) {
    const std::string intro_tagged = key_segment("Intro", true);
    Json tiles = Json::array();
    tiles.push_back({{"id", "intro"}, {"cells", {{"up", {0, 0, 1, 1}}}}, {"kind", "button"},
                     {"label", "{obs.scene." + intro_tagged + ".name}"},
                     {"feedback", {{{"when", "obs.scene." + intro_tagged + ".live"}, {"set", {{"icon", "x"}}}}}}});
    tiles.push_back({{"id", "status"}, {"cells", {{"up", {1, 0, 1, 1}}}}, {"kind", "button"},
                     {"label", "{obs.scene.intro.name}"}});
    const std::string older = Json{{"schema", 2},
                                   {"deck_id", "d1"},
                                   {"name", "Show"},
                                   {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}}
                                  .dump();
    for (const bool at_start : {false, true}) {
        SCOPED_TRACE(at_start ? "opened at the start" : "imported through the Bench");
        KeysHost b;
        b.scenes({"Intro", "Main"}, "Intro");
        b.variables(Json::object());
        if (at_start) {
            // This PC met "Intro" alone before the deck came.
            std::ofstream(b.data() / "keys.json")
                << Json{{"held", {{"obs.scene", "intro", key_name_tag("Intro")}, {"obs.scene", "main", key_name_tag("Main")}}}}.dump();
            fs::create_directories(b.data() / "decks");
            std::ofstream(b.data() / "decks" / "d1.json") << older;
        }
        b.start();
        ASSERT_EQ(b.shown_key("obs.scene.intro.name", "\"Intro\""), "\"Intro\"");
        if (!at_start) {
            const Json read = b.ask(Json{{"t", "deck_read"}, {"text", older}});
            ASSERT_EQ(read.value("t", ""), "deck_read") << read;
            const Json put = b.ask(Json{{"t", "deck_put"}, {"deck", read["deck"]}});
            ASSERT_EQ(put.value("t", ""), "deck_saved") << put;
        }
        EXPECT_EQ(b.shown("intro", "\"Intro\""), "\"Intro\"");
        EXPECT_EQ(b.label("intro"), "{obs.scene.intro.name}");
        EXPECT_EQ(b.shown("status", "--"), "--");
        b.scenes({"Intro", "intro", "Main"}, "Intro");
        b.obs.event("SceneCreated", {{"sceneName", "intro"}, {"isGroup", false}});
        EXPECT_EQ(b.shown("status", "\"intro\""), "\"intro\"");
        EXPECT_EQ(b.shown("intro", "\"Intro\""), "\"Intro\"");
        // The tile lights for the scene it was made for: "Intro" is live.
        EXPECT_EQ(b.shown_key("obs.scene.intro.live", "true"), "true");
        const Json doc = b.ask(Json{{"t", "deck_get"}});
        EXPECT_EQ(doc["deck"]["pages"][0]["tiles"][0]["feedback"][0]["when"], "obs.scene.intro.live") << doc;
        EXPECT_EQ(doc["deck"]["key_holders"], Json::parse(R"([["obs.scene", "intro", ")" + key_name_tag("Intro") + "\"]]"))
            << doc;
        b.stop();
        host_log_on_failure(b.process->err());
    }
}

// A deck saved before decks carried their records, made where OBS had both
// "Cam Left" (which held the plain key, being first) and "cam left": its
// status tile shows and lights by the plain key with no step, and a tile
// beside it was made for "cam left" (its tagged key). Imported through the
// Bench on a PC whose OBS lists only "Cam Left", before OBS is set up there
// and after, the status tile shows "Cam Left" and lights while it is live,
// after a restart too, and neither keys.json nor the deck records the plain
// key for "cam left" or for a name "cam_left" nobody has. The same with
// "Starting Soon" / "Starting soon".
TEST(DeckKeysE2e, AnOlderDeckImportedBeforeObsIsSetUpRecordsNoGuess) {
    struct Pair {
        std::string holder, other, slug;
    };
    const Pair pairs[] = {{"Cam Left", "cam left", "cam_left"}, {"Starting Soon", "Starting soon", "starting_soon"}};
    for (const Pair& p : pairs)
        for (const bool obs_first : {false, true}) {
            SCOPED_TRACE(p.holder + (obs_first ? ", OBS set up before the import" : ", imported before OBS is set up"));
            const std::string plain = "obs.scene." + p.slug;
            const std::string other_key = "obs.scene." + key_segment(p.other, true);
            Json tiles = Json::array();
            tiles.push_back({{"id", "status"}, {"cells", {{"up", {0, 0, 1, 1}}}}, {"kind", "button"},
                             {"label", "{" + plain + ".name}"},
                             {"feedback", {{{"when", plain + ".live"}, {"set", {{"icon", "x"}}}}}}});
            tiles.push_back({{"id", "other"}, {"cells", {{"up", {1, 0, 1, 1}}}}, {"kind", "button"},
                             {"label", "{" + other_key + ".name}"},
                             {"triggers",
                              {{"down", {{{"action", "obs.scene"}, {"v", 1}, {"settings", {{"scene", p.other}}}}}}}}});
            const std::string older =
                Json{{"schema", 2},
                     {"deck_id", "d1"},
                     {"name", "Show"},
                     {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}}
                    .dump();
            KeysHost b(obs_first);
            b.scenes({p.holder, "Main"}, p.holder);
            b.variables(Json::object());
            b.start();
            if (obs_first) {
                ASSERT_EQ(b.shown_key("obs.scene.main.name", "\"Main\""), "\"Main\"");
            }
            const Json read = b.ask(Json{{"t", "deck_read"}, {"text", older}});
            ASSERT_EQ(read.value("t", ""), "deck_read") << read;
            const Json put = b.ask(Json{{"t", "deck_put"}, {"deck", read["deck"]}});
            ASSERT_EQ(put.value("t", ""), "deck_saved") << put;
            if (!obs_first) {
                ASSERT_NO_FATAL_FAILURE(b.obs_set_up_now());
            }
            const std::string name = "\"" + p.holder + "\"";
            // The tile's text, and its light: the key its rule reads.
            auto tile_right = [&](const std::string& when) {
                EXPECT_EQ(b.shown("status", name), name) << when;
                const Json doc = b.ask(Json{{"t", "deck_get"}});
                const std::string rule = doc["deck"]["pages"][0]["tiles"][0]["feedback"][0].value("when", "");
                EXPECT_EQ(b.shown_key(rule, "true"), "true") << when << ": " << rule;
                const Json held = doc["deck"].value("key_holders", Json::array());
                EXPECT_TRUE(held.empty() || held == Json::array({Json::array({"obs.scene", p.slug, key_name_tag(p.holder)})}))
                    << when << ": " << held;
            };
            tile_right("once OBS lists it");
            b.stop();
            auto records = [&] {
                std::ifstream in(b.data() / "keys.json");
                const Json keys = Json::parse(in, nullptr, false);
                for (const Json& r : keys.value("held", Json::array()))
                    if (r.size() == 3 && r[0] == "obs.scene" && r[1] == p.slug) return r[2].get<std::string>();
                return std::string("(none)");
            };
            EXPECT_EQ(records(), key_name_tag(p.holder));
            b.start();
            tile_right("after a restart");
            b.stop();
            EXPECT_EQ(records(), key_name_tag(p.holder));
            host_log_on_failure(b.process->err());
        }
}

// keys.json deleted, or damaged in one record or by a zero-filled tail,
// between two runs of host A: the next start with both names of each pair
// listed ("intro", the name that is its slug, first) shows what the tiles
// were made for.
TEST(DeckKeysE2e, TilesKeepTheirItemsWhenKeysJsonIsLostOrDamaged) {
    struct Damage {
        const char* name;
        std::function<void(const fs::path&)> apply;
    };
    const Damage damages[] = {
        {"deleted", [](const fs::path& f) { fs::remove(f); }},
        {"a holder that is a number",
         [](const fs::path& f) {
             std::ifstream in(f);
             std::string text((std::istreambuf_iterator<char>(in)), {});
             in.close();
             const std::string tag = key_name_tag("Intro");
             text.replace(text.find("\"" + tag + "\""), tag.size() + 2, "7");
             std::ofstream(f, std::ios::trunc) << text;
         }},
        {"a record of four members",
         [](const fs::path& f) {
             std::ifstream in(f);
             std::string text((std::istreambuf_iterator<char>(in)), {});
             in.close();
             const std::string tag = key_name_tag("Score");
             text.replace(text.find("\"" + tag + "\""), tag.size() + 2, "\"" + tag + "\", 1");
             std::ofstream(f, std::ios::trunc) << text;
         }},
        {"a zero-filled tail", [](const fs::path& f) { std::ofstream(f, std::ios::app) << std::string(4096, '\0'); }},
    };
    for (const Damage& damage : damages) {
        KeysHost a;
        ASSERT_NO_FATAL_FAILURE(host_a_run(a));
        a.stop();
        ASSERT_TRUE(fs::exists(a.data() / "keys.json")) << a.process->err();
        damage.apply(a.data() / "keys.json");
        a.scenes({"intro", "Intro", "Cam-Left", "Cam Left", "Main"}, "intro");
        a.start();
        expect_tiles_right(a, damage.name);
        a.stop();
        // And again, from what this run wrote.
        a.start();
        expect_tiles_right(a, std::string(damage.name) + ", the run after");
        a.stop();
        host_log_on_failure(a.process->err());
    }
}

// Killed 0.3 s after OBS first listed "Zed", "Intro" and "Cam Left": the next
// start, with "intro" and "Cam-Left" listed beside them, knows which names
// held the keys.
TEST(DeckKeysE2e, AKillJustAfterNamesWereFirstListedKeepsTheirKeys) {
    KeysHost a;
    fs::create_directories(a.data() / "decks");
    std::ofstream(a.data() / "decks" / "d1.json") << deck_text();
    a.scenes({"Main"}, "Main");
    a.variables({{"Score", 10}});
    a.start();
    ASSERT_EQ(a.shown("score", "\"10\""), "\"10\"");
    a.scenes({"Zed", "Intro", "Cam Left", "Main"}, "Main");
    a.obs.event("SceneCreated", {{"sceneName", "Zed"}, {"isGroup", false}});
    // Polled as a user would see it; the kill follows 0.3 s after it shows.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end && a.state_of("obs.scene.zed.name") == "--";)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    a.stop(SIGKILL);
    a.scenes({"Zed", "intro", "Intro", "Cam-Left", "Cam Left", "Main"}, "intro");
    a.variables({{"score", 99}, {"Score", 10}});
    a.start();
    expect_tiles_right(a, "after the kill");
    a.stop();
    host_log_on_failure(a.process->err());
}

// A keys.json of 16,384 records whose oldest are the deck's: OBS lists its
// newest scene first, and the records the deck binds are not the ones that
// make room.
TEST(DeckKeysE2e, AFullKeyMemoryKeepsTheRecordsTheDeckBinds) {
    KeysHost a;
    fs::create_directories(a.data() / "decks");
    std::ofstream(a.data() / "decks" / "d1.json") << deck_text();
    std::string text = "{\"held\": [\n";
    text += Json::array({"obs.scene", "intro", key_name_tag("Intro")}).dump() + ",\n";
    text += Json::array({"firebot.var", "score", key_name_tag("Score")}).dump() + ",\n";
    text += Json::array({"obs.scene", "cam_left", key_name_tag("Cam Left")}).dump();
    for (std::size_t i = 3; i < kKeyMemoryMost; ++i)
        text += ",\n" + Json::array({"midi.port", "p" + std::to_string(i), ""}).dump();
    text += "\n]}\n";
    std::ofstream(a.data() / "keys.json") << text;
    a.scenes({"Zed", "Zoe", "Zara", "intro", "Intro", "Cam-Left", "Cam Left", "Main"}, "intro");
    a.variables({{"zz", 1}, {"score", 99}, {"Score", 10}});
    a.start();
    expect_tiles_right(a, "16,384 records");
    a.stop();
    host_log_on_failure(a.process->err());
}

// The data folder replaced by a copy of itself while the host runs: the
// records of a scene first listed since are not written into the copy, and
// the stop says so, although the saver told the same reason before.
TEST(DeckKeysE2e, TheStopSaysWhichKeyRecordsItCouldNotWrite) {
    KeysHost a;
    a.scenes({"Main"}, "Main");
    a.variables({{"Score", 10}});
    a.start();
    ASSERT_EQ(a.shown_key("obs.scene.main.name", "\"Main\""), "\"Main\"");
    ASSERT_EQ(run_process({"/bin/sh", "-c", "cp -a \"$0\" \"$0.new\" && mv \"$0\" \"$0.old\" && mv \"$0.new\" \"$0\"",
                           a.data().string()})
                  .status,
              0);
    a.scenes({"Nova", "Main"}, "Main");
    a.obs.event("SceneCreated", {{"sceneName", "Nova"}, {"isGroup", false}});
    ASSERT_EQ(a.shown_key("obs.scene.nova.name", "\"Nova\""), "\"Nova\"");
    const std::string why = "cannot write " + (a.data() / "keys.json").string() +
                            ": the data folder this host started with is no longer at its path";
    ASSERT_TRUE(a.process->wait_for_err("[keys] couldn't save which names hold their keys: " + why, 15s))
        << a.process->err();
    a.stop();
    const std::string err = a.process->err();
    const std::size_t line = err.find("[keys] the stop could not write which names hold their keys (");
    ASSERT_NE(line, std::string::npos) << err;
    const std::string stop_line = err.substr(line, err.find('\n', line) - line);
    EXPECT_NE(stop_line.find(" records) to " + (a.data() / "keys.json").string() + ": " + why), std::string::npos)
        << stop_line;
}

}  // namespace
