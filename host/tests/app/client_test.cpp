/*
 * Holds client_request to one conversation: connect, wait for a greeting, send the request, return
 * a reply as Json or an error. A test scripts the host with a WsScript, whose on_open steps play
 * on connection and whose replies answer the request, starts a WsTestServer with it and gives the
 * server's address to ask, which drives the coroutine to its end. What the server received is
 * looked at after wait_ended(1), when the connection is over and its record complete. Errors are
 * checked in two parts, the message and the list of causes beneath it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/client.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

const Json kRequest = Json{{"t", "act"}, {"verb", "obs.scene"}, {"params", {{"name", "Main"}}}};
// The same object as kRequest with its keys in sorted order, not in the order written above: tests
// compare the sent message with this text exactly.
const std::string kRequestText = R"({"params":{"name":"Main"},"t":"act","verb":"obs.scene"})";

// Short waits so that a missing frame costs a fraction of a second.
constexpr ClientWaits kShort{200ms, 200ms};

// One conversation on a run time like the program's: an io_context run by
// more than one thread. One that has not ended after 20 s hangs: it is
// stopped and reported.
Result<Json> ask(const std::string& address, ClientWaits waits = kShort, Json request = kRequest) {
    boost::asio::io_context io;
    // Spawned before the threads start, since run() returns at once when the io_context has no
    // work.
    auto reply = boost::asio::co_spawn(io, client_request(address, request, waits), boost::asio::use_future);
    std::thread a([&] { io.run(); });
    std::thread b([&] { io.run(); });
    bool ended = reply.wait_for(20s) == std::future_status::ready;
    if (!ended) io.stop();
    a.join();
    b.join();
    if (!ended) {
        ADD_FAILURE() << "the conversation did not end";
        // reply.get() could block for ever here: a stopped io_context no longer resumes the
        // coroutine, and its promise goes only when io is destroyed on return.
        return fail("hung");
    }
    return reply.get();
}

WsScript greets_then(WsSteps answer) {
    WsScript s;
    s.on_open = {WsStep::hello()};
    s.replies = {std::move(answer)};
    return s;
}

}  // namespace

TEST(ClientRequest, SendsTheRequestAfterTheGreetingAndReturnsTheAnswer) {
    WsTestServer server(greets_then({WsStep::text(R"({"ok":true,"sent":{"a":1},"t":"act_result"})")}));
    auto reply = ask(server.address());
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(*reply, Json::parse(R"({"ok":true,"sent":{"a":1},"t":"act_result"})"));

    // Read any sooner, got_close_frame could be false merely because the connection was still
    // open.
    ASSERT_TRUE(server.wait_ended(1));
    auto conns = server.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].messages, std::vector<std::string>{kRequestText});
    // The TCP connection ends without a close frame.
    EXPECT_FALSE(conns[0].got_close_frame);
    // A plain handshake: no Origin, no subprotocol, nothing extra.
    EXPECT_EQ(conns[0].target, "/");
    for (const auto& h : conns[0].handshake_headers) {
        EXPECT_THAT(h, testing::Not(testing::StartsWith("Origin"))) << h;
        EXPECT_THAT(h, testing::Not(testing::StartsWith("Sec-WebSocket-Protocol"))) << h;
        EXPECT_THAT(h, testing::Not(testing::StartsWith("User-Agent"))) << h;
    }
    EXPECT_THAT(conns[0].handshake_headers, testing::Contains("Host: " + server.address()));
}

// A capital H, a number as t and the bare string "hello" all fail to count as the greeting. The
// host's later answer is different JSON, so taking it for the reply would show.
TEST(ClientRequest, AFirstFrameThatIsJsonButNoGreetingIsTheReply) {
    // Each becomes the reply after the request has still been sent; the
    // host's own answer to the request is never read.
    for (const std::string early : {R"({"t":"error","error":"not now"})", R"({"t":"Hello"})", R"({"t":5})", "7",
                                    R"([1,2])", R"("hello")", R"({})"}) {
        SCOPED_TRACE(early);
        WsScript script;
        script.on_open = {WsStep::text(early)};
        script.replies = {{WsStep::text(R"({"t":"late"})")}};
        WsTestServer server(script);
        auto reply = ask(server.address());
        ASSERT_TRUE(reply) << reply.error().report();
        EXPECT_EQ(*reply, Json::parse(early));
        ASSERT_TRUE(server.wait_ended(1));
        EXPECT_EQ(server.messages(), std::vector<std::string>{kRequestText});
    }
}

// The frame uses up the wait for the greeting: the script sends no hello after it, yet the request
// goes out and gets its answer. The binary case holds a greeting's JSON, so the frame's type
// decides, not its content.
TEST(ClientRequest, AFirstFrameThatIsNoJsonTextIsPassedOver) {
    const std::vector<std::pair<std::string, WsStep>> firsts = {
        {"text that is not JSON", WsStep::text("hello, surface")},
        {"binary", WsStep::binary(R"({"t":"hello"})")},
        {"ping", WsStep::ping("p")},
        {"pong", WsStep::pong("p")},
    };
    for (const auto& [name, first] : firsts) {
        SCOPED_TRACE(name);
        WsScript script;
        script.on_open = {first};
        script.replies = {{WsStep::text(R"({"t":"answer"})")}};
        WsTestServer server(script);
        auto reply = ask(server.address());
        ASSERT_TRUE(reply) << reply.error().report();
        EXPECT_EQ(*reply, Json::parse(R"({"t":"answer"})"));
    }
}

TEST(ClientRequest, NoGreetingMeansNoRequest) {
    WsTestServer server(WsScript{});
    auto reply = ask(server.address());
    ASSERT_FALSE(reply);
    // The text says 5 s whatever waits are passed in; here the client gave up after the 200 ms of
    // kShort.
    EXPECT_EQ(reply.error().message(), "no hello from the host within 5 s -- is it wedged?");
    EXPECT_TRUE(reply.error().causes().empty());
    ASSERT_TRUE(server.wait_ended(1));
    EXPECT_TRUE(server.messages().empty());
}

TEST(ClientRequest, EachWaitHasAWindowOfItsOwn) {
    // Greeting and answer each come late within their own window; together
    // they take longer than one window.
    WsScript script;
    // Each delay of 350 ms fits its window of 600 ms, but the two add up to 700 ms, so a single
    // deadline over both waits would fail here.
    script.on_open = {WsStep::wait(350ms), WsStep::hello()};
    script.replies = {{WsStep::wait(350ms), WsStep::text(R"({"ok":true})")}};
    WsTestServer server(script);
    auto reply = ask(server.address(), ClientWaits{600ms, 600ms});
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(*reply, Json::parse(R"({"ok":true})"));
}

TEST(ClientRequest, ReplyFailures) {
    struct Case {
        std::string name;
        WsSteps answer;
        std::string message;
    };
    // Bytes print as unsigned decimals: "hi" is 104, 105 and \xff is 255, not -1. A ping or pong,
    // passed over in place of the greeting, ends the conversation once the request is out.
    const std::vector<Case> cases = {
        {"nothing", {}, "no reply from the host within 5 s"},
        {"ping", {WsStep::ping("hi")}, "unexpected reply frame: Ping([104, 105])"},
        {"pong", {WsStep::pong()}, "unexpected reply frame: Pong([])"},
        {"binary", {WsStep::binary(std::string("\x01\xff", 2))}, "unexpected reply frame: Binary([1, 255])"},
        {"close", {WsStep::close(1000, "bye")}, R"(unexpected reply frame: Close(1000, "bye"))"},
        {"dropped", {WsStep::drop()}, "host closed the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsTestServer server(greets_then(c.answer));
        auto reply = ask(server.address());
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), c.message);
        EXPECT_TRUE(reply.error().causes().empty());
    }
}

TEST(ClientRequest, AReplyThatIsNotJsonFailsWithTheReadersError) {
    WsTestServer server(greets_then({WsStep::text("{\"t\":")}));
    auto reply = ask(server.address());
    ASSERT_FALSE(reply);
    // The wording is left to the JSON reader, so the test asks only for some text that is not the
    // timeout's.
    EXPECT_FALSE(reply.error().message().empty());
    EXPECT_THAT(reply.error().message(), testing::Not(HasSubstr("no reply")));
}

TEST(ClientRequest, AHostThatClosedBeforeTheGreetingLeavesTheConnectionEnded) {
    // The end of the connection while waiting for the greeting is passed over;
    // after the request the client finds the connection ended (or the send fails).
    WsScript script;
    script.on_open = {WsStep::drop()};
    WsTestServer server(script);
    auto reply = ask(server.address());
    ASSERT_FALSE(reply);
    // Both timeout messages contain "within 5 s", so this rules them out while leaving open
    // whether the send or the read notices the lost connection.
    EXPECT_THAT(reply.error().message(), testing::Not(HasSubstr("within 5 s")));
}

TEST(ClientRequest, NoHostListeningIsAConnectionFailureWithItsCause) {
    uint16_t port = closed_local_port();
    std::string address = "127.0.0.1:" + std::to_string(port);
    auto reply = ask(address);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "cannot reach the host at ws://" + address +
                                           " -- is `morvik-surface run` running in another window?");
    ASSERT_EQ(reply.error().causes().size(), 1u);
    EXPECT_THAT(reply.error().causes()[0], HasSubstr("refused"));
}

TEST(ClientRequest, AnAddressThatMakesNoUrlIsAConnectionFailure) {
    // In turn: nothing at all, a port above 65535, a port that is no number, a space in the host
    // and a bracket left open. The message still quotes the address as given.
    for (const std::string address : {"", "127.0.0.1:99999", "127.0.0.1:x", "a b:1", "[::1:5"}) {
        SCOPED_TRACE(address);
        auto reply = ask(address);
        ASSERT_FALSE(reply);
        EXPECT_THAT(reply.error().message(), testing::StartsWith("cannot reach the host at ws://" + address + " --"));
        EXPECT_EQ(reply.error().causes().size(), 1u);
    }
}

TEST(ClientRequest, AHostThatClosesButKeepsTheConnectionOpenEndsTheConversationAtOnce) {
    // The close frame comes before the request goes out; the host then holds
    // the TCP connection open and reads nothing.
    WsScript script;
    // A close frame by hand: \x88 is a final frame with the close opcode, \x02 its length, and
    // \x03\xe8 the code, 0x03E8 = 1000. No reason text follows, hence the "" in the expected
    // message.
    script.on_open = {WsStep::hello(), WsStep::raw(std::string("\x88\x02\x03\xe8", 4)), WsStep::wait(30s)};
    WsTestServer server(script);
    auto reply = ask(server.address(), ClientWaits{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), R"(unexpected reply frame: Close(1000, ""))");
}

TEST(ClientRequest, AReceiveErrorEndsTheConversationAtOnceWithTheTransportsError) {
    // Frames the WebSocket layer refuses, from a host that then holds the
    // connection open. With the real waits of 5 s, a message other than the
    // transport's own would mean that the client sat out a wait.
    struct Case {
        const char* name;
        std::string frame;
        std::string message;
    };
    // The first byte of a frame holds the final bit and the opcode: \x81 is text, \x82 binary,
    // \x83 the reserved opcode 3. In the masked frame the second \x81 is the mask bit plus length
    // 1, followed by four key bytes and one of payload; a server must not mask. The last case is a
    // header alone, announcing 2^63 - 1 bytes, so it has to be refused before any payload arrives.
    // Lengths are passed explicitly because \x00 would end a plain literal early.
    const std::vector<Case> cases = {
        {"text that is not UTF-8", std::string("\x81\x02\xff\xfe", 4), "The WebSocket frame payload was not valid utf8"},
        {"a reserved opcode", std::string("\x83\x00", 2), "The WebSocket frame contained an illegal opcode"},
        {"a masked frame", std::string("\x81\x81\x01\x02\x03\x04\x41", 7), "The WebSocket frame was masked"},
        {"an absurd length", std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10),
         "The WebSocket message exceeded the locally configured limit"},
    };
    for (const auto& c : cases) {
        // The same error must come out whether the bad frame follows right behind the greeting or
        // arrives as the answer to the request.
        for (bool before_request : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (before_request ? ", before the request" : ", as the reply"));
            WsScript script;
            if (before_request) {
                script.on_open = {WsStep::hello(), WsStep::raw(c.frame), WsStep::wait(30s)};
            } else {
                script.on_open = {WsStep::hello()};
                script.replies = {{WsStep::raw(c.frame), WsStep::wait(30s)}};
            }
            WsTestServer server(script);
            auto reply = ask(server.address(), ClientWaits{});
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().message(), c.message);
            EXPECT_TRUE(reply.error().causes().empty());
        }
    }
}
