// Settings files and the host identity as a user meets them through the real
// binary: files written by hand in a shape their reader refuses, a settings
// file copied from another data folder, and an identity key damaged while the
// host was away. Each is kept aside and said so; none is sealed over, and
// the start goes on.
#include <csignal>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

class SettingsFilesE2e : public testing::Test {
protected:
    std::vector<std::string> host_args(const fs::path& data, std::vector<std::string> extra = {}) const {
        std::vector<std::string> a{surface_bin(),  "run",          "--engine", "ws://127.0.0.1:" + std::to_string(closed_),
                                   "--listen",     "127.0.0.1:0",  "--window", "127.0.0.1:0",
                                   "--data-dir",   data.string(),  "--window-dir", (tmp.path() / "window").string()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // The account secret of the key wrap goes to the test's own folder; Twitch
    // only ever to ports here that refuse.
    std::vector<std::string> env() const {
        const std::string closed = "127.0.0.1:" + std::to_string(closed_);
        return {"XDG_STATE_HOME=" + (tmp.path() / "state").string(),
                "MORVIK_DECK_TEST_TWITCH=http://" + closed + " http://" + closed + " ws://" + closed + "/ws"};
    }
    // Runs a host on `data` until it listens (and `wait_for` shows), then stops it; its standard error.
    std::string run_once(const fs::path& data, std::vector<std::string> extra = {},
                         std::vector<std::string> wait_for = {}) const {
        RunningProcess host(host_args(data, std::move(extra)), env());
        EXPECT_TRUE(host.wait_for_err("[host] listening on ws://", 30s)) << host.err();
        for (const auto& w : wait_for) EXPECT_TRUE(host.wait_for_err(w, 10s)) << w << "\n" << host.err();
        host.signal(SIGINT);
        ProcessResult done = host.finish(20s);
        EXPECT_EQ(done.status, 0) << done.err;
        return done.err;
    }

    TempDir tmp;
    std::uint16_t closed_ = closed_local_port();
};

std::vector<fs::path> kept_aside(const fs::path& data, const std::string& name) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().starts_with(name + ".unreadable-")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Each settings file written by hand in a shape its own reader refuses is
// kept aside as it was (so the user can still read and mend it), never
// sealed, and the log (and, where the Bench shows one, the status) says
// which member is wrong and what it must be, or where the text stops being
// JSON.
TEST_F(SettingsFilesE2e, HandWrittenSettingsTheirReadersRefuseAreKeptAsideInPlainAndSaidSo) {
    struct Case {
        std::string name, bytes, problem;
        std::string status;  // the status line's start, when the integration shows one at start
    };
    const Case cases[] = {
        {"obs.json", R"({"url": "ws://127.0.0.1:4455", "password": 1234})",
         R"(can't be used: "password" must be text)", "[obs] OBS is not set up."},
        {"twitch.json", R"({"access":"a","refresh":"r","user_id":7,"login":"me"})",
         R"(can't be used: "user_id" must be text)", "[twitch] Twitch is not signed in."},
        {"homeassistant.json", R"(["http://127.0.0.1:8123", 5])",
         "can't be used: the password (the list's second value) must be text", ""},
        {"calendars.json", "// mine\n[]", "is not valid JSON at line 1, column 1", ""},
        {"lights.json", "{\n  \"devices\": {\"id\": \"a\"}\n}", R"(can't be used: "devices" must be a list of lights)",
         ""},
        {"meld.json", "{\n  \"url\": \"ws://127.0.0.1:13376\",\n}", "is not valid JSON at line 3, column 1", ""},
        {"values.json", R"([{"var.x": 1}])", "can't be used: it must be a JSON object ({ ... })", ""},
    };
    const fs::path data = tmp.path() / "data";
    fs::create_directories(data);
    std::vector<std::string> statuses;
    for (const Case& c : cases) {
        put(data / c.name, c.bytes);
        if (!c.status.empty()) statuses.push_back(c.status + " Its settings file " + c.problem);
    }
    const std::string err = run_once(data, {}, statuses);
    EXPECT_THAT(err, testing::Not(HasSubstr("encrypted now")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto aside = kept_aside(data, c.name);
        ASSERT_EQ(aside.size(), 1u) << err;
        EXPECT_EQ(read_file(aside[0]).value(), c.bytes);
        EXPECT_FALSE(fs::exists(data / c.name));
        const std::string then = c.name == "values.json" ? " and the variables start empty" : "";
        EXPECT_THAT(err, HasSubstr("[vault] " + (data / c.name).string() + " " + c.problem + "; it is kept as " +
                                   aside[0].string() + then + "\n"));
        if (!c.status.empty()) {
            EXPECT_THAT(err, HasSubstr(c.status + " Its settings file " + c.problem + "; it is kept as " +
                                       aside[0].filename().string() + ".\n"));
        }
    }
}

// A sealed settings file copied from another data folder (another PC or
// account) is kept aside at start, so the first save from the Bench cannot
// replace it, and the status says so.
TEST_F(SettingsFilesE2e, ASettingsFileSealedElsewhereIsKeptAsideAtStartAndSaidSo) {
    const fs::path there = tmp.path() / "there", here = tmp.path() / "here";
    fs::create_directories(there);
    put(there / "obs.json", R"({"url":"ws://127.0.0.1:4455","password":"pw"})");
    EXPECT_THAT(run_once(there), HasSubstr("[vault] obs.json is encrypted now\n"));
    const std::string sealed = read_file(there / "obs.json").value();
    ASSERT_TRUE(sealed.starts_with("MKV1"));
    fs::create_directories(here);
    put(here / "obs.json", sealed);

    const std::string err = run_once(here, {}, {"[obs] OBS is not set up. Its settings file was saved on another PC"});
    auto aside = kept_aside(here, "obs.json");
    ASSERT_EQ(aside.size(), 1u) << err;
    EXPECT_EQ(read_file(aside[0]).value(), sealed);
    EXPECT_FALSE(fs::exists(here / "obs.json"));
    const std::string problem = "was saved on another PC or user account, and this one can't read it";
    EXPECT_THAT(err, HasSubstr("[vault] " + (here / "obs.json").string() + " " + problem + "; it is kept as " +
                               aside[0].string() + "\n"));
    EXPECT_THAT(err, HasSubstr("[obs] OBS is not set up. Its settings file " + problem + "; it is kept as " +
                               aside[0].filename().string() + ".\n"));
}

// The LAN identity's key with its first 4 bytes zeroed (what a power cut
// can leave): the next start with --lan keeps both files aside, makes a new
// identity, says that paired phones must pair again and listens; the start
// after it keeps the new identity.
TEST_F(SettingsFilesE2e, ADamagedIdentityKeyIsKeptAsideAndLanStartsWithANewOne) {
    const fs::path data = tmp.path() / "data";
    const std::vector<std::string> lan = {"--lan", "--no-mdns", "--lan-listen", "127.0.0.1:0"};
    auto fingerprint = [](const std::string& err) {
        std::smatch m;
        static const std::regex re(R"(\[lan\] host identity: ([0-9a-f]{16})\n)");
        return std::regex_search(err, m, re) ? m[1].str() : "";
    };
    const std::string first = fingerprint(run_once(data, lan, {"[lan] listening on "}));
    ASSERT_FALSE(first.empty());
    std::string key = read_file(data / "identity.key.der").value();
    std::fill_n(key.begin(), 4, '\0');
    put(data / "identity.key.der", key);

    const std::string err = run_once(data, lan, {"[lan] listening on "});
    const std::string second = fingerprint(err);
    ASSERT_FALSE(second.empty()) << err;
    EXPECT_NE(second, first);
    auto cert_aside = kept_aside(data, "identity.cert.der");
    auto key_aside = kept_aside(data, "identity.key.der");
    ASSERT_EQ(cert_aside.size(), 1u) << err;
    ASSERT_EQ(key_aside.size(), 1u) << err;
    EXPECT_EQ(read_file(key_aside[0]).value(), key);
    EXPECT_THAT(err, testing::Not(HasSubstr("encrypted now")));
    EXPECT_THAT(err, HasSubstr("[identity] this PC can't read its saved identity (identity.key.der is not a private "
                               "key (damaged, or not this host's key file)); it is kept aside as " +
                               cert_aside[0].filename().string() + " and " + key_aside[0].filename().string() +
                               " and a new one is made, so paired phones must pair again\n"));

    EXPECT_EQ(fingerprint(run_once(data, lan, {"[lan] listening on "})), second);
    EXPECT_EQ(kept_aside(data, "identity.key.der").size(), 1u);
}

}  // namespace
