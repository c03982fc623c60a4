// `morvik-surface run` as a user starts it: the start-up lines, the window
// server's replies, the surface port's Origin check and the clean shutdown.
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <regex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using testing::HasSubstr;

namespace {

// Makes the parent folders first, because an ofstream opens no file in a folder that does not
// exist. The stream is a temporary, so it is flushed and closed at the end of its statement, and a
// host started on the next line reads the whole text.
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The "[host] " lines of a standard error text, in order.
std::vector<std::string> host_lines(const std::string& err) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        // A last line without a newline still counts. For "a\n[host] b", 10 characters long, the
        // second search finds nothing, `end` becomes 10, the line is taken and `start` becomes 11,
        // which ends the loop.
        if (end == std::string::npos) end = err.size();
        std::string line = err.substr(start, end - start);
        if (line.starts_with("[host] ")) out.push_back(line);
        start = end + 1;
    }
    return out;
}

std::string port_after(const std::string& err, const std::string& before) {
    std::smatch m;
    // `before` is plain text, so its special characters get a backslash before it becomes a
    // pattern. Unescaped, "[host]" would match a single character out of h, o, s and t, and the
    // dots of the address would match anything.
    std::regex re(std::regex_replace(before, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "([0-9]+)");
    // Callers wait for the line before they ask for its port: an empty result handed on to `talk`
    // makes `std::stoi` throw.
    if (!std::regex_search(err, m, re)) return "";
    return m[1];
}

// One raw exchange with a port on this machine: sends `request`, reads until the peer closes.
std::string talk(const std::string& port, const std::string& request) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
    boost::asio::write(s, boost::asio::buffer(request));
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
        // The error code form keeps the peer's close from throwing. End of file is the normal end
        // of a reply, and another read error ends it the same way, with what came so far returned.
        // Connecting and writing have no such argument, so a failure there throws and fails the
        // test.
        size_t n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        // The text is collected before it is examined, so a 101 head that arrives split over
        // several reads is still recognised.
        out.append(buf, n);
        // A WebSocket that was accepted stays open: its 101 head is the answer.
        if (out.starts_with("HTTP/1.1 101") && out.find("\r\n\r\n") != std::string::npos) break;
    }
    return out;
}

// The request names the port in its Host header, as a browser does, because the window server
// answers by that header. It asks for no close itself: `talk` returns when the server ends the
// connection, which its replies announce with "Connection: close".
std::string get(const std::string& port, const std::string& target) {
    return talk(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
}

// `origin_header` is either empty or one whole header line with its own "\r\n"; the "\r\n" added
// after it is the blank line that ends the head. Empty means that no Origin is sent at all, as
// from a client that is not a browser.
std::string upgrade(const std::string& port, const std::string& origin_header) {
    return talk(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                              origin_header + "\r\n");
}

// GoogleTest builds a new fixture for each test, so each one gets its own temporary folder, and
// the data, exports, window files and state of one host are not seen by another test. Inside one
// test, hosts started one after the other share them.
class RunE2e : public testing::Test {
protected:
    std::filesystem::path data() const { return tmp.path() / "data"; }
    // Nothing creates this folder until a test writes a file into it. It sits one level down in
    // "app" because the host looks for the Bench beside it, in "app/bench/dist", which thus stays
    // inside the temporary folder too.
    std::filesystem::path window() const { return tmp.path() / "app" / "window"; }

    // Port 0 lets the system pick a free port, so tests can run side by side; the real numbers are
    // read from the log with `port_after`. `extra` goes at the end, which leaves each flag of the
    // fixed part directly followed by its value.
    std::vector<std::string> args(std::vector<std::string> extra = {}, std::string listen = "127.0.0.1:0") const {
        std::vector<std::string> a{surface_bin(),
                                   "run",
                                   "--engine",
                                   "ws://127.0.0.1:" + std::to_string(closed_local_port()),
                                   "--listen",
                                   listen,
                                   "--window",
                                   "127.0.0.1:0",
                                   "--data-dir",
                                   data().string(),
                                   "--export-dir",
                                   (tmp.path() / "exports").string(),
                                   "--window-dir",
                                   window().string()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // The account secret of the key wrap goes to the test's own folder.
    std::vector<std::string> env() const { return {"XDG_STATE_HOME=" + (tmp.path() / "state").string()}; }

    // A host started in a test body is a local there, so it is destroyed before this folder is.
    TempDir tmp;
};

TEST_F(RunE2e, FreshDataFolderWithoutWindowFilesStartsAndStopsOnCtrlC) {
    RunningProcess host(args(), env());
    ASSERT_TRUE(host.wait_for_err("[host] listening on ws://127.0.0.1:")) << host.err();
    ASSERT_TRUE(host.wait_for_err("[host] deck window at http://127.0.0.1:")) << host.err();
    // One copy of the log serves both ports and the line comparison below, so they describe the
    // same moment. Both lines must have been waited for first, since either may come last.
    std::string err = host.err();
    std::string wport = port_after(err, "[host] deck window at http://127.0.0.1:");
    std::string sport = port_after(err, "[host] listening on ws://127.0.0.1:");

    std::vector<std::string> expected{
        "[host] no deck yet in " + (data() / "decks").string() + "; the Bench will save one there",
        "[host] WARNING: no deck window found at " + window().string() +
            " -- the WS surface still works; pass --window-dir <path to morvik-deck window folder> to serve the window",
        "[host] no Bench found at " + (tmp.path() / "app" / "bench" / "dist").string() +
            " (build it with npm run build in bench/)",
        "[host] deck window at http://127.0.0.1:" + wport + "/  (files: " + window().string() + ")",
        "[host] listening on ws://127.0.0.1:" + sport + " (loopback only, stage 2)",
    };
    auto lines = host_lines(err);
    // The window server's own line may come before or after the listening line.
    std::sort(lines.begin() + 3, lines.end());
    // Only the tail from the fourth line on is sorted, in both lists alike; the first three lines
    // must come in exactly this order.
    std::sort(expected.begin() + 3, expected.end());
    EXPECT_EQ(lines, expected);

    struct stat st {};
    ASSERT_EQ(::stat(data().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the data folder the host made
    // may be opened by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(data() / "vault.key"));

    // Missing window files are named with the remedy.
    std::string page = get(wport, "/");
    EXPECT_THAT(page, testing::StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_THAT(page, HasSubstr("Morvik Deck can't find its page file 'index.html' in " + window().string()));

    host.signal(SIGINT);
    auto end = host.finish();
    EXPECT_EQ(end.status, 0) << end.err;
    // The last line names the cause of the stop: SIGINT gives "Ctrl-C", while SIGTERM gives
    // "system shutdown" in the next test.
    EXPECT_EQ(host_lines(end.err).back(), "[host] shutting down (Ctrl-C)");
}

TEST_F(RunE2e, ReadOnlyDeckAndDryRunLinesThenSigtermShutsDown) {
    std::filesystem::path deck = tmp.path() / "show.json";
    write_file(deck, R"({"schema":2,"deck_id":"show","name":"Main","pages":[)"
                     R"({"page_id":"a","name":"A","tiles":[]},{"page_id":"b","name":"B","tiles":[]},)"
                     R"({"page_id":"c","name":"C","tiles":[]}]})");
    // A broken store does not matter with --deck.
    write_file(data() / "decks" / "current", "NOT AN ID!");
    RunningProcess host(args({"--deck", deck.string(), "--dry-run"}), env());
    ASSERT_TRUE(host.wait_for_err("[host] listening on ws://")) << host.err();
    auto lines = host_lines(host.err());
    // An assert rather than an expect, because the two checks after it index into `lines`.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[host] deck 'Main' loaded from " + deck.string() +
                            " (3 page(s); read only, edits are not saved)");
    EXPECT_EQ(lines[1], "[host] DRY RUN: engine commands will be logged, not sent");
    // Looks through the whole log, not just the two lines above: with --deck the host must not
    // speak of an empty store either.
    EXPECT_THAT(host.err(), testing::Not(HasSubstr("deck yet")));

    host.signal(SIGTERM);
    auto end = host.finish();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(host_lines(end.err).back(), "[host] shutting down (system shutdown)");
}

// Four starts on one data folder, each building on what the one before left, so the steps cannot
// be reordered: one deck and no `current`, then an unusable `current`, then two decks with that
// `current` kept aside, then two decks with no trace of it.
TEST_F(RunE2e, TheStoresDeckIsLoadedAndABrokenStoreStartsWithNoOpenDeck) {
    write_file(data() / "decks" / "show.json", R"({"schema":2,"deck_id":"show","name":"Show","pages":[]})");
    {
        // The block ends this host before the store is changed, so the next start is the one that
        // meets the change.
        RunningProcess host(args(), env());
        ASSERT_TRUE(host.wait_for_err("[host] listening on ws://")) << host.err();
        EXPECT_EQ(host_lines(host.err())[0], "[host] deck loaded from " + (data() / "decks").string());
        host.signal(SIGINT);
        EXPECT_EQ(host.finish().status, 0);
    }
    // A "current" the host cannot use is kept aside: the host starts with no
    // open deck and says why.
    write_file(data() / "decks" / "current", "NOT AN ID!");
    {
        RunningProcess host(args(), env());
        ASSERT_TRUE(host.wait_for_err("[host] listening on ws://")) << host.err();
        EXPECT_THAT(host.err(), HasSubstr("[deck] " + (data() / "decks" / "current").string() +
                                          " can't be used (deck id \"NOT AN ID!\" is not 1 to 64 of a-z, 0-9 and _)"));
        host.signal(SIGINT);
        EXPECT_EQ(host.finish().status, 0);
    }
    // A second deck beside the `current` the host kept aside: the host goes
    // on with no open deck and says why, as the start that set it aside did.
    write_file(data() / "decks" / "other.json", R"({"schema":2,"deck_id":"other","name":"Other","pages":[]})");
    {
        RunningProcess host(args(), env());
        ASSERT_TRUE(host.wait_for_err("[host] listening on ws://")) << host.err();
        // The expected text stops at "current.unreadable-" because the rest of that name is not
        // fixed here. The deck files are expected in name order, though show.json was written
        // first.
        EXPECT_THAT(host.err(), HasSubstr("[deck] " + (data() / "decks").string() +
                                          " has 2 decks and no `current` file naming one: other.json, show.json "
                                          "(the last one was kept as " +
                                          (data() / "decks").string() + "/current.unreadable-"));
        host.signal(SIGINT);
        EXPECT_EQ(host.finish().status, 0);
    }
    // A store the host cannot choose from, and never chose from, starts with
    // no open deck too: no state of `current` ends a start.
    for (const auto& entry : std::filesystem::directory_iterator(data() / "decks"))
        if (entry.path().filename().string().starts_with("current.unreadable-")) std::filesystem::remove(entry.path());
    RunningProcess host(args(), env());
    ASSERT_TRUE(host.wait_for_err("[host] listening on ws://")) << host.err();
    // The same complaint as in the start before, but without the "kept as" part, now that the file
    // set aside has been removed.
    EXPECT_THAT(host.err(), HasSubstr("[deck] " + (data() / "decks").string() +
                                      " has 2 decks and no `current` file naming one: other.json, show.json; the "
                                      "host starts with no open deck\n"));
    host.signal(SIGINT);
    EXPECT_EQ(host.finish().status, 0);
}

TEST_F(RunE2e, WindowServerRepliesAndTheBench) {
    write_file(window() / "index.html", "<html>deck</html>");
    write_file(window() / "style.css", "body{}");
    write_file(tmp.path() / "app" / "bench" / "dist" / "index.html", "<html>bench</html>");
    // Lies outside both served folders. Its text is what the path checks at the end look for in
    // the replies.
    write_file(tmp.path() / "secret.txt", "not for the web");
    std::filesystem::create_directories(tmp.path() / "app" / "bench" / "dist" / "assets");
    // A link inside the served folder with an ordinary script name, so the request path holds
    // nothing unusual and only following the link leads outside.
    std::filesystem::create_symlink(tmp.path() / "secret.txt", tmp.path() / "app" / "bench" / "dist" / "assets" / "leak.js");

    // "/surface.json" reports the port of the --listen text, so it is named here.
    const std::string sport = std::to_string(unused_local_port());
    RunningProcess host(args({}, "127.0.0.1:" + sport), env());
    ASSERT_TRUE(host.wait_for_err("[host] listening on ws://")) << host.err();
    ASSERT_TRUE(host.wait_for_err("[host] deck window at")) << host.err();
    std::string err = host.err();
    // This line repeats the --window text with its port 0, so the port in use has to come from the
    // "deck window at" line.
    EXPECT_THAT(err, HasSubstr("[host] the Bench at http://127.0.0.1:0/bench/\n"));
    EXPECT_THAT(err, testing::Not(HasSubstr("WARNING")));
    std::string wport = port_after(err, "[host] deck window at http://127.0.0.1:");

    // The headers shared by the page and plain text replies, up to and including the blank line,
    // so a body can be appended directly. The surface.json and 400 replies do not carry them all
    // and are spelled out separately.
    const std::string frame = "Cache-Control: no-store\r\nX-Frame-Options: DENY\r\n"
                              "Content-Security-Policy: frame-ancestors 'none'\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(get(wport, "/"), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 17\r\n" +
                                   frame + "<html>deck</html>");
    // The query is ignored when the file is looked up. The length is the 19 characters of the
    // empty frame plus the digits of both values: port 40123 and user 1000 give 19 + 5 + 4 = 28.
    EXPECT_EQ(get(wport, "/surface.json?x=1"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(std::string(R"({"port":,"user":""})").size() + sport.size() +
                                 std::to_string(::geteuid()).size()) +
                  "\r\nConnection: close\r\n\r\n{\"port\":" + sport + ",\"user\":\"" + std::to_string(::geteuid()) +
                  "\"}");
    // A page on another site whose name was pointed at this PC gets nothing.
    EXPECT_EQ(talk(wport, "GET /surface.json HTTP/1.1\r\nHost: attacker.example:" + wport + "\r\n\r\n"),
              "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 53\r\n" + frame +
                  "Morvik Deck's window answers only at its own address.");
    EXPECT_EQ(get(wport, "/nothing"), "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                      "Content-Length: 15\r\n" + frame + "Page not found.");
    const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(talk(wport, "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"), bad);
    EXPECT_THAT(get(wport, "/bench/"), HasSubstr("<html>bench</html>"));
    // Ways to name a file outside the served folders: plain dots, the link, percent-encoded dots,
    // backslashes, dots at the root and a doubled slash. Each must look like any missing page,
    // with status 404 and without the file's text.
    for (std::string target : {"/bench/../../secret.txt", "/bench/assets/leak.js", "/bench/%2e%2e/secret.txt",
                               "/bench/assets\\..\\..\\secret.txt", "/../secret.txt", "//etc/passwd"}) {
        std::string reply = get(wport, target);
        EXPECT_THAT(reply, testing::StartsWith("HTTP/1.1 404 Not Found\r\n")) << target;
        EXPECT_THAT(reply, testing::Not(HasSubstr("not for the web"))) << target;
    }

    host.signal(SIGINT);
    EXPECT_EQ(host.finish().status, 0);
}

TEST_F(RunE2e, AForeignPageIsRefusedOnTheSurfacePort) {
    RunningProcess host(args(), env());
    ASSERT_TRUE(host.wait_for_err("[host] listening on ws://")) << host.err();
    ASSERT_TRUE(host.wait_for_err("[host] deck window at")) << host.err();
    std::string err = host.err();
    std::string wport = port_after(err, "[host] deck window at http://127.0.0.1:");
    std::string sport = port_after(err, "[host] listening on ws://127.0.0.1:");

    std::string refused = upgrade(sport, "Origin: http://evil.example\r\n");
    EXPECT_THAT(refused, testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_TRUE(refused.ends_with("\r\n\r\nOnly the Morvik Deck window on this PC may connect here.")) << refused;
    EXPECT_TRUE(host.wait_for_err("[host] refused a WebSocket from the web page at \"http://evil.example\"\n"))
        << host.err();

    // The Origin that is let in carries the window server's port, not the surface port it connects
    // to, which is why this test reads both from the log.
    EXPECT_THAT(upgrade(sport, "Origin: http://127.0.0.1:" + wport + "\r\n"),
                testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    // Browsers send an Origin with a WebSocket request, so one without it does not come from a web
    // page and is accepted.
    EXPECT_THAT(upgrade(sport, ""), testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));

    host.signal(SIGINT);
    EXPECT_EQ(host.finish().status, 0);
}

TEST_F(RunE2e, AWindowAddressInUseIsReportedAndTheSurfacePortStillServes) {
    // Holds a port for the whole test, so that the host's own bind to it fails.
    WsTestServer other{WsScript{}};
    auto a = args();
    // `args` always contains "--window", so the search succeeds and the element after it is the
    // address to replace.
    auto at = std::find(a.begin(), a.end(), "--window");
    *(at + 1) = other.address();
    RunningProcess host(a, env());
    ASSERT_TRUE(host.wait_for_err("[host] listening on ws://127.0.0.1:")) << host.err();
    std::string err = host.err();
    EXPECT_THAT(err, HasSubstr("[host] window server failed: cannot bind " + other.address() +
                               ": Address already in use (os error 98) (the deck window is unavailable; the WS surface port is "
                               "unaffected)\n"));
    EXPECT_THAT(err, testing::Not(HasSubstr("deck window at")));
    // Without a window server no web page may open the surface port; other clients still may.
    std::string sport = port_after(err, "[host] listening on ws://127.0.0.1:");
    // Even the address that --window asked for is refused as an Origin, since this host does not
    // serve a window there.
    EXPECT_THAT(upgrade(sport, "Origin: http://" + other.address() + "\r\n"),
                testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_THAT(upgrade(sport, ""), testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    host.signal(SIGINT);
    EXPECT_EQ(host.finish().status, 0);
}

TEST_F(RunE2e, NonLoopbackAddressWithoutPhoneIsRefused) {
    auto a = args({}, "0.0.0.0:9002");
    // No signal is needed, as the host ends by itself. The whole error text is compared below, so
    // the refusal must come before any start-up line.
    auto r = run_process(a);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: loopback only without --phone; refusing to listen on 0.0.0.0:9002\n");
}

TEST_F(RunE2e, ASurfacePortInUseEndsTheRunWithTheBindError) {
    WsTestServer other{WsScript{}};
    RunningProcess host(args({}, other.address()), env());
    // Waits for the end without a signal. Unlike a window address in use, which costs only the
    // window, a surface port in use ends the run with status 1.
    auto end = host.finish();
    EXPECT_EQ(end.status, 1);
    EXPECT_THAT(end.err, HasSubstr("Error: "));
    EXPECT_THAT(end.err, HasSubstr("in use"));
    EXPECT_THAT(end.err, testing::Not(HasSubstr("listening on")));
    // The shutdown line belongs to a stop by signal; a failed start must not print it.
    EXPECT_THAT(end.err, testing::Not(HasSubstr("shutting down")));
}

}  // namespace
