/*
 * Pins down the command line of the host program from the words typed to the text printed. The
 * first tests feed argument lists to the parser and compare either the command it yields or the
 * exit it asks for, a status with text for standard output and standard error. The later ones
 * follow a one-shot command onwards: its k=v words become typed JSON, that JSON goes into a
 * request, and the reply to it is printed. Requests and replies are plain values here and printing
 * goes to string streams, so the cases need no running host and share no state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "app/cli.hpp"
#include "app/entry.hpp"

using namespace morvik;
using testing::HasSubstr;
using testing::Not;

namespace {

// Puts a program path before the given words, as the first entry of an argument list. The path has
// folders in it while the usage text is expected to read "Usage: morvik-surface", so a parser that
// echoed the path as typed would fail the tests that use this helper.
std::vector<std::string> words(std::initializer_list<const char*> rest) {
    std::vector<std::string> args{"/usr/local/bin/morvik-surface"};
    for (const char* w : rest) args.emplace_back(w);
    return args;
}

// For words that must parse. GoogleTest's fatal ASSERT macros need a function returning void, so a
// refusal is recorded with ADD_FAILURE, together with the status and both texts, and the function
// still returns a value.
CliCommand parsed(std::initializer_list<const char*> rest) {
    auto r = cli_try_parse(words(rest));
    if (!r) {
        ADD_FAILURE() << "status " << r.error().status << "\n" << r.error().out << r.error().err;
        // Only a filler after the recorded failure. A caller that asks std::get for another
        // command type gets std::bad_variant_access from it, which ends that test as well.
        return morvik::Run{};
    }
    return r->command;
}

// The counterpart for words that must not run a command. Help and version come back this way too,
// so being stopped does not by itself mean an error; the status tells the two apart.
CliExit stopped(std::initializer_list<const char*> rest) {
    auto r = cli_try_parse(words(rest));
    if (r) {
        ADD_FAILURE() << "parsed where it should have stopped";
        // Status -1 matches neither the 0 nor the 2 the tests expect, so the checks that follow
        // fail too instead of passing by chance.
        return CliExit{-1, "", ""};
    }
    return r.error();
}

}  // namespace

TEST(CliParse, RunDefaults) {
    // The namespace is spelled out because a test body is a member of a class derived from
    // testing::Test, which has a member named Run that plain lookup would find first.
    morvik::Run expected;
    expected.engine = "ws://127.0.0.1:9001";
    expected.listen = "127.0.0.1:9002";
    expected.window = "127.0.0.1:9003";
    expected.lan_listen = "0.0.0.0:9010";
    // Comparing whole structs also covers the fields not set above: the flags, the deck and the
    // folders must equal those of a default-constructed command.
    EXPECT_EQ(std::get<morvik::Run>(parsed({"run"})), expected);
}

TEST(CliParse, RunWithEveryOption) {
    // Values are given in both accepted forms, as a separate word and, for the export folder,
    // joined with an equals sign.
    auto run = std::get<morvik::Run>(parsed({"run", "--engine", "ws://e:1", "--listen", "192.168.1.5:9002", "--deck", "d.json",
                                     "--window", "w:3", "--window-dir", "wd", "--dry-run", "--lan", "--phone",
                                     "--lan-listen", "0.0.0.0:1", "--no-mdns", "--host-label", "Studio PC",
                                     "--data-dir", "data", "--export-dir=exports"}));
    EXPECT_EQ(run.engine, "ws://e:1");
    EXPECT_EQ(run.listen, "192.168.1.5:9002");  // refusing it is the start-up's decision
    EXPECT_EQ(run.deck, std::filesystem::path("d.json"));
    EXPECT_EQ(run.window, "w:3");
    EXPECT_EQ(run.window_dir, std::filesystem::path("wd"));
    EXPECT_TRUE(run.dry_run && run.lan && run.phone && run.no_mdns);
    EXPECT_EQ(run.lan_listen, "0.0.0.0:1");
    EXPECT_EQ(run.host_label, "Studio PC");
    EXPECT_EQ(run.data_dir, std::filesystem::path("data"));
    EXPECT_EQ(run.export_dir, std::filesystem::path("exports"));
}

TEST(CliParse, LanListenIsAcceptedWithoutLan) {
    // The LAN address neither needs the LAN flag nor switches it on; it is stored and the flag
    // stays false.
    auto run = std::get<morvik::Run>(parsed({"run", "--lan-listen", "10.0.0.2:9010"}));
    EXPECT_FALSE(run.lan);
    EXPECT_EQ(run.lan_listen, "10.0.0.2:9010");
}

TEST(CliParse, ActKeepsItsWordsWhereverHostStands) {
    const Act expected{"morvik.mixer.toggle_mute", {"ch=0", "on=true"}, "127.0.0.1:7000"};
    // The host option may stand after, before or between the parameters. It is taken out with its
    // value, and the remaining words keep their order.
    EXPECT_EQ(std::get<Act>(parsed({"act", "morvik.mixer.toggle_mute", "ch=0", "on=true", "--host", "127.0.0.1:7000"})),
              expected);
    EXPECT_EQ(std::get<Act>(parsed({"act", "--host", "127.0.0.1:7000", "morvik.mixer.toggle_mute", "ch=0", "on=true"})),
              expected);
    EXPECT_EQ(std::get<Act>(parsed({"act", "morvik.mixer.toggle_mute", "ch=0", "--host", "127.0.0.1:7000", "on=true"})),
              expected);
    // Without a host option the command falls back to the same address that the run command
    // listens on by default.
    EXPECT_EQ(std::get<Act>(parsed({"act", "obs.scene"})), (Act{"obs.scene", {}, "127.0.0.1:9002"}));
    // Words that look like subcommands are parameters here.
    EXPECT_EQ(std::get<Act>(parsed({"act", "run", "state", "k"})).params, (std::vector<std::string>{"state", "k"}));
}

TEST(CliParse, EveryWordAfterTheMarkIsOneMoreParameter) {
    struct Case {
        std::vector<std::string> words;
        Act expected;
    };
    // Only the first "--" is a mark and is dropped. After it even "--host" and a second "--" are
    // plain parameters, so in the fourth case the host keeps its default. Before the verb the mark
    // does not count as the verb: "-- v a=1" still gives verb v with one parameter.
    const std::vector<Case> cases = {
        {{"act", "v", "a=1", "--", "b=2"}, {"v", {"a=1", "b=2"}, "127.0.0.1:9002"}},
        {{"act", "v", "--", "a=1"}, {"v", {"a=1"}, "127.0.0.1:9002"}},
        {{"act", "v", "--"}, {"v", {}, "127.0.0.1:9002"}},
        {{"act", "v", "--", "--host", "x=1", "--"}, {"v", {"--host", "x=1", "--"}, "127.0.0.1:9002"}},
        {{"act", "--", "v", "a=1"}, {"v", {"a=1"}, "127.0.0.1:9002"}},
        {{"act", "v", "--host", "h:1", "a=1", "--", "-b=2", "run"}, {"v", {"a=1", "-b=2", "run"}, "h:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        std::vector<std::string> args{"morvik-surface"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        auto r = cli_try_parse(args);
        // Fatal, because the next line reads the command, which is there only when parsing
        // succeeded.
        ASSERT_TRUE(r) << r.error().err;
        EXPECT_EQ(std::get<Act>(r->command), c.expected);
    }
}

TEST(CliParse, UsageErrorsNameWhatWasRefused) {
    EXPECT_THAT(stopped({"bogus"}).err, HasSubstr("unrecognized subcommand 'bogus'"));
    // The first unknown word decides; a valid subcommand after it does not rescue the line.
    EXPECT_THAT(stopped({"bogus", "run"}).err, HasSubstr("unrecognized subcommand 'bogus'"));
    // The refused words in the order they were given.
    EXPECT_THAT(stopped({"run", "-l", "x"}).err, HasSubstr("The following arguments were not expected: -l x"));
    // One refused word takes the singular wording, several take the plural.
    EXPECT_THAT(stopped({"run", "extra"}).err, HasSubstr("The following argument was not expected: extra"));
    // The state command takes one optional prefix, so "a" is accepted and only "b" and "c" are
    // named.
    EXPECT_THAT(stopped({"state", "a", "b", "c"}).err, HasSubstr("The following arguments were not expected: b c"));
}

TEST(CliParse, PressAndState) {
    EXPECT_EQ(std::get<Press>(parsed({"press", "p1.c3"})), (Press{"p1.c3", "127.0.0.1:9002"}));
    EXPECT_EQ(std::get<Press>(parsed({"press", "--host", "h:1", "p1.c3"})), (Press{"p1.c3", "h:1"}));
    EXPECT_EQ(std::get<main::State>(parsed({"state"})), (main::State{std::nullopt, "127.0.0.1:9002"}));
    EXPECT_EQ(std::get<main::State>(parsed({"state", "mixer."})), (main::State{"mixer.", "127.0.0.1:9002"}));
}

TEST(CliParse, UsageErrorsEndWithStatusTwoOnStandardError) {
    // The last case shows that an option belongs after its subcommand: "--engine" is refused in
    // front of "run".
    const std::vector<std::vector<std::string>> cases = {
        {"bogus"},
        {"run", "-l", "x"},                    // no short forms
        {"run", "--dry-run", "--dry-run"},     // a flag at most once
        {"run", "--dry-run=true"},             // a flag takes no value
        {"run", "--engine", "a", "--engine", "b"},
        {"run", "--engine"},                   // an option without its value
        {"run", "--host", "x"},                // an option of another subcommand
        {"run", "--version"},                  // only the top command has a version
        {"run", "extra"},
        {"act"},                               // no verb
        {"act", "v", "--host", "a", "--host", "b"},
        {"press"},
        {"press", "a", "b"},
        {"state", "a", "b"},
        {"--engine", "x", "run"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"morvik-surface"};
        args.insert(args.end(), c.begin(), c.end());
        SCOPED_TRACE(testing::PrintToString(c));
        auto r = cli_try_parse(args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 2);
        EXPECT_TRUE(r.error().out.empty());
        EXPECT_THAT(r.error().err, HasSubstr("Usage: morvik-surface"));
    }
}

TEST(CliParse, NoArgumentsPrintsTheHelpOnStandardError) {
    // Giving no words prints the help yet counts as a usage error, unlike asking for help, which
    // ends with status 0 on standard output.
    CliExit exit = stopped({});
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.out.empty());
    EXPECT_THAT(exit.err, HasSubstr("Morvik Deck surface host"));
    EXPECT_THAT(exit.err, HasSubstr("Usage: morvik-surface"));
}

TEST(CliParse, VersionAndHelpGoToStandardOutputWithStatusZero) {
    CliExit version = stopped({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "morvik-surface 1.0.3\n");

    for (auto help : {stopped({"--help"}), stopped({"help"})}) {
        EXPECT_EQ(help.status, 0);
        EXPECT_TRUE(help.err.empty());
        // The four subcommands in their order, each with its about text.
        auto run = help.out.find("run  "), act = help.out.find("act  "), press = help.out.find("press  "),
             state = help.out.find("state  ");
        // Checking the last position is enough. The value for "not found" is the largest size_t,
        // so if an earlier name were missing, the chain of less-than checks below would fail.
        ASSERT_NE(state, std::string::npos) << help.out;
        EXPECT_TRUE(run < act && act < press && press < state) << help.out;
        EXPECT_THAT(help.out, HasSubstr("One-shot: execute a verb through the running host. Params as k=v"));
    }
    for (auto act : {stopped({"act", "--help"}), stopped({"help", "act"})}) {
        EXPECT_EQ(act.status, 0);
        EXPECT_THAT(act.out, HasSubstr("Parameters, e.g. ch=0 on=true pos=0.5 voice=deep"));
    }
    // Asking for help on an unknown subcommand is a usage error, not a help request.
    EXPECT_EQ(stopped({"help", "bogus"}).status, 2);
}

TEST(CliParse, RunHelpListsItsThirteenOptionsInOrder) {
    CliExit help = stopped({"run", "--help"});
    EXPECT_EQ(help.status, 0);
    // The blank after "--lan" keeps it from matching "--lan-listen".
    const char* options[] = {"--engine",   "--listen", "--deck",     "--window",    "--window-dir",
                             "--dry-run",  "--lan ",   "--phone",    "--lan-listen", "--no-mdns",
                             "--host-label", "--data-dir", "--export-dir"};
    size_t at = 0;
    for (const char* opt : options) {
        size_t found = help.out.find(std::string("  ") + opt, at);
        ASSERT_NE(found, std::string::npos) << opt << "\n" << help.out;
        // Each search starts past the previous hit, which enforces the order. It also stops one
        // entry from serving twice: were "--window" missing, its search would hit "--window-dir",
        // and the search for that option would then find nothing.
        at = found + 1;
    }
    EXPECT_THAT(help.out, HasSubstr("Deck document to load (enables `press`)"));
    EXPECT_THAT(help.out, HasSubstr("architecture's \"phone in your hand\" milestone"));
    // This system's own defaults, not another platform's.
    EXPECT_THAT(help.out, HasSubstr("$XDG_CONFIG_HOME/morvik-deck (~/.config/morvik-deck)"));
    EXPECT_THAT(help.out, HasSubstr("two folders above it"));
    EXPECT_THAT(help.out, Not(HasSubstr("APPDATA")));
    EXPECT_THAT(help.out, Not(HasSubstr("next to the current directory")));
}

TEST(ParseParamPairs, TypesEachValue) {
    // Whole numbers stay integers through the signed 64-bit range; one above the maximum becomes a
    // double. Infinities, NaN and 1e400, which overflows a double, become null, as JSON has no
    // such numbers. Only lower-case true and false are booleans, and what fits no rule stays text
    // unchanged, leading blank included. The value "a=b" shows that the pair is split at its first
    // equals sign.
    const std::vector<std::pair<std::string, Json>> cases = {
        {"5", Json(5)},
        {"+5", Json(5)},
        {"-0", Json(0)},
        {"007", Json(7)},
        {"-42", Json(-42)},
        {"9223372036854775807", Json(INT64_MAX)},
        {"-9223372036854775808", Json(INT64_MIN)},
        {"9223372036854775808", Json(9223372036854775808.0)},
        {"1.5", Json(1.5)},
        {"1e3", Json(1000.0)},
        {".5", Json(0.5)},
        {"5.", Json(5.0)},
        {"-2.5E-1", Json(-0.25)},
        {"inf", Json(nullptr)},
        {"-Infinity", Json(nullptr)},
        {"NaN", Json(nullptr)},
        {"1e400", Json(nullptr)},
        {"true", Json(true)},
        {"false", Json(false)},
        {"True", Json("True")},
        {"TRUE", Json("TRUE")},
        {"", Json("")},
        {"+", Json("+")},
        {"-", Json("-")},
        {".", Json(".")},
        {"1e", Json("1e")},
        {"0x10", Json("0x10")},
        {" 5", Json(" 5")},
        {"1_000", Json("1_000")},
        {"a=b", Json("a=b")},
        {"infinit", Json("infinit")},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE("k=" + value);
        auto params = parse_param_pairs({"k=" + value});
        ASSERT_TRUE(params);
        ASSERT_TRUE(params->contains("k"));
        const Json& got = (*params)["k"];
        // The kind is checked apart from the value, so that "5." read as an integer would fail
        // even where 5 and 5.0 compare equal.
        EXPECT_EQ(got.type(), expected.type()) << got.dump();
        EXPECT_EQ(got, expected);
    }
}

TEST(ParseParamPairs, KeysAndOrder) {
    EXPECT_EQ(*parse_param_pairs({}), Json::object());
    // An empty key is accepted; only a word without an equals sign is refused.
    EXPECT_EQ(json_dump(*parse_param_pairs({"=5"})), R"({"":5})");
    // The last value given for a repeated key wins.
    EXPECT_EQ(json_dump(*parse_param_pairs({"a=1", "a=2"})), R"({"a":2})");
    EXPECT_EQ(json_dump(*parse_param_pairs({"b=1", "a=2"})), R"({"a":2,"b":1})");
    // One bad word refuses the whole list, the good pairs around it included, and the message
    // names that word.
    auto bad = parse_param_pairs({"a=1", "k", "b=2"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "parameter 'k' is not k=v");
}

TEST(OneShotRequests, MembersInKeyOrder) {
    EXPECT_EQ(json_dump(act_request("obs.scene", *parse_param_pairs({"name=Main"}))),
              R"({"params":{"name":"Main"},"t":"act","verb":"obs.scene"})");
    // The params member is sent even when empty, whereas a state request without a prefix leaves
    // the prefix member out.
    EXPECT_EQ(json_dump(act_request("x", *parse_param_pairs({}))), R"({"params":{},"t":"act","verb":"x"})");
    EXPECT_EQ(json_dump(press_request("p1.c3")), R"({"control":"p1.c3","t":"press"})");
    EXPECT_EQ(json_dump(state_request()), R"({"t":"state_get"})");
    EXPECT_EQ(json_dump(state_request("mixer.")), R"({"prefix":"mixer.","t":"state_get"})");
}

TEST(PrintOneShotReply, OkPrintsWhatWasSent) {
    // A reply that is ok but lacks "sent" prints null, and object keys are printed in sorted order
    // whatever order they arrived in.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"ok":true,"sent":{"b":[1,2],"a":"x"}})", "OK  sent: {\"a\":\"x\",\"b\":[1,2]}\n"},
        {R"({"ok":true})", "OK  sent: null\n"},
        {R"({"ok":true,"sent":1.5})", "OK  sent: 1.5\n"},
    };
    for (const auto& [reply, line] : cases) {
        std::ostringstream out;
        EXPECT_TRUE(print_one_shot_reply(Json::parse(reply), out));
        EXPECT_EQ(out.str(), line);
    }
}

TEST(PrintOneShotReply, AnythingElseIsAnErrorAndPrintsNothing) {
    // Only the boolean true counts as success, so "true" as text and the number 1 are errors. The
    // message comes from "error" when that is a string; otherwise, and for replies that are not
    // objects, it is "unknown error".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"ok":false,"error":"no such verb"})", "no such verb"},
        {R"({"t":"error","error":"bad frame"})", "bad frame"},
        {R"({"ok":false,"error":7})", "unknown error"},
        {R"({"ok":"true","sent":1})", "unknown error"},
        {R"({"ok":1})", "unknown error"},
        {R"({})", "unknown error"},
        {R"([true])", "unknown error"},
        {R"("ok")", "unknown error"},
    };
    for (const auto& [reply, message] : cases) {
        SCOPED_TRACE(reply);
        std::ostringstream out;
        auto status = print_one_shot_reply(Json::parse(reply), out);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), message);
        EXPECT_EQ(out.str(), "");
    }
}

TEST(PrintStateReply, SortsFiltersAndNotes) {
    const std::string note = "note: no engine snapshot yet -- mixer keys below are defaults, not truth\n";
    struct Case {
        std::string reply;
        std::optional<std::string> prefix;
        std::string out, err;
    };
    // The note appears unless "snapshotted" is the boolean true, even when there are no keys to
    // print. The prefix is plain, case-sensitive text: "mix" keeps both "mixer" and
    // "mixer.ch.1.muted", while "mixer." drops the first. An empty prefix keeps everything, and a
    // nested object stays one line under its top key.
    const std::vector<Case> cases = {
        {R"({"t":"state","v":{"b":1,"a":"x"},"snapshotted":true})", std::nullopt, "a = \"x\"\nb = 1\n", ""},
        {R"({"v":{"b":1,"a":"x"},"snapshotted":false})", std::nullopt, "a = \"x\"\nb = 1\n", note},
        {R"({"v":{"b":null}})", std::nullopt, "b = null\n", note},
        {R"({"v":{"a":1},"snapshotted":"true"})", std::nullopt, "a = 1\n", note},
        {R"({"v":{"mixer":1,"mixer.ch.1.muted":true,"Mixer.ch.1.muted":false,"obs.scene":"A"},"snapshotted":true})",
         "mixer.", "mixer.ch.1.muted = true\n", ""},
        {R"({"v":{"mixer":1,"mixer.ch.1.muted":true,"Mixer.ch.1.muted":false},"snapshotted":true})", "mix",
         "mixer = 1\nmixer.ch.1.muted = true\n", ""},
        {R"({"v":{"a":{"y":[1,{"z":2}],"x":0.5}},"snapshotted":true})", "", "a = {\"x\":0.5,\"y\":[1,{\"z\":2}]}\n",
         ""},
        {R"({"v":{"a":1},"snapshotted":true})", "zzz", "", ""},
        {R"({"t":"error","error":"nope"})", std::nullopt, "", note},
        {R"({"v":[1,2],"snapshotted":true})", std::nullopt, "", ""},
        {R"(42)", std::nullopt, "", note},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        std::ostringstream out, err;
        print_state_reply(Json::parse(c.reply), c.prefix, out, err);
        EXPECT_EQ(out.str(), c.out);
        // The note goes to the error stream alone, so the output stream holds nothing but key
        // lines.
        EXPECT_EQ(err.str(), c.err);
    }
}
