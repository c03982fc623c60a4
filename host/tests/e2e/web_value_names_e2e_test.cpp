// Web values by name on the real host: a hundred values whose names the
// name server never answers come first in the deck, and a value at
// "localhost" after them shows at once, while REAPER at "localhost" stays
// connected; the host then stops at Ctrl-C within its usual time, the
// hundred lookups still under way. Runs inside namespaces of its own, where
// the name server the host asks (127.0.0.1:53) answers nothing.
//
// Names on the real host as this PC resolves them. Below an ad-block hosts
// file of 1.5 MiB the user's own names are taken from the file: web values
// at a name the name server answers otherwise and at one it never answers
// both show at once. With a hundred ".local" web values waiting on the
// system's name service (multicast DNS often never answers), one at a
// ".local" name that answers shows at once, and the host stops at Ctrl-C
// without waiting for those calls.
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_engine.hpp"
#include "support/net_namespace.hpp"
#include "support/peers/calendar_feed.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWebNamesInside = "MORVIK_WEB_VALUE_NAMES_E2E";

constexpr int kWebFarNames = 100;

// The deck: the far values first (two of them pings), then one at
// `near_base`, each shown on a button.
std::string web_names_deck(const std::string& near_base) {
    std::string values;
    std::string tiles;
    for (int i = 0; i <= kWebFarNames; ++i) {
        const bool near = i == kWebFarNames;
        const std::string id = near ? "wv_near" : fmt::format("wv_far{}", i);
        const std::string url = near ? near_base + "/json" : fmt::format("http://far{}.example/v", i);
        values += fmt::format(R"({}{{"id":"{}","url":"{}","path":"temp.c"{}}})", i > 0 ? "," : "", id, url,
                              i == 6 || i == 7 ? R"(,"kind":"ping")" : "");
        tiles += fmt::format(R"({}{{"id":"t{}","cells":{{"up":[{},{},1,1]}},"kind":"button","label_from":"web.{}"}})",
                             i > 0 ? "," : "", i, i % 8, i / 8, id);
    }
    return R"({"schema":2,"name":"D","web_values":[)" + values +
           R"(],"pages":[{"page_id":"main","name":"Main","kind":"custom","tiles":[)" + tiles + "]}]}";
}

}  // namespace

TEST(WebValueNamesE2e, InANamespace) {
    if (net_namespace_inside(kWebNamesInside)) GTEST_SKIP() << "the inner run starts the host";
    TempDir tmp;
    // The name server is given more than a lookup's own limit (10 s) per
    // question, as a name server that never answers is by default.
    name_server_rerun_expect(kWebNamesInside, "WebValueNamesInsideE2e.*", tmp.path(), 15);
}

TEST(WebValueNamesInsideE2e, ALocalValueShowsAtOnceAndTheHostStops) {
    if (!net_namespace_inside(kWebNamesInside)) GTEST_SKIP() << "runs only inside the namespace";
    SilentNameServer names;
    ASSERT_TRUE(names.listening());
    TempDir tmp;
    FakeEngine engine;
    CalendarServer server([](const std::string&) { return http_answer(200, R"({"temp":{"c":21.5}})"); });
    FakeHttpApp reaper;
    reaper.on("GET /_/TRANSPORT;TRACK;GET/40364", 200, "TRANSPORT\t0\t0\t0\t1.1\t1.1\nTRACK\t0\t\t0\n");
    std::filesystem::create_directories(tmp.path() / "data");
    std::ofstream(tmp.path() / "data" / "reaper.json") << R"({"host": "localhost", "port": )" << reaper.port() << "}";
    auto host = host_start(tmp.path(), engine.url(), web_names_deck(fmt::format("http://localhost:{}", server.port())));
    ASSERT_NE(host.port, 0) << host.process->err();

    const auto began = std::chrono::steady_clock::now();
    std::string shown;
    while (std::chrono::steady_clock::now() - began < 10s) {
        auto r = run_process({surface_bin(), "state", "web.wv_near", "--host", "127.0.0.1:" + std::to_string(host.port)});
        shown = r.out;
        if (shown.find("web.wv_near = \"21.5\"") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_NE(shown.find("web.wv_near = \"21.5\""), std::string::npos) << shown << host.process->err();
    EXPECT_LT(took, 1s) << "the value at localhost waited behind the far names";
    if (shown.find("web.wv_near = \"21.5\"") != std::string::npos)
        std::printf("[ figure   ] the localhost value showed %lld ms after the host listened, behind %d slow names\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                    kWebFarNames);

    // REAPER at localhost, polled every half second past the lookups' own
    // limit (10 s), is never taken for not answering.
    ASSERT_TRUE(host.process->wait_for_err("[reaper] Connected to REAPER.")) << host.process->err();
    std::this_thread::sleep_for(12s);
    EXPECT_EQ(host.process->err().find("REAPER is not answering"), std::string::npos) << host.process->err();
    EXPECT_GE(reaper.requests("GET /_/TRANSPORT;TRACK;GET/40364").size(), 18u);

    // Far names are still being looked up: the stop does not wait for them.
    const auto stop_began = std::chrono::steady_clock::now();
    host.process->signal(SIGINT);
    ProcessResult end = host.process->finish(10s);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 3s);
    EXPECT_EQ(end.err.find("did not end within"), std::string::npos) << end.err;
    EXPECT_GE(server.request_lines().size(), 1u);
}

namespace {

constexpr const char* kNamesE2eInside = "MORVIK_NAME_LOOKUP_E2E";

// 1.5 MiB of ad-block lines, then the user's own: the web server of the test
// (on 127.0.0.1) under two names.
std::string names_e2e_hosts_lines() {
    std::string lines;
    for (int i = 0; i < 55'000; ++i) lines += fmt::format("0.0.0.0 ad{}.tracker.example\n", i);
    lines += "127.0.0.1 pinned.test quiet.test\n";
    return lines;
}

// One web value per url, each shown on a button.
std::string names_e2e_deck(const std::vector<std::string>& urls) {
    std::string values;
    std::string tiles;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        values += fmt::format(R"({}{{"id":"wv_{}","url":"{}","path":"temp.c"}})", i > 0 ? "," : "", i, urls[i]);
        tiles += fmt::format(R"({}{{"id":"t{}","cells":{{"up":[{},{},1,1]}},"kind":"button","label_from":"web.wv_{}"}})",
                             i > 0 ? "," : "", i, i % 8, i / 8, i);
    }
    return R"({"schema":2,"name":"D","web_values":[)" + values +
           R"(],"pages":[{"page_id":"main","name":"Main","kind":"custom","tiles":[)" + tiles + "]}]}";
}

std::string names_e2e_state(const HostUnderTest& host, const std::string& key) {
    return run_process({surface_bin(), "state", key, "--host", "127.0.0.1:" + std::to_string(host.port)}).out;
}

}  // namespace

TEST(NameLookupE2e, InANamespace) {
    if (net_namespace_inside(kNamesE2eInside)) GTEST_SKIP() << "the inner run starts the host";
    TempDir tmp;
    // The name server is given more than a lookup's own limit per question.
    name_server_rerun_expect(kNamesE2eInside, "NameLookupInsideE2e.*", tmp.path(), 15, names_e2e_hosts_lines());
}

TEST(NameLookupInsideE2e, NamesBelowABigHostsFileComeFromIt) {
    if (!net_namespace_inside(kNamesE2eInside)) GTEST_SKIP() << "runs only inside the namespace";
    // The name server would send one name where nothing listens.
    AnsweringNameServer names(std::map<std::string, std::string>{{"pinned.test", "127.0.0.12"}});
    ASSERT_TRUE(names.listening());
    TempDir tmp;
    FakeEngine engine;
    CalendarServer server([](const std::string&) { return http_answer(200, R"({"temp":{"c":21.5}})"); });
    auto host = host_start(tmp.path(), engine.url(),
                           names_e2e_deck({fmt::format("http://pinned.test:{}/json", server.port()),
                                           fmt::format("http://quiet.test:{}/json", server.port())}));
    ASSERT_NE(host.port, 0) << host.process->err();
    const auto began = std::chrono::steady_clock::now();
    std::string pinned, quiet;
    while (std::chrono::steady_clock::now() - began < 10s) {
        pinned = names_e2e_state(host, "web.wv_0");
        quiet = names_e2e_state(host, "web.wv_1");
        if (pinned.find("\"21.5\"") != std::string::npos && quiet.find("\"21.5\"") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(pinned.find("web.wv_0 = \"21.5\""), std::string::npos) << pinned << host.process->err();
    EXPECT_NE(quiet.find("web.wv_1 = \"21.5\""), std::string::npos) << quiet << host.process->err();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(host.process->err().find("looking it up took"), std::string::npos) << host.process->err();
    host.process->signal(SIGINT);
    EXPECT_EQ(host.process->finish(10s).status, 0);
}

TEST(NameLookupInsideE2e, PendingLocalNamesHoldNeitherAnAnsweringOneNorTheStop) {
    if (!net_namespace_inside(kNamesE2eInside)) GTEST_SKIP() << "runs only inside the namespace";
    AnsweringNameServer names(std::map<std::string, std::string>{{"on.local", "127.0.0.1"}});
    ASSERT_TRUE(names.listening());
    TempDir tmp;
    FakeEngine engine;
    CalendarServer server([](const std::string&) { return http_answer(200, R"({"temp":{"c":21.5}})"); });
    std::vector<std::string> urls;
    for (int i = 0; i < 100; ++i) urls.push_back(fmt::format("http://box{}.local/v", i));
    urls.push_back(fmt::format("http://on.local:{}/json", server.port()));
    auto host = host_start(tmp.path(), engine.url(), names_e2e_deck(urls));
    ASSERT_NE(host.process, nullptr);
    ASSERT_NE(host.port, 0) << host.process->err();
    const auto began = std::chrono::steady_clock::now();
    std::string on;
    while (std::chrono::steady_clock::now() - began < 10s) {
        on = names_e2e_state(host, "web.wv_100");
        if (on.find("web.wv_100 = \"21.5\"") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    const auto shown = std::chrono::steady_clock::now() - began;
    EXPECT_NE(on.find("web.wv_100 = \"21.5\""), std::string::npos) << on << host.process->err();
    EXPECT_LT(shown, 2s) << "on.local waited behind the silent names";
    std::printf("[ figure   ] on.local showed %lld ms after the host listened, beside 100 silent .local names\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(shown).count()));
    // Each silent name is in a call of its own.
    while (threads_named(host.process->pid(), "name lookup") < 100 && std::chrono::steady_clock::now() - began < 10s)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(threads_named(host.process->pid(), "name lookup"), 100) << host.process->err();

    const auto stop_began = std::chrono::steady_clock::now();
    host.process->signal(SIGINT);
    ProcessResult end = host.process->finish(10s);
    const auto took = std::chrono::steady_clock::now() - stop_began;
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.err.find("did not end within"), std::string::npos) << end.err;
    EXPECT_LT(took, 2s) << end.err;
}
