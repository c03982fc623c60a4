/*
 * Reads one request per connection, records it, picks its scripted reply and writes that out as an
 * HTTP/1.1 response before closing. The scripts and the record share one mutex between the serving
 * side and the test, and the queries work on copies of the record.
 */
#include "support/peers/fake_http_app.hpp"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace morvik::test {

namespace {

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

}  // namespace

FakeHttpApp::FakeHttpApp() : server_([this](RawConn& c) { serve(c); }) {}

// Splits the request line at its first two spaces: "GET /a?x=1 HTTP/1.1" has them at 3 and 10, so
// the path is the 6 characters from 4, query included. Without a blank line the whole text counts
// as head and the body stays empty.
std::optional<SeenRequest> seen_parse(const std::string& req) {
    SeenRequest seen;
    seen.at = std::chrono::steady_clock::now();
    auto end = req.find("\r\n\r\n");
    seen.head = req.substr(0, end);
    if (end != std::string::npos) seen.body = req.substr(end + 4);
    std::string line = seen.head.substr(0, seen.head.find("\r\n"));
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
    seen.method = line.substr(0, sp1);
    seen.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    return seen;
}

void FakeHttpApp::serve(RawConn& c) {
    std::optional<SeenRequest> parsed = seen_parse(c.read_request());
    if (!parsed) return;
    SeenRequest seen = std::move(*parsed);
    FakeReply reply{404, ""};
    {
        std::lock_guard lk(mu_);
        const std::string key = seen.method + " " + seen.path;
        if (auto it = script_.find(key); it != script_.end()) reply = it->second;
        // Runs after the plain lookup so that a body match overrides it; there is no break, so of
        // several matches the one added last wins.
        for (const BodyScript& b : body_script_)
            if (b.method_path == key && seen.body.find(b.body_part) != std::string::npos) reply = b.reply;
        // Recorded before any answer goes out, so a test can wait for a request that is delayed or
        // never answered. The lock ends here too, leaving the test free to script and query during
        // the wait.
        seen_.push_back(seen);
    }
    if (reply.silent) {
        c.wait_client_gone();
        return;
    }
    if (reply.delay.count() > 0) c.pause(reply.delay);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n" + reply.body;
    c.send(out);
    c.close();
}

void FakeHttpApp::on(const std::string& method_path, FakeReply reply) {
    std::lock_guard lk(mu_);
    script_[method_path] = std::move(reply);
}

void FakeHttpApp::on_body(const std::string& method_path, const std::string& body_part, FakeReply reply) {
    std::lock_guard lk(mu_);
    // Appended, not replaced as in on(); forget() leaves these entries in place.
    body_script_.push_back({method_path, body_part, std::move(reply)});
}

void FakeHttpApp::forget(const std::string& method_path) {
    std::lock_guard lk(mu_);
    script_.erase(method_path);
}

std::vector<SeenRequest> FakeHttpApp::requests() const {
    std::lock_guard lk(mu_);
    return seen_;
}

std::vector<SeenRequest> seen_matching(std::vector<SeenRequest> all, const std::string& method_path) {
    std::vector<SeenRequest> out;
    for (SeenRequest& r : all)
        if (r.method + " " + r.path == method_path) out.push_back(std::move(r));
    return out;
}

bool seen_wait(const std::function<std::size_t()>& count, std::size_t n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (count() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, since the count may have been reached during the final sleep; with a limit of
    // zero it is the only one.
    return count() >= n;
}

std::vector<SeenRequest> FakeHttpApp::requests(const std::string& method_path) const {
    return seen_matching(requests(), method_path);
}

std::vector<SeenRequest> FakeHttpApp::calls() const {
    std::vector<SeenRequest> out;
    for (SeenRequest& r : requests())
        if (r.method != "GET") out.push_back(std::move(r));
    return out;
}

void FakeHttpApp::clear_requests() {
    std::lock_guard lk(mu_);
    seen_.clear();
}

bool FakeHttpApp::wait_requests(const std::string& method_path, std::size_t n, std::chrono::milliseconds limit) const {
    // Counts from the last clear_requests(), so requests made before the wait began count towards
    // n as well.
    return seen_wait([&] { return requests(method_path).size(); }, n, limit);
}

uint16_t closed_port() {
    boost::asio::io_context ioc;
    // Port 0 has the system pick a free port, and closing the acceptor leaves that port without a
    // listener.
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    uint16_t port = a.local_endpoint().port();
    a.close();
    return port;
}

}  // namespace morvik::test
