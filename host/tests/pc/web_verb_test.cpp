/*
 * Checks a web request from its settings to the kept answer, one layer at a time. Settings become
 * checked arguments, the arguments become the exact bytes of an HTTP request, and the start of the
 * answer becomes success or an error text. Later tests send real requests to loopback servers,
 * plain and over TLS, and then go through the verb runner, which also fills placeholders in the
 * body and keeps a value from the answer in the state tree. The helpers turn success into an empty
 * string, so a table can compare success and failure as one text.
 */
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include "core/blocking.hpp"
#include "pc/system.hpp"
#include "pc/typing.hpp"
#include "pc/web_verb.hpp"
#include "state/state.hpp"
#include "support/raw_test_server.hpp"
#include "support/run_async.hpp"
#include "support/test_tls.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

std::string args_error(const Json& settings) {
    auto a = web_request_verb_args(settings);
    return a ? std::string() : a.error().message();
}

Json url(std::string u) { return Json{{"url", std::move(u)}}; }

// The request is read before the answer goes out: closing a socket that still holds unread bytes
// can make TCP reset the connection and lose the answer on its way. The bytes are captured by copy
// because the handler outlives this call.
RawTestServer::Handler answer(std::string bytes) {
    return [bytes](RawConn& c) {
        c.read_request();
        c.send(bytes);
        c.close();
    };
}

std::string local(const RawTestServer& s, std::string path = "/") {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

// Refused settings fail the test here, and empty arguments are returned so the caller can go on
// without dereferencing an error.
WebRequestArgs args_of(Json settings) {
    auto a = web_request_verb_args(settings);
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    return a ? *a : WebRequestArgs{};
}

// Sends without the verb runner and its state tree, so no placeholder is filled and no answer is
// kept.
std::string send(Json settings, TlsConfigSource tls = {}) {
    Status r = run_for_result(system_web_send(args_of(std::move(settings)), std::move(tls)));
    return r ? std::string() : r.error().message();
}

}  // namespace

TEST(WebVerbArgs, EveryRuleAndItsText) {
    std::string body8192(8192, 'b');
    std::string thirteen;
    // The doubled line break leaves a blank line after each header, which must not count towards
    // the limit of 12. Cutting the text at X-H12 leaves X-H0 to X-H11, exactly 12 headers.
    for (int i = 0; i < 13; ++i) thirteen += "X-H" + std::to_string(i) + ": v\n\n";
    struct Case {
        Json settings;
        std::string want;
    };
    std::vector<Case> cases = {
        {{{"method", "post"}, {"url", "http://a"}}, ""},
        {{{"method", "HEAD"}, {"url", "http://a"}}, "a web request is GET, POST, PUT, PATCH or DELETE"},
        {{{"method", 5}, {"url", "http://a"}}, ""},  // not a text: GET
        {Json::object(), "type the web address this button sends to"},
        {url("   "), "type the web address this button sends to"},
        {url("http://a/b c"), "that web address has a space or is too long"},
        {url("http://a/\xc2\xa0" "b"), "that web address has a space or is too long"},
        {url("http://a/" + std::string(2049 - 9, 'x')), "that web address has a space or is too long"},
        {url("http://a/" + std::string(2048 - 9, 'x')), ""},
        {url("HTTP://a"), "a web address starts with http:// or https://"},
        {url("ftp://a"), "a web address starts with http:// or https://"},
        {url("http://user:pw@a/"), "a web address here may not carry a name and password"},
        {url("http://a/x@y"), ""},
        {url("http://[::1"), "that web address is not complete"},
        {url("http://[::1]:"), "that web address's port is not a number"},
        {url("http://a:+"), "that web address's port is not a number"},
        {url("http://a:65536"), "that web address's port is not a number"},
        {url("http://a:-1"), "that web address's port is not a number"},
        {url("http://:80"), "that web address has no site in it"},
        {url("https:///x"), "that web address has no site in it"},
        {{{"url", "http://a"}, {"method", "POST"}, {"body", body8192}}, ""},
        {{{"url", "http://a"}, {"method", "POST"}, {"body", body8192 + "b"}},
         "a web request sends at most 8192 characters"},
        {{{"url", "http://a"}, {"body", "x"}}, "a GET sends nothing; choose POST to send this text"},
        {{{"url", "http://a"}, {"method", "POST"}, {"body", "Deaths: {game.deaths}"}},
         "it reads \"game.deaths\", which is nothing Morvik Deck knows"},
        {{{"url", "http://a"}, {"headers", "NoColon"}},
         "a header is a name, a colon and its value, like Authorization: Bearer abc"},
        {{{"url", "http://a"}, {"headers", "X_Y: 1"}}, "a header's name is letters, digits and dashes"},
        {{{"url", "http://a"}, {"headers", ": 1"}}, "a header's name is letters, digits and dashes"},
        {{{"url", "http://a"}, {"headers", "Content-Length: 3"}}, "Morvik Deck sets the Content-Length header itself"},
        {{{"url", "http://a"}, {"headers", "HOST: x"}}, "Morvik Deck sets the HOST header itself"},
        {{{"url", "http://a"}, {"headers", "X-A: " + std::string(1001, 'v')}},
         "a header's value is one line of at most 1000 characters"},
        {{{"url", "http://a"}, {"headers", "X-A: a\x01"}}, "a header's value is one line of at most 1000 characters"},
        {{{"url", "http://a"}, {"headers", thirteen.substr(0, thirteen.rfind("X-H12"))}}, ""},
        {{{"url", "http://a"}, {"headers", thirteen}}, "a web request carries at most 12 headers"},
        {{{"url", "http://a"}, {"save", "Result"}}, "name the text the answer is kept in: a-z, 0-9 and _"},
        {{{"url", "http://a"}, {"save", std::string(33, 'a')}}, "name the text the answer is kept in: a-z, 0-9 and _"},
        {{{"url", "http://a"}, {"save", std::string(32, 'a')}}, ""},
        {{{"url", "http://a"}, {"save", "t"}, {"path", std::string(201, 'p')}},
         "where the value is in the answer is at most 200 characters"},
        {{{"url", "http://a"}, {"path", std::string(201, 'p')}}, ""},  // read only with "save"
    };
    for (const Case& c : cases) {
        EXPECT_EQ(args_error(c.settings), c.want) << c.settings.dump();
    }
    // The same text through the PC verbs' settings check.
    EXPECT_EQ(system_verb_check("system.web", url("ftp://a")).error().message(),
              "a web address starts with http:// or https://");
}

TEST(WebVerbArgs, AddressPartsAndTheRecord) {
    struct Case {
        std::string url;
        std::string host, path;
        uint16_t port;
        bool https;
    };
    // The host keeps its letter case and loses the brackets of an IPv6 address, the fragment is
    // dropped, and a query right after the host gets a / in front. Without a port the scheme
    // decides: 443 for https, 80 for http.
    for (const Case& c : std::vector<Case>{
             {"https://Example.com", "Example.com", "/", 443, true},
             {"http://example.com?q=1#frag", "example.com", "/?q=1", 80, false},
             {"http://example.com/a/b?c=d#e", "example.com", "/a/b?c=d", 80, false},
             {"http://[::1]:8080/x", "::1", "/x", 8080, false},
             {"https://[fe80::1]junk/y", "fe80::1", "/y", 443, true},
             {"http://h:+081", "h", "/", 81, false},
         }) {
        auto a = args_of(url(c.url));
        EXPECT_EQ(a.host, c.host) << c.url;
        EXPECT_EQ(a.path, c.path) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
        EXPECT_EQ(a.https, c.https) << c.url;
    }
    // The header text is cut into lines: the \r and the spaces around names and values go, the
    // blank line is skipped, and X-B:1 needs no space after its colon. The method comes out in
    // capitals, and save and path lose their outer spaces.
    auto a = args_of({{"url", "http://h"}, {"method", "put"}, {"headers", " Authorization :  Bearer x \r\n\n X-B:1"},
                      {"save", " temp_1 "}, {"path", " data.0 "}});
    EXPECT_EQ(a.method, "PUT");
    EXPECT_EQ(a.headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer x"}, {"X-B", "1"}}));
    EXPECT_EQ(a.save, "temp_1");
    EXPECT_EQ(a.json_path, "data.0");
}

TEST(WebVerbRequest, HeadLinesByMethodBodyAndPort) {
    struct Case {
        Json settings;
        std::string want;
    };
    const std::string common = "User-Agent: MorvikDeck\r\nAccept: */*\r\nConnection: close\r\n";
    // Host leaves the port out when it is the scheme's own, so https on 80 writes h:80 while https
    // on 443 writes h. An IPv6 host gets its brackets back. A DELETE without a body still says
    // Content-Length: 0, while a GET has no length line. The JSON body is 8 bytes because its
    // leading space is sent too. A Content-Type among the given headers, whatever its letter case,
    // takes the place of the one chosen from the body.
    std::vector<Case> cases = {
        {url("http://h/p"), "GET /p HTTP/1.1\r\nHost: h\r\n" + common + "\r\n"},
        {url("https://h:443/"), "GET / HTTP/1.1\r\nHost: h\r\n" + common + "\r\n"},
        {url("https://h:80/"), "GET / HTTP/1.1\r\nHost: h:80\r\n" + common + "\r\n"},
        {url("http://[::1]:81/"), "GET / HTTP/1.1\r\nHost: [::1]:81\r\n" + common + "\r\n"},
        {url("http://[::1]/"), "GET / HTTP/1.1\r\nHost: [::1]\r\n" + common + "\r\n"},
        {{{"url", "http://h/"}, {"method", "DELETE"}},
         "DELETE / HTTP/1.1\r\nHost: h\r\n" + common + "Content-Length: 0\r\n\r\n"},
        {{{"url", "http://h/"}, {"method", "POST"}, {"body", " {\"a\":1}"}},
         "POST / HTTP/1.1\r\nHost: h\r\n" + common +
             "Content-Type: application/json\r\nContent-Length: 8\r\n\r\n {\"a\":1}"},
        {{{"url", "http://h/"}, {"method", "PATCH"}, {"body", "hi"}, {"headers", "X-A: 1\ncontent-TYPE: text/x"}},
         "PATCH / HTTP/1.1\r\nHost: h\r\n" + common +
             "X-A: 1\r\ncontent-TYPE: text/x\r\nContent-Length: 2\r\n\r\nhi"},
        {{{"url", "http://h/"}, {"method", "PUT"}, {"body", "plain"}},
         "PUT / HTTP/1.1\r\nHost: h\r\n" + common +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nplain"},
    };
    for (const Case& c : cases) EXPECT_EQ(web_request_bytes(args_of(c.settings)), c.want) << c.settings.dump();
}

// The body's form follows a Content-Type header, else the body's own text.
TEST(WebVerbRequest, TheBodysFormForItsValues) {
    struct Case {
        std::string body, headers;
        FillForm want;
    };
    // A leading brace alone doesn't make a body JSON: {text.v} opens with a placeholder and is
    // plain. A Content-Type header outranks the look of the body, as the last row shows. Its
    // letter case and what follows the semicolon don't matter, and a type ending in +json counts
    // as JSON.
    const std::vector<Case> cases = {
        {R"( {"a":"{text.v}"})", "", FillForm::Json},
        {R"([{text.v}])", "", FillForm::Json},
        {"{text.v}", "", FillForm::Plain},
        {"a={text.v}", "", FillForm::Plain},
        {"a={text.v}", "content-type: Application/X-WWW-Form-Urlencoded; charset=utf-8", FillForm::Form},
        {"{text.v}", "X-A: 1\nContent-Type: application/vnd.api+json", FillForm::Json},
        {R"({"a":"{text.v}"})", "Content-Type: text/plain", FillForm::Plain},
    };
    for (const Case& c : cases) {
        const WebRequestArgs a = args_of({{"url", "http://h/"}, {"method", "POST"}, {"body", c.body}, {"headers", c.headers}});
        EXPECT_EQ(web_body_form(a), c.want) << c.body << " / " << c.headers;
    }
}

TEST(WebVerbRequest, StatusLineJudged) {
    // Only the host is filled in, since it is what the error texts name.
    WebRequestArgs a;
    a.host = "h";
    struct Case {
        std::string read;
        std::string want;
    };
    // 200, 302 and 399 pass, so a redirect counts as an answer, while 199 and 404 fail with their
    // number. The text may end right after the code, as in "HTTP/1.1 399", but without a usable
    // code in the status line the host is said not to have answered as a web server.
    for (const Case& c : std::vector<Case>{
             {"HTTP/1.1 200 OK\r\n", ""},
             {"HTTP/1.1 302 Found\r\nLocation: x\r\n", ""},
             {"HTTP/1.1 399", ""},
             {"HTTP/1.1 +204 No", ""},
             {"HTTP/1.1 404 Not Found\r\n", "h answered 404"},
             {"HTTP/1.1 199 x", "h answered 199"},
             {"HTTP/1.1 500", "h answered 500"},
             {"", "h did not answer as a web server"},
             {"HTTP/1.1", "h did not answer as a web server"},
             {"HTTP/1.1\r\nServer: 200\r\n", "h did not answer as a web server"},  // only the status line counts
             {"HTTP/1.1 abc", "h did not answer as a web server"},
             {"HTTP/1.1 70000", "h did not answer as a web server"},
         }) {
        Status r = web_status_judge(a, c.read);
        EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.read;
    }
}

TEST(WebVerbSend, LoopbackServerAnswers) {
    RawTestServer found(answer("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n"));
    EXPECT_EQ(send({{"url", local(found, "/hook?x=1#no")}, {"method", "POST"}, {"body", "go"}}), "");
    // The whole request is compared byte for byte: the fragment #no is missing, and Host carries
    // the port because it isn't the default one.
    EXPECT_EQ(found.first_received(), "POST /hook?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(found.port()) +
                                          "\r\nUser-Agent: MorvikDeck\r\nAccept: */*\r\nConnection: close\r\n"
                                          "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\ngo");
    RawTestServer missing(answer("HTTP/1.1 404 Not Found\r\n\r\n"));
    EXPECT_EQ(send(url(local(missing))), "127.0.0.1 answered 404");
    // The connection ends without a byte, so the status is judged on an empty text.
    RawTestServer silent([](RawConn& c) {
        c.read_request();
        c.close();
    });
    EXPECT_EQ(send(url(local(silent))), "127.0.0.1 did not answer as a web server");
    // One read of at most 512 bytes is judged: an answer trickled byte by
    // byte does not pass, however long it goes on.
    RawTestServer trickle([](RawConn& c) {
        c.read_request();
        // The pause after each byte keeps the bytes from arriving together, so a single read sees
        // only the beginning of the status line. A failed send means the client has gone, and the
        // handler stops.
        for (char ch : std::string("HTTP/1.1 204 No Content\r\n\r\n")) {
            if (!c.send(std::string(1, ch))) return;
            c.pause(30ms);
        }
        c.close();
    });
    EXPECT_EQ(send(url(local(trickle))), "127.0.0.1 did not answer as a web server");
    // More than 512 bytes before the status: only the first 512 are looked at.
    RawTestServer chatty(answer(std::string(600, ' ') + "HTTP/1.1 200 OK\r\n\r\n"));
    EXPECT_EQ(send(url(local(chatty))), "127.0.0.1 did not answer as a web server");
    // Listens on the IPv6 loopback, so the address has to be connected to as ::1, without the
    // brackets the URL needs.
    RawTestServer v6(answer("HTTP/1.1 200 OK\r\n\r\n"), RawServerOptions::loopback6());
    EXPECT_EQ(send(url("http://[::1]:" + std::to_string(v6.port()) + "/")), "");
    // Nobody listens on a port just freed.
    uint16_t closed_port = 0;
    {
        // The port is read while the server is up and used after the block has destroyed it.
        RawTestServer gone(answer(""));
        closed_port = gone.port();
    }
    std::string refused = send(url("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    EXPECT_TRUE(refused.starts_with("could not reach 127.0.0.1: ")) << refused;
}

TEST(WebVerbSend, SecureRequestsCheckTheSite) {
    TestTrust tls;
    // The certificate is issued for the name localhost, so the address has to say localhost and
    // not 127.0.0.1.
    RawTestServer server(answer("HTTP/1.1 201 Created\r\n\r\n"),
                         RawServerOptions::secure(tls.ca.issue("localhost", {"DNS:localhost"})));
    EXPECT_EQ(send(url("https://localhost:" + std::to_string(server.port()) + "/"), tls.source()), "");
    // A second trust with its own authority: the server still shows the certificate signed by the
    // first one, which this client doesn't know, so the request must fail.
    TestTrust stranger;
    std::string refused = send(url("https://localhost:" + std::to_string(server.port()) + "/"), stranger.source());
    EXPECT_TRUE(refused.starts_with("localhost refused a secure connection: ")) << refused;
}

namespace {

// "system.web" through the PC verb runner, with a state tree to keep answers in.
struct WebRunner {
    // Lives as long as the runner, so a value kept or set earlier can be read or filled into a
    // body by a later run.
    std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
    TlsConfigSource tls;

    std::string run(Json settings) {
        boost::asio::io_context ioc;
        PcRuntime rt{std::make_shared<PcDeps>(PcDeps{{}, std::make_shared<PasteRestore>()}), blocking_pool_new(1),
                     tls};
        std::optional<Status> out;
        // out has to be filled by the time run_async returns, as it is read below without a check.
        run_async(ioc, store_result(run_system_verb("system.web", std::move(settings), state, rt), &out));
        rt.pool->shutdown();
        return *out ? std::string() : (*out).error().message();
    }
    Json text(std::string_view name) {
        // The value is copied inside the callback, because the pointer from state_get refers to
        // the tree that with gives access to. A key that isn't there reads as null.
        return state->with([&](StateTree& t) {
            const Json* v = state_get(t, "text." + std::string(name));
            return v ? *v : Json();
        });
    }
};

std::string http_json(std::string status, std::string body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// An answer that comes once the host's stop made its last save of the saved
// values is not kept (it would be lost, or change a saved value after the
// save), and the step says so rather than answer as done.
TEST(WebVerbRun, AnAnswerAfterTheLastSaveIsNotKeptAndSaysSo) {
    WebRunner r;
    r.state->with([](StateTree& t) {
        set_user_key(t, "text.temp", Json("old"));
        t.saved_values_closed = true;
    });
    RawTestServer server(answer(http_json("200 OK", R"({"temp":21.5})")));
    EXPECT_EQ(r.run({{"url", local(server)}, {"save", "temp"}, {"path", "temp"}}),
              "127.0.0.1 answered, but the host was stopping, so its answer wasn't kept.");
    EXPECT_EQ(r.text("temp"), "old");
    // The request did go out; only keeping its answer was refused, so whatever the server does on
    // a request has already happened.
    EXPECT_EQ(server.connections(), 1u);
}

TEST(WebVerbRun, KeptAnswersAndTheirTexts) {
    WebRunner r;
    r.state->with([](StateTree& t) { set_user_key(t, "text.who", Json("deck")); });
    RawTestServer server([](RawConn& c) {
        std::string req = c.read_request();
        // The JSON answer is given only to a body that arrived as "hello deck", so a run that
        // keeps 21.5 also proves the placeholder was filled. A body with {text.who} still in it
        // would get "not json".
        bool posted = req.find("\r\n\r\nhello deck") != std::string::npos;
        c.send(http_json("200 OK", posted ? R"({"data":[{"temp":21.5}],"note":null})" : "not json"));
        c.close();
    });
    // The body's placeholders are filled before sending.
    EXPECT_EQ(r.run({{"url", local(server)}, {"method", "POST"}, {"body", "hello {text.who}"}, {"save", "temp"},
                     {"path", "data.0.temp"}}),
              "");
    // data.0.temp goes into the object, then to the first element of the list, then to its temp;
    // the number 21.5 is kept as a text.
    EXPECT_EQ(r.text("temp"), "21.5");
    // A null at the path counts as nothing there.
    EXPECT_EQ(r.run({{"url", local(server)}, {"method", "POST"}, {"body", "hello {text.who}"}, {"save", "n"},
                     {"path", "note"}}),
              "127.0.0.1's answer has nothing at note.");
    // Without a path the whole answer is the value, and this one is an object, not a single value
    // that could be kept as a text.
    EXPECT_EQ(r.run({{"url", local(server)}, {"method", "POST"}, {"body", "hello {text.who}"}, {"save", "n"}}),
              "127.0.0.1 answered with nothing to keep.");
    // An answer that is not JSON arrives as a text.
    EXPECT_EQ(r.run({{"url", local(server)}, {"save", "raw"}}), "");
    EXPECT_EQ(r.text("raw"), "not json");

    RawTestServer missing(answer(http_json("404 Not Found", "{}")));
    EXPECT_EQ(r.run({{"url", local(missing)}, {"save", "x"}}), "127.0.0.1 answered 404");
    RawTestServer moved(answer(http_json("302 Found", R"({"v":"there"})")));
    // The value is taken from the redirect's own body.
    EXPECT_EQ(r.run({{"url", local(moved)}, {"save", "x"}, {"path", "v"}}), "");
    EXPECT_EQ(r.text("x"), "there");
    // The query right after the host asks for "/"; the fragment stays home.
    RawTestServer echo(answer(http_json("200 OK", R"({"v":1})")));
    EXPECT_EQ(r.run({{"url", "http://127.0.0.1:" + std::to_string(echo.port()) + "?q=1#part"}, {"save", "q"}, {"path", "v"}}),
              "");
    EXPECT_TRUE(echo.first_received().starts_with("GET /?q=1 HTTP/1.1\r\n")) << echo.first_received();
    RawTestServer echo2(answer(http_json("200 OK", R"({"v":2})")));
    EXPECT_EQ(r.run({{"url", local(echo2, "/a/b?c=d#e")}, {"save", "q"}, {"path", "v"}}), "");
    EXPECT_TRUE(echo2.first_received().starts_with("GET /a/b?c=d HTTP/1.1\r\n")) << echo2.first_received();
    // Without "save" only the status line counts.
    EXPECT_EQ(r.run(url(local(missing))), "127.0.0.1 answered 404");
}

// The real 5-second limit, on a server that takes the request and says nothing.
TEST(WebVerbRun, FiveSecondsThenTheHostIsNamed) {
    WebRunner r;
    // Holds the connection open until the client leaves, so the time limit is the only thing that
    // can end the run.
    RawTestServer mute([](RawConn& c) {
        c.read_request();
        c.wait_client_gone();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.run(url(local(mute))), "127.0.0.1 did not answer within 5 seconds");
    auto took = std::chrono::steady_clock::now() - t0;
    // The run may end 100 ms early or 1.5 seconds late, and no more.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 6500ms);
    // The connection was closed when the time ran out.
    EXPECT_TRUE(mute.wait_done(1, 2s));
}
