// The window HTTP server: its request reader, its routes and its bounds, over
// real loopback sockets and real folders.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/blocking.hpp"
#include "lan/window_server.hpp"
#include "platform/process_info.hpp"
#include "support/descriptor_starvation.hpp"
#include "support/eventually.hpp"
#include "support/socket_probe.hpp"
#include "support/log_capture.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
namespace asio = boost::asio;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Tests the window HTTP server at two levels. The direct tests call the request reader, the
// file-name check, the reply builder and the Host check as plain functions; WindowFolders supplies
// them with a temporary folder tree and a configuration that a test may change before it asks for
// a reply. WindowServerLive builds on that tree, starts the real server on a second thread and
// talks to it from the test thread over blocking sockets. The live fixture hands the configuration
// over in its constructor, so a live test works with the values set by then. Live replies are read
// until the server closes the connection, and most are compared byte for byte.
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The whole reply to a head that cannot be read as a request: one that is too long, too slow, cut
// short or not a GET. It has no body and none of the framing headers that page replies carry.
const std::string kBad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// One reply serves for a missing query, a caller on another device, a file that is too big, a
// directory and a link, so the caller cannot tell these cases apart.
const std::string kProofMissing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The head already ends with its blank line, so joining the two gives the exact bytes of a reply.
std::string whole(const WindowReply& r) { return r.head + r.body; }

TEST(WindowRequest, OnlyAGetWithAPathReads) {
    struct Case {
        std::string head;
        std::optional<std::string> target;
    };
    // An empty target means the head must be refused. The method is matched with its case, the
    // target has to begin with a slash, and a blank line before the request is not skipped. Bare
    // line feeds are accepted as line ends.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "/"},
        {"GET /a?b=c&d HTTP/1.0\r\n\r\n", "/a?b=c&d"},
        {"GET  \t /x\r\n\r\n", "/x"},                 // runs of blanks
        {"GET\xe3\x80\x80/wide HTTP/1.1\r\n\r\n", "/wide"},  // U+3000 is white space too
        {"GET /\xff\xfe HTTP/1.1\r\n\r\n", "/\xef\xbf\xbd\xef\xbf\xbd"},  // bad bytes become U+FFFD
        {"GET /only\n\n", "/only"},
        {"get / HTTP/1.1\r\n\r\n", std::nullopt},
        {"POST / HTTP/1.1\r\n\r\n", std::nullopt},
        {"HEAD / HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET\r\n\r\n", std::nullopt},
        {"GET http://x/ HTTP/1.1\r\n\r\n", std::nullopt},
        {"\r\nGET / HTTP/1.1\r\n\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto req = window_request_parse(c.head);
        // Stops the test when the two disagree, so inside the branch below the expected target is
        // known to hold a value.
        ASSERT_EQ(req.has_value(), c.target.has_value()) << c.head;
        if (req) {
            EXPECT_EQ(req->target, *c.target);
        }
    }
    // Only the first question mark splits the target: what follows it, a second question mark
    // included, belongs to the query.
    auto req = window_request_parse("GET /p/q?x=1?y HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->path, "/p/q");
    EXPECT_EQ(req->query, "x=1?y");
}

TEST(BenchFile, SafePiecesAndKnownExtensionsOnly) {
    EXPECT_EQ(bench_file_for("/bench"), std::pair(std::string("index.html"), std::string_view("text/html; charset=utf-8")));
    // The bare folder name works with and without its trailing slash, and both lead to index.html.
    EXPECT_EQ(bench_file_for("/bench/"), bench_file_for("/bench"));
    EXPECT_EQ(bench_file_for("/bench/assets/deep/app.js"),
              std::pair(std::string("assets/deep/app.js"), std::string_view("text/javascript; charset=utf-8")));
    EXPECT_EQ(bench_file_for("/bench/x.woff2")->second, "font/woff2");
    // Each of these must be refused from the text alone, since the function is given no folder to
    // look in. The set covers parent steps, dot files, empty pieces, upper-case and unknown
    // extensions, backslashes, percent signs and paths that merely begin with the same letters as
    // /bench.
    for (std::string bad : std::vector<std::string>{"/bench/../x.js", "/bench/.hidden.js", "/bench/a//b.js", "/bench/a/", "/bench/A.JS",
                            "/bench/noext", "/bench/x.exe", "/bench/a\\b.js", std::string("/bench/a\0b.js", 14),
                            "/bench/%2e%2e/x.js", "/bench/" + std::string(201, 'a') + ".js",
                            "/bench/" + std::string(101, 'a') + "/x.js", "/benchx.js", "/bench.js"})
        EXPECT_EQ(bench_file_for(bad), std::nullopt) << bad;
    // 97 letters and the three of ".js" make a piece of 100 characters, which is allowed; the
    // folder name of 101 letters in the list above is one too many.
    EXPECT_TRUE(bench_file_for("/bench/" + std::string(97, 'a') + ".js"));
}

// GoogleTest builds a new fixture for each test, so a test may reset a configuration field or
// replace a file without disturbing the others.
class WindowFolders : public testing::Test {
protected:
    WindowFolders() {
        write_file(win() / "index.html", "<p>deck</p>");
        write_file(win() / "style.css", "p{}");
        write_file(bench() / "index.html", "<p>bench</p>");
        // Lies above both served folders. It really exists, so a test that gets "not found" for it
        // shows that the path was refused, not that the file was absent.
        write_file(tmp.path() / "outside.js", "secret");
        config.window_dir = win();
        config.bench_dir = bench();
        config.proof_dir = tmp.path() / "data";
        config.phone_key = "0123456789abcdef0123456789abcdef";
        config.surface_port = 9100;
        std::filesystem::create_directories(*config.proof_dir);
    }
    std::filesystem::path win() const { return tmp.path() / "window"; }
    // Two levels below the temporary root, so "../../outside.js" from here names the planted file.
    std::filesystem::path bench() const { return tmp.path() / "bench" / "dist"; }
    // Goes from request line to reply without a socket. The loopback flag stands for where the
    // peer is, and the request has no Host header: that check is made elsewhere, so it plays no
    // part in tests using this helper.
    WindowReply reply(std::string target, bool loopback = true) {
        return window_reply(config, loopback, window_request_parse("GET " + target + " HTTP/1.1\r\n\r\n"));
    }
    TempDir tmp;
    WindowServerConfig config;
};

TEST_F(WindowFolders, APhoneBrowserNeedsTheKeyForThePageOnly) {
    const std::string refused =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 97\r\nConnection: "
        "close\r\n\r\nThis link is out of date or incomplete. On your PC, click Phone browser and scan the new QR code.";
    EXPECT_EQ(whole(reply("/", false)), refused);
    EXPECT_EQ(whole(reply("/index.html?k=nope", false)), refused);
    // The key is found by its name in the query, so another parameter in front of it does no harm.
    EXPECT_EQ(reply("/?s=9002&k=0123456789abcdef0123456789abcdef", false).body, "<p>deck</p>");
    // Style sheets and the like are served without a key, because the page's own requests for them
    // do not carry one.
    EXPECT_EQ(reply("/style.css", false).body, "p{}");
    EXPECT_EQ(reply("/", true).body, "<p>deck</p>");

    // With no key configured nobody on another device gets in. An empty "k=" must not be taken as
    // equal to the absent key.
    config.phone_key.reset();
    EXPECT_EQ(whole(reply("/?k=", false)), refused);
}

TEST_F(WindowFolders, TheBenchAndTheUserAreForThisPcOnly) {
    // 24 characters are exactly the status line with its line end: 22 for "HTTP/1.1 403 Forbidden"
    // and two for the break.
    EXPECT_EQ(reply("/bench", false).head.substr(0, 24), "HTTP/1.1 403 Forbidden\r\n");
    // There is no x.js in the bench folder, yet the answer is the refusal and not "Page not
    // found.": the caller's place is checked before the file, so the reply does not reveal which
    // files exist.
    EXPECT_EQ(reply("/bench/x.js", false).body, "Morvik Deck opens here on the PC only.");
    EXPECT_EQ(reply("/bench/").body, "<p>bench</p>");
    // This reply carries its JSON at the end of the head string, so the test cuts from the blank
    // line onwards instead of looking at the body. A caller on another device gets the port
    // without the user.
    EXPECT_EQ(reply("/surface.json", false).head.substr(reply("/surface.json", false).head.find("\r\n\r\n")),
              "\r\n\r\n{\"port\":9100}");
    // The id is dereferenced on the next line, so the test has to stop here if the system gives
    // none.
    ASSERT_TRUE(user_sid());
    EXPECT_EQ(surface_json(9100, true), "{\"port\":9100,\"user\":\"" + *user_sid() + "\"}");
    // The query is left out when the route is chosen, so a versioned icon address still gets the
    // empty reply.
    EXPECT_EQ(whole(reply("/favicon.ico?v=2")), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}

TEST_F(WindowFolders, MissingFilesAndUnknownPaths) {
    // The name is one the page needs, so its absence is a broken setup and gives a 500 with
    // advice. Names the server does not know, as in the loop below, give a plain 404.
    auto missing = reply("/app.mjs");
    EXPECT_THAT(missing.head, StartsWith("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_EQ(missing.body, "Morvik Deck can't find its page file 'app.mjs' in " + win().string() +
                                ". Run the host from the morvik-deck folder, or pass --window-dir.");
    // Both paths with parent steps would reach outside.js if they were simply joined to a served
    // folder. The others are an unknown name, a bare folder and a well-formed bench name with no
    // file behind it.
    for (std::string target : {"/index.htm", "/fonts/", "/bench/missing.js", "/../outside.js", "/bench/../../outside.js"}) {
        auto r = reply(target);
        EXPECT_THAT(r.head, StartsWith("HTTP/1.1 404 Not Found\r\n")) << target;
        EXPECT_EQ(r.body, "Page not found.") << target;
        // Error replies carry the framing headers too, so another site cannot show them in a
        // frame.
        EXPECT_THAT(r.head, HasSubstr("X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"));
    }
    EXPECT_EQ(whole(reply("/window-proof")), kProofMissing);
    // Without a bench folder the route behaves like any unknown path.
    config.bench_dir.reset();
    EXPECT_EQ(reply("/bench").body, "Page not found.");
}

TEST_F(WindowFolders, SymbolicLinksLeadingOutAreNotFollowed) {
    std::filesystem::create_symlink(tmp.path() / "outside.js", bench() / "leak.js");
    // A link to a folder: the requested path has no parent step in it and passes the name check,
    // so only resolving the link shows that it leaves the bench.
    std::filesystem::create_directory_symlink(tmp.path(), bench() / "up");
    std::filesystem::create_symlink(bench() / "index.html", bench() / "same.html");
    // The real file has to go first, since creating a link fails when the name is taken.
    std::filesystem::remove(win() / "style.css");
    std::filesystem::create_symlink(tmp.path() / "outside.js", win() / "style.css");

    EXPECT_EQ(reply("/bench/leak.js").body, "Page not found.");
    EXPECT_EQ(reply("/bench/up/outside.js").body, "Page not found.");
    EXPECT_EQ(reply("/bench/same.html").body, "<p>bench</p>");  // a link that stays inside is fine
    // A page file whose link leads out counts as missing, hence the 500 and not a 404.
    EXPECT_THAT(reply("/style.css").head, StartsWith("HTTP/1.1 500 "));
    // Called directly, because the routes turn such names away before they get this far and would
    // hide a failure here.
    EXPECT_EQ(read_file_inside(bench(), "../../outside.js"), std::nullopt);
    // Joining an absolute path to a folder with std::filesystem drops the folder, so this input
    // needs its own refusal.
    EXPECT_EQ(read_file_inside(bench(), tmp.path() / "outside.js"), std::nullopt);
}

TEST_F(WindowFolders, WindowProofFromThisPcOnly) {
    const std::string hex = "00112233445566778899aabbccddeeff";
    write_file(*config.proof_dir / ("window-proof-" + hex), "0123456789");
    const std::string digest = "46428fc0beca2b2ee4f5612e0ee7108d98dbfb8606a144b11eb2772765882f2e";
    // The body is the 64-character digest, not the ten bytes of the file, and q is found behind
    // another parameter.
    EXPECT_EQ(whole(reply("/window-proof?x=1&q=" + hex)),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 64\r\nCache-Control: "
              "no-store\r\nConnection: close\r\n\r\n" + digest);
    EXPECT_EQ(whole(reply("/window-proof?q=" + hex, false)), kProofMissing);
    // The same digits in upper case are refused although the lower-case file is there.
    EXPECT_EQ(whole(reply("/window-proof?q=00112233445566778899AABBCCDDEEFF")), kProofMissing);

    const std::string big = "ffeeddccbbaa99887766554433221100";
    // One byte over the limit. The rewrite two lines down replaces the content, as the stream
    // truncates the file, and the 256 bytes it leaves are accepted.
    write_file(*config.proof_dir / ("window-proof-" + big), std::string(257, 'x'));
    EXPECT_EQ(whole(reply("/window-proof?q=" + big)), kProofMissing);
    write_file(*config.proof_dir / ("window-proof-" + big), std::string(256, 'x'));
    EXPECT_THAT(whole(reply("/window-proof?q=" + big)), StartsWith("HTTP/1.1 200 OK"));

    const std::string dir = "0000000000000000000000000000000a";
    // The name has the right form, but a directory is not a proof file.
    std::filesystem::create_directories(*config.proof_dir / ("window-proof-" + dir));
    EXPECT_EQ(whole(reply("/window-proof?q=" + dir)), kProofMissing);

    const std::string link = "0000000000000000000000000000000b";
    // The link's target is a readable file of six bytes, far below the size limit, so the refusal
    // comes from the link and not from the size.
    std::filesystem::create_symlink(tmp.path() / "outside.js", *config.proof_dir / ("window-proof-" + link));
    EXPECT_EQ(whole(reply("/window-proof?q=" + link)), kProofMissing);
}

// ---- over real sockets ----

class WindowServerLive : public WindowFolders {
protected:
    // The base class has filled the folders and the configuration before this runs. The work guard
    // keeps run() from returning while there is nothing to do yet, and the thread must be running
    // before the next statement, which blocks until the server has started on it.
    WindowServerLive() : work_(io_.get_executor()), pool_(blocking_pool_new(2)) {
        thread_ = std::thread([this] { io_.run(); });
        auto started = asio::co_spawn(io_, window_server_start("127.0.0.1:0", config, pool_), asio::use_future).get();
        EXPECT_TRUE(started && *started);
        // The server was asked for port 0, so the system picked one and the tests have to learn it
        // here.
        port_ = (*started)->port;
    }
    // The order matters. Dropping the guard is not enough while the server still waits for
    // connections, so the context is stopped as well. The thread is joined before the pool shuts
    // down and before the members it uses are destroyed; destroying a thread that is still
    // joinable would end the process.
    ~WindowServerLive() override {
        work_.reset();
        io_.stop();
        thread_.join();
        pool_->shutdown();
    }
    asio::ip::tcp::socket connect() {
        asio::ip::tcp::socket s(client_io_);
        s.connect({asio::ip::make_address("127.0.0.1"), port_});
        return s;
    }
    // Reads until the first error, which is normally the end of the stream after the server
    // closes. What came before the error is returned, also when the connection was reset. If the
    // server kept the connection open, this would block.
    static std::string read_all(asio::ip::tcp::socket& s) {
        std::string out;
        char buf[4096];
        boost::system::error_code ec;
        for (;;) {
            size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec) return out;
            out.append(buf, n);
        }
    }
    // Declared before the guard and the thread, so it is built before them and destroyed after
    // them.
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::shared_ptr<BlockingPool> pool_;
    std::thread thread_;
    // Never run: the client sockets use blocking calls only, so they need a context but no event
    // loop, and they stay off the server's thread.
    asio::io_context client_io_;
    unsigned short port_ = 0;
};

TEST_F(WindowServerLive, AHeadInPiecesIsServedAndTheConnectionCloses) {
    auto s = connect();
    asio::write(s, asio::buffer(std::string("GET /style.css HT")));
    // Gives the server time to read the first piece by itself, cut in the middle of the protocol
    // name, before the rest arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    asio::write(s, asio::buffer("TP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n"));
    EXPECT_EQ(read_all(s), "HTTP/1.1 200 OK\r\nContent-Type: text/css; charset=utf-8\r\nContent-Length: 3\r\n"
                           "Cache-Control: no-store\r\nX-Frame-Options: DENY\r\nContent-Security-Policy: "
                           "frame-ancestors 'none'\r\nConnection: close\r\n\r\np{}");
}

// Each kind of Host a request can bring, over a real connection: only this
// server's own address and port are answered.
TEST_F(WindowServerLive, OnlyRequestsNamingItsOwnAddressAreAnswered) {
    const std::string port = std::to_string(port_);
    // The length is taken from the text constant, so rewording the refusal needs no change here.
    const std::string refused = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                std::to_string(kWindowHostRefusedText.size()) +
                                "\r\nCache-Control: no-store\r\nX-Frame-Options: DENY\r\nContent-Security-Policy: "
                                "frame-ancestors 'none'\r\nConnection: close\r\n\r\n" +
                                std::string(kWindowHostRefusedText);
    struct Case {
        // Header lines with their own line ends; the loop adds the blank line. An empty string
        // therefore makes a request with no Host at all.
        std::string headers;
        bool answered;
    };
    // The name is compared without regard to case and blanks around the value are dropped. A
    // second Host or a continuation line spoils a request even when the first value is right,
    // because two readers could take different names from it.
    const Case cases[] = {
        {"Host: 127.0.0.1:" + port + "\r\n", true},
        {"Host: localhost:" + port + "\r\n", true},
        {"host:   LocalHost:" + port + " \r\n", true},
        {"User-Agent: t\r\nHost: 127.0.0.1:" + port + "\r\nAccept: */*\r\n", true},
        // a page whose own name a rebinding DNS server pointed here
        {"Host: attacker.example:" + port + "\r\n", false},
        {"Host: attacker.example\r\n", false},
        {"Host: 127.0.0.1\r\n", false},  // port 80 is not this one
        {"Host: 127.0.0.1:" + std::to_string(port_ + 1) + "\r\n", false},
        {"Host: [::1]:" + port + "\r\n", false},  // it does not listen there
        {"Host: 127.0.0.2:" + port + "\r\n", false},
        {"Host: 127.1:" + port + "\r\n", false},
        {"Host: localhost.attacker.example:" + port + "\r\n", false},
        {"", false},
        {"Host: 127.0.0.1:" + port + "\r\nHost: attacker.example\r\n", false},
        {"Host: 127.0.0.1:" + port + "\r\n attacker.example\r\n", false},
        {"Host: 127.0.0.1:" + port + "@attacker.example\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        auto s = connect();
        // This route is answered from the configuration without a file, so the Host alone decides
        // between the two outcomes.
        asio::write(s, asio::buffer("GET /surface.json HTTP/1.1\r\n" + c.headers + "\r\n"));
        std::string reply = read_all(s);
        if (c.answered) {
            EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"));
        } else {
            EXPECT_EQ(reply, refused);
        }
    }
    // A request that is no GET stays a bad request, whatever its Host.
    auto s = connect();
    // The foreign Host would earn a 403, so getting the 400 shows that reading the request comes
    // first.
    asio::write(s, asio::buffer(std::string("POST / HTTP/1.1\r\nHost: attacker.example\r\n\r\n")));
    EXPECT_EQ(read_all(s), kBad);
}

TEST(WindowHost, TheConnectionsOwnAddressOrLocalhostWithItsPort) {
    const auto v4 = asio::ip::make_address("127.0.0.1");
    const auto v6 = asio::ip::make_address("::1");
    const auto lan = asio::ip::make_address("192.168.1.20");  // a phone on a window server bound to 0.0.0.0
    // A socket that takes both IP versions reports an IPv4 connection in this form, and it must
    // match a Host written as plain IPv4.
    const auto mapped = asio::ip::make_address("::ffff:192.168.1.20");
    auto head = [](std::string host) { return "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; };
    struct Case {
        std::string host;
        asio::ip::address local;
        std::uint16_t port;
        bool ok;
    };
    // Addresses are compared by value, so the long spelling of ::1 matches, but an IPv6 address
    // needs its brackets. A missing or empty port stands for 80 and so fits only a server on port
    // 80. Even a loopback address is refused when the connection came in on another one.
    const Case cases[] = {
        {"[::1]:9003", v6, 9003, true},
        {"[0:0:0:0:0:0:0:1]:9003", v6, 9003, true},
        {"localhost:9003", v6, 9003, true},
        {"127.0.0.1:9003", v6, 9003, false},
        {"[::1]", v6, 9003, false},
        {"::1:9003", v6, 9003, false},
        {"[::1]9003", v6, 9003, false},
        {"192.168.1.20:9003", lan, 9003, true},
        {"192.168.1.20:9003", mapped, 9003, true},
        {"192.168.1.21:9003", lan, 9003, false},
        {"127.0.0.1:9003", lan, 9003, false},
        {"192.168.1.20", lan, 80, true},
        {"192.168.1.20:", lan, 80, true},
        {"192.168.1.20:80", lan, 80, true},
        {"192.168.1.20:+80", lan, 80, false},
        {"192.168.1.20:65616", lan, 80, false},  // 65616 wraps to 80 if read carelessly
        {"deck.local:9003", lan, 9003, false},
        {"127.0.0.1:9003", v4, 9003, true},
        {"", v4, 9003, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window_host_ok(head(c.host), c.local, c.port), c.ok) << c.host << " at " << c.local;
    // The head ends at its blank line: a Host after it is not the request's.
    EXPECT_FALSE(window_host_ok("GET / HTTP/1.1\r\n\r\nHost: 127.0.0.1:9003\r\n\r\n", v4, 9003));
}

TEST_F(WindowServerLive, AHeadPastTheLimitIsABadRequest) {
    auto s = connect();
    // Five characters more than the limit and no blank line, so the server cannot find an end to
    // the head.
    std::string head = "GET /" + std::string(kWindowHeadMax, 'a');
    boost::system::error_code ec;
    // The server may close while these bytes are still on their way. The error is collected and
    // ignored, since a throwing write would end the test before the reply is read.
    asio::write(s, asio::buffer(head), ec);
    EXPECT_EQ(read_all(s), kBad);

    // Exactly at the limit the head is still read.
    auto t = connect();
    std::string fits = "GET /style.css HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX: ";
    // The filler leaves room for the four closing characters. With 60 characters so far it is the
    // limit less 64, and 60 plus that plus 4 is the limit again.
    fits += std::string(kWindowHeadMax - fits.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), kWindowHeadMax);
    asio::write(t, asio::buffer(fits));
    EXPECT_THAT(read_all(t), StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(WindowServerLive, AHeadThatDoesNotComeWithinFiveSecondsIsABadRequest) {
    auto s = connect();
    // A complete request line without the closing blank line, so the server has to go on waiting.
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_all(s), kBad);
    auto waited = std::chrono::steady_clock::now() - start;
    // The clock starts after the connection was made, so slightly less than five seconds may be
    // measured. The upper bound leaves room for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(4800));
    EXPECT_LT(waited, std::chrono::milliseconds(7000));
}

TEST_F(WindowServerLive, AcceptedSocketsSendWithoutDelay) {
    auto s = connect();  // open, its head not sent yet
    std::vector<int> accepted;
    // The server accepts on its own thread, so the socket may not be there at the first look.
    ASSERT_TRUE(test::eventually([&] {
        accepted = test::tcp_nodelay_of_sockets(port_);
        return !accepted.empty();
    }));
    // Expects the option to be 1 on each socket found, however many there are.
    EXPECT_EQ(accepted, std::vector<int>(accepted.size(), 1));
}

TEST_F(WindowServerLive, APeerThatClosesEarlyGetsABadRequest) {
    auto s = connect();
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
    // Closes the sending side only, so the server sees the end of the input while the reply can
    // still be read.
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
    EXPECT_EQ(read_all(s), kBad);
}

TEST_F(WindowServerLive, OutOfFileDescriptorsTheAcceptLoopWaitsInsteadOfSpinning) {
    LogCapture log;
    asio::ip::tcp::socket client(client_io_);
    client.open(asio::ip::tcp::v4());  // its descriptor is taken before the limit
    // The server runs in this same process, so using up the descriptors makes its accept calls
    // fail.
    test::DescriptorStarvation starved;
    ASSERT_TRUE(starved.active());
    // Succeeds although the server cannot accept: the system completes the handshake and keeps the
    // connection in the listening socket's queue.
    client.connect({asio::ip::make_address("127.0.0.1"), port_});
    std::this_thread::sleep_for(std::chrono::milliseconds(550));
    // Taken while descriptors are still short, so the count covers the failing spell. They are
    // given back before the checks below.
    const auto failures = log.matching("accept failed");
    starved.restore();
    // One line for the whole spell, however many tries it takes.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].find("[http] accept failed (transient, continuing): "), 0u);
    // Once descriptors are free again the waiting connection is served.
    asio::write(client, asio::buffer("GET /style.css HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n"));
    // A served reply proves that an accept has worked again, so the line that closes the spell is
    // looked for only after this.
    EXPECT_THAT(read_all(client), StartsWith("HTTP/1.1 200 OK"));
    // The spell's end says how many tries failed: one every 100 ms, about six
    // in 550 ms, not thousands.
    const int tries = test::accept_spell_tries(log.matching("accepting again"), "http");
    // Wide bounds around the expected six allow for a slow machine and still catch a loop that
    // does not wait.
    EXPECT_GE(tries, 3);
    EXPECT_LE(tries, 8);
}

TEST(WindowServerBind, AnAddressInUseIsTheBindError) {
    asio::io_context io;
    // Binds and listens on a free port for the rest of the test, so the server's bind to the same
    // address must fail.
    asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string address = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
    // An empty configuration and no pool are enough, as the start fails at the bind.
    auto fut = asio::co_spawn(io, window_server_start(address, {}, nullptr), asio::use_future);
    // No second thread here: the coroutine runs inside this call, which returns once it has
    // finished, so the future is ready afterwards.
    io.run();
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().what(), HasSubstr("in use"));
}

}  // namespace
