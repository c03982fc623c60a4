/*
 * Checks the catalogue of integrations, the list of added ones that a hub keeps in a JSON file,
 * and the readers that turn entries of other apps' replies into records. Most catalogue tests
 * write a file, load it into the hub and ask which ids count as added. While no usable list is
 * loaded, the answer comes from the deck and the set-up ids passed with the question.
 * integrations_load also fixes the path that integration_set_added later writes to, so it comes
 * first wherever a test looks at the file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "integrations/common/app_lists.hpp"
#include "hub/integrations.hpp"
#include "support/log_capture.hpp"
#include "support/tempdir.hpp"
#include "support/json_text.hpp"

using namespace morvik;

namespace {

// The three packs differ where the tests need it: the first has a Windows program and is not
// global, the second has no program and so is not offered, the third is global and follows
// "games".
std::vector<ShortcutPackInfo> packs() {
    return {
        {"vs_code", "VS Code", "Code.exe", "code.visualstudio.com", false, std::nullopt,
         {"Command palette", "Quick open", "Terminal", "Split"}},
        {"logic_pro", "Logic Pro", std::nullopt, "apple.com", false, std::nullopt, {"Play"}},
        {"nvidia_app", "NVIDIA app", "NVIDIA app.exe", "nvidia.com", true, "games", {"Record", "Replay"}},
    };
}

// The pages text is parsed by itself and put in place of the empty list, so it has to be a
// complete JSON array.
Deck deck_of(std::string_view pages_json) {
    Json doc = J(R"({"schema":2,"deck_id":"d","name":"D","pages":[]})");
    doc["pages"] = J(pages_json);
    auto d = deck_read(std::move(doc));
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
    return d ? *d : Deck{};
}

// The actions become the tile's "down" list and must be a JSON array. The label is pasted in
// unescaped, so a quote or a backslash in it would break the JSON.
Deck deck_with_actions(std::string_view actions, std::string_view label = "x") {
    return deck_of(fmt::format(R"([{{"page_id":"p","name":"P","tiles":[{{"id":"t","kind":"button","label":"{}",
        "triggers":{{"down":{}}}}}]}}])",
                               label, actions));
}

// Each test gets a new fixture, so no file or added list carries over. `dir` has to stay the first
// member: members are initialised in the order they are declared, and both `hub` and `file` take
// their path from it.
struct Catalogue : ::testing::Test {
    TempDir dir;
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, dir.path(), false);
    std::vector<ShortcutPackInfo> p = packs();
    std::filesystem::path file = dir.path() / "integrations.json";

    // A null deck stands for having none. With that and no set-up ids, whatever comes back was
    // loaded from a file or added by a call.
    std::vector<std::string> added(const Deck* deck, std::vector<std::string_view> set_up = {}) {
        return integrations_added(*hub, deck, set_up, p);
    }
    void write(std::string_view text) { ASSERT_TRUE(atomic_write(file, text).has_value()); }
    using V = std::vector<std::string>;
};

TEST_F(Catalogue, RowsRanksAndGroups) {
    auto rows = integration_catalogue();
    ASSERT_EQ(rows.size(), 26u);
    EXPECT_EQ(rows[0].id, "pc");
    EXPECT_EQ(rows[25].setup, "app_allow");
    EXPECT_EQ(rows[9].prefix, "ts.");
    EXPECT_TRUE(integration_known("pack_vs_code", p));
    // A pack is known under "pack_" plus its id, and only when it has a Windows program. Without
    // one it has no rank either, as checked below.
    EXPECT_FALSE(integration_known("pack_logic_pro", p));  // no Windows app
    EXPECT_FALSE(integration_known("pack_vs_code", {}));
    EXPECT_EQ(integration_rank("pack_vs_code", p), 48u);
    EXPECT_EQ(integration_rank("pack_logic_pro", p), std::nullopt);
    EXPECT_EQ(integration_rank("osc", p), 56u);
    // The group needs no pack list: it is given even for the pack that is not offered here, and an
    // id it has no group for falls under "More".
    EXPECT_EQ(integration_group("pack_logic_pro"), "Music and audio");
    EXPECT_EQ(integration_group("pack_other"), "More");
    EXPECT_EQ(integration_rank("pack_vs_code"), std::nullopt);  // no source set
    // The unary plus turns the lambda into a plain function pointer. The list is static because
    // the span returned does not own the packs, which must outlive the call.
    shortcut_packs_source(+[]() -> std::span<const ShortcutPackInfo> {
        static const std::vector<ShortcutPackInfo> list = packs();
        return list;
    });
    EXPECT_EQ(integration_rank("pack_vs_code"), 48u);
    // The source is not tied to a hub, so it is taken away again; otherwise a later rank call
    // without a pack list would still find these packs.
    shortcut_packs_source(nullptr);
}

TEST_F(Catalogue, DefaultListFollowsSetUpAndUse) {
    Deck deck = deck_with_actions(R"([{"action":"obs.scene"}])", "{media.title} obs.");
    // No file was loaded, so the list joins what the deck uses with what is set up. The media key
    // in the label adds nothing, as only actions count as use.
    EXPECT_EQ(added(&deck, {"twitch", "midi"}), (V{"obs", "twitch", "midi"}));
    EXPECT_EQ(added(nullptr, {"twitch"}), (V{"twitch"}));
    // A label that mentions "obs." does not make OBS used.
    Deck label_only = deck_with_actions(R"([{"action":"system.hotkey"}])", "obs.scene");
    EXPECT_EQ(added(&label_only), (V{"pc"}));
    EXPECT_FALSE(integration_used(label_only, "obs."));
}

TEST_F(Catalogue, AnActionIsFoundWhereverTheDeckTextIsCut) {
    // The deck's text is searched piece by piece as it is written: a long
    // label moves the cut between two pieces across the action's name.
    for (size_t n = 65536 - 400; n < 65536; ++n) {
        Deck deck = deck_of(fmt::format(R"([{{"page_id":"p","name":"P","tiles":[{{"id":"t","kind":"button",
            "style":{{"label":"{}"}},"triggers":{{"down":[{{"action":"obs.scene"}}]}}}}]}}])",
                                        std::string(n, 'x')));
        EXPECT_EQ(added(&deck), (V{"obs"})) << n;
    }
}

TEST_F(Catalogue, FileReadDropsWhatItCannotUseAndKeepsUnknownIdsOnRewrite) {
    write(R"({"added": ["obs", "nope", "pack_vs_code"]})");
    integrations_load(*hub, file, p);
    // Once a file is loaded its list replaces the default, so "twitch" being set up no longer
    // counts. "nope" is in no catalogue and is left out of the answer.
    EXPECT_EQ(added(nullptr, {"twitch"}), (V{"obs", "pack_vs_code"}));

    // An empty result means the change was made; a failure returns the text to show.
    EXPECT_EQ(integration_set_added(*hub, "twitch", true, nullptr, {}, p), std::nullopt);
    EXPECT_EQ(integration_set_added(*hub, "twitch", true, nullptr, {}, p), std::nullopt);  // kept once
    // This pins the exact bytes: two-space indent and no newline at the end. The unknown "nope"
    // moves to the front, and the known ids follow in catalogue order, so "twitch" lands before
    // the pack although it was added last.
    EXPECT_EQ(read_file(file).value(),
              "{\n  \"added\": [\n    \"nope\",\n    \"obs\",\n    \"twitch\",\n    \"pack_vs_code\"\n  ]\n}");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An older host reading it back keeps the newer host's id too.
    auto again = hub_with_tables(state_handle_new(), EngineContext{}, dir.path(), false);
    integrations_load(*again, file, p);
    EXPECT_EQ(integrations_added(*again, nullptr, {}, p), (V{"obs", "twitch", "pack_vs_code"}));

    // This pack has no Windows program, so adding it is refused with a sentence, and the list
    // checked below does not contain it.
    EXPECT_EQ(integration_set_added(*hub, "pack_logic_pro", true, nullptr, {}, p),
              "Morvik Deck doesn't have that integration.");
    EXPECT_EQ(integration_set_added(*hub, "obs", false, nullptr, {}, p), std::nullopt);
    EXPECT_EQ(added(nullptr), (V{"twitch", "pack_vs_code"}));
}

TEST_F(Catalogue, BrokenFilesCountAsNoneAndAreKeptAside) {
    LogCapture log;
    // Each case pairs a file's text with the part of the log line that names the problem. "not
    // json" fails at column 2 because its "n" could begin "null", but the "o" after it can't.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"not json", "is not valid JSON at line 1, column 2"},
        {R"({"added": "obs"})", R"(can't be used: "added" must be a list of integration ids)"},
        {R"([1])", R"(can't be used: "added" must be a list of integration ids)"},
        // One entry that is not text: the list as written is still the user's.
        {R"({"added": ["obs", 5, "twitch"]})",
         R"(can't be used: "added" must be a list of integration ids (its entry 2 is not text))"},
    };
    for (auto [text, problem] : cases) {
        write(text);
        // Cleared after the write, so the lines compared below come from the load alone.
        log.clear();
        integrations_load(*hub, file, p);
        // With the broken file set aside the default applies again, so the set-up "twitch" counts.
        EXPECT_EQ(added(nullptr, {"twitch"}), (V{"twitch"})) << text;
        // Kept aside before anything can replace it.
        EXPECT_FALSE(std::filesystem::exists(file)) << text;
        std::vector<std::filesystem::path> aside;
        // The end of the copy's name is not fixed, so it is looked up by its beginning. Exactly
        // one match is expected, which is why each round removes its copy at the end.
        for (auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("integrations.json.unreadable-")) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u) << text;
        EXPECT_EQ(read_file(aside[0]).value(), text);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[host] " + file.string() + " " + std::string(problem) +
                                                        "; it is kept as " + aside[0].string() +
                                                        " and the added integrations start from the default"});
        std::filesystem::remove(aside[0]);
    }
    // The next change writes a new file; the copy stays as it was.
    write("not json");
    integrations_load(*hub, file, p);
    EXPECT_EQ(integration_set_added(*hub, "obs", true, nullptr, {}, p), std::nullopt);
    EXPECT_EQ(added(nullptr), (V{"obs"}));
    bool kept = false;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("integrations.json.unreadable-"))
            kept = read_file(e.path()).value() == "not json";
    EXPECT_TRUE(kept);
    // An empty list is a valid choice: it means that nothing is added, and the set-up "twitch"
    // does not bring the default back.
    write(R"({"added": []})");
    integrations_load(*hub, file, p);
    EXPECT_EQ(added(nullptr, {"twitch"}), V{});
    // A missing file gives the default, and its path is remembered: the change below creates
    // missing.json there.
    integrations_load(*hub, dir.path() / "missing.json", p);
    EXPECT_EQ(added(nullptr, {"obs"}), (V{"obs"}));
    // The first change without a file starts from the default list.
    std::vector<std::string_view> obs_set_up = {"obs"};
    // The default, here "obs" from the set-up ids, is written out together with "midi". From then
    // on "obs" stays listed even when it is not passed as set up.
    EXPECT_EQ(integration_set_added(*hub, "midi", true, nullptr, obs_set_up, p), std::nullopt);
    EXPECT_EQ(added(nullptr), (V{"obs", "midi"}));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "missing.json"));
}

TEST_F(Catalogue, WriteFailureLeavesTheListAsItWas) {
    std::filesystem::create_directories(dir.path() / "blocked");
    integrations_load(*hub, dir.path() / "blocked", p);  // a folder where the file should be
    auto err = integration_set_added(*hub, "obs", true, nullptr, {}, p);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->starts_with("cannot ")) << *err;
    // The failed change leaves no trace in memory: "obs" is not listed, and the default with
    // "twitch" still applies.
    EXPECT_EQ(added(nullptr, {"twitch"}), (V{"twitch"}));
}

TEST_F(Catalogue, TheBenchListIsPinned) {
    // The three actions make three integrations used: the scene action its own, the badge in
    // capitals the global pack, and the focused app "Code" the pack whose program is Code.exe.
    Deck deck = deck_with_actions(
        R"([{"action":"obs.scene"},{"action":"system.hotkey","settings":{"badge":"NVIDIA APP"}},
            {"action":"system.focus","settings":{"app":"Code"}}])");
    Json reply = integrations_list(*hub, &deck, {}, p);
    EXPECT_EQ(reply["t"], "integrations");
    const Json& list = reply["list"];
    // The 26 catalogue rows plus the two packs that have a Windows program; the third pack is left
    // out.
    ASSERT_EQ(list.size(), 28u);
    // "added" is true without any file because the deck uses this integration and so puts it in
    // the default list.
    EXPECT_EQ(json_dump(list[0]),
              R"({"added":true,"group":"Your PC","id":"pc","name":"This PC","setup":"none","used":true,)"
              R"("what":"Open apps and websites, press hotkeys, type text, media keys."})");
    EXPECT_EQ(list[2]["id"], "obs");
    EXPECT_EQ(list[2]["used"], true);
    EXPECT_EQ(list[3]["used"], false);
    std::vector<std::string> order;
    for (const auto& e : list) order.push_back(e["id"]);
    EXPECT_EQ(order[11], "pack_nvidia_app");
    // Being used does not add this pack: "used" is true while "added" stays false. It has two
    // shortcuts and both are named in the text.
    EXPECT_EQ(json_dump(list[11]),
              R"({"added":false,"follows":"games","global":true,"group":"Games","id":"pack_nvidia_app",)"
              R"("name":"NVIDIA app","setup":"pack","source":"nvidia.com","used":true,)"
              R"("what":"Shortcut buttons: Record, Replay, and more."})");
    auto vs = std::find(order.begin(), order.end(), "pack_vs_code") - order.begin();
    EXPECT_EQ(order[vs - 1], "calendar");
    // Of the pack's four shortcuts only the first three are named.
    EXPECT_EQ(list[vs]["what"], "Shortcut buttons: Command palette, Quick open, Terminal, and more.");
    EXPECT_EQ(list[vs]["used"], true);
    EXPECT_EQ(list[vs]["follows"], nullptr);
    // The badge as written (not in capitals) does not make the global pack used.
    Deck plain = deck_with_actions(R"([{"action":"system.hotkey","settings":{"badge":"NVIDIA app"}}])");
    Json second = integrations_list(*hub, &plain, {}, p);
    EXPECT_EQ(second["list"][11]["used"], false);
}

TEST(AppLists, RecordsFollowTheirRules) {
    // A value that is text counts as 0, and a missing name is replaced by the id. An empty id, or
    // an entry that is not an object, gives no record at all.
    EXPECT_EQ(firebot_counter_read(J(R"({"id":"c1","value":"7"})")), (FirebotCounter{"c1", "c1", 0}));
    EXPECT_EQ(firebot_counter_read(J(R"({"id":"c1","value":7})")), (FirebotCounter{"c1", "c1", 7}));
    EXPECT_EQ(firebot_counter_read(J(R"({"id":"","value":7})")), std::nullopt);
    EXPECT_EQ(firebot_counter_read(J(R"(["c1"])")), std::nullopt);

    // The list holds 22 entries: a0, a1, the number 5, an empty text, then a2 to a19. The two bad
    // ones are dropped before the limit of 16 is counted, so a2 stands at index 2 and a15 is the
    // last one kept.
    Json args = Json::array();
    for (int i = 0; i < 20; ++i) {
        args.push_back("a" + std::to_string(i));
        if (i == 1) {
            args.push_back(5);
            args.push_back("");
        }
    }
    auto preset = firebot_preset_read(Json{{"id", "p"}, {"name", "P"}, {"args", args}});
    ASSERT_TRUE(preset);
    ASSERT_EQ(preset->args.size(), 16u);
    EXPECT_EQ(preset->args[2], "a2");
    EXPECT_EQ(preset->args[15], "a15");

    // A name with a slash gives no record. Data that is not text is turned into text, so 12
    // becomes "12", and missing data becomes an empty text.
    EXPECT_EQ(firebot_variable_read(J(R"({"name":"a/b","data":1})")), std::nullopt);
    EXPECT_EQ(firebot_variable_read(J(R"({"name":"v","data":12})")), (FirebotVariable{"v", "12"}));
    EXPECT_EQ(firebot_variable_read(J(R"({"name":"v"})")), (FirebotVariable{"v", ""}));
    // A length written as 3.0 is not a whole number and gives 0. The third field is true only when
    // "active" is there and false; when it is missing the field stays false.
    EXPECT_EQ(firebot_queue_read(J(R"({"id":"q","length":3.0})")), (FirebotQueue{"q", "q", false, 0}));
    EXPECT_EQ(firebot_queue_read(J(R"({"id":"q","active":false,"length":3})")), (FirebotQueue{"q", "q", true, 3}));
    EXPECT_EQ(firebot_timer_read(J(R"({"id":"t","active":"yes"})")), (FirebotTimer{"t", "t", false}));
    // 71 characters: one control character and 70 n. The control character goes first and then the
    // cut to 64 is made; the other way round only 63 n would be left.
    std::string long_name = "\x01" + std::string(70, 'n');
    EXPECT_EQ(firebot_timer_read(Json{{"id", "t"}, {"name", long_name}})->name, std::string(64, 'n'));

    std::string upper = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
    auto cmd = mixitup_command_read(Json{{"ID", upper}});
    ASSERT_TRUE(cmd);
    // The id is put in lower case, while the missing name is filled with the id as it was written.
    // A missing type and enabled flag give "Commands" and true.
    EXPECT_EQ(*cmd, (MixitupCommand{"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", upper, "Commands", true}));
    // One character short is refused, and so is the right length with a G, which is no hex digit.
    EXPECT_EQ(mixitup_command_read(Json{{"ID", upper.substr(1)}}), std::nullopt);
    EXPECT_EQ(mixitup_command_read(Json{{"ID", "G" + upper.substr(1)}}), std::nullopt);
    EXPECT_EQ(mixitup_command_read(Json{{"ID", upper}, {"Name", "Hi"}, {"Type", "Chat"}, {"IsEnabled", false}})->Type,
              "Chat");
    EXPECT_EQ(mixitup_counter_read(J(R"({"Name":"deaths","Amount":2.5})")), (MixitupCounter{"deaths", 2.5}));
    EXPECT_EQ(mixitup_counter_read(J(R"({"Name":"a/b"})")), std::nullopt);
}

TEST(AppLists, WalkingAList) {
    Json reply = J(R"({"counters":[{"id":"a"},5,{"id":"b","value":2}],"texts":["x",1,"y"]})");
    // The reader runs on each entry, and entries it refuses, here the 5, are skipped. A missing
    // member, or one that is not a list, gives an empty result instead of an error.
    auto counters = list_member_items(reply, "counters", firebot_counter_read);
    ASSERT_EQ(counters.size(), 2u);
    EXPECT_EQ(counters[1].value, 2);
    EXPECT_TRUE(list_member_items(reply, "missing", firebot_counter_read).empty());
    EXPECT_TRUE(list_member_items(J(R"({"counters":{"id":"a"}})"), "counters", firebot_counter_read).empty());
    EXPECT_EQ(list_member_items(reply, "texts", text_item_read), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
