/*
 * Serves each connection either as one REST exchange or as a WebSocket link, chosen by the Upgrade
 * header. Tests fill the tables and the outgoing queue while server threads read them and record
 * what arrives, all under mu_. A link first needs one message from the client; after that it
 * sleeps on cv_ until push, close_link or the destructor wakes it.
 */
#include "support/peers/fake_xplane.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace morvik::test {

namespace {

std::string xplane_lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Searches a lower-case copy but cuts the value from the original head, because the WebSocket key
// is case-sensitive. The leading line break in the pattern ties the match to the start of a line.
std::string header(const std::string& head, const std::string& name) {
    std::string l = xplane_lower(head);
    auto at = l.find("\r\n" + xplane_lower(name) + ":");
    if (at == std::string::npos) return {};
    // The 3 covers CR, LF and the colon: for "Upgrade" the value starts 7 + 3 = 10 characters on.
    at += name.size() + 3;
    auto end = head.find("\r\n", at);
    std::string v = head.substr(at, end - at);
    v.erase(0, v.find_first_not_of(' '));
    v.erase(v.find_last_not_of(' ') + 1);
    return v;
}

// The WebSocket handshake's proof: SHA-1 over the client's key and the protocol's fixed GUID, in
// Base64. The 20 digest bytes become 28 characters and a terminating zero, which n leaves out.
std::string ws_accept(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char out[64] = {};
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), size_t(n));
}

// One unmasked, final frame. Up to 125 bytes the length sits in the second byte; above that the
// byte is 126 and two big-endian bytes follow, so 300 is sent as 126, 0x01, 0x2C. A payload must
// fit in 16 bits.
std::string frame(unsigned char opcode, const std::string& payload) {
    std::string f;
    f.push_back(char(0x80 | opcode));
    if (payload.size() < 126) {
        f.push_back(char(payload.size()));
    } else {
        f.push_back(char(126));
        f.push_back(char((payload.size() >> 8) & 0xFF));
        f.push_back(char(payload.size() & 0xFF));
    }
    return f + payload;
}

// One client frame (masked): its opcode and payload; false at the end.
bool read_frame(RawConn& c, unsigned char& opcode, std::string& payload) {
    std::string h = c.read_exact(2);
    if (h.size() < 2) return false;
    opcode = static_cast<unsigned char>(h[0]) & 0x0F;
    uint64_t len = static_cast<unsigned char>(h[1]) & 0x7F;
    if (len == 126) {
        std::string l = c.read_exact(2);
        if (l.size() < 2) return false;
        len = (uint64_t(static_cast<unsigned char>(l[0])) << 8) | static_cast<unsigned char>(l[1]);
    } else if (len == 127) {
        std::string l = c.read_exact(8);
        if (l.size() < 8) return false;
        len = 0;
        for (char b : l) len = (len << 8) | static_cast<unsigned char>(b);
    }
    // The four mask bytes are read for every frame, as WebSocket clients must mask what they send.
    std::string mask = c.read_exact(4);
    if (mask.size() < 4) return false;
    payload = c.read_exact(len);
    if (payload.size() < len) return false;
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ mask[i % 4]);
    return true;
}

std::string answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

FakeXplane::FakeXplane(uint16_t port)
    : server_([this](RawConn& c) { serve(c); }, RawServerOptions::at_port(port)) {}

FakeXplane::~FakeXplane() {
    std::lock_guard hold(mu_);
    // serve_ws waits without a time limit, so it has to be woken here, before server_ is
    // destroyed.
    stopping_ = true;
    cv_.notify_all();
}

void FakeXplane::dataref(const std::string& name, uint64_t id) {
    std::lock_guard hold(mu_);
    datarefs_[name] = id;
}
void FakeXplane::command(const std::string& name, uint64_t id) {
    std::lock_guard hold(mu_);
    commands_[name] = id;
}
void FakeXplane::activate_status(uint64_t id, int status) {
    std::lock_guard hold(mu_);
    // An id without an entry is activated with 200, whether or not command() named it.
    activate_[id] = status;
}
void FakeXplane::lookup_status(int status) {
    std::lock_guard hold(mu_);
    lookup_status_ = status;
}
void FakeXplane::push(const std::string& text) {
    std::lock_guard hold(mu_);
    // The text stays queued while no link is open, and goes to just one link, the first to take
    // it.
    outgoing_.push_back(text);
    cv_.notify_all();
}
// The empty string is the queue's closing mark, so texts pushed earlier are still sent first.
void FakeXplane::close_link() { push(""); }

std::vector<std::string> FakeXplane::requests() const {
    std::lock_guard hold(mu_);
    return requests_;
}
void FakeXplane::clear_requests() {
    std::lock_guard hold(mu_);
    requests_.clear();
}
std::vector<std::string> FakeXplane::ws_messages() const {
    std::lock_guard hold(mu_);
    return ws_messages_;
}
bool FakeXplane::wait_ws_messages(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock hold(mu_);
    // Counts messages since construction; clear_requests does not reset them. False means the
    // limit passed first.
    return cv_.wait_for(hold, limit, [&] { return ws_messages_.size() >= n; });
}

void FakeXplane::serve(RawConn& c) {
    std::string head = c.read_request();
    if (head.empty()) return;
    // Upgrades leave here, so they never show up in requests().
    if (xplane_lower(header(head, "Upgrade")) == "websocket") return serve_ws(c, head);
    std::string line = head.substr(0, head.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(method.size() + 1);
    // Cutting at the last space drops the HTTP version: "GET /a HTTP/1.1" leaves "/a".
    target = target.substr(0, target.rfind(' '));
    int status = 404;
    std::string body = "{}";
    {
        std::lock_guard hold(mu_);
        requests_.push_back(method + " " + target);
        // Runs with mu_ held. An unknown name still gets lookup_status_, with an empty "data"
        // array.
        auto lookup = [&](const std::string& prefix, const std::map<std::string, uint64_t>& known) {
            std::string name = target.substr(prefix.size());
            status = lookup_status_;
            nlohmann::json data = nlohmann::json::array();
            if (auto it = known.find(name); it != known.end()) data.push_back({{"id", it->second}, {"name", name}});
            body = nlohmann::json{{"data", data}}.dump();
        };
        const std::string datarefs = "/api/v3/datarefs?filter[name]=", commands = "/api/v3/commands?filter[name]=";
        if (method == "GET" && target.starts_with(datarefs)) {
            lookup(datarefs, datarefs_);
        } else if (method == "GET" && target.starts_with(commands)) {
            lookup(commands, commands_);
        } else if (method == "POST" && target.starts_with("/api/v3/command/") && target.ends_with("/activate")) {
            // 16 is the length of "/api/v3/command/" and 9 that of "/activate": a target of 27
            // characters leaves a 2-digit id.
            std::string id = target.substr(16, target.size() - 16 - 9);
            status = 200;
            if (auto it = activate_.find(std::stoull(id)); it != activate_.end()) status = it->second;
        }
    }
    c.send(answer(status, body));
    c.close();
}

void FakeXplane::serve_ws(RawConn& c, const std::string& head) {
    c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           ws_accept(header(head, "Sec-WebSocket-Key")) + "\r\n\r\n");
    unsigned char opcode = 0;
    std::string payload;
    // The subscription comes first; the link then only sends.
    if (!read_frame(c, opcode, payload)) return;
    {
        std::lock_guard hold(mu_);
        ws_messages_.push_back(payload);
        cv_.notify_all();
    }
    for (;;) {
        std::string next;
        {
            std::unique_lock hold(mu_);
            cv_.wait(hold, [&] { return stopping_ || !outgoing_.empty(); });
            // Stopping wins over queued texts, which stay unsent, and ends the link without a
            // close frame.
            if (stopping_) break;
            next = outgoing_.front();
            outgoing_.pop_front();
        }
        // The two payload bytes are the close code, 0x03E8 = 1000, a normal closure. Frames the
        // client sent earlier are skipped until its own close or the end of the stream.
        if (next.empty()) {
            // The closing handshake: the client answers with its own close.
            c.send(frame(0x8, std::string("\x03\xE8", 2)));
            while (read_frame(c, opcode, payload) && opcode != 0x8) {
            }
            break;
        }
        // A text whose send fails is already off the queue and is not sent again.
        if (!c.send(frame(0x1, next))) break;
    }
    c.close();
}

}  // namespace morvik::test
