// Mix It Up against a fake of its developer API on 127.0.0.1: the refresh's
// status texts, the command and counter lists and their keys, the verbs'
// checks, calls and failures, the 2-second poll, and the Bench's save.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "core/vault.hpp"
#include "deck/deck_names.hpp"
#include "hub/verb_error.hpp"
#include "integrations/mixitup/client.hpp"
#include "integrations/mixitup/keys.hpp"
#include "integrations/mixitup/settings.hpp"
#include "integrations/mixitup/verbs.hpp"
#include "net/lanhttp.hpp"
#include "support/log_capture.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The ids here are 36 characters, hex digits with hyphens after the 8th, 13th, 18th and 23rd.
// Tests name a command in the state by its lower-case id with underscores for the hyphens.
constexpr const char* kId1 = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kId2 = "0A1B2C3D-0000-4000-8000-00000000000B";  // listed in lower case
// Method, path and query make up one key in the fake, so the refresh has to ask with this very
// query to meet the scripted list.
constexpr const char* kCommandsPath = "GET /api/v2/commands?skip=0&pageSize=500";

// Eight rows, of which four are fit to list: "zeta", "Beta", the nameless one and "alpha". The
// other four ids have a wrong length or a character that is neither hex digit nor hyphen. Row
// positions matter: other tests erase row 1 ("Beta") and switch on row 0 ("zeta") by index, so add
// new rows at the end.
std::string commands_body() {
    Json c = Json::array();
    c.push_back({{"ID", kId1}, {"Name", "zeta"}, {"Type", "Chat"}, {"IsEnabled", false}});
    c.push_back({{"ID", kId2}, {"Name", "Beta"}, {"Type", "action"}});
    c.push_back({{"ID", "0a1b2c3d-0000-4000-8000-00000000000c"}, {"Type", "action"}});  // no name: its ID
    c.push_back({{"ID", "0a1b2c3d-0000-4000-8000-0000000000c"}, {"Name", "35 characters"}});
    c.push_back({{"ID", "0a1b2c3d-0000-4000-8000-00000000000g"}, {"Name", "not hex"}});
    c.push_back({{"ID", "0a1b2c3d/000-4000-8000-00000000000d"}, {"Name", "slash"}});
    c.push_back({{"ID", "0a1b2c3d-0000-4000-8000-0000000000?%"}, {"Name", "query"}});
    c.push_back({{"ID", "0a1b2c3d-0000-4000-8000-00000000000e"}, {"Name", "alpha"}});  // no type: "Commands"
    return Json{{"Commands", c}}.dump();
}

// Each entry carries a case: two names that differ in letter case alone, a name with a slash that
// must not be listed, and "Wins" without an amount, which reads as 0.
constexpr const char* kCounters =
    R"({"Counters":[{"Name":"Deaths","Amount":3},{"Name":"deaths","Amount":9},{"Name":"a/b","Amount":1},{"Name":"Wins"}]})";

// Scripts a healthy Mix It Up: the three reads a refresh makes all answer 200. Calling it again
// puts these answers back over ones a test has changed, which the loop over oversized answers
// relies on.
void script(FakeHttpApp& mx) {
    mx.on("GET /api/v2/status/version", 200, R"("1.0.0")");
    mx.on(kCommandsPath, 200, commands_body());
    mx.on("GET /api/v2/counters", 200, kCounters);
}

// Reads one key inside the state's `with` and returns a copy, so no pointer into the tree outlives
// the callback. A key that was never written comes back as "(absent)", which keeps it apart from a
// key set to null when its command or counter went away.
Json mixitup_key(MixitupHandle& h, std::string_view k) {
    return h.state->with([&](StateTree& t) {
        const Json* v = state_get(t, k);
        return v ? *v : Json("(absent)");
    });
}

class MixitupTest : public testing::Test {
protected:
    // A new handle has no address yet, so a test starts out as "not set up" although the fake is
    // already there. `h` is declared after `mx` and so is released before it.
    MixitupTest() : h(mixitup_new(state_handle_new())) {}
    // Changes the address alone. The tests call `refresh` afterwards, because the status, the keys
    // and the lists they check come from asking that address.
    void point_at(uint16_t port) { h->settings.put_for_tests(mixitup::Settings{"127.0.0.1", port}); }
    void refresh() { run_async(mixitup_refresh(h)); }
    // Goes through the whole verb, from its checks to the request and the read that follows, and
    // hands back either success or the error whose `display` text the tests compare.
    VerbResult run(std::string id, Json settings) {
        return run_for_result(mixitup_run_verb(h, std::move(id), std::move(settings)));
    }
    FakeHttpApp mx;
    std::shared_ptr<MixitupHandle> h;
};

// Three situations come before the table: no address, an address where nothing listens, and then a
// fake that answers. The table's rows share one handle, so a row that fails after a good one also
// shows that "connected" is taken back.
TEST_F(MixitupTest, RefreshStatusTexts) {
    struct Case {
        const char* version_body;
        int version_status;
        int commands_status;
        const char* commands_body;
        const char* want;
    };
    // The rows keep `ok.c_str()`, so this string has to live as long as the table does.
    const std::string ok = commands_body();
    // The version is judged before the commands. In the fourth row a proper version body with
    // status 404 already means "something else", though the command list is good. With a good
    // version, a 500 for the commands and a "Commands" that is an object instead of an array end
    // in the same text.
    const Case cases[] = {
        {R"("1.0")", 200, 200, ok.c_str(), "Connected to Mix It Up."},
        {"", 200, 200, ok.c_str(), "Connected to Mix It Up."},  // empty reads as null
        {R"({"v":1})", 200, 200, ok.c_str(),
         "Something else answers at that address, not Mix It Up. Check the port: Mix It Up's is 8911."},
        {R"("1.0")", 404, 200, ok.c_str(),
         "Something else answers at that address, not Mix It Up. Check the port: Mix It Up's is 8911."},
        {R"("1.0")", 200, 500, ok.c_str(),
         "Mix It Up answers but won't list its commands. Update Mix It Up, then try again."},
        {R"("1.0")", 200, 200, R"({"Commands":{}})",
         "Mix It Up answers but won't list its commands. Update Mix It Up, then try again."},
    };
    refresh();
    EXPECT_EQ(h->status.get(), "Mix It Up is not set up.");
    EXPECT_EQ(mixitup_key(*h, "mixitup.connected"), false);
    // `closed_port` gives a port with no listener, so the connection itself fails and no answer is
    // there to judge.
    point_at(closed_port());
    refresh();
    EXPECT_EQ(h->status.get(),
              "Mix It Up is not answering. Open it, then in Services, click Connect beside Developer API.");
    point_at(mx.port());
    mx.on("GET /api/v2/counters", 200, kCounters);
    for (const Case& c : cases) {
        mx.on("GET /api/v2/status/version", c.version_status, c.version_body);
        mx.on(kCommandsPath, c.commands_status, c.commands_body);
        refresh();
        EXPECT_EQ(h->status.get(), c.want) << c.version_body << " " << c.commands_status;
        // The good text is the one outcome that counts as connected, so the expected flag comes
        // from the wanted text and needs no column of its own.
        bool good = std::string_view(c.want) == "Connected to Mix It Up.";
        EXPECT_EQ(mixitup_key(*h, "mixitup.connected"), good) << c.version_body;
        // The state key and the function are checked side by side because they must agree after
        // each refresh.
        EXPECT_EQ(mixitup_is_connected(*h), good);
    }
}

// Its version or its commands answered past the 2 MiB read: Mix It Up is
// there, so it stays connected with the commands and counters it showed,
// and the status says which answer was too long with both sizes.
TEST_F(MixitupTest, AnswersPastTheLimitKeepWhatWasShown) {
    point_at(mx.port());
    script(mx);
    refresh();
    // Sets the baseline: without a counter and some commands shown first, "stays as it was" would
    // hold for an empty list too.
    ASSERT_EQ(mixitup_key(*h, "mixitup.counter.deaths.value"), 9.0);
    const std::size_t listed = mixitup_lists(*h).commands.size();
    ASSERT_GT(listed, 0u);
    // One byte past the limit: 2 x 1,048,576 = 2,097,152, plus 1 is the 2,097,153 in the status.
    // The size told is that of the body alone.
    const std::string big(kLanAnswerMax + 1, ' ');
    struct Case {
        const char* path;
        const char* what;
    };
    // Each pass first restores the good answers and then makes one of the two too long, so the
    // passes don't affect each other.
    for (const Case& c : {Case{"GET /api/v2/status/version", "its version"}, Case{kCommandsPath, "its commands"}}) {
        script(mx);
        mx.on(c.path, 200, big);
        // An empty counter list would clear "deaths" if it were taken over. The value 9 still
        // standing below shows that this round's counters were not applied.
        mx.on("GET /api/v2/counters", 200, R"({"Counters":[]})");
        refresh();
        EXPECT_EQ(h->status.get(), std::string("Mix It Up's answer for ") + c.what +
                                       " is 2,097,153 bytes (2.0 MiB), more than the 2,097,152 bytes (2 MiB) Morvik "
                                       "Deck reads in one answer, so what it showed before stays as it was. If Mix It "
                                       "Up holds very many items, remove those you don't need there; it is read again "
                                       "every few seconds.");
        EXPECT_TRUE(mixitup_is_connected(*h)) << c.path;
        EXPECT_EQ(mixitup_key(*h, "mixitup.connected"), true) << c.path;
        EXPECT_EQ(mixitup_key(*h, "mixitup.counter.deaths.value"), 9.0) << c.path;
        EXPECT_EQ(mixitup_key(*h, "mixitup.command.0a1b2c3d_0000_4000_8000_00000000000b.name"), "Beta") << c.path;
        // The list for the Bench is kept as well as the state keys; they are separate and could
        // drift apart.
        EXPECT_EQ(mixitup_lists(*h).commands.size(), listed) << c.path;
    }
}

// Follows one handle through four steps: a full list, Mix It Up closed, Mix It Up back with less
// to show, and what each step leaves in the keys. The steps build on each other, so their order
// matters.
TEST_F(MixitupTest, ListsKeysAndPrune) {
    // Capturing starts before the refresh, because the line is logged when the status changes to
    // connected.
    LogCapture log;
    point_at(mx.port());
    script(mx);
    refresh();
    EXPECT_EQ(log.matching("[mixitup] Connected to Mix It Up.").size(), 1u);
    MixitupLists l = mixitup_lists(*h);
    std::vector<std::string> names;
    for (const auto& c : l.commands) names.push_back(c.Type + "/" + c.Name);
    // The order is by type and then by name, whatever the letter case: by plain bytes "Chat" would
    // come before "action". The fake sent them as zeta, Beta, the nameless one, alpha, so this
    // isn't the order of arrival. The row without a type sorts under "Commands".
    EXPECT_EQ(names, (std::vector<std::string>{"action/0a1b2c3d-0000-4000-8000-00000000000c", "action/Beta",
                                               "Chat/zeta", "Commands/alpha"}));
    // The fake sent this id in upper case. The list holds it in lower case, which is the spelling
    // the state keys are built from.
    EXPECT_EQ(l.commands[1].ID, "0a1b2c3d-0000-4000-8000-00000000000b");
    EXPECT_EQ(mixitup_key(*h, "mixitup.command.0a1b2c3d_0000_4000_8000_00000000000b.name"), "Beta");
    EXPECT_EQ(mixitup_key(*h, "mixitup.command.0a1b2c3d_0000_4000_8000_00000000000a.on"), false);
    // "Deaths" and "deaths" are two counters: the name that is its own slug
    // keeps it, the other gets a tagged one.
    EXPECT_EQ(mixitup_key(*h, "mixitup.counter.deaths.value"), 9.0);
    // `key_segment` with true gives the tagged form of the name. "Deaths" comes first in the
    // answer and still doesn't get the plain key, so the outcome doesn't hang on the order in
    // which counters are sent.
    EXPECT_EQ(mixitup_key(*h, "mixitup.counter." + key_segment("Deaths", true) + ".value"), 3.0);
    // "Wins" has no rival for "wins", so it takes the plain slug, and its missing amount shows as
    // 0.
    EXPECT_EQ(mixitup_key(*h, "mixitup.counter.wins.value"), 0.0);
    // "a/b" was never written at all: its key is absent, not null.
    EXPECT_EQ(mixitup_key(*h, "mixitup.counter.a_b.name"), "(absent)");

    // Mix It Up closed: only "mixitup.connected" changes.
    point_at(closed_port());
    // A refresh that gets no answer can't tell which commands still exist, so it must not clear
    // their names.
    refresh();
    EXPECT_EQ(mixitup_key(*h, "mixitup.connected"), false);
    EXPECT_EQ(mixitup_key(*h, "mixitup.command.0a1b2c3d_0000_4000_8000_00000000000b.name"), "Beta");

    // Back, without a command and with the counters failing.
    point_at(mx.port());
    Json fewer = Json::parse(commands_body());
    // Row 1 is "Beta". This answer arrives properly, so the command missing from it is really
    // gone, unlike in the closed case above.
    fewer["Commands"].erase(1);
    mx.on(kCommandsPath, 200, fewer.dump());
    // Counters that can't be read don't cost the connection: the status below is still the good
    // one, but the counters shown before are cleared.
    mx.on("GET /api/v2/counters", 500, "");
    refresh();
    EXPECT_EQ(h->status.get(), "Connected to Mix It Up.");
    // `nullptr` compares as JSON null. The keys of something that went away stay in the state with
    // null as their value, for the name and for the other fields alike.
    EXPECT_EQ(mixitup_key(*h, "mixitup.command.0a1b2c3d_0000_4000_8000_00000000000b.name"), nullptr);
    EXPECT_EQ(mixitup_key(*h, "mixitup.command.0a1b2c3d_0000_4000_8000_00000000000b.on"), nullptr);
    EXPECT_EQ(mixitup_key(*h, "mixitup.counter.deaths.name"), nullptr);
    EXPECT_EQ(mixitup_key(*h, "mixitup.counter.deaths.value"), nullptr);
    EXPECT_EQ(mixitup_key(*h, "mixitup.command.0a1b2c3d_0000_4000_8000_00000000000a.name"), "zeta");
}

// Tests the check by itself, with no handle and no server. It looks at the shape of the settings;
// whether the command or counter exists is tested in VerbRuns.
TEST(MixitupVerbCheck, FirstBrokenRule) {
    struct Case {
        const char* id;
        Json settings;
        const char* want;  // nullptr: passes
    };
    // The rows sit at the edges. An id of 35 characters fails and a blank-padded one of 36 passes,
    // so blanks are trimmed first. Arguments pass at 500 characters and fail at 501, and a tab is
    // refused with the same words as a length. A value of -1000000000 passes and 1000000001
    // doesn't. "reset" needs no value, "set" does.
    const Case cases[] = {
        {"mixitup.run", {{"command", "0a1b2c3d-0000-4000-8000-00000000000"}}, "choose the command"},
        {"mixitup.run", {{"command", "0a1b2c3d-0000-4000-8000-00000000000g"}}, "choose the command"},
        {"mixitup.run", {{"command", "0a1b2c3d-0000-4000-8000-0000000000/a"}}, "choose the command"},
        {"mixitup.run", {{"command", kId2}, {"args", std::string(501, 'a')}}, "those arguments are too long"},
        {"mixitup.run", {{"command", kId2}, {"args", "a\tb"}}, "those arguments are too long"},
        {"mixitup.run", {{"command", std::string(" ") + kId2 + " "}, {"args", std::string(500, 'a')}}, nullptr},
        {"mixitup.state", {{"command", kId1}, {"do", "flip"}}, "choose whether it turns the command on or off"},
        {"mixitup.state", {{"command", kId1}, {"do", "toggle"}}, nullptr},
        {"mixitup.counter", {{"counter", "a/b"}, {"do", "add"}, {"value", 1}}, "choose the counter"},
        {"mixitup.counter", {{"counter", std::string(65, 'c')}, {"do", "add"}, {"value", 1}}, "choose the counter"},
        {"mixitup.counter", {{"counter", "c"}, {"do", "sub"}, {"value", 1}}, "choose what it does to the counter"},
        {"mixitup.counter", {{"counter", "c"}, {"do", "reset"}}, nullptr},
        {"mixitup.counter", {{"counter", "c"}, {"do", "set"}}, "give the counter a number"},
        {"mixitup.counter", {{"counter", "c"}, {"do", "add"}, {"value", 1000000001}}, "that number is too big"},
        {"mixitup.counter", {{"counter", "c"}, {"do", "add"}, {"value", -1000000000}}, nullptr},
        {"mixitup.group", Json::object(), "'mixitup.group' is not one of Mix It Up's actions here"},
    };
    for (const Case& c : cases) {
        auto got = mixitup_verb_check(c.id, c.settings);
        // `value_or` turns an unexpected pass into readable text. In the other branch `*got` is
        // evaluated only when the expectation fails, which is when there is a value to print.
        if (c.want) EXPECT_EQ(got.value_or("(passes)"), c.want) << c.settings.dump();
        else EXPECT_FALSE(got) << c.settings.dump() << " -> " << *got;
    }
}

// Shows what goes over the wire for each verb, again without a server. The rows assume settings
// that pass the check.
TEST(MixitupVerbRequest, PathAndBodyPerVerb) {
    struct Case {
        const char* id;
        Json settings;
        const char* method;
        std::string path;
        // nullptr means the request has no body at all, which differs from the "{}" that a counter
        // reset sends.
        const char* body;
    };
    // The arguments lose their outer blanks, and the id keeps the letter case it was given in.
    // "off", "on" and "toggle" become 0, 1 and 2 at the end of the path. The blank in "big wins"
    // becomes %20. "add" posts to "update", and amounts go as floating point, so 5 is sent as 5.0.
    const Case cases[] = {
        {"mixitup.run", {{"command", kId2}, {"args", " a b "}}, "POST", std::string("/api/v2/commands/") + kId2,
         R"({"Arguments":"a b"})"},
        {"mixitup.state", {{"command", kId1}, {"do", "off"}}, "PATCH",
         std::string("/api/v2/commands/") + kId1 + "/state/0", nullptr},
        {"mixitup.state", {{"command", kId1}, {"do", "on"}}, "PATCH",
         std::string("/api/v2/commands/") + kId1 + "/state/1", nullptr},
        {"mixitup.state", {{"command", kId1}, {"do", "toggle"}}, "PATCH",
         std::string("/api/v2/commands/") + kId1 + "/state/2", nullptr},
        {"mixitup.counter", {{"counter", "big wins"}, {"do", "reset"}}, "POST", "/api/v2/counters/big%20wins/reset",
         "{}"},
        {"mixitup.counter", {{"counter", "c"}, {"do", "set"}, {"value", 5}}, "POST", "/api/v2/counters/c/set",
         R"({"Amount":5.0})"},
        {"mixitup.counter", {{"counter", "c"}, {"do", "add"}, {"value", -2.5}}, "POST", "/api/v2/counters/c/update",
         R"({"Amount":-2.5})"},
    };
    for (const Case& c : cases) {
        HttpCall call = mixitup_verb_request(c.id, c.settings);
        EXPECT_EQ(call.method, c.method) << c.settings.dump();
        EXPECT_EQ(call.path, c.path) << c.settings.dump();
        if (c.body) EXPECT_EQ(call.body.value_or("none").dump(), c.body) << c.settings.dump();
        else EXPECT_FALSE(call.body) << c.settings.dump();
    }
}

// Runs the verbs in the order their guards apply: set up, connected, well-formed settings, listed
// in Mix It Up, and last Mix It Up's own answer. The later parts use the lists read by the earlier
// ones.
TEST_F(MixitupTest, VerbRuns) {
    const Json off{{"command", kId1}, {"do", "off"}};
    EXPECT_EQ(run("mixitup.state", off).error().display(), "Mix It Up is not set up");
    point_at(closed_port());
    refresh();
    // The failed refresh is what makes this "not connected"; the verb is turned away before its
    // command is looked up.
    EXPECT_EQ(run("mixitup.state", off).error().display(), "Mix It Up is not connected");
    point_at(mx.port());
    script(mx);
    refresh();

    // Ids that hold "/", "?" or "%" are never listed and never reach a request.
    for (const char* id : {"0a1b2c3d-0000-4000-8000-0000000000?%", "0a1b2c3d/000-4000-8000-00000000000d",
                           "0a1b2c3d-0000-4000-8000-0000000000%2"}) {
        auto r = run("mixitup.run", {{"command", id}});
        ASSERT_FALSE(r) << id;
        // The first two ids stand in `commands_body` and were dropped from the list. The refusal
        // is the one for a bad choice, not "isn't in Mix It Up now", so the shape is checked
        // before the list.
        EXPECT_EQ(r.error().display(), "choose the command");
    }
    // This id is well formed but not listed. With no "name" in the settings the text falls back to
    // the id; the counter below has one, and its "My losses" is shown in place of "Losses".
    EXPECT_EQ(run("mixitup.run", {{"command", "0a1b2c3d-0000-4000-8000-00000000000f"}}).error().display(),
              "0a1b2c3d-0000-4000-8000-00000000000f isn't in Mix It Up now. Pick another in Morvik Deck on your PC.");
    EXPECT_EQ(run("mixitup.counter", {{"counter", "Losses"}, {"do", "reset"}, {"name", "My losses"}}).error().display(),
              "My losses isn't in Mix It Up now. Pick another in Morvik Deck on your PC.");
    // None of the refused verbs got as far as a request, though the refresh before them did reach
    // this fake.
    EXPECT_TRUE(mx.calls().empty());

    // Accepted: the keys show Mix It Up's new values before the verb answers.
    std::string typed = "0A1B2C3D-0000-4000-8000-00000000000A";  // other letter case than the list
    // Scripted under the typed spelling: the id is matched to the list without regard to case and
    // then sent as the button holds it.
    mx.on("PATCH /api/v2/commands/" + typed + "/state/1", 200, "");
    Json on = Json::parse(commands_body());
    on["Commands"][0]["IsEnabled"] = true;
    // The list now says "zeta" is on. The key can turn true below only if the verb reads the list
    // again after its PATCH was accepted.
    mx.on(kCommandsPath, 200, on.dump());
    ASSERT_TRUE(run("mixitup.state", {{"command", typed}, {"do", "on"}}));
    EXPECT_EQ(mixitup_key(*h, "mixitup.command.0a1b2c3d_0000_4000_8000_00000000000a.on"), true);
    auto patched = mx.requests("PATCH /api/v2/commands/" + typed + "/state/1");
    ASSERT_EQ(patched.size(), 1u);
    // A PATCH without a body still states its length as 0.
    EXPECT_NE(patched[0].head.find("Content-Length: 0"), std::string::npos);

    mx.on("POST /api/v2/counters/deaths/set", 200, "");
    // The lists in memory still hold both "Deaths" and "deaths" here; this shorter answer takes
    // effect with the read that follows an accepted verb. The refused "deaths " shows that blanks
    // count in the comparison, though the message prints the name without them.
    mx.on("GET /api/v2/counters", 200, R"({"Counters":[{"Name":"Deaths","Amount":5}]})");
    // Mix It Up is sent the name whole: "deaths " is not its "Deaths".
    EXPECT_EQ(run("mixitup.counter", {{"counter", "deaths "}, {"do", "set"}, {"value", 5}}).error().display(),
              "deaths isn't in Mix It Up now. Pick another in Morvik Deck on your PC.");
    ASSERT_TRUE(run("mixitup.counter", {{"counter", "deaths"}, {"do", "set"}, {"value", 5}}));
    // "Deaths" was listed beside "deaths" above, so it keeps the key it was
    // given then, though it is alone now.
    EXPECT_EQ(mixitup_key(*h, "mixitup.counter." + key_segment("Deaths", true) + ".value"), 5.0);
    // The name goes as the button holds it; the comparison ignored the case.
    auto set = mx.requests("POST /api/v2/counters/deaths/set");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].body, R"({"Amount":5.0})");

    // Refused by Mix It Up.
    struct Refusal {
        int status;
        std::string body;
        std::string want;
    };
    // The detail text is cleaned and cut before it is shown: in the last row the control character
    // goes and 1 "x" plus 199 of the 250 "y" make 200 characters. "Detail" is looked at before
    // "detail", and a null there hides the lower-case one. With no detail the text ends after the
    // colon and blank.
    const Refusal refusals[] = {
        {404, R"({"Detail":"no such command"})", "Mix It Up answered 404: no such command"},
        {400, R"({"detail":"bad amount"})", "Mix It Up answered 400: bad amount"},
        {400, R"({"Detail":null,"detail":"hidden"})", "Mix It Up answered 400: "},
        {500, "", "Mix It Up answered 500: "},
        {404, R"({"Detail":"x\u0001)" + std::string(250, 'y') + R"("})", "Mix It Up answered 404: x" + std::string(199, 'y')},
    };
    const std::string path = std::string("POST /api/v2/commands/") + kId1;
    for (const Refusal& r : refusals) {
        mx.on(path, r.status, r.body);
        auto got = run("mixitup.run", {{"command", kId1}});
        ASSERT_FALSE(got) << r.body;
        EXPECT_EQ(got.error().display(), r.want) << r.body;
    }
}

// Only the verb's POST is held up; the refresh before it is answered as usual, so the time
// measured belongs to the verb alone.
TEST_F(MixitupTest, SlowMixItUpFailsAtThreeSeconds) {
    point_at(mx.port());
    script(mx);
    refresh();
    mx.on(std::string("POST /api/v2/commands/") + kId1, FakeReply{200, "", 0ms, true});
    auto t0 = std::chrono::steady_clock::now();
    auto r = run("mixitup.run", {{"command", kId1}});
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    // The text names the host that was asked and not the app.
    EXPECT_EQ(r.error().display(), "127.0.0.1 did not answer within 3 seconds");
    // The lower bound rules out a failure that comes early for another reason, the upper one a
    // second wait or a retry, which would take about 6 seconds.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 3400ms);
}

TEST(MixitupPoll, RefreshesEveryTwoSecondsFromTheFile) {
    TempDir dir;
    FakeHttpApp mx;
    script(mx);
    // The stream is a temporary, so the file is closed and complete at the end of this statement,
    // before the start below reads it.
    std::ofstream(dir.path() / "mixitup.json") << R"({"host":"127.0.0.1","port":)" << mx.port() << "}";
    auto h = mixitup_new(state_handle_new());
    boost::asio::io_context ioc;
    mixitup_start(h, dir.path() / "mixitup.json", ioc.get_executor());
    // A second loop would send probes of its own and spoil the count of three below.
    mixitup_start(h, std::nullopt, ioc.get_executor());  // once only
    // 4.5 seconds ends between the third probe at about 4 and a fourth at about 6, which leaves
    // half a second of slack for a slow machine.
    std::thread t([&] { ioc.run_for(4500ms); });
    t.join();
    auto probes = mx.requests("GET /api/v2/status/version");
    ASSERT_EQ(probes.size(), 3u);  // at 0, about 2 and about 4 seconds
    for (size_t i = 1; i < probes.size(); ++i) {
        auto gap = probes[i].at - probes[i - 1].at;
        // The pause is at least the full 2 seconds; the time a refresh takes comes on top, hence
        // the 400 ms above it.
        EXPECT_GE(gap, 2000ms);
        EXPECT_LT(gap, 2400ms);
    }
    EXPECT_TRUE(mixitup_is_connected(*h));
    EXPECT_EQ(*vault_load_or_migrate(dir.path() / "mixitup.json"),
              R"({"host":"127.0.0.1","port":)" + std::to_string(mx.port()) + "}");  // sealed in place, same text
}

TEST(MixitupSettings, BenchSaveAndView) {
    TempDir dir;
    auto h = mixitup_new(state_handle_new());
    // With nothing saved the view still offers the usual address, while "set_up" is false.
    EXPECT_EQ(mixitup_app_info(*h), Json::parse(R"({"t":"app","id":"mixitup","set_up":false,"url":"127.0.0.1:8911",
        "has_password":false,"connected":false,"status":"Mix It Up is not set up."})"));
    fs::path p = dir.path() / "mixitup.json";
    // Ties the settings to their file, which doesn't exist yet, and to the parser for its text.
    // The saves below write to this path.
    h->settings.start_once_text(p, host_port_parse);
    // Blanks, the scheme and the path after the port are stripped, so a pasted API address is as
    // good as a bare host and port.
    ASSERT_TRUE(mixitup_app_set(*h, " http://192.168.1.5:8911/api/v2/ ", false));
    EXPECT_EQ(h->settings.copy(), (mixitup::Settings{"192.168.1.5", 8911}));
    EXPECT_EQ(host_port_parse(*vault_load_or_migrate(p)), (mixitup::Settings{"192.168.1.5", 8911}));
    // A port above 65535 gets the message about the port; text that can't be an address gets the
    // one about its form.
    EXPECT_EQ(mixitup_app_set(*h, "127.0.0.1:99999", false).error().message(), "Mix It Up's port is a number, like 8911");
    EXPECT_EQ(mixitup_app_set(*h, "a b", false).error().message(), "Mix It Up's address looks like 127.0.0.1:8911");
    // Neither refused text replaced the address saved before.
    EXPECT_EQ(mixitup_app_info(*h)["url"], "192.168.1.5:8911");

    // A plain file stands where a folder is needed, so nothing can be created below it. Unlike
    // taking away write permission, this also stops a test that runs as root.
    fs::path blocked = dir.path() / "plain-file";
    std::ofstream(blocked) << "x";
    auto stuck = mixitup_new(state_handle_new());
    stuck->settings.start_once_text(blocked / "mixitup.json", host_port_parse);
    EXPECT_FALSE(mixitup_app_set(*stuck, std::nullopt, false));
    // A write that fails must not leave settings in memory that the disk doesn't have.
    EXPECT_FALSE(stuck->settings.present());
    // The last argument is what removes the settings: the call on `stuck` above also passed no
    // address, but with false.
    ASSERT_TRUE(mixitup_app_set(*h, std::nullopt, true));
    EXPECT_FALSE(fs::exists(p));
}

}  // namespace
