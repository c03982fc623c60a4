#pragma once
// A fake of Twitch's identity service and Helix API on 127.0.0.1 (one plain
// HTTP server for both; the host reaches them through its handle's base
// addresses). It answers each "METHOD path" from a script, records every
// request, and checks Helix's credentials: a request without the client id
// is answered 400, one whose bearer token is not the current access token
// 401 {"message":"Invalid OAuth token"}. Any answer of "/oauth2/token" that
// carries an "access_token" makes that token the current one, as Twitch
// would after a sign-in or a refresh. Unscripted Helix GETs answer 200
// {"data":[]}, other unscripted requests 404.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/peers/fake_http_app.hpp"
#include "support/raw_test_server.hpp"

namespace morvik::test {

class FakeTwitch {
public:
    explicit FakeTwitch(std::string client_id = "test-client", std::string access = "at1",
                        RawServerOptions options = {});
    uint16_t port() const { return server_.port(); }
    // "http://127.0.0.1:<port>", or "https://localhost:<port>" when it serves TLS.
    std::string base() const;

    void on(const std::string& method_path, FakeReply reply);
    void on(const std::string& method_path, int status, std::string body) { on(method_path, FakeReply{status, std::move(body)}); }
    // Answers in turn, the last one for ever after.
    void on_each(const std::string& method_path, std::vector<FakeReply> replies);
    void set_access(std::string access);
    std::string access() const;

    std::vector<SeenRequest> requests() const;
    std::vector<SeenRequest> requests(const std::string& method_path) const;
    // Requests whose path begins with "/helix" and are not GETs.
    std::vector<SeenRequest> helix_calls() const;
    bool wait_requests(const std::string& method_path, std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    void clear_requests();

private:
    void serve(RawConn& c);
    mutable std::mutex mu_;
    bool secure_ = false;
    std::string client_id_;
    std::string access_;
    std::map<std::string, std::vector<FakeReply>> script_;
    std::vector<SeenRequest> seen_;
    RawTestServer server_;  // last: its threads use the members above
};

// The value of header `name` in a request's head (names compared without
// regard to case), or empty.
std::string header_of(const std::string& head, const std::string& name);

}  // namespace morvik::test
