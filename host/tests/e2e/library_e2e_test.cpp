// The library and the deck files over the PC window's session of the real
// host: the library of an empty data folder with no engine, the library of
// an engine with two hardware outputs, a hidden channel and two voice
// categories, and exports shown through a stand-in file manager on a private
// D-Bus session and read back.
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_engine.hpp"
#include "support/file_manager_standin.hpp"
#include "support/library_fixture.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string>& kGroupOrder = library_group_order();

// Each test calls `start` once with the settings it needs, then talks to the host as the PC window
// through `ask` or `ask_text`. `start` fills `host` and `client`, so neither may be used before
// it.
class LibraryE2e : public testing::Test {
protected:
    // Leaves `host` running and `client` connected with its greeting already read. With no
    // `engine_url` the host is pointed at a closed local port, so it runs without an engine. Both
    // listeners ask for port 0, which lets the system pick free ports, and the real one is read
    // back from the log. Data, window and state folders all lie under `tmp`.
    void start(std::optional<std::string> engine_url, std::vector<std::string> extra = {},
               std::vector<std::string> env = {}) {
        std::vector<std::string> a = {surface_bin(), "run", "--engine",
                                      engine_url.value_or("ws://127.0.0.1:" + std::to_string(closed_local_port())),
                                      "--listen", "127.0.0.1:0", "--window", "127.0.0.1:0", "--data-dir",
                                      (tmp.path() / "data").string(), "--window-dir", (tmp.path() / "window").string()};
        a.insert(a.end(), extra.begin(), extra.end());
        env.push_back("XDG_STATE_HOME=" + (tmp.path() / "state").string());
        host = std::make_unique<RunningProcess>(a, env);
        ASSERT_TRUE(host->wait_for_err("[host] listening on ws://127.0.0.1:")) << host->err();
        std::smatch m;
        // A match keeps iterators into the text it searched, so the log is held in a named string
        // that lives as long as `m`.
        std::string err = host->err();
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on ws://127\.0\.0\.1:([0-9]+))")));
        client = std::make_unique<SurfaceClient>(static_cast<uint16_t>(std::stoi(m[1])));
        // Read here so that the first frame a test sees is not the greeting.
        ASSERT_TRUE(client->next());  // hello
    }
    // The reply text that carries `qid` back.
    std::string ask_text(const std::string& request, int qid) {
        client->send(request);
        const std::string re = "\"re\":" + std::to_string(qid);
        for (;;) {
            auto f = client->next(10s);
            if (!f) return "(no reply)";
            if (f->text.find(re) != std::string::npos) return f->text;
        }
    }
    Json ask(Json request) {
        // The first id given is 101, clear of the 7 and 8 that tests write by hand.
        request["qid"] = ++qid;
        // A timeout gives "(no reply)", which is not JSON and so becomes a null value. Looking up
        // "t" in it then yields null and the caller's comparison fails, with no exception.
        Json reply = json_try_parse(ask_text(json_dump(request), qid)).value_or(Json());
        // The id differs from call to call; without it a reply can be compared whole, as with
        // {"t":"shown"}.
        if (reply.is_object()) reply.erase("re");
        return reply;
    }

    // Members are destroyed in reverse order: the client goes first, then the host, and the folder
    // that the host writes to goes last.
    TempDir tmp;
    std::unique_ptr<RunningProcess> host;
    std::unique_ptr<SurfaceClient> client;
    int qid = 100;
};

// The route goes to output 3 in a deck made for 2 hardware outputs, which puts it at offset 1 past
// them. The export test relies on these two numbers.
Json show_deck() {
    return Json::parse(R"({"schema":2,"deck_id":"dk_show","name":"Show","hw_outputs":2,"pages":[
      {"page_id":"main","name":"Main","kind":"custom","tiles":[{"id":"b","kind":"button",
        "triggers":{"down":[{"action":"morvik.mixer.toggle_route","settings":{"ch":0,"out":3}}]}}]}]})");
}

}  // namespace

TEST_F(LibraryE2e, NoEngineAndAnEmptyDataFolderGiveTheWholeFrame) {
    start(std::nullopt);
    // Taken as raw text because the checks below cover the order of the keys and the place of
    // "re", which parsing would lose.
    const std::string text = ask_text(R"({"t":"bench_library","qid":7})", 7);
    ASSERT_TRUE(text.starts_with(R"({"groups":[)")) << text.substr(0, 200);
    ASSERT_TRUE(text.ends_with(R"(,"re":7,"t":"library"})")) << text.substr(text.size() - 200);
    // The same question must give the same bytes. The id is repeated too, since it is part of the
    // reply.
    EXPECT_EQ(ask_text(R"({"t":"bench_library","qid":7})", 7), text);

    Json doc = Json::parse(text);
    const Json& groups = doc["groups"];
    EXPECT_EQ(ids_of(groups), kGroupOrder);
    const Json persona = by_id(groups, "persona");
    EXPECT_EQ(persona["note"], "Update Morvik to place its voices here.");
    EXPECT_EQ(persona["rows"], Json::array());

    const Json mixer = by_id(groups, "mixer");
    // Seven inputs come first, then nine outputs, numbered from 0 in each kind.
    EXPECT_EQ(ids_of(mixer["rows"]), (std::vector<std::string>{"in_0", "in_1", "in_2", "in_3", "in_4", "in_5", "in_6",
                                                                "out_0", "out_1", "out_2", "out_3", "out_4", "out_5",
                                                                "out_6", "out_7", "out_8"}));
    const char* names[] = {"Input 1", "Input 2", "Input 3", "Input 4", "Input 5", "Desktop", "Communications"};
    for (int n = 0; n < 7; ++n) {
        EXPECT_EQ(mixer["rows"][n]["name"], names[n]);
        // Fourteen items go with nine outputs here; the test with an engine has eight outputs and
        // expects thirteen.
        EXPECT_EQ(mixer["rows"][n]["items"].size(), 14u);
    }
    // With no engine to report a count, three hardware outputs (0 to 2) stand before the first
    // bus.
    EXPECT_EQ(by_id(mixer["rows"], "out_3")["name"], "Bus 1");
    EXPECT_EQ(by_id(mixer["rows"], "out_3")["hue"], "#22D3EE");
    const Json vol_down = by_id(by_id(mixer["rows"], "in_0")["items"], "in_0_vol_down");
    // `at()` throws when the array is too short, while `[]` on a const value does not check.
    EXPECT_EQ(vol_down["tile"]["triggers"]["down"].at(0)["settings"], Json::parse(R"({"ch":0,"delta":-0.055})"));

    EXPECT_EQ(ids_of(by_id(groups, "pc")["rows"]),
              (std::vector<std::string>{"pc_apps", "pc_files", "pc_keys", "pc_media", "pc_mouse", "pc_windows",
                                        "pc_power", "pc_clock", "pc_timers", "pc_stats", "pc_blank"}));
    EXPECT_EQ(by_id(groups, "webcam")["note"],
              "No USB webcam found on this PC. Plug one in: it shows here within 10 seconds.");
    // The shortcut packs stand among the integrations, their buttons whole.
    const Json hd = by_id(groups, "pack_helldivers_2");
    const Json reinforce = by_id(hd["rows"].at(0)["items"], "pack_helldivers_2_reinforce");
    EXPECT_EQ(reinforce["tile"]["style"]["badge"], "HELLDIVERS 2");
    EXPECT_EQ(reinforce["tile"]["triggers"]["down"].at(1)["settings"]["keys"], "w s d a w");
    EXPECT_EQ(reinforce["tile"]["from"], "pack_helldivers_2");
    const Json pages = by_id(groups, "pages")["rows"].at(0)["items"];
    EXPECT_EQ(by_id(pages, "deck_drawer")["tile"]["opens"], "*");
    // Holds for every item of every group: its tile names the group it came from. A group with no
    // rows, such as persona here, passes through with nothing to check.
    for (const Json& g : groups)
        for (const Json& row : g["rows"])
            for (const Json& item : row["items"]) {
                EXPECT_EQ(item["tile"]["from"], g["id"]) << item["id"];
                EXPECT_TRUE(item.contains("tint")) << item["id"];
            }

    // A saved deck's pages join the Pages group.
    Json deck = show_deck();
    deck["pages"].at(0)["page_id"] = "main";
    // Fatal on failure, since the item looked up below exists only once the deck is saved.
    ASSERT_EQ(ask(Json{{"t", "deck_put"}, {"deck", deck}})["t"], "deck_saved");
    Json again = ask(Json{{"t", "bench_library"}});
    // The item's id ends in the page's id, "main", and its label in the page's name, "Main".
    const Json go = by_id(by_id(again["groups"], "pages")["rows"].at(0)["items"], "deck_go_main");
    EXPECT_EQ(go["label"], "Go to Main");
}

TEST_F(LibraryE2e, TheEnginesShapeShowsInMixerAndPersona) {
    FakeEngine engine;
    // Set before the host starts, so it is ready when the host connects. Input 3 is listed ahead
    // of input 0, so entries have to be matched by "index" and not by position. Eight outputs with
    // `hw_count` 2 leave six buses.
    engine.set_snapshot(Json::parse(R"({"channels":[{},{},{},{},{},{},{}],"outputs":[{},{},{},{},{},{},{},{}],
      "app":{
        "outputs":{"v":1,"hw_count":2,"outputs":[]},
        "channels":{"v":1,"inputs":[{"index":3,"visible":false},{"index":0,"name":"Mic","source":"mic"}]},
        "persona_catalog":{"v":1,
          "categories":[{"id":"fun","label":"Fun"},{"id":"pro","label":"Pro"},{"id":"none","label":"None"}],
          "voices":[{"id":"robot","name":"Robot","kind":"dsp","category":"fun"},
                    {"id":"anchor","name":"Anchor","kind":"dsp","category":"pro"},
                    {"id":"clone","name":"Clone","kind":"ai","category":"none"}]}}})"));
    start(engine.url());
    // Until the snapshot is applied the library would still describe the shape used without an
    // engine.
    ASSERT_TRUE(host->wait_for_err("[engine] state snapshot applied")) << host->err();
    Json doc = ask(Json{{"t", "bench_library"}});
    const Json mixer = by_id(doc["groups"], "mixer");
    std::vector<std::string> outs;
    for (const Json& row : mixer["rows"])
        if (row["section"] == "Outputs") outs.push_back(row["id"]);
    EXPECT_EQ(outs.size(), 8u);
    // Two hardware outputs take 0 and 1, so the first bus is output 2, where the test without an
    // engine finds it at 3.
    EXPECT_EQ(by_id(mixer["rows"], "out_2")["name"], "Bus 1");
    // A hidden channel keeps its row and is only flagged. Channel 2 has no entry in the snapshot's
    // inputs and counts as visible.
    EXPECT_EQ(by_id(mixer["rows"], "in_3")["hidden"], true);
    EXPECT_EQ(by_id(mixer["rows"], "in_2")["hidden"], false);
    EXPECT_EQ(by_id(mixer["rows"], "in_0")["items"].size(), 13u);

    const Json persona = by_id(doc["groups"], "persona");
    EXPECT_EQ(persona["note"], "");
    // The "none" category gets no row, although a voice is in it.
    EXPECT_EQ(ids_of(persona["rows"]), (std::vector<std::string>{"persona_switch", "persona_cat_fun", "persona_cat_pro"}));
    // There is no `persona_power_3`: channel 3 is the hidden one, and here it is left out instead
    // of flagged.
    EXPECT_EQ(ids_of(persona["rows"].at(0)["items"]),
              (std::vector<std::string>{"persona_power_0", "persona_power_1", "persona_power_2", "persona_power_4",
                                        "persona_power_5", "persona_power_6"}));
    EXPECT_EQ(persona["rows"].at(0)["items"].at(0)["label"], "Persona on MIC");
    EXPECT_FALSE(persona["rows"].at(1)["items"].at(0)["tile"]["style"].contains("icon"));
}

TEST_F(LibraryE2e, ExportsAreShownInTheFileManagerAndReadBack) {
    std::string why;
    auto bus = DbusSession::start(why);
    if (!bus) GTEST_SKIP() << "no private D-Bus daemon: " << why;
    // Started before the host, so that it is on the bus by the time a folder is to be shown.
    auto stand_in = FileManagerStandIn::start(bus->address(), why);
    ASSERT_TRUE(stand_in) << why;
    const fs::path exp = tmp.path() / "exp";
    FakeEngine engine;  // connected, but silent about its outputs for now
    start(engine.url(), {"--export-dir", exp.string()}, {"DBUS_SESSION_BUS_ADDRESS=" + bus->address()});
    // The engine publishes its outputs later in this test, and that message needs a connected host
    // to reach.
    ASSERT_TRUE(engine.wait_connections(1));

    EXPECT_EQ(ask(Json{{"t", "deck_export_show"}}), Json::parse(R"({"t":"error","error":"Export something first."})"));
    ASSERT_EQ(ask(Json{{"t", "deck_put"}, {"deck", show_deck()}})["t"], "deck_saved");
    // Sent by hand because `ask` parses the reply and drops its id, while this check compares the
    // whole frame as text.
    client->send(R"({"t":"deck_export","qid":8})");
    std::string first;
    for (;;) {
        auto f = client->next(10s);
        ASSERT_TRUE(f);
        if (f->text.find("\"re\":8") != std::string::npos) {
            first = f->text;
            break;
        }
    }
    // The window is told only the last part of the folder's path; the full path appears in the
    // host's log.
    EXPECT_EQ(first, R"({"file":"Show (Morvik Deck).json","folder":"exp","headers":false,"re":8,"t":"deck_exported"})");
    // A second export of the same deck gets a number and does not overwrite the first.
    EXPECT_EQ(ask(Json{{"t", "deck_export"}})["file"], "Show (Morvik Deck) 2.json");
    EXPECT_TRUE(host->wait_for_err("[host] exported to " + (exp / "Show (Morvik Deck) 2.json").string()));
    EXPECT_EQ(ask(Json{{"t", "deck_export_show"}}), Json::parse(R"({"t":"shown"})"));
    ASSERT_TRUE(stand_in->wait_calls(1));
    // The latest export is the one shown. Its name is percent-encoded: a space becomes %20 and the
    // brackets %28 and %29. The temporary folder's path is put in as it is, so it must hold no
    // character that needs encoding.
    EXPECT_EQ(stand_in->calls()[0].uris, std::vector<std::string>{"file://" + exp.string() + "/Show%20%28Morvik%20Deck%29%202.json"});

    // A page exported from a deck of 2 outputs reads back moved to the 4 the
    // engine then reports: the route to bus 1 (output 3) goes to output 5.
    Json page = ask(Json{{"t", "deck_export"}, {"page_id", "main"}});
    ASSERT_EQ(page["t"], "deck_exported") << page;
    auto text = read_file(exp / page["file"].get<std::string>());
    ASSERT_TRUE(text);
    engine.send_json(Json::parse(
        R"({"type":"state_changed","change":{"type":"app_publish","topic":"outputs","data":{"v":1,"hw_count":4,"outputs":[]}}})"));
    Json read;
    // The new count travels over the engine's connection and nothing tells the window when it has
    // arrived, so the same text is read again until the result shows 4. The sleeps alone allow 2
    // seconds; after 200 tries the checks below report the failure.
    for (int i = 0; i < 200; ++i) {
        read = ask(Json{{"t", "deck_read"}, {"text", *text}});
        if (read["deck"]["hw_outputs"] == 4) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(read["of"], "page");
    EXPECT_EQ(read["deck"]["hw_outputs"], 4);
    // The route keeps its offset past the hardware outputs: 3 - 2 = 1, and 4 + 1 = 5.
    EXPECT_EQ(read["deck"]["pages"].at(0)["tiles"].at(0)["triggers"]["down"].at(0)["settings"]["out"], 5);
}

// With no file manager on the session bus the folder goes to xdg-open, and
// "shown" is said only when it found a program for it: one that exits 3 (a
// desktop with nothing to open folders) is a failure with its status.
TEST_F(LibraryE2e, ShowInFolderSaysWhenTheOpenerFoundNoProgram) {
    std::string why;
    auto bus = DbusSession::start(why);
    if (!bus) GTEST_SKIP() << "no private D-Bus daemon: " << why;
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    const fs::path opened = tmp.path() / "opened.txt";
    // The script appends its first argument to `opened.txt`, then exits 0 if a file named `works`
    // exists and 3 if not. The stream is a temporary that closes at the end of the statement, so
    // the script is complete before the host runs it.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string()
                                    << "'\n[ -e '" << (tmp.path() / "works").string() << "' ] && exit 0\nexit 3\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    const fs::path exp = tmp.path() / "exp";
    FakeEngine engine;
    // The script's folder comes first in PATH, ahead of any real `xdg-open`; the rest stays for
    // the other programs.
    start(engine.url(), {"--export-dir", exp.string()},
          {"DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "PATH=" + bin.string() + ":" + (path ? path : "")});
    ASSERT_TRUE(engine.wait_connections(1));
    ASSERT_EQ(ask(Json{{"t", "deck_put"}, {"deck", show_deck()}})["t"], "deck_saved");
    ASSERT_EQ(ask(Json{{"t", "deck_export"}})["t"], "deck_exported");

    const Json refused = ask(Json{{"t", "deck_export_show"}});
    EXPECT_EQ(refused["t"], "error") << refused;
    const std::string said = refused.value("error", "");
    EXPECT_TRUE(said.starts_with("Morvik Deck couldn't open the folder: no file manager answered")) << said;
    EXPECT_NE(said.find("xdg-open found no program for it (status 3)"), std::string::npos) << said;
    // One line means one run so far, given the folder itself and not the exported file.
    EXPECT_EQ(read_file(opened).value_or(""), exp.string() + "\n") << "the folder, as one argument";

    // Opening the stream creates the file, which turns the same script to success. The host is not
    // restarted, so the earlier failure must not stick.
    std::ofstream(tmp.path() / "works") << "";
    EXPECT_EQ(ask(Json{{"t", "deck_export_show"}}), Json::parse(R"({"t":"shown"})"));
}
