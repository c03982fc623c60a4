// Applications the host polls over HTTP answering past the 2 MiB it reads:
// the real host against fakes of Firebot and vMix on 127.0.0.1. The answer
// is told once with the app's name and both sizes, what was shown stays, and
// the app is read again as soon as its answer fits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "net/lanhttp.hpp"
#include "support/host_e2e.hpp"
#include "support/peers/fake_http_app.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

// A JSON object `{"<name>": <value>, "pad": "zzz…"}` of exactly `size` bytes.
std::string padded_object(const std::string& name, int value, std::size_t size) {
    std::string head = "{\"" + name + "\":" + std::to_string(value) + ",\"pad\":\"";
    return head + std::string(size - head.size() - 2, 'z') + "\"}";
}

class HttpAnswerLimitE2e : public HostE2eTest {
protected:
    void settings_for(const std::string& file, uint16_t p) {
        write_data_file(file, "{\"host\": \"127.0.0.1\", \"port\": " + std::to_string(p) + "}");
    }
    std::size_t count_err(const std::string& text) {
        const std::string all = host->err();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    bool wait_count(const std::string& text, std::size_t n, std::chrono::milliseconds limit = 10s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(50ms))
            if (count_err(text) >= n) return true;
        return false;
    }
    std::string state(const std::string& prefix) { return cli({"state", prefix}).out; }
};

TEST_F(HttpAnswerLimitE2e, FirebotVariablesPastTheLimitAreToldOnceAndKept) {
    FakeHttpApp fb;
    fb.on("GET /api/v1/status", 200, R"({"connections":{"chat":false}})");
    fb.on("GET /api/v1/timers", 200, R"([{"id":"t1","name":"Hydrate","active":true}])");
    fb.on("GET /api/v1/counters", 200, "[]");
    fb.on("GET /api/v1/queues", 200, "[]");
    fb.on("GET /api/v1/effects/preset", 200, "[]");
    fb.on("GET /api/v1/custom-variables", 200, R"({"Score":10})");
    settings_for("firebot.json", fb.port());
    start();
    ASSERT_TRUE(host->wait_for_err("[firebot] Connected to Firebot.")) << host->err();
    ASSERT_TRUE(state_has("firebot.", "firebot.var.score.value = \"10\"")) << state("firebot.");

    // One byte past the limit, the variable's value still in it.
    fb.on("GET /api/v1/custom-variables", 200, padded_object("Score", 99, kLanAnswerMax + 1));
    const std::string told =
        "[firebot] Firebot's answer for its custom variables is 2,097,153 bytes (2.0 MiB), more than the 2,097,152 "
        "bytes (2 MiB) Morvik Deck reads in one answer, so what it showed before stays as it was.";
    ASSERT_TRUE(host->wait_for_err(told)) << host->err();
    // Three more polls answered alike: nothing more in the log, nothing wiped.
    const std::size_t asked = fb.requests("GET /api/v1/custom-variables").size();
    ASSERT_TRUE(fb.wait_requests("GET /api/v1/custom-variables", asked + 3, 15s));
    const std::string keys = state("firebot.");
    EXPECT_NE(keys.find("firebot.var.score.value = \"10\"\n"), std::string::npos) << keys;
    EXPECT_NE(keys.find("firebot.var.score.name = \"Score\"\n"), std::string::npos) << keys;
    EXPECT_NE(keys.find("firebot.timer.t1.on = true\n"), std::string::npos) << keys;
    EXPECT_EQ(count_err(told), 1u) << host->err();
    EXPECT_EQ(count_err("[firebot] Connected to Firebot."), 1u) << host->err();

    // Back to size: read again at the next poll, and said so.
    fb.on("GET /api/v1/custom-variables", 200, R"({"Score":11})");
    EXPECT_TRUE(state_has("firebot.", "firebot.var.score.value = \"11\"", 6s)) << state("firebot.");
    EXPECT_TRUE(wait_count("[firebot] Connected to Firebot.", 2)) << host->err();
}

TEST_F(HttpAnswerLimitE2e, VmixStatePastTheLimitIsToldAsSuchNotAsAnAppAway) {
    FakeHttpApp vx;
    const std::string small =
        "<vmix><inputs><input key=\"a\" number=\"1\" title=\"One\"/></inputs><active>1</active><preview>1</preview>"
        "</vmix>";
    vx.on("GET /api/", 200, small);
    settings_for("vmix.json", vx.port());
    start();
    ASSERT_TRUE(host->wait_for_err("[vmix] Connected to vMix.")) << host->err();
    ASSERT_TRUE(state_has("vmix.", "vmix.input.a.name = \"One\"")) << state("vmix.");

    // Past the limit: refused at its head, whose length says so.
    std::string big = small;
    big.insert(big.size() - std::string("</vmix>").size(), std::string(kLanAnswerMax + 1 - big.size(), ' '));
    vx.on("GET /api/", 200, big);
    const std::string told =
        "[vmix] vMix's answer for its inputs is 2,097,153 bytes (2.0 MiB), more than the 2,097,152 bytes (2 MiB) "
        "Morvik Deck reads in one answer";
    ASSERT_TRUE(host->wait_for_err(told)) << host->err();
    const std::size_t asked = vx.requests("GET /api/").size();
    ASSERT_TRUE(vx.wait_requests("GET /api/", asked + 3, 15s));
    EXPECT_EQ(count_err(told), 1u) << host->err();
    EXPECT_EQ(count_err("[vmix] vMix is not answering"), 0u) << host->err();
    EXPECT_NE(state("vmix.").find("vmix.input.a.name = \"One\"\n"), std::string::npos) << state("vmix.");

    vx.on("GET /api/", 200, small);
    EXPECT_TRUE(wait_count("[vmix] Connected to vMix.", 2, 5s)) << host->err();
}

}  // namespace
