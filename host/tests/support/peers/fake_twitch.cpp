/*
 * Answers one request per connection: serve parses it, records it, chooses a reply and closes the
 * link after sending. The script, the recorded requests and the current token are shared with the
 * test's own calls under mu_, while delays, silence and sending happen after that lock is
 * released. Helix credentials are checked before the script, so a scripted Helix reply is reached
 * only with the right client id and token.
 */
#include "support/peers/fake_twitch.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace morvik::test {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative char values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

// The search starts after the first line break, so the request line is never taken for a header.
// The first match wins; leading spaces are cut, trailing ones stay.
std::string header_of(const std::string& head, const std::string& name) {
    const std::string want = lower(name) + ":";
    size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        size_t start = at + 2;
        size_t end = head.find("\r\n", start);
        std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (lower(line.substr(0, want.size())) == want) {
            std::string v = line.substr(want.size());
            while (!v.empty() && v.front() == ' ') v.erase(v.begin());
            return v;
        }
        at = end;
    }
    return {};
}

FakeTwitch::FakeTwitch(std::string client_id, std::string access, RawServerOptions options)
    : secure_(options.tls.has_value()), client_id_(std::move(client_id)), access_(std::move(access)),
      server_([this](RawConn& c) { serve(c); }, std::move(options)) {}

std::string FakeTwitch::base() const {
    return (secure_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

void FakeTwitch::serve(RawConn& c) {
    std::optional<SeenRequest> parsed = seen_parse(c.read_request());
    // A request that does not parse is neither recorded nor answered.
    if (!parsed) return;
    SeenRequest seen = std::move(*parsed);
    const std::string key = seen.method + " " + seen.path;
    FakeReply reply{404, ""};
    {
        std::lock_guard lk(mu_);
        // Recorded before the checks, so refused requests count too, and a waiting test may see
        // one before its answer is sent.
        seen_.push_back(seen);
        const bool helix = seen.path.rfind("/helix/", 0) == 0;
        if (helix && header_of(seen.head, "Client-Id") != client_id_) {
            reply = FakeReply{400, R"({"message":"Client-Id header required"})"};
        } else if (helix && header_of(seen.head, "Authorization") != "Bearer " + access_) {
            reply = FakeReply{401, R"({"message":"Invalid OAuth token"})"};
        } else if (auto it = script_.find(key); it != script_.end() && !it->second.empty()) {
            reply = it->second.front();
            // The last reply stays in place: after {A, B}, the first request gets A and all later
            // ones B.
            if (it->second.size() > 1) it->second.erase(it->second.begin());
        } else if (helix && seen.method == "GET") {
            reply = FakeReply{200, R"({"data":[]})"};
        }
        if (seen.path == "/oauth2/token") {
            // With exceptions off, a body that is not JSON, such as the empty 404 one, gives a
            // discarded value and leaves the token alone.
            auto doc = nlohmann::json::parse(reply.body, nullptr, false);
            if (doc.is_object() && doc.contains("access_token") && doc["access_token"].is_string())
                access_ = doc["access_token"].get<std::string>();
        }
    }
    if (reply.silent) {
        c.wait_client_gone();
        return;
    }
    if (reply.delay.count() > 0) c.pause(reply.delay);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n" + reply.body;
    c.send(out);
    c.close();
}

void FakeTwitch::on(const std::string& method_path, FakeReply reply) { on_each(method_path, {std::move(reply)}); }

void FakeTwitch::on_each(const std::string& method_path, std::vector<FakeReply> replies) {
    std::lock_guard lk(mu_);
    // Replaces the key's whole script, unused replies included.
    script_[method_path] = std::move(replies);
}

void FakeTwitch::set_access(std::string access) {
    std::lock_guard lk(mu_);
    access_ = std::move(access);
}

std::string FakeTwitch::access() const {
    std::lock_guard lk(mu_);
    return access_;
}

std::vector<SeenRequest> FakeTwitch::requests() const {
    std::lock_guard lk(mu_);
    return seen_;
}

std::vector<SeenRequest> FakeTwitch::requests(const std::string& method_path) const {
    return seen_matching(requests(), method_path);
}

std::vector<SeenRequest> FakeTwitch::helix_calls() const {
    std::vector<SeenRequest> out;
    // requests() returns a copy, so moving out of it leaves seen_ intact.
    for (SeenRequest& r : requests())
        if (r.path.rfind("/helix/", 0) == 0 && r.method != "GET") out.push_back(std::move(r));
    return out;
}

bool FakeTwitch::wait_requests(const std::string& method_path, std::size_t n, std::chrono::milliseconds limit) const {
    return seen_wait([&] { return requests(method_path).size(); }, n, limit);
}

void FakeTwitch::clear_requests() {
    std::lock_guard lk(mu_);
    // Script and token stay as they are.
    seen_.clear();
}

}  // namespace morvik::test
