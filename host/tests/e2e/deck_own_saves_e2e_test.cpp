// What the host saves of the deck by itself, through the real host: the key
// records it carries when OBS makes a scene a tile binds, the texts it moves
// to this PC's keys, and a deck put back from its backup. None of them
// refuses the Bench's next save made from the revision it was answered,
// takes a place of the user's versions among the kept backups, or rewrites a
// deck file that two PCs share at each start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "deck/deck_names.hpp"
#include "support/eventually.hpp"
#include "support/host_e2e.hpp"
#include "support/peers/fake_obs.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace own_saves {

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The deck file of every backup folder, by folder name.
std::vector<std::pair<std::string, std::string>> backups_of(const fs::path& data, const std::string& deck_file) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!fs::exists(data / "backups")) return out;
    for (const auto& e : fs::directory_iterator(data / "backups"))
        if (fs::exists(e.path() / deck_file))
            out.emplace_back(e.path().filename().string(), file_text(e.path() / deck_file));
    std::sort(out.begin(), out.end());
    return out;
}

// The deck an editor has open: an "edit" tile whose label is the edit's
// number, and one tile for each OBS scene "S1" … "S7", made before OBS has it.
Json edited_deck(int edit) {
    Json tiles = Json::array();
    tiles.push_back(Json{{"id", "edit"}, {"cells", {{"up", {0, 0, 1, 1}}}}, {"kind", "button"},
                         {"label", "edit " + std::to_string(edit)}});
    for (int s = 1; s <= 7; ++s)
        tiles.push_back(Json{{"id", "s" + std::to_string(s)},
                             {"cells", {{"up", {s, 0, 1, 1}}}},
                             {"kind", "button"},
                             {"label", "{obs.scene.s" + std::to_string(s) + ".name}"}});
    return Json{{"schema", 2},
                {"deck_id", "d1"},
                {"name", "Show"},
                {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}};
}

bool carries_record(const std::string& file, const std::string& slug) {
    const Json doc = json_try_parse(file).value_or(Json());
    if (!doc.is_object() || !doc.contains("key_holders")) return false;
    for (const Json& r : doc["key_holders"])
        if (r.is_array() && r.size() == 3 && r[1] == slug) return true;
    return false;
}

class DeckOwnSavesE2e : public HostE2eTest {
protected:
    fs::path data() const { return tmp.path() / "data"; }
};

// An editor keeps the revision of its last answer and saves 12 edits; after
// every fourth OBS makes the scene one of its tiles binds, and the host
// saves the deck by itself with that scene's key record before the next
// edit. Every edit is saved, the records stay in the deck, and each backup
// is one of the user's versions, once. A save from a revision an edit
// replaced still gets the conflict.
TEST_F(DeckOwnSavesE2e, AnEditorsSavesGoThroughWhileTheHostCarriesKeyRecords) {
    FakeObs obs;
    std::vector<std::string> scenes = {"Main"};
    auto list = [&] {
        Json l = Json::array();
        for (const std::string& n : scenes) l.push_back({{"sceneName", n}});
        obs.respond("GetSceneList", {{"scenes", l}, {"currentProgramSceneName", "Main"}});
    };
    list();
    write_settings("obs.json", Json{{"url", obs.url()}});
    start();
    ASSERT_TRUE(host->wait_for_err("[obs] Connected to OBS.")) << host->err();

    const fs::path file = data() / "decks" / "d1.json";
    std::set<std::string> user_files;  // what each of the user's saves wrote
    std::vector<std::string> revs;
    std::string rev;
    int conflicts = 0;
    for (int edit = 1; edit <= 12; ++edit) {
        Json put{{"t", "deck_put"}, {"deck", edited_deck(edit)}};
        if (!rev.empty()) put["base_rev"] = rev;
        const Json reply = bench_ask(put);
        if (reply.value("t", "") != "deck_saved") {
            ++conflicts;
            ADD_FAILURE() << "edit " << edit << ": " << reply.dump();
            continue;
        }
        rev = reply["rev"];
        revs.push_back(rev);
        user_files.insert(file_text(file));
        if (edit % 4 == 0) {
            const std::string name = "S" + std::to_string(edit / 4);
            scenes.push_back(name);
            list();
            obs.event("SceneCreated", {{"sceneName", name}, {"isGroup", false}});
            const std::string slug = "s" + std::to_string(edit / 4);
            ASSERT_TRUE(eventually([&] { return carries_record(file_text(file), slug); }, 10s))
                << "the host never carried the record of " << name << "\n"
                << host->err();
            // The host's own save gave the deck a new revision.
            EXPECT_NE(bench_ask(Json{{"t", "deck_get"}})["rev"], rev);
        }
    }
    EXPECT_EQ(conflicts, 0);

    const std::string last = file_text(file);
    const Json saved = json_try_parse(last).value_or(Json());
    ASSERT_TRUE(saved.is_object()) << last;
    EXPECT_EQ(saved["pages"][0]["tiles"][0]["label"], "edit 12");
    for (const char* slug : {"s1", "s2", "s3"}) EXPECT_TRUE(carries_record(last, slug)) << slug << "\n" << last;
    const Json open = bench_ask(Json{{"t", "deck_get"}});
    EXPECT_EQ(open["deck"]["pages"][0]["tiles"][0]["label"], "edit 12");

    // Edits 1 … 11 were replaced by the next edit and edit 12 by the host's
    // own save: each is kept once, and nothing else is.
    const auto kept = backups_of(data(), "d1.json");
    std::set<std::string> kept_texts;
    for (const auto& [name, text] : kept) {
        EXPECT_TRUE(user_files.contains(text)) << name << " is not one of the user's versions:\n" << text;
        EXPECT_TRUE(kept_texts.insert(text).second) << name << " keeps a version kept already";
    }
    EXPECT_EQ(kept.size(), 12u);

    // The revision of edit 10 was replaced by the user's edit 11.
    const Json stale = bench_ask(Json{{"t", "deck_put"}, {"deck", edited_deck(13)}, {"base_rev", revs[9]}});
    EXPECT_EQ(stale.value("t", ""), "deck_conflict") << stale.dump();
    EXPECT_EQ(stale["rev"], open["rev"]);
    host_log_on_failure(host->err());
}

// Two PCs share one deck file (each data folder's deck file is a link to it)
// and remember other names as holding the slug "intro". Each start moves the
// deck's bindings to that PC's keys in what it opens, and the shared file is
// rewritten by none of 12 starts, nor backed up.
TEST_F(DeckOwnSavesE2e, ADeckSharedByTwoPcsIsNotRewrittenAtTheirStarts) {
    const fs::path shared = tmp.path() / "synced" / "d1.json";
    fs::create_directories(shared.parent_path());
    Json tiles = Json::array({Json{{"id", "intro"},
                                   {"cells", {{"up", {0, 0, 1, 1}}}},
                                   {"kind", "button"},
                                   {"label", "{obs.scene.intro.name}"}}});
    const Json deck{{"schema", 2},
                    {"deck_id", "d1"},
                    {"name", "Show"},
                    {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}},
                    {"key_holders", Json::array({Json::array({"obs.scene", "intro", key_name_tag("Intro")})})}};
    std::ofstream(shared) << deck.dump(2) << "\n";
    const std::string before = file_text(shared);

    struct Pc {
        fs::path folder;
        std::string holder;  // the name this PC remembers as holding "intro"
    };
    const std::vector<Pc> pcs = {{tmp.path() / "a", "Intro"}, {tmp.path() / "b", "intro"}};
    for (const Pc& pc : pcs) {
        fs::create_directories(pc.folder / "data" / "decks");
        fs::create_symlink(shared, pc.folder / "data" / "decks" / "d1.json");
        std::ofstream(pc.folder / "data" / "decks" / "current") << "d1";
        std::ofstream(pc.folder / "data" / "keys.json")
            << "{\"held\": [\n  " << Json::array({"obs.scene", "intro", key_name_tag(pc.holder)}).dump() << "\n]}\n";
    }
    int rewritten = 0;
    for (int start_no = 0; start_no < 12; ++start_no) {
        const Pc& pc = pcs[start_no % 2];
        auto started = host_start(pc.folder, engine.url(), "");
        ASSERT_NE(started.port, 0) << started.process->err();
        port = started.port;
        // What this PC opens reads the item the tile was made for.
        const std::string want = pc.holder == "Intro"
                                     ? "{obs.scene.intro.name}"
                                     : "{obs.scene." + key_segment_tagged("intro", key_name_tag("Intro")) + ".name}";
        EXPECT_EQ(bench_ask(Json{{"t", "deck_get"}})["deck"]["pages"][0]["tiles"][0]["label"], want)
            << "start " << start_no;
        started.process->signal(SIGINT);
        started.process->finish(15s);
        if (file_text(shared) != before) {
            ++rewritten;
            ADD_FAILURE() << "start " << start_no << " rewrote the shared deck\n" << started.process->err();
            std::ofstream(shared) << before;
        }
    }
    EXPECT_EQ(rewritten, 0);
    for (const Pc& pc : pcs) EXPECT_TRUE(backups_of(pc.folder / "data", "d1.json").empty()) << pc.folder;
}

// A damaged deck file opens from its newest backup, which is put back in its
// place; the Bench's next save keeps that version in its one backup, not in
// a second copy of it.
TEST_F(DeckOwnSavesE2e, ADeckPutBackFromItsBackupIsNotBackedUpTwice) {
    const Json v1 = edited_deck(1);
    const std::string stamp = "20250314T091502.042Z";
    fs::create_directories(data() / "backups" / stamp);
    fs::create_directories(data() / "decks");
    std::ofstream(data() / "backups" / stamp / "d1.json") << v1.dump(2) << "\n";
    std::ofstream(data() / "decks" / "d1.json") << "{\"schema\": 2, \"pages\": [";  // cut short
    std::ofstream(data() / "decks" / "current") << "d1";
    start();
    const Json open = bench_ask(Json{{"t", "deck_get"}});
    ASSERT_EQ(open["deck"]["pages"][0]["tiles"][0]["label"], "edit 1") << open.dump() << host->err();
    const Json saved = bench_ask(Json{{"t", "deck_put"}, {"deck", edited_deck(2)}, {"base_rev", open["rev"]}});
    ASSERT_EQ(saved.value("t", ""), "deck_saved") << saved.dump();
    const auto kept = backups_of(data(), "d1.json");
    ASSERT_EQ(kept.size(), 1u) << host->err();
    EXPECT_EQ(kept[0].first, stamp);
    host_log_on_failure(host->err());
}

}  // namespace own_saves
