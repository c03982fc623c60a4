// The simulators through the real host with none of the games on this PC:
// the commands fail with their texts, the shared-memory keys get a defined
// false, and a missing X-Plane is logged once per distinct failure.
#include <gtest/gtest.h>

#include <thread>

#include "core/json.hpp"
#include "support/fake_engine.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSimsDeck = R"({"schema":2,"name":"D","pages":[
 {"page_id":"main","name":"Main","kind":"custom","tiles":[
  {"id":"lap","cells":{"up":[0,0,1,1]},"kind":"button","label":"{acc.lap} {ir.lap}",
   "triggers":{"down":[{"action":"xp.press","settings":{"control":"gear"}}]}}]}]})";

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(SimsE2e, NoGameOnThisPc) {
    TempDir tmp;
    FakeEngine engine;
    auto started = host_start(tmp.path(), engine.url(), kSimsDeck);
    ASSERT_NE(started.port, 0) << started.process->err();
    auto cli = [&](std::vector<std::string> args) {
        args.insert(args.begin(), surface_bin());
        args.insert(args.end(), {"--host", "127.0.0.1:" + std::to_string(started.port)});
        return run_process(args);
    };

    ProcessResult chat = cli({"act", "ir.chat", "macro=1"});
    EXPECT_NE((chat.out + chat.err).find("iRacing isn't running."), std::string::npos) << chat.out << chat.err;
    ProcessResult gear = cli({"act", "xp.press", "control=gear"});
    EXPECT_NE((gear.out + gear.err).find("X-Plane isn't answering. Open X-Plane 12"), std::string::npos)
        << gear.out << gear.err;

    // The readers' first passes give the games' presence keys a defined false.
    ProcessResult state;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
        state = cli({"state", "acc."});
        if (state.out.find("acc.running") != std::string::npos) break;
    }
    EXPECT_NE(state.out.find("acc.running"), std::string::npos) << state.out << state.err;
    EXPECT_EQ(state.out.find("true"), std::string::npos) << state.out;

    // Two attempts 3 s apart with the same failure: one line.
    const std::string line = "[x-plane] X-Plane isn't answering at ws://127.0.0.1:8086/api/v3: ";
    ASSERT_TRUE(started.process->wait_for_err(line, 10s)) << started.process->err();
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(count_of(started.process->err(), line), 1u) << started.process->err();
}

}  // namespace
