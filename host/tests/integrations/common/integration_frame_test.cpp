// The pieces every integration client shares: the writer task, the
// obs-websocket authentication, the back-off, the status text, the prune of
// vanished items, the lenient settings starter with its save-first and clear
// rules, and the message limit of integration WebSockets.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "core/async.hpp"
#include "core/fsutil.hpp"
#include "core/vault.hpp"
#include "integrations/common/backoff.hpp"
#include "integrations/common/host_port.hpp"
#include "integrations/common/prune.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/common/status.hpp"
#include "integrations/common/tool_settings.hpp"
#include "integrations/common/ws_paced.hpp"
#include "integrations/common/ws_auth.hpp"
#include "integrations/common/ws_writer.hpp"
#include "platform/key_protector.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

// ---- ws_auth_response ----

TEST(WsAuth, MatchesTheObsWebsocketRecipe) {
    // secret = base64(sha256("supersecret" + salt)); answer = base64(sha256(secret + challenge)),
    // worked out independently with Python's hashlib and base64.
    EXPECT_EQ(ws_auth_response("supersecret", "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=",
                               "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
              "sQBlPUYd9mki/3XVFBp4Pt08FCMWdMVIqnFWdEitUME=");
    EXPECT_EQ(ws_auth_response("", "", "").size(), 44u);
    EXPECT_NE(ws_auth_response("a", "b", "c"), ws_auth_response("a", "b", "d"));
}

// ---- back-off ----

TEST(Backoff, DoublesToTenSecondsAndResetsOnlyOnASettingsChange) {
    Backoff b;
    std::vector<long> waits;
    for (int i = 0; i < 6; ++i) {
        b.failed();
        waits.push_back(static_cast<long>(b.delay().count()));
    }
    EXPECT_EQ(waits, (std::vector<long>{2000, 4000, 8000, 10000, 10000, 10000}));
    b.reset();
    EXPECT_EQ(b.delay(), 1000ms);
    Backoff meld{3000ms, 6000ms};
    meld.failed();
    meld.failed();
    EXPECT_EQ(meld.delay(), 6000ms);
}

asio::awaitable<void> timed_waits(std::atomic<uint64_t>* revision, std::shared_ptr<Signal> changed,
                                  std::atomic<bool>* second_started, std::vector<long>* took, std::vector<bool>* cut) {
    for (int round = 0; round < 2; ++round) {
        auto start = std::chrono::steady_clock::now();
        if (round == 1) second_started->store(true);
        auto wait_op = backoff_wait(1000ms, *revision, 0, changed);
        bool c = co_await std::move(wait_op);
        took->push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
        cut->push_back(c);
    }
}

TEST(Backoff, WaitRunsItsWholeTimeOrEndsAtARevisionChange) {
    std::atomic<uint64_t> revision{0};
    auto changed = std::make_shared<Signal>();
    std::atomic<bool> second_started{false};
    std::vector<long> took;
    std::vector<bool> cut;
    std::thread bump([&] {
        // The first wait runs out, though woken midway by a notify that moved
        // nothing; 300 ms into the second the settings move.
        std::this_thread::sleep_for(200ms);
        changed->notify_all();
        while (!second_started.load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(300ms);
        revision.store(1);
        changed->notify_all();
    });
    run_async(timed_waits(&revision, changed, &second_started, &took, &cut));
    bump.join();
    ASSERT_EQ(took.size(), 2u);
    EXPECT_FALSE(cut[0]);
    EXPECT_GE(took[0], 1000);
    EXPECT_LT(took[0], 1500);  // loose: a loaded machine wakes late
    EXPECT_TRUE(cut[1]);
    EXPECT_GE(took[1], 300);
    EXPECT_LT(took[1], 900);  // seen when notified, not at the end
}

// ---- status ----

TEST(StatusText, LogsOnlyChangesAndEscapesWhatCameFromOutside) {
    LogCapture log;
    StatusText s("obs", "OBS is not set up.");
    EXPECT_FALSE(s.set("OBS is not set up."));
    EXPECT_TRUE(s.set("Connected to OBS."));
    EXPECT_FALSE(s.set("Connected to OBS."));
    EXPECT_TRUE(s.set("at ws://x\n[host] forged"));
    EXPECT_EQ(s.get(), "at ws://x\n[host] forged");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[obs] Connected to OBS.");
    EXPECT_EQ(lines[1].find('\n'), std::string::npos);
    EXPECT_TRUE(lines[1].starts_with("[obs] at ws://x"));
}

// ---- prune ----

TEST(PruneVanished, GoneItemsGoNullThenLeaveTheTreeAndTheRestStays) {
    StateTree t = state_new();
    for (std::string item : {"cam", "mic", "old", "old_2"}) {
        state_set(t, "obs.input." + item + ".name", item);
        state_set(t, "obs.input." + item + ".muted", true);
    }
    state_set(t, "obs.input.old.playing", true);
    state_set(t, "obs.input.orphan.muted", true);  // keys without a name are an item too
    state_set(t, "obs.scene.old.name", "old");     // another prefix: untouched
    std::set<std::string, std::less<>> kept{"cam", "mic", "old_2"};
    t.changed.clear();
    EXPECT_EQ(prune_vanished(t, "obs.input.", kept), 2u);
    // Every key of a gone item holds null until the tick has taken it.
    for (std::string_view k : {"obs.input.old.name", "obs.input.old.muted", "obs.input.old.playing",
                               "obs.input.orphan.muted"}) {
        ASSERT_NE(state_get(t, k), nullptr) << k;
        EXPECT_TRUE(state_get(t, k)->is_null()) << k;
        EXPECT_TRUE(t.changed.contains(k)) << k;
    }
    EXPECT_EQ(*state_get(t, "obs.input.old_2.muted"), true);
    EXPECT_EQ(*state_get(t, "obs.scene.old.name"), "old");
    // Cleared once: a second prune before the tick finds nothing to do.
    EXPECT_EQ(prune_vanished(t, "obs.input.", kept), 0u);
    EXPECT_EQ(state_retired_drop(t), 4u);
    EXPECT_EQ(state_keys_with_prefix(t, "obs.input."),
              (std::vector<std::string>{"obs.input.cam.muted", "obs.input.cam.name", "obs.input.mic.muted",
                                        "obs.input.mic.name", "obs.input.old_2.muted", "obs.input.old_2.name"}));
    // An empty list clears everything under the prefix.
    EXPECT_EQ(prune_vanished(t, "obs.input.", {}), 3u);
    state_retired_drop(t);
    EXPECT_TRUE(state_keys_with_prefix(t, "obs.input.").empty());
    EXPECT_EQ(*state_get(t, "obs.scene.old.name"), "old");
}

// ---- settings cell ----

struct Conf {
    std::string url;
    std::string password;
};

Result<Conf> conf_parse(const Json& j) {
    const std::string* url = json_member_str(j, "url");
    if (!url) return std::unexpected(settings_member_refused("url", "text"));
    const std::string* pw = json_member_str(j, "password");
    return Conf{*url, pw ? *pw : ""};
}

std::vector<fs::path> kept_aside(const fs::path& file) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with(file.filename().string() + ".unreadable-")) out.push_back(e.path());
    return out;
}

std::string conf_bytes(const Conf& c) { return json_dump(Json{{"url", c.url}, {"password", c.password}}); }

class SettingsCellTest : public ::testing::Test {
protected:
    void SetUp() override { vault_key_forget_for_tests(); }
    void TearDown() override { vault_key_forget_for_tests(); }
    TempDir dir;
};

// A file the reader refuses is kept aside as it was, whatever is wrong with
// it, and the log and the status say what; the path is kept for the next
// save either way, and the start runs once.
TEST_F(SettingsCellTest, StartKeepsARefusedFileAsideSaysWhyKeepsThePathAndRunsOnce) {
    struct Case {
        std::optional<std::string> file;  // none: no file
        std::string problem;              // empty: read as it is (or no file)
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {"not json", "is not valid JSON at line 1, column 2"},
        {"\xff\xfe{\"url\":\"ws://a\"}", std::string(kVaultDamagedProblem)},
        {R"({"password":"x"})", R"(can't be used: "url" must be text)"},
        {R"({"url":5})", R"(can't be used: "url" must be text)"},
        {std::string(200, '[') + std::string(200, ']'), "is not valid JSON at line 1, column 129"},  // deeper than 128
        {R"({"url":"ws://a","other":1})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.value_or("(none)"));
        TempDir folder;
        fs::path p = folder.path() / "conf.json";
        if (c.file) write_file(p, *c.file);
        LogCapture log;
        SettingsCell<Conf> cell;
        EXPECT_TRUE(cell.start_once(p, conf_parse));
        EXPECT_EQ(cell.present(), c.file && c.problem.empty());
        EXPECT_EQ(cell.path(), p);
        auto aside = kept_aside(p);
        if (c.problem.empty()) {
            EXPECT_TRUE(log.lines().empty());
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(cell.unset_status("Conf is not set up."), "Conf is not set up.");
        } else {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(read_file(aside[0]).value(), *c.file);
            EXPECT_FALSE(fs::exists(p));
            EXPECT_EQ(log.lines(), std::vector<std::string>{"[vault] " + p.string() + " " + c.problem +
                                                            "; it is kept as " + aside[0].string()});
            EXPECT_EQ(cell.unset_status("Conf is not set up."), "Conf is not set up. Its settings file " + c.problem +
                                                                    "; it is kept as " +
                                                                    aside[0].filename().string() + ".");
        }
        EXPECT_FALSE(cell.start_once(folder.path() / "other.json", conf_parse));
        EXPECT_EQ(cell.path(), p);
    }
}

// The shared readers (an address and a secret: Home Assistant, Streamlabs,
// Streamer.bot, VTube Studio; a host and a port: the local apps) name the
// member that is wrong and what it must be, as the Bench words its refusals.
TEST(SettingsReaders, SharedReadersSayWhichMemberIsWrong) {
    auto url_secret = [](std::string_view text) -> std::string {
        auto r = settings_json_parse<UrlSecret>(text, [](const Json& j) { return url_secret_read(j, "token"); });
        return r ? std::string() : r.error().message();
    };
    auto host_port = [](std::string_view text) -> std::string {
        auto r = host_port_parse(text);
        return r ? std::string() : r.error().message();
    };
    struct Case {
        std::function<std::string(std::string_view)> read;
        std::string text, problem;
    };
    const Case cases[] = {
        {url_secret, R"({"url":"ws://a","token":"t"})", ""},
        {url_secret, R"(["ws://a"])", ""},
        {url_secret, R"({"token":"t"})", R"(can't be used: "url" must be text)"},
        {url_secret, R"({"url":"ws://a","token":5})", R"(can't be used: "token" must be text)"},
        {url_secret, R"(["ws://a", "t", "x"])", "can't be used: a list holds the address, then the token"},
        {url_secret, R"([5])", "can't be used: the address (the list's first value) must be text"},
        {url_secret, R"(["ws://a", null])", "can't be used: the token (the list's second value) must be text"},
        {url_secret, R"("ws://a")", "can't be used: it must be a JSON object ({ ... })"},
        {url_secret, "{\"url\":\"ws://a\",}", "is not valid JSON at line 1, column 17"},
        {host_port, R"({"host":"127.0.0.1","port":7472})", ""},
        {host_port, R"({"host":"127.0.0.1","port":"7472"})",
         R"(can't be used: "port" must be a whole number from 0 to 65535)"},
        {host_port, R"({"host":"127.0.0.1","port":70000})",
         R"(can't be used: "port" must be a whole number from 0 to 65535)"},
        {host_port, R"({"port":7472})", R"(can't be used: "host" must be text)"},
        {host_port, R"({"host":"a","host":"b","port":1})", "can't be used: a member is given twice"},
        {host_port, R"(["127.0.0.1"])", "can't be used: a list holds 2 values"},
        {host_port, R"(7472)", "can't be used: it must be a JSON object ({ ... })"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.problem) << c.text;
}

TEST_F(SettingsCellTest, SaveWritesFirstAndAFailedWriteChangesNothing) {
    fs::path p = dir.path() / "conf.json";
    write_file(p, R"({"url":"ws://old"})");
    SettingsCell<Conf> cell;
    cell.start_once(p, conf_parse);
    auto make = [](std::string url) {
        return [url](const std::optional<Conf>& now) -> Result<Conf> {
            if (url.empty()) return fail("an address, please");
            return Conf{url, now ? now->password : ""};
        };
    };
    ASSERT_TRUE(cell.save(make("ws://new"), conf_bytes));
    EXPECT_EQ(cell.copy()->url, "ws://new");
    EXPECT_EQ(cell.revision(), 1u);
    EXPECT_EQ(conf_parse(*settings_file_json(p))->url, "ws://new");

    // A refusal of the record: nothing changes.
    auto refused = cell.save(make(""), conf_bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "an address, please");
    EXPECT_EQ(cell.revision(), 1u);

    // The file cannot be written (its folder is a file, which stops root too).
    fs::path blocked = dir.path() / "plain-file";
    write_file(blocked, "x");
    SettingsCell<Conf> stuck;
    stuck.start_once(blocked / "conf.json", conf_parse);
    EXPECT_FALSE(stuck.save(make("ws://new"), conf_bytes));
    EXPECT_FALSE(stuck.present());
    EXPECT_EQ(stuck.revision(), 0u);
}

TEST_F(SettingsCellTest, ClearDropsTheRecordAndReportsADeletionThatFailed) {
    fs::path p = dir.path() / "conf.json";
    write_file(p, R"({"url":"ws://old"})");
    SettingsCell<Conf> cell;
    cell.start_once(p, conf_parse);
    ASSERT_TRUE(cell.clear());
    EXPECT_FALSE(cell.present());
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(cell.revision(), 1u);
    ASSERT_TRUE(cell.clear());  // already gone: fine

    // A path that cannot be deleted (a folder with something in it).
    fs::path d = dir.path() / "dir.json";
    fs::create_directories(d / "inside");
    SettingsCell<Conf> held;
    held.start_once(d, conf_parse);
    held.put_for_tests(Conf{"ws://x", "secret"});
    auto cleared = held.clear();
    ASSERT_FALSE(cleared);
    EXPECT_NE(cleared.error().message().find("dir.json"), std::string::npos);
    EXPECT_FALSE(held.present());
    EXPECT_EQ(held.revision(), 1u);
}

// With the vault key loaded, a settings file damaged at its first bytes,
// sealed under another key (copied from another PC), or written by hand in a
// shape its reader refuses is kept aside (never sealed) and the status says
// what was wrong until the next save.
TEST_F(SettingsCellTest, AnUnusableFileIsKeptAsideAndTheStatusSaysWhyUntilASave) {
    AccountKeyProtector protector(dir.path() / "state");
    ASSERT_TRUE(vault_key_load(dir.path() / "data", protector));
    fs::path p = dir.path() / "data" / "conf.json";
    ASSERT_TRUE(vault_save(p, R"({"url":"ws://a"})"));
    const std::string sealed = read_file(p).value();
    VaultKey other{};
    other.fill(0x5a);
    struct Case {
        std::string bytes;
        std::string problem;
        std::string kept;  // what the copy aside holds
    };
    const Case cases[] = {
        {std::string(sealed.size(), '\0'), std::string(kVaultDamagedProblem), std::string(sealed.size(), '\0')},
        {sealed.substr(0, 2), "is not valid JSON at line 1, column 1", sealed.substr(0, 2)},
        {vault_seal(other, R"({"url":"ws://a"})").value(), std::string(kVaultOtherKeyProblem), ""},
        {R"({"url": ["ws://a"]})", R"(can't be used: "url" must be text)", R"({"url": ["ws://a"]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        write_file(p, c.bytes);
        LogCapture log;
        SettingsCell<Conf> cell;
        cell.start_once(p, conf_parse);
        EXPECT_FALSE(cell.present());
        EXPECT_FALSE(fs::exists(p));
        auto aside = kept_aside(p);
        ASSERT_EQ(aside.size(), 1u);
        const std::string kept = aside[0].filename().string();
        EXPECT_EQ(read_file(aside[0]).value(), c.kept.empty() ? c.bytes : c.kept);
        EXPECT_EQ(log.matching("[vault] " + p.string() + " " + c.problem + "; it is kept as " + aside[0].string()).size(),
                  1u);
        EXPECT_TRUE(log.matching("encrypted now").empty());
        EXPECT_EQ(cell.unset_status("Conf is not set up."),
                  "Conf is not set up. Its settings file " + c.problem + "; it is kept as " + kept + ".");

        ASSERT_TRUE(cell.save([](const std::optional<Conf>&) -> Result<Conf> { return Conf{"ws://b", ""}; },
                              conf_bytes));
        EXPECT_EQ(cell.unset_status("Conf is not set up."), "Conf is not set up.");
        EXPECT_TRUE(read_file(p).value().starts_with("MKV1"));
        fs::remove(aside[0]);
    }
    vault_key_forget_for_tests();
}

// A client waiting for new settings sleeps on the cell's signal: a save and
// a clear from another thread wake it, a refused save does not.
asio::awaitable<void> two_changes(SettingsCell<Conf>* cell, std::vector<uint64_t>* seen) {
    for (uint64_t at = 0; at < 2; ++at) {
        auto wait_op = revision_wait(cell->revision_counter(), at, cell->changed());
        co_await std::move(wait_op);
        seen->push_back(cell->revision());
    }
}

TEST_F(SettingsCellTest, SaveAndClearWakeAWaiter) {
    fs::path p = dir.path() / "conf.json";
    SettingsCell<Conf> cell;
    cell.start_once(p, conf_parse);
    std::vector<uint64_t> seen;
    std::thread bench([&] {
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(cell.save([](const std::optional<Conf>&) -> Result<Conf> { return fail("no"); }, conf_bytes));
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(cell.save([](const std::optional<Conf>&) -> Result<Conf> { return Conf{"ws://a", ""}; },
                              conf_bytes));
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(cell.clear());
    });
    run_async(two_changes(&cell, &seen));
    bench.join();
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2}));
}

// ---- writer and message limit, over a real WebSocket ----

asio::awaitable<void> writer_round(std::string address, std::vector<std::string> messages, bool stop_after,
                                   bool* later_send_failed) {
    auto ex = co_await asio::this_coro::executor;
    auto connect_op = ws_connect(address, {}, kIntegrationMessageLimit);
    auto conn = co_await std::move(connect_op);
    if (!conn) throw std::runtime_error(conn.error().message());
    WsOutgoing out = ws_outgoing_new(ex);
    WsWriterControl writer = ws_writer_spawn(ex, std::move(conn->sender), out);
    for (auto& m : messages) EXPECT_TRUE(out.sender.try_send(m));
    auto sleep_op = async_sleep(300ms);
    co_await std::move(sleep_op);
    if (stop_after) {
        writer.stop();
        auto settle_op = async_sleep(100ms);
        co_await std::move(settle_op);
        *later_send_failed = !out.sender.try_send("late");
    } else {
        out.sender.reset();  // the last sender: the writer closes its half
        auto settle_op = async_sleep(300ms);
        co_await std::move(settle_op);
    }
}

TEST(WsWriter, SendsInOrderAndClosesItsHalfWhenTheQueueEnds) {
    WsTestServer server(WsScript{});
    bool unused = false;
    run_async(writer_round("ws://" + server.address(), {"one", "two", "three"}, false, &unused));
    ASSERT_TRUE(server.wait_ended(1));
    auto c = server.connections();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].messages, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(c[0].got_close_frame);
}

TEST(WsWriter, StopEndsTheConnectionAndLaterSendsFail) {
    WsTestServer server(WsScript{});
    bool late_failed = false;
    run_async(writer_round("ws://" + server.address(), {"a"}, true, &late_failed));
    EXPECT_TRUE(late_failed);
    ASSERT_TRUE(server.wait_ended(1));
    EXPECT_EQ(server.messages(), (std::vector<std::string>{"a"}));
}

// A peer that does not read: the host's messages fill the socket, then the
// queue; the writer then drops the connection instead of buffering on.
asio::awaitable<void> deaf_round(std::string address, bool* refused, WsRead::What* end) {
    auto ex = co_await asio::this_coro::executor;
    auto connect_op = ws_connect(address, {}, kIntegrationMessageLimit);
    auto conn = co_await std::move(connect_op);
    if (!conn) throw std::runtime_error(conn.error().message());
    WsOutgoing out = ws_outgoing_new(ex);
    WsWriterControl writer = ws_writer_spawn(ex, std::move(conn->sender), out, "deaf");
    // Enough to fill the socket's buffers, a few at a time as a client
    // would send them, then one queue's worth more.
    const std::string big(64 * 1024, 'x');
    for (int i = 0; i < 400 && !writer.stopped(); ++i) {
        out.sender.try_send(big);
        auto turn_op = async_sleep(1ms);
        co_await std::move(turn_op);
    }
    for (std::size_t i = 0; i <= kWsOutgoingMost && !writer.stopped(); ++i) out.sender.try_send("small");
    auto next_op = conn->reader.next(5s);
    WsRead r = co_await std::move(next_op);
    *end = r.what;
    *refused = !out.sender.try_send("late");
    EXPECT_TRUE(writer.stopped());
}

TEST(WsWriter, APeerThatDoesNotReadIsDroppedWhenTheQueueFills) {
    WsScript script;
    script.on_open = {WsStep::wait(10s)};  // reads nothing meanwhile
    WsTestServer server(script);
    LogCapture log;
    bool refused = false;
    WsRead::What end = WsRead::What::message;
    run_async(deaf_round("ws://" + server.address(), &refused, &end));
    EXPECT_TRUE(refused);
    EXPECT_NE(end, WsRead::What::message);
    EXPECT_NE(end, WsRead::What::timeout);
    EXPECT_EQ(log.matching("[deaf] the peer is not reading (8192 messages waiting); closing the connection").size(), 1u);
}

asio::awaitable<std::vector<WsRead>> read_two(std::string address, WsReading reading) {
    auto connect_op = ws_connect(address, {}, kIntegrationMessageLimit, reading);
    auto conn = co_await std::move(connect_op);
    if (!conn) throw std::runtime_error(conn.error().message());
    std::vector<WsRead> got;
    for (int i = 0; i < 2; ++i) {
        auto next_op = conn->reader.next(10s);
        WsRead r = co_await std::move(next_op);
        if (r.what == WsRead::What::message) {
            EXPECT_EQ(r.message.data.size(), kIntegrationMessageLimit);
            r.message.data.clear();
        }
        got.push_back(std::move(r));
    }
    co_return got;
}

// One byte past the limit ends the connection, and the failure tells the
// message's size and the limit: read on to its end (and thrown away as it
// comes) as long as it is within kWsOversizeRead past the limit, in one frame
// or several; past that, that it was longer.
TEST(WsMessageLimit, SixteenMebibytesPassAndOneByteMoreEndsTheConnectionWithItsSize) {
    struct Case {
        const char* name;
        WsStep over;
        std::uint64_t size;
        bool more;
    };
    const std::uint64_t L = kIntegrationMessageLimit;
    // A text in two frames: the first fits, the second takes it past the limit.
    auto fragments = [](std::uint64_t a, std::uint64_t b) {
        auto head = [](std::uint8_t first, std::uint64_t n) {  // the length in its shortest form
            const int bytes = n < 65536 ? 2 : 8;
            std::string h{static_cast<char>(first), static_cast<char>(bytes == 2 ? 126 : 127)};
            for (int k = bytes - 1; k >= 0; --k) h += static_cast<char>((n >> (8 * k)) & 0xff);
            return h;
        };
        return WsStep::raw(head(0x01, a) + std::string(a, 'c') + head(0x80, b) + std::string(b, 'd'));
    };
    const Case cases[] = {
        {"one frame", WsStep::text(std::string(L + 1, 'b')), L + 1, false},
        {"two frames", fragments(L - 5, 4096), L - 5 + 4096, false},
        {"past what is read on", WsStep::text(std::string(L + kWsOversizeRead + 1, 'e')), L + kWsOversizeRead, true},
    };
    for (WsReading reading : {WsReading::immediate, WsReading::batched}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            WsScript script;
            script.on_open = {WsStep::text(std::string(L, 'a')), c.over};
            WsTestServer server(script);
            auto got = run_for_result(read_two("ws://" + server.address(), reading));
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[0].what, WsRead::What::message);
            ASSERT_EQ(got[1].what, WsRead::What::failed);
            ASSERT_TRUE(got[1].oversize);
            EXPECT_EQ(got[1].oversize->size, c.size);
            EXPECT_EQ(got[1].oversize->more, c.more);
            EXPECT_EQ(got[1].oversize->limit, L);
        }
    }
}

asio::awaitable<std::pair<int, int>> paced_count(std::string address) {
    auto ex = co_await asio::this_coro::executor;
    auto connect_op = ws_connect(address, {}, kIntegrationMessageLimit);
    auto conn = co_await std::move(connect_op);
    if (!conn) throw std::runtime_error(conn.error().message());
    WsPacedReader paced(ex, conn->reader, 300ms);
    int frames = 0, steps = 0;
    for (;;) {
        auto next_op = paced.next();
        WsRead r = co_await std::move(next_op);
        if (r.what == WsRead::What::timeout) {
            ++steps;
            continue;
        }
        if (r.what != WsRead::What::message || r.message.kind == WsMessage::Kind::close) break;
        ++frames;
    }
    co_return std::pair<int, int>{frames, steps};
}

TEST(WsPacedReader, FramesFlowAndAStepIsMarkedEvenWhileTheyDo) {
    // 20 frames 50 ms apart (about a second), then a close.
    WsScript script;
    for (int i = 0; i < 20; ++i) {
        script.on_open.push_back(WsStep::text("f" + std::to_string(i)));
        script.on_open.push_back(WsStep::wait(50ms));
    }
    script.on_open.push_back(WsStep::close());
    WsTestServer server(script);
    auto start = std::chrono::steady_clock::now();
    auto [frames, steps] = run_for_result(paced_count("ws://" + server.address()));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(frames, 20);
    EXPECT_GE(steps, 2);  // a busy connection still looks up every step
    EXPECT_LE(steps, took / 300ms + 1) << "one step per 300 ms, not one per frame";
}

}  // namespace
