/*
 * Runs webjson_request, and once the rawer web_request, against small servers on the loopback
 * interface and compares the exact bytes sent, the status and value returned, or the error text. A
 * test starts a RawTestServer whose handler plays back prepared bytes, builds an address from that
 * server's port, and gets the finished result through webjson_call; first_received() then shows
 * what went over the wire. The server has to be up before the address is built, as its port is
 * part of it. Except in RefusesBeforeConnecting, whose one server must see no connection, each
 * table case gets a server of its own.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "net/webjson.hpp"
#include "support/raw_test_server.hpp"
#include "support/run_async.hpp"
#include "support/test_tls.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

// Reads the request, answers with `bytes` and closes.
RawTestServer::Handler webjson_answer(std::string bytes) {
    return [bytes](RawConn& c) {
        // The request is read before the answer goes out, because closing a socket with unread
        // bytes can reset the connection and lose the answer.
        c.read_request();
        c.send(bytes);
        // For an answer with neither Content-Length nor chunks, this close is what marks the end
        // of the body.
        c.close();
    };
}

// Any line in `extra` must bring its own CRLF, since the blank line that ends the head follows
// directly after it.
std::string http_ok(std::string body, std::string extra = {}) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Runs the request coroutine to its end and hands back its result, so the tests can stay plain
// functions.
Result<WebJsonAnswer> webjson_call(WebJsonRequest req, TlsConfigSource tls = {}) {
    return run_for_result(webjson_request(std::move(req), std::move(tls)));
}

WebJsonRequest get(std::string address) { return WebJsonRequest{"GET", std::move(address), {}, {}}; }

std::string local(const RawTestServer& s, std::string path = "") {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

// The address ends at the port, yet the request line must ask for "/". The comparison covers the
// whole request, so an added header, another order or a Content-Length on a GET would fail it.
TEST(WebJson, SendsExactlyTheHeadOfAGet) {
    RawTestServer server(webjson_answer(http_ok("{\"a\":1}")));
    auto got = webjson_call(get(local(server)));
    // ASSERT rather than EXPECT, as the lines after it read through `got`, which holds no value
    // when the call failed.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->value, Json({{"a", 1}}));
    EXPECT_EQ(server.first_received(),
              "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nUser-Agent: MorvikDeck\r\nAccept: application/json, text/plain;q=0.9, */*;q=0.5\r\n"
                  "Connection: close\r\n\r\n");
}

// Follows each kind of body to the lines it brings: the caller's headers come right after
// "Connection: close", then Content-Type, then Content-Length, then the body. A DELETE without a
// body still says Content-Length: 0, unlike the GET above.
TEST(WebJson, BodiesAndTheirLines) {
    struct Case {
        std::string method;
        WebBody body;
        HeaderList headers;
        std::string tail;  // what follows "Connection: close\r\n"
    };
    // The JSON is built with b first but sent with its keys sorted, as 17 bytes. In the form a
    // space becomes %20, not a plus, and é becomes its two UTF-8 bytes, which makes 27 bytes. Text
    // that reads as JSON, even after leading spaces, is labelled application/json and keeps those
    // spaces (9 bytes); other text is text/plain. A Content-Type from the caller, here in odd
    // letter case, takes the place of the chosen one.
    std::vector<Case> cases = {
        {"DELETE", WebBody::none(), {}, "Content-Length: 0\r\n\r\n"},
        {"POST", WebBody::of_json(Json{{"b", 2}, {"a", "x y"}}), {},
         "Content-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"a\":\"x y\",\"b\":2}"},
        {"POST", WebBody::of_form({{"grant type", "a&b"}, {"k", "é"}}), {},
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 27\r\n\r\ngrant%20type=a%26b&k=%C3%A9"},
        {"PUT", WebBody::of_text("  {\"x\":1}"), {},
         "Content-Type: application/json\r\nContent-Length: 9\r\n\r\n  {\"x\":1}"},
        {"PUT", WebBody::of_text("plain"), {},
         "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nplain"},
        {"POST", WebBody::of_text("[1]"), {{"Authorization", "Bearer t"}, {"CONTENT-type", "x/y"}},
         "Authorization: Bearer t\r\nCONTENT-type: x/y\r\nContent-Length: 3\r\n\r\n[1]"},
    };
    for (auto& c : cases) {
        RawTestServer server(webjson_answer(http_ok("")));
        auto got = webjson_call(WebJsonRequest{c.method, local(server, "/api?q=1"), c.headers, c.body});
        ASSERT_TRUE(got) << got.error().message();
        // An empty body comes back as JSON null, not as an error.
        EXPECT_EQ(got->value, Json());
        std::string head = c.method + " /api?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nUser-Agent: MorvikDeck\r\nAccept: application/json, text/plain;q=0.9, */*;q=0.5\r\n"
                           "Connection: close\r\n";
        EXPECT_EQ(server.first_received(), head + c.tail) << c.method;
    }
}

TEST(WebJson, RefusesBeforeConnecting) {
    RawTestServer server(webjson_answer(http_ok("")));
    std::string port = std::to_string(server.port());
    struct Case {
        WebJsonRequest req;
        std::string error;
    };
    // The scheme must be in lower case. A port that is empty, has a letter in it, is above 65535
    // or is negative is refused, as is text other than a colon and port after the closing bracket.
    // A line break in the address, a header name or a header value is refused because the rest
    // would become a line of its own: the value "a\r\nInjected: 1" would be sent as two headers.
    std::vector<Case> cases = {
        {get("ftp://127.0.0.1/"), "not a web address: ftp://127.0.0.1/"},
        {get("HTTP://127.0.0.1/"), "not a web address: HTTP://127.0.0.1/"},
        {get("http://127.0.0.1:/x"), "bad port in http://127.0.0.1:/x"},
        {get("http://127.0.0.1:12a/"), "bad port in http://127.0.0.1:12a/"},
        {get("http://127.0.0.1:70000/"), "bad port in http://127.0.0.1:70000/"},
        {get("http://127.0.0.1:-1/"), "bad port in http://127.0.0.1:-1/"},
        {get("http://[::1]x/"), "bad port in http://[::1]x/"},
        {get("http://127.0.0.1:" + port + "/a\r\nX: y"), "not a web address: http://127.0.0.1:" + port + "/a\r\nX: y"},
        {WebJsonRequest{"GET", local(server), {{"X-Token", "a\r\nInjected: 1"}}, {}}, "a header cannot hold a line break"},
        {WebJsonRequest{"GET", local(server), {{"X-Token\r\nInjected", "1"}}, {}}, "a header cannot hold a line break"},
    };
    for (auto& c : cases) {
        auto got = webjson_call(c.req);
        ASSERT_FALSE(got) << c.req.address;
        EXPECT_EQ(got.error().message(), c.error);
    }
    // Three of the cases name this server's real port, so a request let through would be counted
    // here.
    EXPECT_EQ(server.connections(), 0u);
}

// A plus sign before the port is accepted, though a minus is refused above. An IPv6 literal keeps
// its brackets in the Host line, where they part the address's own colons from the one before the
// port.
TEST(WebJson, PortWithPlusAndIpv6LiteralInBrackets) {
    RawTestServer v4(webjson_answer(http_ok("1")));
    auto got = webjson_call(get("http://127.0.0.1:+" + std::to_string(v4.port())));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value, Json(1));

    RawTestServer v6(webjson_answer(http_ok("2")), RawServerOptions::loopback6());
    std::string authority = "[::1]:" + std::to_string(v6.port());
    got = webjson_call(get("http://" + authority + "/v"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value, Json(2));
    EXPECT_TRUE(v6.first_received().starts_with("GET /v HTTP/1.1\r\nHost: " + authority + "\r\n"));
}

// A status such as 404 or 500 is an answer and not a failure, so the call succeeds and hands on
// the status together with the value.
TEST(WebJson, AnswerBodiesAsJson) {
    struct Case {
        std::string answer;
        uint16_t status;
        Json value;
    };
    std::string long_text(5000, 'x');
    // Whitespace alone gives null, and text that is not JSON becomes a JSON string cut to 4096
    // bytes, so 5000 letters come back as 4096. The chunked answer gives [7] with its framing
    // removed. The 200 nested arrays are 400 characters, under the cut, so that text comes back
    // whole.
    std::vector<Case> cases = {
        {"HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"gone\"}", 404, Json{{"error", "gone"}}},
        {"HTTP/1.1 200 OK\r\n\r\n \r\n\t ", 200, Json()},
        {"HTTP/1.1 200 OK\r\n\r\nhello", 200, Json("hello")},
        {"HTTP/1.1 200 OK\r\n\r\n  [1, 2]\n", 200, Json::array({1, 2})},
        {"HTTP/1.1 500 Oops\r\n\r\n" + long_text, 500, Json(std::string(4096, 'x'))},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[7]\r\n0\r\n\r\n", 200, Json::array({7})},
        {"HTTP/1.1 200 OK\r\n\r\n" + std::string(200, '[') + std::string(200, ']'), 200,
         Json(std::string(200, '[') + std::string(200, ']'))},  // too deep for JSON: kept as text
    };
    for (auto& c : cases) {
        RawTestServer server(webjson_answer(c.answer));
        auto got = webjson_call(get(local(server)));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->status, c.status);
        EXPECT_EQ(got->value, c.value);
    }
}

// Tells an answer that is not proper HTTP from one that stops too early. The messages name the
// host alone, without the port or the path /x.
TEST(WebJson, AnswersThatAreNotWholeOrNotHttp) {
    struct Case {
        std::string answer;
        std::string error;
    };
    // "zz" is no hexadecimal chunk size and the SSH banner is no status line. The 70,000-byte
    // header is far below the 1 MiB answer limit, so the head has a tighter limit of its own. In
    // the partial case 20 bytes are promised and 9 arrive before the close.
    std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
         "127.0.0.1 did not answer as a web server"},
        {"SSH-2.0-OpenSSH\r\n", "127.0.0.1 did not answer as a web server"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nonly part", "127.0.0.1 sent only part of its answer"},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'h') + "\r\n\r\n{}", "127.0.0.1 did not answer as a web server"},
    };
    for (auto& c : cases) {
        RawTestServer server(webjson_answer(c.answer));
        auto got = webjson_call(get(local(server, "/x")));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
    }
}

TEST(WebJson, AnswerSizeLimit) {
    // 1048576 bytes in all, head included, is accepted; one byte more is not.
    std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    // The head is 19 bytes, so 1,048,557 letters follow it. They are not JSON, hence the 4096-byte
    // string checked below.
    std::string exact = head + std::string(kWebJsonAnswerMax - head.size(), 'a');
    RawTestServer ok(webjson_answer(exact));
    auto got = webjson_call(get(local(ok)));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value.get<std::string>().size(), 4096u);

    // With no length in its head, it is told as longer than the limit; with
    // one, as long as its head says (the head counted), refused at the head.
    RawTestServer over(webjson_answer(exact + "a"));
    got = webjson_call(get(local(over)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "the answer was more than the 1,048,576 bytes (1 MiB) Morvik Deck reads");
    // The body length is 24 x 1,048,576 and this head is 45 bytes, which gives the 25,165,869 in
    // the message. Just 64 KiB of body is sent, so the figure can come from the header alone.
    const std::string announced = "HTTP/1.1 200 OK\r\nContent-Length: 25165824\r\n\r\n";
    RawTestServer claims(webjson_answer(announced + std::string(64 * 1024, 'a')));
    got = webjson_call(get(local(claims)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "the answer was 25,165,869 bytes (24.0 MiB), more than the 1,048,576 bytes (1 MiB) Morvik Deck reads");

    // A caller of the raw exchange names its own limit.
    RawTestServer raw(webjson_answer(http_ok("12345")));
    // The head is 38 bytes and the body 5, which makes 43. The head still fits in 40, so it is the
    // announced length that breaks the limit.
    auto bytes = run_for_result(web_request("GET", local(raw), {}, WebBody::none(), 40));
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message(), "the answer was 43 bytes, more than the 40 bytes Morvik Deck reads");
}

TEST(WebJson, SlowAnswerAndResetAfterTheAnswer) {
    // Sends 22 bytes one at a time, about 440 ms in all, so even the head arrives in pieces and
    // the client has to gather it over many reads.
    RawTestServer slow([](RawConn& c) {
        c.read_request();
        for (char ch : std::string("HTTP/1.1 200 OK\r\n\r\n[3]")) {
            c.send(std::string(1, ch));
            c.pause(20ms);
        }
        c.close();
    });
    auto got = webjson_call(get(local(slow)));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value, Json::array({3}));

    RawTestServer reset([](RawConn& c) {
        c.read_request();
        c.send(http_ok("{\"ok\":true}"));
        // Gives the client time to take in the whole answer, since a reset can throw away bytes
        // not read yet. By then Content-Length is met, so the abrupt end does not turn the answer
        // into an error.
        c.pause(50ms);
        c.reset();
    });
    got = webjson_call(get(local(reset)));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value, Json({{"ok", true}}));
}

TEST(WebJson, UnreachableServer) {
    uint16_t port = closed_local_port();
    auto got = webjson_call(get("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(got);
    // Only the start is compared; what follows the colon is the reason for the failure.
    EXPECT_TRUE(got.error().message().starts_with("could not reach 127.0.0.1: ")) << got.error().message();
}

// The production limit, at its real pace: the whole answer has come, but the
// server never closes.
TEST(WebJson, ServerThatNeverClosesFailsAfterEightSeconds) {
    RawTestServer server([](RawConn& c) {
        c.read_request();
        // A met Content-Length does not end the exchange. The client reads on until the connection
        // closes, so even this complete answer runs into the time limit.
        c.send(http_ok("{}"));
        c.wait_client_gone();
    });
    std::string address = local(server, "/slow");
    auto start = std::chrono::steady_clock::now();
    auto got = webjson_call(get(address));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), address + " did not answer within 8 seconds");
    EXPECT_GE(took, 8s);
    // Leaves 1.5 seconds of slack for a busy machine.
    EXPECT_LT(took, 9500ms);
    // The abandoned exchange closed its socket: the server saw the client go.
    EXPECT_TRUE(server.wait_done(1, 2s));
}

// ---- HTTPS ----

TEST(WebJson, HttpsAgainstTheTrustedAuthority) {
    TestTrust tls;
    // The certificate comes from the same test authority that tls.source() gives the client, and
    // it names localhost, the host in the address. Both must match for the handshake to pass.
    RawTestServer server(webjson_answer(http_ok("{\"secure\":true}")),
                         RawServerOptions::secure(tls.ca.issue("localhost", {"DNS:localhost"})));
    auto got = webjson_call(get("https://localhost:" + std::to_string(server.port()) + "/s"), tls.source());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value, Json({{"secure", true}}));
    EXPECT_TRUE(server.first_received().starts_with("GET /s HTTP/1.1\r\nHost: localhost:"));
    EXPECT_EQ(server.server_names(), std::vector<std::string>{"localhost"});  // SNI sent
}

TEST(WebJson, HttpsRefusals) {
    TestTrust tls;
    TestTrust stranger;  // an authority the client does not trust
    struct Case {
        std::string name;
        RawServerOptions options;
        std::string host;
        std::string error_start;
    };
    std::vector<Case> cases = {
        {"wrong name", RawServerOptions::secure(tls.ca.issue("other", {"DNS:other.test"})), "localhost",
         "localhost: hostname mismatch"},
        {"ip not named", RawServerOptions::secure(tls.ca.issue("named", {"DNS:localhost"})), "127.0.0.1",
         "127.0.0.1: IP address mismatch"},
        {"untrusted", RawServerOptions::secure(stranger.ca.issue("stranger", {"DNS:localhost"})), "localhost",
         "localhost: unable to get local issuer certificate"},
        {"tls 1.2 only", RawServerOptions::secure(tls.ca.issue("old", {"DNS:localhost"}), true), "localhost",
         "localhost: "},
    };
    for (auto& c : cases) {
        RawTestServer server(webjson_answer(http_ok("{}")), c.options);
        auto got = webjson_call(get("https://" + c.host + ":" + std::to_string(server.port()) + "/"), tls.source());
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().message().starts_with(c.error_start)) << c.name << ": " << got.error().message();
        // The request never went out.
        EXPECT_EQ(server.first_received(), "") << c.name;
    }
}

}  // namespace
