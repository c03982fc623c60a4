#pragma once
// The real host for an integration's end-to-end tests: a temporary data
// folder (settings files written before the start), a fake engine, and the
// command line pointed at the host's surface port.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/fake_engine.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"

namespace morvik::test {

// A [1, 1] button of a test deck in cell `x`, counted `per_row` cells a row,
// whose "down" runs one action.
inline Json tile(const std::string& id, int x, const std::string& action, const Json& settings, int per_row = 8) {
    return {{"id", id},
            {"cells", {{"up", {x % per_row, x / per_row, 1, 1}}}},
            {"kind", "button"},
            {"triggers", {{"down", {{{"action", action}, {"settings", settings}}}}}}};
}

// The host's whole log on the test's output once the test has failed, so a
// failure seen once (a rare timing) can be read afterwards: the assertions
// show only the log as it was when each was checked.
inline void host_log_on_failure(const std::string& log) {
    if (!testing::Test::HasFailure()) return;
    std::printf("---- the host's log ----\n%s\n---- end of the host's log ----\n", log.c_str());
    std::fflush(stdout);
}

class HostE2eTest : public testing::Test {
protected:
    void write_data_file(const std::string& file, const std::string& text) {
        std::filesystem::create_directories(tmp.path() / "data");
        std::ofstream(tmp.path() / "data" / file) << text;
    }
    void write_settings(const std::string& file, const Json& json) { write_data_file(file, json.dump()); }
    // `env` ("NAME=value") is set over the test's own environment.
    void start(const std::string& deck = "", const std::vector<std::string>& env = {}) {
        auto started = host_start(tmp.path(), engine.url(), deck, env, start_limit);
        host = std::move(started.process);
        port = started.port;
        ASSERT_NE(port, 0) << host->err();
    }
    ProcessResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), surface_bin());
        args.insert(args.end(), {"--host", "127.0.0.1:" + std::to_string(port)});
        return run_process(args);
    }
    // Whether `state {prefix}` shows this line within `limit`.
    bool state_has(const std::string& prefix, const std::string& line,
                   std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(100)))
            if (cli({"state", prefix}).out.find(line + "\n") != std::string::npos) return true;
        return false;
    }
    // The Bench's reply to `request`, asked on a connection of its own.
    Json bench_ask(Json request) {
        SurfaceClient c(port);
        EXPECT_TRUE(c.next());  // hello
        request["qid"] = 1;
        c.send(json_dump(request));
        for (;;) {
            auto f = c.next(std::chrono::seconds(10));
            if (!f) return Json("(no reply)");
            Json reply = json_try_parse(f->text).value_or(Json());
            if (reply.is_object() && reply.value("re", Json()) == 1) return reply;
        }
    }
    // A one-page deck of buttons in a row; `trigger` (an action and its
    // settings) runs on the press unless it is null.
    static Json button(const std::string& id, int x, const std::string& label, const Json& trigger = Json()) {
        Json t{{"id", id}, {"cells", {{"up", {x, 0, 1, 1}}}}, {"kind", "button"}, {"label", label}};
        if (!trigger.is_null()) t["triggers"] = {{"down", {trigger}}};
        return t;
    }
    static std::string deck_of(const Json& buttons) {
        return Json{{"schema", 2},
                    {"name", "D"},
                    {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", buttons}}}}}
            .dump();
    }

    TempDir tmp;
    FakeEngine engine;
    std::unique_ptr<RunningProcess> host;
    std::uint16_t port = 0;
    // How long `start` waits for the host to listen (a big data folder
    // takes longer to read on a busy machine).
    std::chrono::milliseconds start_limit{std::chrono::seconds(10)};
};

}  // namespace morvik::test
