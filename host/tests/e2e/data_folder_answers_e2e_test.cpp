// What the real host says about the data folder's files: a "current" it
// cannot use is kept aside and the start goes on, a start that stops names
// the file and forges no log line, and a save refused by a full disk or a
// read-only folder names the file the user knows and the system's reason.
#include <algorithm>
#include <csignal>
#include <functional>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "core/log.hpp"
#include "support/host_e2e.hpp"
#include "support/surface_client.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

class DataFolderAnswersE2e : public HostE2eTest {
protected:
    fs::path data() const { return tmp.path() / "data"; }
    // The host's run behind `wrapper`, the command that starts it.
    void start_wrapped(std::vector<std::string> args) {
        for (const std::string& a : host_run_args(tmp.path(), engine.url())) args.push_back(a);
        host = std::make_unique<RunningProcess>(args, host_run_env(tmp.path()));
        ASSERT_TRUE(host->wait_for_err("[host] listening on ws://127.0.0.1:")) << host->err();
        std::smatch m;
        const std::string err = host->err();
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on ws://127\.0\.0\.1:([0-9]+))")));
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    // The Bench's reply to `request`.
    Json ask(Json request) {
        SurfaceClient c(port);
        EXPECT_TRUE(c.next());  // hello
        request["qid"] = 1;
        c.send(json_dump(request));
        for (;;) {
            auto f = c.next(10s);
            if (!f) return Json("(no reply)");
            Json reply = json_try_parse(f->text).value_or(Json());
            if (reply.is_object() && reply.value("re", Json()) == 1) return reply;
        }
    }
};

// A "current" the host cannot use, as an editor or a slip may leave it: the
// host starts with no open deck, keeps the file aside as it was and says
// which file and why.
TEST_F(DataFolderAnswersE2e, ACurrentTheHostCannotUseIsKeptAsideAndTheStartGoesOn) {
    struct Case {
        std::string text;
        std::string why;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF" "dk_mine00000001", R"(deck id "\u{feff}dk_mine00000001" is not 1 to 64 of a-z, 0-9 and _)"},
        {"", "it is empty"},
        {"dk_mine 0001", R"(deck id "dk_mine 0001" is not 1 to 64 of a-z, 0-9 and _)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove_all(data());
        fs::create_directories(data() / "decks");
        std::ofstream(data() / "decks" / "current") << c.text;
        start();
        const fs::path current = data() / "decks" / "current";
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(data() / "decks"))
            if (e.path().filename().string().starts_with("current.unreadable-")) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]).value_or("?"), c.text);
        EXPECT_FALSE(fs::exists(current));
        EXPECT_THAT(host->err(), HasSubstr("[deck] " + current.string() + " can't be used (" + c.why +
                                           "); it is kept as " + aside[0].string() +
                                           " and the host starts with no open deck\n"));
        host->signal(SIGINT);
        EXPECT_EQ(host->finish(20s).status, 0);
    }
}

// A start that stops says which file stopped it, and a data folder path
// holding a line break writes no line of its own into the log.
TEST_F(DataFolderAnswersE2e, AStartThatStopsNamesTheFileAndForgesNoLine) {
    const fs::path forged = tmp.path() / "data\n[host] listening on ws://10.0.0.1:1 (forged)";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string names;  // the file the error names
    };
    const Case cases[] = {
        {"a vault.key linked to nowhere",
         [&](const fs::path& d) { fs::create_symlink(tmp.path() / "nowhere", d / "vault.key"); }, "vault.key"},
        {"two decks and no current",
         [](const fs::path& d) {
             fs::create_directories(d / "decks");
             std::ofstream(d / "decks" / "a.json") << "{}";
             std::ofstream(d / "decks" / "b.json") << "{}";
         },
         "decks"},
    };
    for (const fs::path& folder : {data(), forged}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + " in " + folder.string());
            fs::remove_all(folder);
            fs::create_directories(folder);
            c.make(folder);
            std::vector<std::string> args = host_run_args(tmp.path(), engine.url());
            args[std::find(args.begin(), args.end(), "--data-dir") - args.begin() + 1] = folder.string();
            ProcessResult end = run_process(args);
            EXPECT_EQ(end.status, 1) << end.err;
            EXPECT_THAT(end.err, HasSubstr(log_escape((folder / c.names).string()))) << end.err;
            EXPECT_FALSE(std::regex_search(end.err, std::regex("\n *\\[host\\] listening on ws://10\\.0\\.0\\.1")))
                << end.err;
        }
    }
}

// On a full disk and on a read-only folder, every settings save the Bench
// asks for is refused naming the settings file and the system's reason,
// never a temporary file.
TEST_F(DataFolderAnswersE2e, AFailedSaveNamesItsFileAndTheSystemsReason) {
    const std::vector<std::pair<Json, std::string>> saves = {
        {{{"t", "obs_set"}, {"url", "ws://127.0.0.1:4455"}, {"password", "p"}}, "obs.json"},
        {{{"t", "app_set"}, {"id", "streamerbot"}, {"url", "ws://127.0.0.1:8080"}}, "streamerbot.json"},
        {{{"t", "midi_set"}, {"listen", Json::array({"Keys"})}}, "midi.json"},
        {{{"t", "osc_in_set"}, {"port", 9000}}, "osc-in.json"},
        {{{"t", "mackie_set"}, {"to_daw", "Synth"}, {"from_daw", "Synth"}}, "mackie.json"},
    };
    // A first start makes the folder's key, which the mounted folders copy.
    const fs::path made = tmp.path() / "made";
    start();
    host->signal(SIGINT);
    ASSERT_EQ(host->finish(20s).status, 0);
    fs::rename(data(), made);
    fs::create_directories(data());
    // A disk of its own holding a copy of that folder, filled to its last
    // byte, in a mount namespace of the host.
    const std::string fill = "mount -t tmpfs -o size=512k none \"$0\" && cp -a '" + made.string() +
                             "'/. \"$0\"/ && { cat /dev/zero > \"$0/filler\" 2>/dev/null; true; } && exec \"$@\"";
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full disk" : "read-only folder");
        if (full) {
            start_wrapped({"/usr/bin/unshare", "-m", "sh", "-c", fill, data().string()});
        } else {
            // The folder made read-only once the host runs; the host may not
            // pass over its mode, as root otherwise would.
            fs::remove_all(data());
            fs::copy(made, data(), fs::copy_options::recursive);
            start_wrapped({"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
            fs::permissions(data(), fs::perms::owner_read | fs::perms::owner_exec);
        }
        const std::string why = full ? "No space left on device (os error 28)" : "Permission denied (os error 13)";
        for (const auto& [request, file] : saves) {
            SCOPED_TRACE(request.dump());
            Json reply = ask(request);
            ASSERT_EQ(reply.value("t", ""), "error") << reply;
            const std::string said = reply.value("error", "");
            EXPECT_THAT(said, HasSubstr((data() / file).string() + ": " + why));
            EXPECT_THAT(said, testing::Not(HasSubstr(".tmp")));
        }
        host->signal(SIGINT);
        host->finish(20s);
        fs::permissions(data(), fs::perms::owner_all);
    }
}

}  // namespace
