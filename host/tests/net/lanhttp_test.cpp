/*
 * Runs the LAN client against small servers on the loopback address and compares both the bytes it
 * sends and what it makes of the bytes it gets. A test scripts one answer as a handler, starts a
 * server with it, builds a request for that server's port and runs the asynchronous call to its
 * result. Whether the handler closes or holds the connection matters, because that decides if the
 * client can find the answer's end by the close or has to find it by length or time limit.
 * Failures are compared by their message, and oversize ones by their figures too.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "net/lanhttp.hpp"
#include "support/raw_test_server.hpp"
#include "support/run_async.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

// The bytes are captured by value because the handler runs after this function has returned. The
// request is read before answering, as closing a TCP socket with unread input can reset the
// connection and lose the answer.
RawTestServer::Handler answer(std::string bytes) {
    return [bytes](RawConn& c) {
        c.read_request();
        c.send(bytes);
        c.close();
    };
}

// Answers and then keeps the connection open until the client goes.
RawTestServer::Handler answer_and_hold(std::string bytes) {
    // Holding the connection takes the close away as an end mark, so the client has to finish by
    // Content-Length or run into its time limit.
    return [bytes](RawConn& c) {
        c.read_request();
        c.send(bytes);
        c.wait_client_gone();
    };
}

// Aims at the server's own port, so a request belongs to the server it is built from; without a
// body argument none is sent.
LanRequest req(const RawTestServer& s, std::string method, std::string path, std::optional<Json> body = {}) {
    return LanRequest{std::move(method), "127.0.0.1", s.port(), std::move(path), std::move(body)};
}

HttpResult<LanAnswer> call(LanRequest r) { return run_for_result(lan_request(std::move(r))); }

// Stops before the blank line that ends the head, so the caller's tail can add the body headers
// first or close the head at once with "\r\n".
std::string head_for(const std::string& request_line, const std::string& host) {
    return request_line + "\r\nHost: " + host + "\r\nUser-Agent: MorvikDeck\r\nAccept: application/json\r\n"
                                                "Connection: close\r\n";
}

// A body brings its content type and length whatever the method, even on GET. Without one, POST
// and PATCH still announce a length of 0, while GET sends neither header. The lengths count the
// compact dump: {"on":true} is 11 bytes, and {"a":"x","b":1} is 15, with its names in sorted order
// although b was given first.
TEST(LanHttp, ExactRequestHeads) {
    struct Case {
        std::string method;
        std::optional<Json> body;
        // Everything after the common head: the body headers if there are any, the blank line and
        // the body.
        std::string tail;
    };
    std::vector<Case> cases = {
        {"GET", std::nullopt, "\r\n"},
        {"POST", std::nullopt, "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
        {"PATCH", std::nullopt, "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
        {"GET", Json{{"on", true}}, "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"on\":true}"},
        {"PUT", Json{{"b", 1}, {"a", "x"}}, "Content-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"a\":\"x\",\"b\":1}"},
    };
    for (auto& c : cases) {
        // A fresh server for each case, so first_received() holds this case's request and not an
        // earlier one.
        RawTestServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        auto got = call(req(server, c.method, "/api/v1/x?y=1", c.body));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->status, 200);
        EXPECT_EQ(got->body, "ok");
        // Compares the entire request, so an added, missing or reordered header fails here.
        EXPECT_EQ(server.first_received(),
                  head_for(c.method + " /api/v1/x?y=1 HTTP/1.1", "127.0.0.1:" + std::to_string(server.port())) +
                      c.tail);
    }
}

TEST(LanHttp, Ipv6HostInBrackets) {
    RawTestServer server(answer("HTTP/1.1 204 No Content\r\n\r\n"), RawServerOptions::loopback6());
    // The host goes in bare and gains its brackets only in the Host header, where its colons would
    // otherwise run into the one before the port.
    auto got = call(LanRequest{"GET", "::1", server.port(), "/", std::nullopt});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 204);
    EXPECT_EQ(server.first_received(), head_for("GET / HTTP/1.1", "[::1]:" + std::to_string(server.port())) + "\r\n");
}

TEST(LanHttp, StopsAtContentLengthWithoutWaitingForTheClose) {
    RawTestServer server(answer_and_hold("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
    auto start = std::chrono::steady_clock::now();
    auto got = call(req(server, "GET", "/"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body, "hello");
    // A client waiting for the close would sit until the 3 second limit, so one second tells the
    // two apart with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(LanHttp, AnswersReadToTheClose) {
    struct Case {
        std::string answer;
        uint16_t status;
        std::string body;
    };
    std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\n\r\nno length, then a close", 200, "no length, then a close"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n", 200, "abcdef"},
    };
    for (auto& c : cases) {
        // Capturing by reference works because c lives in cases, which outlasts the server
        // declared inside the loop.
        RawTestServer server([&c](RawConn& conn) {
            conn.read_request();
            // Ten bytes end at "HTTP/1.1 2", inside the status code, so the client has to go on
            // reading instead of judging the first piece.
            conn.send(c.answer.substr(0, 10));
            conn.pause(30ms);
            conn.send(c.answer.substr(10));
            conn.close();
        });
        auto got = call(req(server, "GET", "/"));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->status, c.status);
        EXPECT_EQ(got->body, c.body);
    }
}

// A missing status, a chunk size that is not hexadecimal (q) and an endless head share one
// message. Only the body that stops at 3 of its 50 announced bytes is told as a partial answer.
TEST(LanHttp, Failures) {
    struct Case {
        std::string answer;
        std::string error;
    };
    std::vector<Case> cases = {
        {"<html>not http</html>\r\n\r\n", "127.0.0.1 did not answer as a web server"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\ncut", "127.0.0.1 sent only part of its answer"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n", "127.0.0.1 did not answer as a web server"},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'h'), "127.0.0.1 did not answer as a web server"},
    };
    for (auto& c : cases) {
        RawTestServer server(answer(c.answer));
        auto got = call(req(server, "GET", "/"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
    }
}

TEST(LanHttp, AnswerSizeLimit) {
    // The limit is the body's: a body of exactly 2 MiB is read whole.
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    // With the 19 bytes of head in front, more than kLanAnswerMax bytes arrive in total, so a
    // limit that counted the head would refuse this answer.
    const std::string exact(kLanAnswerMax, 'z');
    RawTestServer ok(answer(head + exact));
    auto got = call(req(ok, "GET", "/"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body.size(), kLanAnswerMax);

    // Past it the failure is of its own kind, with the sizes: read up to the
    // limit when no length is announced, refused at the head when one is.
    struct Case {
        std::string answer;
        // Holds the size, whether that size is only a lower bound, and the limit. Without an
        // announced length the size is what was read before giving up, hence true; with one it is
        // the announced length, hence false.
        Oversize too_big;
        std::string error;
    };
    // The last case announces 24 MiB but sends two bytes, so its error can come only from the
    // head; reading on would make it a partial answer instead.
    const std::vector<Case> cases = {
        {head + exact + "z", {kLanAnswerMax, true, kLanAnswerMax},
         "127.0.0.1 sent an answer of more than the 2,097,152 bytes (2 MiB) Morvik Deck reads"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2097153\r\n\r\n" + exact + "z", {kLanAnswerMax + 1, false, kLanAnswerMax},
         "127.0.0.1 sent an answer of 2,097,153 bytes (2.0 MiB), more than the 2,097,152 bytes (2 MiB) Morvik Deck "
         "reads"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 25165824\r\n\r\n{}", {24u << 20, false, kLanAnswerMax},
         "127.0.0.1 sent an answer of 25,165,824 bytes (24 MiB), more than the 2,097,152 bytes (2 MiB) Morvik Deck "
         "reads"},
    };
    for (const Case& c : cases) {
        RawTestServer over(answer(c.answer));
        got = call(req(over, "GET", "/"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
        // Has to hold before the next line dereferences it.
        ASSERT_TRUE(got.error().too_big) << c.error;
        EXPECT_EQ(*got.error().too_big, c.too_big);
    }
    // Any other failure is not that kind.
    RawTestServer cut(answer("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\ncut"));
    got = call(req(cut, "GET", "/"));
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().too_big);
}

TEST(LanHttp, BadPathsRefusedWithoutConnecting) {
    RawTestServer server(answer("HTTP/1.1 200 OK\r\n\r\n"));
    // Covers a path that is empty or lacks its leading slash, and spaces and control characters,
    // those outside ASCII included. A line end let through would turn "X: 1" into a header line of
    // its own.
    for (std::string path : {"", "api", "/a b", "/a\r\nX: 1", "/tab\there", "/nbsp\u00a0x", "/c\u0085"}) {
        auto got = call(req(server, "GET", path));
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error().message(), "not a path: " + path);
    }
    // The refusals came before any connection was opened, not after a failed exchange.
    EXPECT_EQ(server.connections(), 0u);
}

TEST(LanHttp, UnreachableDevice) {
    // A port with no listener, so the connection itself fails.
    uint16_t port = closed_local_port();
    auto got = call(LanRequest{"GET", "127.0.0.1", port, "/", std::nullopt});
    ASSERT_FALSE(got);
    // Only the start is fixed; the reason after the colon is left open and printed if the check
    // fails.
    EXPECT_TRUE(got.error().message().starts_with("could not reach 127.0.0.1: ")) << got.error().message();
}

TEST(LanHttp, JsonBodies) {
    struct Case {
        std::string answer;
        uint16_t status;
        // Null both for an empty body and for one that is not JSON: neither is a failure, and the
        // status still reaches the caller.
        Json value;
    };
    std::vector<Case> cases = {
        {"HTTP/1.1 500 Error\r\nContent-Type: text/html\r\n\r\n<html><body>oops</body></html>", 500, Json()},
        {"HTTP/1.1 204 No Content\r\n\r\n", 204, Json()},
        {"HTTP/1.1 200 OK\r\n\r\n \n {\"v\": [1]}\n", 200, Json{{"v", {1}}}},
    };
    for (auto& c : cases) {
        RawTestServer server(answer(c.answer));
        auto got = run_for_result(lan_request_json(req(server, "GET", "/")));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->status, c.status);
        EXPECT_EQ(got->value, c.value);
    }
}

// The production limit at its real pace: no Content-Length and no close.
TEST(LanHttp, DeviceThatNeverFinishesFailsAfterThreeSeconds) {
    // The head and part of the body arrive at once, so the limit has to cover the whole answer and
    // not just the wait for its first byte.
    RawTestServer server(answer_and_hold("HTTP/1.1 200 OK\r\n\r\n{\"partial\":"));
    auto start = std::chrono::steady_clock::now();
    auto got = call(req(server, "GET", "/"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "127.0.0.1 did not answer within 3 seconds");
    // The lower bound rules out an early failure of another kind; the upper one leaves a second
    // for scheduling.
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(server.wait_done(1, 2s));  // the socket was closed, not left behind
}

}  // namespace
