// Peers answering past what the host reads: the real host against fakes of
// the applications and lights it polls over HTTP, TeamSpeak's line protocol
// and a web value, on 127.0.0.1. The answer is told once with the peer's
// name and both sizes, what was shown stays, the peer stays connected and
// its buttons reach it, and it is read again as soon as its answer fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "integrations/teamspeak/clientquery.hpp"
#include "net/lanhttp.hpp"
#include "net/webjson.hpp"
#include "support/host_e2e.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/fake_teamspeak.hpp"
#include "support/surface_client.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

// A JSON object `{"<name>": <value>, "pad": "zzz…"}` of exactly `size` bytes.
std::string padded_object(const std::string& name, int value, std::size_t size) {
    std::string head = "{\"" + name + "\":" + std::to_string(value) + ",\"pad\":\"";
    return head + std::string(size - head.size() - 2, 'z') + "\"}";
}

// One peer polled over HTTP and how the test drives it: its settings file,
// its answers small and one byte past the limit, what it shows while it
// fits, the line that tells its answer too long, and a button that reaches
// it, with the request that press sends.
struct PolledPeer {
    std::string name;
    std::string file;      // in the data folder
    std::string settings;  // its text, "{port}" replaced
    std::string route;     // the poll's "METHOD path"
    std::string small;     // the poll's answer while it fits
    std::string big;       // the same, past the limit
    std::string connected;  // its connected key ("" for none)
    std::string shown;      // a key line it shows while it fits
    std::string back;       // the line that says it answers as before
    std::string told;       // the line that tells the answer too long
    std::string tile;       // a button that reaches it
    std::string pressed;    // the press's "METHOD path" at the peer
    std::string pressed_body;  // a part of the press's body ("" for any)
    std::chrono::milliseconds period;  // its ordinary pace, poll to poll
};

// `head` + spaces + `tail`, `size` bytes in all.
std::string padded(const std::string& head, const std::string& tail, std::size_t size) {
    return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

std::vector<PolledPeer> polled_peers() {
    const std::size_t over = kLanAnswerMax + 1;
    const std::string vmix_inputs = "<vmix><inputs><input key=\"a\" number=\"1\" title=\"One\"/></inputs>";
    const std::string vmix_tail = "<active>1</active><preview>1</preview></vmix>";
    const std::string goxlr_head =
        R"({"Status":{"mixers":{"S1":{"fader_status":{"A":{"channel":"Mic","mute_state":"Unmuted"}},)"
        R"("effects":null,"cough_button":{"state":"Unmuted"},"profile_name":"Stream"}}}})";
    const std::string reaper = "TRANSPORT\t0\t0\t0\t1.1\t1.1\nTRACK\t2\tGtr\t0\n";
    const std::string elgato = R"({"lights":[{"on":1,"brightness":40}]})";
    const std::string told_tail = " more than the 2,097,152 bytes (2 MiB) Morvik Deck reads in one answer, so what it "
                                  "showed before stays as it was.";
    const std::string host_port = R"({"host": "127.0.0.1", "port": {port}})";
    return {
        {"vMix", "vmix.json", host_port, "GET /api/", vmix_inputs + vmix_tail,
         padded(vmix_inputs, vmix_tail, over), "vmix.connected", "vmix.input.a.name = \"One\"",
         "[vmix] Connected to vMix.", "[vmix] vMix's answer for its inputs is 2,097,153 bytes (2.0 MiB)," + told_tail,
         "vx_cut", "GET /api/?Function=Cut", "", std::chrono::milliseconds(1000)},
        {"GoXLR", "goxlr.json", host_port, "POST /api/command", goxlr_head, padded(goxlr_head.substr(0, goxlr_head.size() - 1), "}", over),
         "goxlr.connected", "goxlr.profile = \"Stream\"", "[goxlr] Connected to GoXLR Utility.",
         "[goxlr] GoXLR Utility's answer for its status is 2,097,153 bytes (2.0 MiB)," + told_tail, "gx_cough",
         "POST /api/command", "SetCoughMuteState", std::chrono::milliseconds(1000)},
        {"REAPER", "reaper.json", host_port, "GET /_/TRANSPORT;TRACK;GET/40364", reaper, padded(reaper, "\n", over),
         "reaper.connected", "reaper.track.2.name = \"Gtr\"", "[reaper] Connected to REAPER.",
         "[reaper] REAPER's answer for its tracks is 2,097,153 bytes (2.0 MiB)," + told_tail, "rp_arm",
         "GET /_/SET/TRACK/2/RECARM/-1", "", std::chrono::milliseconds(500)},
        {"Elgato", "lights.json",
         R"({"devices": [{"id": "key", "kind": "elgato", "name": "Key", "host": "127.0.0.1", "port": {port}}]})",
         "GET /elgato/lights", elgato, padded(elgato.substr(0, elgato.size() - 1), "}", over), "",
         "light.key.name = \"Key\"", "[lights] Key: Connected",
         "[lights] Key: Key's answer for its state is 2,097,153 bytes (2.0 MiB)," + told_tail, "lt_off",
         "PUT /elgato/lights", "", std::chrono::milliseconds(3000)},
    };
}

std::string polled_peers_deck() {
    Json tiles = Json::array();
    tiles.push_back(tile("vx_cut", 0, "vmix.function", {{"function", "Cut"}}));
    tiles.push_back(tile("gx_cough", 1, "goxlr.cough", Json::object()));
    tiles.push_back(tile("rp_arm", 2, "reaper.track", {{"track", 2}, {"do", "arm"}}));
    tiles.push_back(tile("lt_off", 3, "light.power", {{"light", "key"}, {"do", "off"}}));
    tiles.push_back(tile("ts_mic", 4, "ts.mute", {{"what", "mic"}}));
    tiles.push_back(Json{{"id", "wv"}, {"cells", {{"up", {5, 0, 1, 1}}}}, {"kind", "button"}, {"label_from", "web.wv_big"}});
    return Json{{"schema", 2},
                {"name", "Peers"},
                {"web_values", {{{"id", "wv_big"}, {"url", "{web}/v"}, {"path", "v"}, {"every", 10}}}},
                {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}}
        .dump();
}

std::string with_port(std::string text, const std::string& mark, const std::string& value) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    return text;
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

// Every peer polled over HTTP, one byte past the limit: it stays connected
// and shows what it showed, its buttons reach it, one line tells why with
// both sizes, it is asked at its ordinary pace, and it is read again as
// soon as its answer fits.
TEST_F(HttpAnswerLimitE2e, EveryPolledPeerPastTheLimitStaysAsItWas) {
    const std::vector<PolledPeer> peers = polled_peers();
    std::vector<std::unique_ptr<FakeHttpApp>> fakes;
    for (const PolledPeer& p : peers) {
        auto& f = *fakes.emplace_back(std::make_unique<FakeHttpApp>());
        f.on(p.route, 200, p.small);
        if (p.pressed_body.empty()) f.on(p.pressed, 200, p.pressed == "PUT /elgato/lights" ? "{}" : "");
        else f.on_body(p.pressed, p.pressed_body, FakeReply{200, "\"Ok\""});
        write_data_file(p.file, with_port(p.settings, "{port}", std::to_string(f.port())));
    }
    start(polled_peers_deck());
    auto prefix = [](const PolledPeer& p) { return p.shown.substr(0, p.shown.find('.') + 1); };
    std::vector<std::size_t> back_before;
    for (const PolledPeer& p : peers) {
        ASSERT_TRUE(state_has(prefix(p), p.shown)) << p.name << "\n" << host->err();
        back_before.push_back(count_err(p.back));
    }

    for (std::size_t i = 0; i < peers.size(); ++i) fakes[i]->on(peers[i].route, 200, peers[i].big);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const PolledPeer& p = peers[i];
        ASSERT_TRUE(host->wait_for_err(p.told, 15s)) << p.name << "\n" << host->err();
        // Three more polls answered alike, at the peer's own pace.
        const std::size_t asked = fakes[i]->requests(p.route).size();
        ASSERT_TRUE(fakes[i]->wait_requests(p.route, asked + 3, 4 * p.period + 5s)) << p.name;
        const std::vector<SeenRequest> polls = fakes[i]->requests(p.route);
        for (std::size_t at = asked; at < polls.size(); ++at) {
            const auto gap = polls[at].at - polls[at - 1].at;
            EXPECT_GE(gap, p.period - 50ms) << p.name;
            EXPECT_LT(gap, p.period + 1500ms) << p.name;
        }
        const std::string keys = state(prefix(p));
        EXPECT_NE(keys.find(p.shown + "\n"), std::string::npos) << p.name << "\n" << keys;
        if (!p.connected.empty()) {
            EXPECT_NE(keys.find(p.connected + " = true\n"), std::string::npos)
                << p.name << "\n" << keys << "\n" << host->err();
        }
        EXPECT_EQ(count_err(p.told), 1u) << p.name << "\n" << host->err();

        // A press reaches the peer.
        auto sent_count = [&] {
            std::size_t n = 0;
            for (const SeenRequest& r : fakes[i]->requests(p.pressed))
                if (r.body.find(p.pressed_body) != std::string::npos) ++n;
            return n;
        };
        const std::size_t sent = sent_count();
        const ProcessResult pressed = cli({"press", p.tile});
        EXPECT_EQ(pressed.status, 0) << p.name << ": " << pressed.err;
        EXPECT_EQ(sent_count(), sent + 1) << p.name;
    }

    for (std::size_t i = 0; i < peers.size(); ++i) fakes[i]->on(peers[i].route, 200, peers[i].small);
    for (std::size_t i = 0; i < peers.size(); ++i)
        EXPECT_TRUE(wait_count(peers[i].back, back_before[i] + 1)) << peers[i].name << "\n" << host->err();
}

// TeamSpeak telling the user's state in a line past the 64 KiB it keeps,
// and a web value answering past its 1 MiB: the state and the value shown
// stay, TeamSpeak stays connected and its button reaches it, each is told
// once with both sizes, and the Bench's Try button says the answer is too
// long rather than that the address didn't answer.
TEST_F(HttpAnswerLimitE2e, TeamspeakAndWebValuePastTheirLimitsKeepWhatTheyShowed) {
    FakeTeamspeak ts({.mic = true});
    write_data_file("teamspeak.json",
                    R"({"host": "127.0.0.1", "port": )" + std::to_string(ts.port()) + R"(, "password": "KEY"})");
    FakeHttpApp web;
    web.on("GET /v", 200, R"({"v":5})");
    const std::string address = "http://127.0.0.1:" + std::to_string(web.port()) + "/v";
    start(with_port(polled_peers_deck(), "{web}/v", address));
    ASSERT_TRUE(host->wait_for_err("[teamspeak] Connected to TeamSpeak.")) << host->err();
    ASSERT_TRUE(state_has("ts.", "ts.mic_muted = true")) << state("ts.");
    ASSERT_TRUE(state_has("web.", "web.wv_big = \"5\"")) << state("web.");

    ts.script({.mic = true, .long_state = kTeamspeakLineMost + 1});
    web.on("GET /v", 200, padded_object("v", 6, kWebJsonAnswerMax + 1));
    const std::string ts_told =
        "[teamspeak] TeamSpeak sent a line of 65,537 bytes (64.0 KiB), more than the 65,536 bytes (64 KiB) Morvik "
        "Deck reads in one line, so what it showed before stays as it was.";
    ASSERT_TRUE(host->wait_for_err(ts_told)) << host->err();
    ASSERT_TRUE(host->wait_for_err("[web] wv_big: the answer of " + address + " is ")) << host->err();
    // The answer's whole size as its head gave it, head included, and the limit.
    const std::regex web_told_re("\\[web\\] wv_big: the answer of \\S+ is ([0-9,]+) bytes \\(1\\.0 MiB\\), more than "
                                 "the 1,048,576 bytes \\(1 MiB\\) Morvik Deck reads, so the value shown stays as it was");
    std::smatch m;
    const std::string err = host->err();
    ASSERT_TRUE(std::regex_search(err, m, web_told_re)) << err;
    std::string digits = m[1];
    std::erase(digits, ',');
    EXPECT_GT(std::stoull(digits), kWebJsonAnswerMax + 1);
    EXPECT_LT(std::stoull(digits), kWebJsonAnswerMax + 256);
    const std::string web_told = m[0];

    // The web value's next fetch, ten seconds on, answered alike; TeamSpeak
    // polled meanwhile.
    ASSERT_TRUE(web.wait_requests("GET /v", web.requests("GET /v").size() + 1, 15s));
    std::this_thread::sleep_for(200ms);  // its log line, if it wrote one, comes right after
    EXPECT_EQ(count_err(ts_told), 1u) << host->err();
    EXPECT_EQ(count_err(web_told), 1u) << host->err();
    EXPECT_TRUE(state_has("ts.", "ts.connected = true", 1s)) << state("ts.");
    EXPECT_TRUE(state_has("ts.", "ts.mic_muted = true", 1s)) << state("ts.");
    EXPECT_TRUE(state_has("web.", "web.wv_big = \"5\"", 1s)) << state("web.");

    const ProcessResult pressed = cli({"press", "ts_mic"});
    EXPECT_EQ(pressed.status, 0) << pressed.err;
    const std::vector<std::string> commands = ts.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "clientupdate client_input_muted=0"), commands.end());

    SurfaceClient bench(port);
    ASSERT_TRUE(bench.next());  // hello
    bench.send(json_dump(Json{{"t", "web_try"}, {"url", address}, {"qid", 1}}));
    std::optional<Json> tried;
    for (auto f = bench.next(10s); f; f = bench.next(10s)) {
        Json reply = json_try_parse(f->text).value_or(Json());
        if (reply.is_object() && reply.value("re", 0) == 1) {
            tried = reply;
            break;
        }
    }
    ASSERT_TRUE(tried);
    const std::string said = tried->value("error", "");
    EXPECT_TRUE(said.starts_with("The address answered with 1,04")) << *tried;
    EXPECT_NE(said.find(" bytes (1.0 MiB), more than the 1,048,576 bytes (1 MiB) Morvik Deck reads in one answer."),
              std::string::npos)
        << *tried;

    ts.script({.mic = false});
    EXPECT_TRUE(state_has("ts.", "ts.mic_muted = false")) << state("ts.");
    EXPECT_TRUE(wait_count("[teamspeak] Connected to TeamSpeak.", 2)) << host->err();
}

}  // namespace
