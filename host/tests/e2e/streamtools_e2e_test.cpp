// Streamlabs Desktop, Streamer.bot and VTube Studio through the real host and
// a fake of each on 127.0.0.1: settings written plainly into the data folder
// (sealed on the way), the connection's first frames, the status lines, the
// state and verbs from the command line, and the failures a user meets.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/vault.hpp"
#include "integrations/common/ws_auth.hpp"
#include "support/host_e2e.hpp"
#include "support/peers/tool_peers.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Follows each tool's connection from the settings file to the wire. A test writes plain settings,
// starts the host and waits for a status line on its error output, which marks the point from
// which the fake's recorded frames can be checked. Verbs and state then go through cli(), a
// separate command run each time, and the frames that reach the fake show what the host really
// sent. Secrets are searched for in the host's log at the end, once the traffic that could have
// leaked them is over.
class StreamToolsE2e : public HostE2eTest {
protected:
    // Tells a sealed file by its first four bytes alone and decrypts nothing. A missing or shorter
    // file leaves zero bytes in the buffer, so the answer is false and no error is raised.
    bool sealed(const std::string& file) {
        std::ifstream in(tmp.path() / "data" / file, std::ios::binary);
        std::string head(4, '\0');
        in.read(head.data(), 4);
        return head == "MKV1";
    }
};

TEST_F(StreamToolsE2e, Streamlabs) {
    FakeStreamlabs slobs;
    slobs.set_scenes(Json::parse(R"([{"id":"scene_a","name":"Intro"},{"id":"scene_b","name":"Game"}])"));
    slobs.set_active("scene_a");
    slobs.set_model(Json::parse(R"({"streamingStatus":"live","recordingStatus":"offline","replayBufferStatus":"offline"})"));
    write_settings("streamlabs.json", {{"url", slobs.url("/api/websocket")}, {"password", "api-token"}});
    start();
    ASSERT_TRUE(host->wait_for_err("[streamlabs] Connected to Streamlabs.")) << host->err();
    // The vault's line is awaited before the file is read, because sealed() looks once and doesn't
    // retry.
    EXPECT_TRUE(host->wait_for_err("[vault] streamlabs.json is encrypted now"));
    EXPECT_TRUE(sealed("streamlabs.json"));
    // Eleven frames are 1 for auth, 6 with ids 10 to 15 and 4 with ids 2 to 5. Waiting for all of
    // them keeps the indexes below, up to 10, within the list.
    ASSERT_TRUE(wait_until([&] { return slobs.frames().size() >= 11; }));
    auto frames = slobs.frames();
    EXPECT_EQ(frames[0]["method"], "auth");
    for (int i = 0; i < 6; ++i) EXPECT_EQ(frames[1 + i]["id"], 10 + i);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(frames[7 + i]["id"], 2 + i);
    // Index 7 is the first frame after auth and the six before it. The raw text is compared, so
    // key order and spacing count too.
    EXPECT_EQ(slobs.raw()[7], R"({"id":2,"jsonrpc":"2.0","method":"getScenes","params":{"args":[],"resource":"ScenesService"}})");

    ProcessResult state;
    // The scene list arrives after the connected line, so the command is repeated every 50 ms for
    // up to 5 s. Running out of time isn't a failure here: the checks after the loop fail and
    // print the last output.
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
        state = cli({"state", "slobs."});
        if (state.out.find("slobs.scene.scene_b.name") != std::string::npos) break;
    }
    EXPECT_NE(state.out.find("slobs.scene.scene_b.name"), std::string::npos) << state.out << state.err;
    EXPECT_NE(state.out.find("Game"), std::string::npos);

    // Streaming already: "start" succeeds and sends nothing.
    ProcessResult start_stream;
    // The host must know that the stream is live before "start" is run. Asked earlier, it could
    // not tell that there is nothing to do.
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
        state = cli({"state", "slobs.streaming"});
        if (state.out.find("true") != std::string::npos) break;
    }
    // Marks where the frames sent so far end, so the loop below looks only at those that follow
    // the two verbs.
    size_t before = slobs.frames().size();
    start_stream = cli({"act", "slobs.stream", "do=start"});
    EXPECT_EQ(start_stream.status, 0) << start_stream.out << start_stream.err;
    // A scene id differing only in case is stale, and nothing goes out.
    ProcessResult stale = cli({"act", "slobs.scene", "scene=SCENE_B"});
    EXPECT_NE(stale.status, 0);
    EXPECT_NE((stale.out + stale.err).find("SCENE_B isn't in Streamlabs now. Pick another in Morvik Deck on your PC."),
              std::string::npos)
        << stale.out << stale.err;
    // Frames may still be coming in, so the size is read again on each round. A list refresh may
    // use ids 2 or 5; a frame with another id means that one of the verbs reached Streamlabs.
    for (size_t i = before; i < slobs.frames().size(); ++i) {
        Json f = slobs.frames()[i];
        EXPECT_TRUE(f["id"] == 2 || f["id"] == 5) << f.dump();  // only the list refresh
    }
    EXPECT_EQ(host->err().find("api-token"), std::string::npos);
}

TEST_F(StreamToolsE2e, StreamlabsWithoutAToken) {
    FakeStreamlabs slobs;
    write_settings("streamlabs.json", {{"url", slobs.url("/api/websocket")}});
    start();
    EXPECT_TRUE(host->wait_for_err(
        "[streamlabs] Streamlabs needs its API token. Paste it in Morvik Deck, under Streamlabs."))
        << host->err();
    // Without a token not even the auth frame may go out.
    EXPECT_TRUE(slobs.frames().empty());
}

TEST_F(StreamToolsE2e, StreamerBot) {
    // Given this pair and a password, the fake asks the host to authenticate, so the first
    // recorded frame has to be the answer to it.
    FakeStreamerbot bot(std::make_pair(std::string("c2FsdA=="), std::string("Y2hhbGxlbmdl")), "bot pass");
    bot.set_actions(Json::parse(R"([{"id":"id1","name":"Raid","group":"None"}])"));
    write_settings("streamerbot.json", {{"url", bot.url("/")}, {"password", "bot pass"}});
    start();
    ASSERT_TRUE(host->wait_for_err("[streamerbot] Connected to Streamer.bot.")) << host->err();
    // The expected answer is computed with ws_auth_response, so this pins its inputs and the
    // frame's fields. Both sides are parsed JSON, so key order doesn't matter, unlike in the
    // DoAction check below.
    EXPECT_EQ(Json::parse(bot.raw()[0]), (Json{{"authentication", ws_auth_response("bot pass", "c2FsdA==", "Y2hhbGxlbmdl")},
                                               {"id", "auth"},
                                               {"request", "Authenticate"}}));
    ProcessResult run = cli({"act", "streamerbot.run", "action=id1"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    auto sent = bot.wait_frame([](const Json& f) { return f.value("request", "") == "DoAction"; });
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->dump(), R"({"action":{"id":"id1"},"id":"deck:0","request":"DoAction"})");
    // The fake changes its behaviour on the open connection: the same action that just succeeded
    // is now refused without a reason, and the user must still get a full sentence.
    bot.set_verb(FakeStreamerbot::Verb::NoReason);
    ProcessResult refused = cli({"act", "streamerbot.run", "action=id1"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE((refused.out + refused.err).find("Streamer.bot refused the action: no reason given"), std::string::npos)
        << refused.out << refused.err;
    EXPECT_EQ(host->err().find("bot pass"), std::string::npos);
}

TEST_F(StreamToolsE2e, VTubeStudioAsksSavesAndUsesTheToken) {
    FakeVts vts;
    vts.set_expressions(Json::parse(R"([{"file":"smile.exp3.json","name":"Smile","active":false}])"));
    write_settings("vtubestudio.json", {{"url", vts.url()}, {"token", ""}});
    start();
    ASSERT_TRUE(host->wait_for_err(
        "[vtubestudio] VTube Studio is asking whether Morvik Deck may control it. Click Allow there."))
        << host->err();
    ASSERT_TRUE(host->wait_for_err("[vtubestudio] Connected to VTube Studio.")) << host->err();
    auto frames = vts.frames();
    // Order matters: the token is asked for first, and the authentication that follows must carry
    // the one just granted.
    EXPECT_EQ(frames[0]["requestID"], "mk-token");
    EXPECT_EQ(frames[1]["requestID"], "mk-auth");
    EXPECT_EQ(frames[1]["data"]["authenticationToken"], "granted-token");
    EXPECT_TRUE(sealed("vtubestudio.json"));
    EXPECT_EQ(host->err().find("granted-token"), std::string::npos);

    ProcessResult state;
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
        state = cli({"state", "vts.expression."});
        // The state key holds the file name with its dots turned into underscores, while the verb
        // below takes the real name, smile.exp3.json.
        if (state.out.find("smile_exp3_json.active") != std::string::npos) break;
    }
    ProcessResult on = cli({"act", "vts.expression", "file=smile.exp3.json"});
    EXPECT_EQ(on.status, 0) << on.out << on.err;
    auto sent = vts.wait_frame([](const Json& f) { return f.value("requestID", "") == "mk-run-1"; });
    ASSERT_TRUE(sent);
    // The verb gives only the file. The expression was listed as inactive, so the request has to
    // ask for active true.
    EXPECT_EQ((*sent)["data"], Json::parse(R"({"active":true,"expressionFile":"smile.exp3.json"})"));
}

TEST_F(StreamToolsE2e, VTubeStudioRefusalParksTheClient) {
    FakeVts vts;
    vts.set_token(FakeVts::Token::Refuse);
    write_settings("vtubestudio.json", {{"url", vts.url()}});
    start();
    ASSERT_TRUE(host->wait_for_err(
        "[vtubestudio] VTube Studio said no. Click Ask again here, then Allow in VTube Studio."))
        << host->err();
    EXPECT_NE(host->err().find("[vtubestudio] User has denied API access for your plugin."), std::string::npos);
    // Gives a client that keeps retrying time to show itself: one more attempt within these 5 s
    // would make the count 2.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(vts.connections(), 1u);
}

}  // namespace
