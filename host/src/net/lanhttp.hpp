#pragma once
// The one client for the small plain-HTTP interfaces of applications and
// devices on this PC or the local network: one HTTP/1.1 request over TCP
// (never TLS), answered within 3 seconds. Reading stops as soon as a body
// announced by Content-Length is complete. A body over 2 MiB fails with its
// size (`HttpFailure::too_big`); one whose Content-Length says so is refused
// before it is read.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/oversize.hpp"

namespace morvik {

namespace asio = boost::asio;

struct LanRequest {
    std::string method;  // upper case, put into the request line unchanged
    std::string host;    // a name, an IPv4 address or an IPv6 address without brackets
    uint16_t port = 80;
    std::string path;    // begins with "/", query included
    std::optional<Json> body;
};

struct LanAnswer {
    uint16_t status = 0;
    std::string body;
};

struct LanJsonAnswer {
    uint16_t status = 0;
    Json value;  // null when the body is empty or not JSON
};

inline constexpr std::chrono::seconds kLanLimit{3};
inline constexpr std::size_t kLanAnswerMax = 2 * 1024 * 1024;

asio::awaitable<HttpResult<LanAnswer>> lan_request(LanRequest req);
asio::awaitable<HttpResult<LanJsonAnswer>> lan_request_json(LanRequest req);

}  // namespace morvik
