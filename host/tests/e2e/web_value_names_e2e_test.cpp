// Web values by name on the real host: eight values whose names the name
// server never answers come first in the deck, and a value at "localhost"
// after them shows at once; the host then stops at Ctrl-C within its usual
// time, the eight lookups still under way. Runs inside namespaces of its
// own, where the name server the host asks (127.0.0.1:53) answers nothing.
#include <csignal>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_engine.hpp"
#include "support/net_namespace.hpp"
#include "support/peers/calendar_feed.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWebNamesInside = "MORVIK_WEB_VALUE_NAMES_E2E";

// The deck: eight far values first (two of them pings), then one at
// `near_base`, each shown on a button.
std::string web_names_deck(const std::string& near_base) {
    std::string values;
    std::string tiles;
    for (int i = 0; i < 9; ++i) {
        const bool near = i == 8;
        const std::string id = near ? "wv_near" : fmt::format("wv_far{}", i);
        const std::string url = near ? near_base + "/json" : fmt::format("http://far{}.example/v", i);
        values += fmt::format(R"({}{{"id":"{}","url":"{}","path":"temp.c"{}}})", i > 0 ? "," : "", id, url,
                              i == 6 || i == 7 ? R"(,"kind":"ping")" : "");
        tiles += fmt::format(R"({}{{"id":"t{}","cells":{{"up":[{},0,1,1]}},"kind":"button","label_from":"web.{}"}})",
                             i > 0 ? "," : "", i, i, id);
    }
    return R"({"schema":2,"name":"D","web_values":[)" + values +
           R"(],"pages":[{"page_id":"main","name":"Main","kind":"custom","tiles":[)" + tiles + "]}]}";
}

}  // namespace

TEST(WebValueNamesE2e, InANamespace) {
    if (net_namespace_inside(kWebNamesInside)) GTEST_SKIP() << "the inner run starts the host";
    TempDir tmp;
    name_server_rerun_expect(kWebNamesInside, "WebValueNamesInsideE2e.*", tmp.path(), 3);
}

TEST(WebValueNamesInsideE2e, ALocalValueShowsAtOnceAndTheHostStops) {
    if (!net_namespace_inside(kWebNamesInside)) GTEST_SKIP() << "runs only inside the namespace";
    SilentNameServer names;
    ASSERT_TRUE(names.listening());
    TempDir tmp;
    FakeEngine engine;
    CalendarServer server([](const std::string&) { return http_answer(200, R"({"temp":{"c":21.5}})"); });
    auto host = host_start(tmp.path(), engine.url(), web_names_deck(fmt::format("http://localhost:{}", server.port())));
    ASSERT_NE(host.port, 0) << host.process->err();

    const auto began = std::chrono::steady_clock::now();
    std::string shown;
    while (std::chrono::steady_clock::now() - began < 10s) {
        auto r = run_process({surface_bin(), "state", "web.", "--host", "127.0.0.1:" + std::to_string(host.port)});
        shown = r.out;
        if (shown.find("web.wv_near = \"21.5\"") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_NE(shown.find("web.wv_near = \"21.5\""), std::string::npos) << shown << host.process->err();
    EXPECT_LT(took, 3s) << "the value at localhost waited behind the far names";

    // Every far name is still being looked up: the stop does not wait for them.
    const auto stop_began = std::chrono::steady_clock::now();
    host.process->signal(SIGINT);
    ProcessResult end = host.process->finish(10s);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 3s);
    EXPECT_EQ(end.err.find("did not end within"), std::string::npos) << end.err;
    EXPECT_EQ(server.request_lines().size(), 1u);
}
