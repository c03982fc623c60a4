// The real `morvik-surface` binary: streams, exit statuses and the one-shot
// subcommands against a scripted host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/host_e2e.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik::test;
using testing::HasSubstr;

namespace {

// `args` is taken by value, so putting the binary's path in front changes only this copy, and
// callers pass just the words that follow the program name.
ProcessResult surface(std::vector<std::string> args) {
    args.insert(args.begin(), surface_bin());
    return run_process(args);
}

// Scripts the host's side of one exchange: a hello as soon as the client connects, then `answer`
// for its request. The outer list of `replies` has a single entry, so only one request has a
// scripted answer.
WsScript greets_then(std::string answer) {
    WsScript s;
    s.on_open = {WsStep::hello()};
    s.replies = {{WsStep::text(std::move(answer))}};
    return s;
}

}  // namespace

TEST(CliE2e, NoArgumentsPrintsTheHelpOnStandardErrorWithStatusTwo) {
    auto r = surface({});
    EXPECT_EQ(r.status, 2);
    // Help that nobody asked for must stay off standard output, where a pipe would take it for a
    // result.
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Usage:"));
    EXPECT_THAT(r.err, HasSubstr("state"));
}

TEST(CliE2e, VersionOnStandardOutput) {
    auto r = surface({"--version"});
    EXPECT_EQ(r.status, 0);
    // The whole line is compared, so a new version number in the binary has to be changed here
    // too.
    EXPECT_EQ(r.out, "morvik-surface 1.0.3\n");
    EXPECT_EQ(r.err, "");
}

TEST(CliE2e, UsageErrorsExitWithTwo) {
    // The same flag given twice is the usage error. It ends with 2, while the failures below that
    // come after the command line was understood end with 1.
    auto r = surface({"run", "--dry-run", "--dry-run"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("--dry-run"));
}

TEST(CliE2e, AParameterWithoutEqualsFailsBeforeAnythingIsSent) {
    // The server would answer with success, so a request that slipped out could not pass for the
    // expected failure.
    WsTestServer server(greets_then(R"({"ok":true})"));
    auto r = surface({"act", "obs.scene", "k", "--host", server.address()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: parameter 'k' is not k=v\n");
    // Checks connections and not messages: the parameter must be refused before the client even
    // connects.
    EXPECT_TRUE(server.connections().empty());
}

TEST(CliE2e, NoHostRunningNamesTheUrlAndTheCause) {
    // A port nobody listens on, so the connection is refused at once instead of timing out.
    std::string address = "127.0.0.1:" + std::to_string(closed_local_port());
    auto r = surface({"state", "--host", address});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string head = "Error: cannot reach the host at ws://" + address +
                             " -- is `morvik-surface run` running in another window?\n\nCaused by:\n    ";
    EXPECT_THAT(r.err, testing::StartsWith(head));
    EXPECT_THAT(r.err, HasSubstr("refused"));
}

TEST(CliE2e, ActSendsTheRequestAndPrintsWhatWasSent) {
    WsTestServer server(greets_then(R"({"ok":true,"sent":{"verb":"obs.scene","name":"Main"},"t":"act_result"})"));
    auto r = surface({"act", "obs.scene", "name=Main", "--host", server.address()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The reply has "verb" before "name", yet the output has them sorted: the client parses the
    // reply and prints its "sent" object anew, without "ok" and "t".
    EXPECT_EQ(r.out, "OK  sent: {\"name\":\"Main\",\"verb\":\"obs.scene\"}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(server.messages(),
              std::vector<std::string>{R"({"params":{"name":"Main"},"t":"act","verb":"obs.scene"})"});
}

TEST(CliE2e, PressFailureIsTheHostsError) {
    // The exchange itself works here; "ok":false alone must turn into status 1, with the host's
    // text after "Error: ".
    WsTestServer server(greets_then(R"({"ok":false,"error":"no deck loaded"})"));
    auto r = surface({"press", "p1.c1", "--host", server.address()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: no deck loaded\n");
    EXPECT_EQ(server.messages(), std::vector<std::string>{R"({"control":"p1.c1","t":"press"})"});
}

TEST(CliE2e, StatePrintsTheNoteOnStandardErrorAndTheEntriesOnStandardOutput) {
    // The reply also holds keys outside the asked prefix. Only the `mixer.` one may be printed, so
    // the client filters as well and does not rely on the host for it.
    WsTestServer server(greets_then(R"({"t":"state","v":{"obs.scene":"Main","mixer.ch.1.muted":false,"b":1}})"));
    auto r = surface({"state", "--host", server.address(), "mixer."});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "mixer.ch.1.muted = false\n");
    EXPECT_EQ(r.err, "note: no engine snapshot yet -- mixer keys below are defaults, not truth\n");
    EXPECT_EQ(server.messages(), std::vector<std::string>{R"({"prefix":"mixer.","t":"state_get"})"});
}

// The whole tree of a big host comes as one message far above the
// WebSocket stream's default limit of 16 MiB.
TEST(CliE2e, StateTakesAReplyOfTensOfMegabytes) {
    std::string reply = R"({"snapshotted":true,"t":"state","v":{"a":")";
    // 24 << 20 is 25,165,824 bytes, above the 16,777,216 of the default limit. They sit in the
    // value of "a", which the prefix "b" leaves out, so the whole message must be received while
    // the output stays one line.
    reply.append(24u << 20, 'x');
    reply += R"(","b":1}})";
    WsTestServer server(greets_then(std::move(reply)));
    auto r = surface({"state", "--host", server.address(), "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "b = 1\n");
    EXPECT_EQ(server.messages(), std::vector<std::string>{R"({"prefix":"b","t":"state_get"})"});
}

// scripts/run: options first are `run`'s; a subcommand or nothing is passed
// as it is. Set up and build are stood in for, so only the script's own
// choice is under test.
TEST(ScriptsRun, OptionsFirstGoToRun) {
    const std::filesystem::path src = std::getenv("MORVIK_SOURCE_DIR") ? std::getenv("MORVIK_SOURCE_DIR") : ".";
    morvik::TempDir tmp;
    const auto root = tmp.path();
    std::filesystem::create_directories(root / "scripts");
    std::filesystem::create_directories(root / "build" / "release");
    std::filesystem::copy_file(src / "scripts" / "run", root / "scripts" / "run");
    auto script = [](const std::filesystem::path& p, const std::string& body) {
        // The temporary stream closes at the end of this statement, so the body is on disk before
        // the file is made executable and run.
        std::ofstream(p) << "#!/usr/bin/env bash\n" << body;
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    };
    script(root / "scripts" / "setup", "exit 0\n");
    script(root / "scripts" / "build", "exit 0\n");
    script(root / "build" / "release" / "morvik-surface", "echo \"$*\"\n");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // No arguments become a bare `run`, and leading options get `run` put before them. `--version`
    // is the exception: it starts with dashes but is passed on unchanged.
    for (const Case& c : std::vector<Case>{{{}, "run\n"},
                                           {{"--deck", "x.json"}, "run --deck x.json\n"},
                                           {{"--dry-run"}, "run --dry-run\n"},
                                           {{"state", "mixer."}, "state mixer.\n"},
                                           {{"--version"}, "--version\n"}}) {
        std::vector<std::string> a{"/bin/bash", (root / "scripts" / "run").string()};
        a.insert(a.end(), c.args.begin(), c.args.end());
        auto r = run_process(a);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// A host holding a million keys (saved variables put back at start) still
// answers `state <prefix>` with just those keys: the host filters, so the
// reply is small whatever the tree holds.
class CliBigTree : public HostE2eTest {};

TEST_F(CliBigTree, StateOfAPrefixOnAMillionKeys) {
    constexpr int kKeys = 1'000'000;
    std::string values = "{";
    // Seven digits with leading zeros give every key the same length, so no key is the beginning
    // of another and the prefixes below match a known number of keys.
    for (int i = 0; i < kKeys; ++i) values += fmt::format("{}\"var.flood_{:07}\":{}", i ? "," : "", i, i);
    values += "}";
    // The file has to be in place before start(), since the host reads its kept variables as it
    // starts.
    write_data_file("values.json", values);
    start_limit = std::chrono::seconds(120);
    start();
    ASSERT_TRUE(eventually([&] { return host->err().find("[values] 1000000 variables kept") != std::string::npos; },
                           std::chrono::seconds(60)))
        << host->err();

    auto one = cli({"state", "var.flood_0765432"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, "var.flood_0765432 = 765432\n");

    // A prefix that matches nothing is no error: status 0 and empty output.
    auto none = cli({"state", "twitch.live"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");

    // Six of the seven digits are given, so the matches are 0999990 to 0999999: ten keys, one line
    // each.
    auto some = cli({"state", "var.flood_099999"});
    EXPECT_EQ(some.status, 0) << some.err;
    // The failure text is cut to 200 characters, as a broken filter could print a million lines.
    EXPECT_EQ(std::count(some.out.begin(), some.out.end(), '\n'), 10) << some.out.substr(0, 200);
}
