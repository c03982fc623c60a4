// NVIDIA Broadcast against a fake of its loopback gateway: the port file,
// the request head, the answer reader (plain and event stream), the session
// rules of `nvb_call`, the refresh's keys, and the "nvb.effect" verb.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "deck/deck.hpp"
#include "hub/hub.hpp"
#include "integrations/nvbroadcast/client.hpp"
#include "integrations/nvbroadcast/gateway.hpp"
#include "integrations/nvbroadcast/settings.hpp"
#include "integrations/nvbroadcast/verbs.hpp"
#include "support/eventually.hpp"
#include "support/hub_rig.hpp"
#include "support/log_capture.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/fake_nvb_gateway.hpp"
#include "support/run_async.hpp"
#include "support/state_probe.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Standard base64 with padding: three bytes form a 24-bit number, read out as four 6-bit indexes.
// A last group of one byte ends in "==", so "M" gives "TQ==".
std::string b64(std::string_view s) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < s.size(); i += 3) {
        // The cast to `uint8_t` comes first, because a negative `char` would otherwise be
        // sign-extended and set bits outside its own byte.
        uint32_t v = uint32_t(uint8_t(s[i])) << 16;
        if (i + 1 < s.size()) v |= uint32_t(uint8_t(s[i + 1])) << 8;
        if (i + 2 < s.size()) v |= uint8_t(s[i + 2]);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += i + 1 < s.size() ? a[(v >> 6) & 63] : '=';
        out += i + 2 < s.size() ? a[v & 63] : '=';
    }
    return out;
}

// Reads from the hub's state, not from the NVIDIA Broadcast handle. A key that was never written
// reads as "(absent)", which the poll test relies on.
Json nvb_key(IntegrationHub& h, std::string_view k) { return state_value(h.state, k); }

class NvbTest : public testing::Test {
protected:
    // Replaces the source of the port, so these tests never look for a port file. The lambda
    // copies the number and not the fixture, and stays valid on whichever thread calls it.
    NvbTest() : h(nvb_new()) {
        uint16_t port = gw.port();
        h->port_source = [port] { return port; };
    }
    // One tool call from start to end, which opens a session first if there is none. The handle is
    // kept between calls, so session and id counter carry over.
    Result<Json> call(std::string tool, Json args = Json::object()) {
        return run_for_result(nvb_call(h, std::move(tool), std::move(args)));
    }
    FakeNvbGateway gw;
    std::shared_ptr<NvbHandle> h;
};

}  // namespace

TEST(NvbGateway, PortFile) {
    struct Case {
        std::string text;
        uint16_t want;
    };
    // A port from the file counts only if it is a number in the expected range: 18109 is taken and
    // 18110 is not. Anything else gives 18100, be it a port in quotes, text that isn't base64 or
    // base64 that isn't JSON. Blanks around the text and extra fields do no harm.
    const Case cases[] = {
        {b64(R"({"port":18105})"), 18105},
        {"  " + b64(R"({"port":18109,"x":1})") + "\n", 18109},
        {b64(R"({"port":18110})"), 18100},
        {b64(R"({"port":8080})"), 18100},
        {b64(R"({"port":"18105"})"), 18100},
        {R"({"port":18105})", 18100},  // plain JSON, not base64
        {b64("not json"), 18100},
    };
    for (const Case& c : cases) EXPECT_EQ(nvb_port_of_file(c.text), c.want) << c.text;

    LogCapture log;
    TempDir dir;
    // One `WatchedFile` serves all the reads below, so that two reads of the same bad file can be
    // checked for a single log line.
    WatchedFile file("nvbroadcast", kNvbPortFileMost);
    ::setenv("APPDATA", dir.path().c_str(), 1);
    // A missing file is an ordinary case: the default comes back, and the empty log further down
    // shows that nothing was said about it.
    EXPECT_EQ(nvb_gateway_port(file), 18100);  // no file
    std::filesystem::create_directories(dir.path() / "nvidia-broadcast");
    const auto path = dir.path() / "nvidia-broadcast" / "gateway.json";
    std::ofstream(path) << b64(R"({"port":18103})");
    EXPECT_EQ(nvb_gateway_port(file), 18103);
    EXPECT_TRUE(log.lines().empty());

    // A FIFO with no writer answers at once, and a file past 64 KiB is not
    // read: the default port, each said once in the log.
    std::filesystem::remove(path);
    // A plain open for reading on a FIFO waits until somebody opens it for writing, so reading it
    // like a normal file would hang here.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(nvb_gateway_port(file), 18100);
    EXPECT_EQ(nvb_gateway_port(file), 18100);
    EXPECT_EQ(log.matching("[nvbroadcast] skipping " + path.string() + ": it is not a regular file").size(), 1u);
    std::filesystem::remove(path);
    // The start is a valid file for 18103 and blanks around it would be trimmed. Getting 18100
    // therefore shows that the size alone ruled it out.
    std::ofstream(path) << b64(R"({"port":18103})") << std::string(kNvbPortFileMost, ' ');
    EXPECT_EQ(nvb_gateway_port(file), 18100);
    EXPECT_EQ(nvb_gateway_port(file), 18100);
    EXPECT_EQ(log.matching("[nvbroadcast] skipping " + path.string() + ": it is larger than 64 KiB").size(), 1u);

    ::unsetenv("APPDATA");
    // With no APPDATA there is no folder to look in, and that too gives the default and no
    // failure.
    EXPECT_EQ(nvb_gateway_port(file), 18100);
}

namespace {

// The port file is read on the blocking pool, never on the I/O thread that
// opens the session.
boost::asio::awaitable<Result<Json>> call_from(std::shared_ptr<NvbHandle> h, std::thread::id* io_thread) {
    *io_thread = std::this_thread::get_id();
    auto op = nvb_call(h, "get_broadcast_state", Json::object());
    Result<Json> got = co_await std::move(op);
    co_return got;
}

}  // namespace

TEST_F(NvbTest, ThePortIsReadOffTheIoThread) {
    // The port source may run on another thread, so the id is stored atomically, and shared
    // ownership keeps it alive for as long as the lambda exists.
    auto reader = std::make_shared<std::atomic<std::thread::id>>();
    const uint16_t port = gw.port();
    h->port_source = [reader, port] {
        reader->store(std::this_thread::get_id());
        return port;
    };
    std::thread::id io_thread;
    ASSERT_TRUE(run_for_result(call_from(h, &io_thread), 1));
    // The default id stands for "never called". Without this check the comparison below would also
    // pass if nobody had asked for the port.
    EXPECT_NE(reader->load(), std::thread::id());
    EXPECT_NE(reader->load(), io_thread);
}

TEST(NvbGateway, RequestHead) {
    // The port shows up in Host, the second argument is the body's length, and the session id
    // comes as the last header before the empty line.
    EXPECT_EQ(nvb_request_head(18101, 42, "abc"),
              "POST /gateway HTTP/1.1\r\nHost: 127.0.0.1:18101\r\nUser-Agent: MorvikDeck\r\n"
              "Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
              "MCP-Protocol-Version: 2025-06-18\r\nConnection: close\r\nContent-Length: 42\r\n"
              "Mcp-Session-Id: abc\r\n\r\n");
    // Without a session the header is left out altogether, not sent empty.
    EXPECT_EQ(nvb_request_head(18100, 0, std::nullopt).find("Mcp-Session-Id"), std::string::npos);
}

// Picks from a body the answer that carries the wanted id. The body may be one JSON document or an
// event stream, and the stream may hold answers to other ids.
TEST(NvbGateway, AnswerPick) {
    // A plain document is returned even though its id is 9 and 3 was asked for; the id selects
    // only among stream events.
    EXPECT_EQ(nvb_answer_pick(R"( {"id":9,"result":1} )", 3), (Json{{"id", 9}, {"result", 1}}));
    // The first event has CRLF line ends and its JSON is spread over two data lines, which have to
    // be joined before parsing. The second ends with a line holding one blank; if that didn't
    // close it, its text would run into the third event and neither would parse.
    std::string stream = "event: message\r\ndata: {\"id\":2,\r\ndata:  \"result\":\"a\"}\r\n\r\n"
                         "data: {\"id\":3,\"result\":\"b\"}\n \ndata: {\"id\":2,\"result\":\"c\"}\n\n";
    EXPECT_EQ(nvb_answer_pick(stream, 2), (Json{{"id", 2}, {"result", "c"}}));  // the later event stands
    EXPECT_EQ(nvb_answer_pick(stream, 3), (Json{{"id", 3}, {"result", "b"}}));
    EXPECT_EQ(nvb_answer_pick("data: {\"id\":1}\n", 1), std::nullopt);  // no closing empty line
    // The ids must match in type too: the text "1" is not the number 1.
    EXPECT_EQ(nvb_answer_pick("data: {\"id\":\"1\"}\n\n", 1), std::nullopt);
}

// Two calls make four requests: initialize, the initialized notice, and the two tool calls. A
// second opening would show up as six.
TEST_F(NvbTest, SessionOpensOnceAndIdsCount) {
    gw.script({.state = {{"microphone", {{"noise_removal", {{"enabled", true}}}}}}});
    auto first = call("get_broadcast_state", {{"effectType", "all"}});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(nvb_is_connected(*h));
    auto second = call("get_broadcast_state", {{"effectType", "all"}});
    ASSERT_TRUE(second);
    auto seen = gw.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].body["method"], "initialize");
    // Numbering starts at 0 with initialize. The notice carries no id and uses up no number, so
    // the calls get 1 and 2.
    EXPECT_EQ(seen[0].body["id"], 0);
    EXPECT_EQ(seen[0].body["params"]["clientInfo"], (Json{{"name", "Morvik Deck"}, {"version", "1.0.3"}}));
    // The session id comes with the answer to initialize, so that request can't carry one; those
    // after it must.
    EXPECT_EQ(seen[0].head.find("Mcp-Session-Id"), std::string::npos);
    // The whole body is compared, so an id added to the notice would fail here.
    EXPECT_EQ(seen[1].body, (Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
    EXPECT_NE(seen[1].head.find("Mcp-Session-Id: s-1"), std::string::npos);
    EXPECT_EQ(seen[2].body["id"], 1);
    EXPECT_EQ(seen[2].body["params"]["name"], "get_broadcast_state");
    EXPECT_EQ(seen[3].body["id"], 2);
    EXPECT_NE(seen[3].head.find("Mcp-Session-Id: s-1"), std::string::npos);
}

TEST_F(NvbTest, SessionEndsAndOpensAgain) {
    // This call opens the session and uses the ids 0 and 1.
    ASSERT_TRUE(call("get_broadcast_state"));
    gw.end_session();
    auto ended = call("get_broadcast_state");
    // The call that finds the session gone fails and is not repeated. It only drops the session,
    // and the next call opens a new one.
    EXPECT_EQ(ended.error().message(), "the session ended");
    EXPECT_FALSE(nvb_is_connected(*h));
    ASSERT_TRUE(call("get_broadcast_state"));
    auto seen = gw.requests();
    EXPECT_EQ(seen[seen.size() - 3].body["method"], "initialize");
    // The last three requests are initialize, the notice and the call. The failed call had taken
    // id 2, so the new session starts at 3: the count goes on across sessions and doesn't begin
    // again.
    EXPECT_EQ(seen[seen.size() - 3].body["id"], 3);

    // Without a session id a 404 is only a status.
    auto bare = nvb_new();
    uint16_t port = gw.port();
    bare->port_source = [port] { return port; };
    // No session id this time, and the answers come as an event stream, so the stream reader is
    // used through a real call as well.
    gw.script({.session_id = std::nullopt, .event_stream = true});
    ASSERT_TRUE(run_for_result(nvb_call(bare, "get_broadcast_state", Json::object())));
    EXPECT_EQ(gw.requests().back().head.find("Mcp-Session-Id"), std::string::npos);
    gw.end_session();
    // Compare "the session ended" above: the same status gets that meaning only where a session id
    // had been sent.
    EXPECT_EQ(run_for_result(nvb_call(bare, "get_broadcast_state", Json::object())).error().message(),
              "NVIDIA Broadcast answered 404");
}

TEST_F(NvbTest, ForeignServerAndClosedPort) {
    // The name the server gives itself is compared in full, so one with a different ending is
    // taken for another program and no session stays open.
    gw.script({.server_name = "nvidia-broadcast-x"});
    EXPECT_EQ(call("get_broadcast_state").error().message(), "something else answers on NVIDIA Broadcast's port");
    EXPECT_FALSE(nvb_is_connected(*h));
    uint16_t closed = closed_port();
    h->port_source = [closed] { return closed; };
    // Only the failure counts here; its text isn't compared.
    EXPECT_FALSE(call("get_broadcast_state"));
    FakeHttpApp web;  // a web server that is not the gateway
    uint16_t web_port = web.port();
    h->port_source = [web_port] { return web_port; };
    // Nothing is scripted on this server, so it answers the opening request with 404, and that
    // status is reported as it is.
    EXPECT_EQ(call("get_broadcast_state").error().message(), "NVIDIA Broadcast answered 404");
}

TEST(NvbEffects, Parse) {
    // Two of the four entries must drop out: "made_up" is not a known effect, and "yes" is not a
    // boolean. An entry like that is skipped without spoiling the others.
    Json state = {{"microphone", {{"noise_removal", {{"enabled", true}}}, {"made_up", {{"enabled", true}}}}},
                  {"camera", {{"vignette", {{"enabled", false}}}, {"eye_contact", {{"enabled", "yes"}}}}}};
    auto parsed = nvb_effects_parse({{"structuredContent", state}});
    EXPECT_EQ(parsed, (std::vector<NvbEffectState>{{"noise_removal", true}, {"vignette", false}}));
    // The same state may come as JSON text inside "content"; the first text is used and the "{}"
    // after it changes nothing.
    EXPECT_EQ(nvb_effects_parse({{"content", {{{"text", state.dump()}}, {{"text", "{}"}}}}}), parsed);
    // A "structuredContent" that is present but null still takes precedence, so the good text
    // beside it is not read and the list is empty.
    EXPECT_TRUE(nvb_effects_parse({{"structuredContent", nullptr}, {"content", {{{"text", state.dump()}}}}}).empty());
    EXPECT_TRUE(nvb_effects_parse(Json::object()).empty());
}

TEST(NvbVerb, Checks) {
    struct Case {
        const char* id;
        Json settings;
        std::optional<std::string> want;
    };
    // Effect names have to match exactly: neither a capital letter nor a leading blank is
    // forgiven. For "do", a wrong word is refused, while a value that isn't text passes as if none
    // had been given.
    const Case cases[] = {
        {"nvb.toggle", Json::object(), "'nvb.toggle' is not one of NVIDIA Broadcast's actions here"},
        {"nvb.effect", {{"effect", "Noise_removal"}}, "choose the effect"},
        {"nvb.effect", {{"effect", " vignette"}}, "choose the effect"},
        {"nvb.effect", {{"effect", "vignette"}, {"do", "mute"}}, "it turns on, off, or toggles"},
        {"nvb.effect", {{"effect", "vignette"}, {"do", 1}}, std::nullopt},
        {"nvb.effect", {{"effect", "studio_voice"}, {"do", "toggle"}}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(nvb_verb_check(c.id, c.settings), c.want) << c.settings.dump();
}

// Follows one effect through toggles and an explicit "off", then takes the gateway away in two
// steps. Each toggle depends on the list that the verb before it refreshed.
TEST_F(NvbTest, VerbTogglesAndRefreshes) {
    boost::asio::io_context ioc;
    auto [hub, engine_rx] = hub_with_engine_queue(ioc.get_executor());
    hub->nvb = h;
    auto run = [&](Json settings) {
        return run_for_result(nvb_run_verb(h, hub, "nvb.effect", std::move(settings)));
    };
    // Never reported: a toggle turns it on.
    ASSERT_TRUE(run({{"effect", "eye_contact"}}));
    // Requests 0 and 1 open the session, so the verb's own call is number 2: it decides on "on"
    // without reading the state first.
    EXPECT_EQ(gw.requests()[2].body["params"]["arguments"],
              (Json{{"effects", {{{"effectId", "eye_contact"}, {"enabled", true}}}}}));
    // No poll runs in this test, so these keys come from the refresh the verb does after its call.
    EXPECT_EQ(nvb_key(*hub, "nvb.connected"), true);
    EXPECT_EQ(nvb_key(*hub, "nvb.eye_contact.on"), true);
    ASSERT_TRUE(run({{"effect", "eye_contact"}}));  // toggles against the refreshed list
    EXPECT_EQ(gw.state()["camera"]["eye_contact"]["enabled"], false);
    // The effect is off already and has to stay off; a verb that ignored "do" would toggle it back
    // on.
    ASSERT_TRUE(run({{"effect", "eye_contact"}, {"do", "off"}}));
    EXPECT_EQ(gw.state()["camera"]["eye_contact"]["enabled"], false);

    uint16_t closed = closed_port();
    // An open session doesn't ask for the port again. The next verb still reaches the old gateway
    // and learns that the session ended; the one after it has to open a new session and meets the
    // closed port.
    h->port_source = [closed] { return closed; };
    gw.end_session();
    EXPECT_EQ(run({{"effect", "vignette"}}).error().display(), "the session ended");
    EXPECT_FALSE(run({{"effect", "vignette"}}));  // no gateway now
    // A failed refresh changes "nvb.connected" but not the effects.
    run_async(nvb_refresh(h, hub));
    EXPECT_EQ(nvb_key(*hub, "nvb.connected"), false);
    EXPECT_EQ(nvb_key(*hub, "nvb.eye_contact.on"), false);  // kept from the last success
}

// A state answered past the 1 MiB read: the session stays open, connected
// and the effects shown stay, one line says so with both sizes, and the
// next answer that fits is read.
TEST_F(NvbTest, AnAnswerPastTheLimitKeepsTheSessionAndWhatItShowed) {
    boost::asio::io_context ioc;
    auto [hub, engine_rx] = hub_with_engine_queue(ioc.get_executor());
    hub->nvb = h;
    // The baseline is "on", and the oversized answer below says "off", so the value shown tells
    // whether that answer was taken.
    const Json on = {{"camera", {{"eye_contact", {{"enabled", true}}}}}};
    gw.script({.state = on});
    run_async(nvb_refresh(h, hub));
    ASSERT_EQ(nvb_key(*hub, "nvb.eye_contact.on"), true);

    // The padding alone is as long as the limit, so the answer passes it whatever the JSON and the
    // head around it add.
    Json big = {{"camera", {{"eye_contact", {{"enabled", false}}}}}, {"pad", std::string(kNvbAnswerMost, 'x')}};
    gw.script({.state = big});
    LogCapture log;
    // Three refreshes run into the same long answer, but the log must hold one line, not three.
    // Capturing began after the good refresh, so that line is the whole log.
    for (int i = 0; i < 3; ++i) run_async(nvb_refresh(h, hub));
    EXPECT_EQ(nvb_key(*hub, "nvb.connected"), true);
    EXPECT_EQ(nvb_key(*hub, "nvb.eye_contact.on"), true);
    EXPECT_TRUE(nvb_is_connected(*h));
    ASSERT_EQ(log.lines().size(), 1u) << testing::PrintToString(log.lines());
    // Its whole size as its head gives it, the head counted.
    EXPECT_TRUE(log.lines()[0].starts_with("[nvb] NVIDIA Broadcast sent an answer of 1,048,")) << log.lines()[0];
    EXPECT_TRUE(log.lines()[0].ends_with(" bytes (1.0 MiB), more than the 1,048,576 bytes (1 MiB) Morvik Deck reads in "
                                         "one answer, so what it showed before stays as it was"))
        << log.lines()[0];
    // Counts the times a session was opened. One means the long answers were not handled as a lost
    // session, which would have led to further initialize requests.
    std::size_t opened = 0;
    for (const FakeNvbRequest& r : gw.requests()) opened += r.body.value("method", "") == "initialize";
    EXPECT_EQ(opened, 1u);

    // The same handle takes the next answer that fits, so having met the limit doesn't block later
    // reads.
    gw.script({.state = {{"camera", {{"eye_contact", {{"enabled", false}}}}}}});
    run_async(nvb_refresh(h, hub));
    EXPECT_EQ(nvb_key(*hub, "nvb.eye_contact.on"), false);
}

// The same steps run once with a deck that doesn't use NVIDIA Broadcast and once with one that
// does. The first shows that no request is sent without need.
TEST(NvbPoll, ReadsOnlyWhileTheDeckMentionsIt) {
    for (const char* action : {"vmix.function", "nvb.effect"}) {
        // A new gateway and handle for each pass, so requests and ids start from zero.
        FakeNvbGateway gw;
        auto h = nvb_new();
        uint16_t port = gw.port();
        h->port_source = [port] { return port; };
        // The settings carry the fields of both actions, so one document serves both passes and
        // only the action's name differs.
        Json doc = Json::parse(R"({"schema":2,"name":"N","pages":[{"page_id":"main","name":"Main","kind":"custom",
          "tiles":[{"id":"x","cells":{"up":[0,0,1,1]},"kind":"button","triggers":{"down":[
          {"action":")" + std::string(action) + R"(","settings":{"effect":"vignette","function":"Cut"}}]}}]}]})");
        auto deck = deck_read(doc);
        ASSERT_TRUE(deck) << deck.error().message();
        auto hub = integration_hub_new(state_handle_new(), EngineContext{}, *deck, {}, false);
        ASSERT_TRUE(hub);
        (*hub)->nvb = h;
        boost::asio::io_context ioc;
        // This only queues the task. It starts when the runner thread runs the context, by which
        // time the hub already has its handle.
        boost::asio::co_spawn(ioc, nvb_poll_task(*hub), boost::asio::detached);
        std::thread runner([&] { ioc.run(); });
        if (std::string_view(action) == "nvb.effect") {
            // The first read comes at once: the session opens with id 0, the call carries 1.
            EXPECT_TRUE(eventually([&] { return gw.requests().size() >= 3; }));
            // The gateway records a request before the handle has dealt with the answer, so the
            // key needs a wait of its own after the three requests.
            EXPECT_TRUE(eventually([&] { return nvb_key(**hub, "nvb.connected") == true; }));
            auto seen = gw.requests();
            EXPECT_EQ(seen[0].body["id"], 0);
            EXPECT_EQ(seen[2].body["id"], 1);
        } else {
            // In the other pass the first read comes at once, so 300 ms of silence is enough to
            // show that none is on its way.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(gw.requests().empty());
            // The key is not even set to false: an unused integration leaves no trace in the
            // state.
            EXPECT_EQ(nvb_key(**hub, "nvb.connected"), "(absent)");
        }
        // The poll doesn't end by itself, so the context is stopped first; joining before that
        // would wait forever. The join has to come before the end of the pass, because the thread
        // uses `ioc` by reference.
        ioc.stop();
        runner.join();
    }
}
