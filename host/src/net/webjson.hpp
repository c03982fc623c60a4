#pragma once
// The host's HTTP and HTTPS client for web services: one request per
// connection ("Connection: close"), no redirect followed, the status never
// judged here. `webjson_request` reads the answer as JSON within 8 seconds;
// `web_request` is the exchange underneath, up to a caller's size limit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_reply.hpp"
#include "net/oversize.hpp"
#include "net/wsclient.hpp"

namespace morvik {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a request carries: nothing, JSON (compact), form fields or a text.
struct WebBody {
    enum class Kind { none, json, form, text };
    Kind kind = Kind::none;
    Json json;
    HeaderList form;
    std::string text;

    static WebBody none() { return {}; }
    static WebBody of_json(Json v) {
        WebBody b;
        b.kind = Kind::json;
        b.json = std::move(v);
        return b;
    }
    static WebBody of_form(HeaderList fields) {
        WebBody b;
        b.kind = Kind::form;
        b.form = std::move(fields);
        return b;
    }
    static WebBody of_text(std::string t) {
        WebBody b;
        b.kind = Kind::text;
        b.text = std::move(t);
        return b;
    }
};

struct WebJsonRequest {
    std::string method;   // upper case, put into the request line unchanged
    std::string address;  // "http://" or "https://"
    HeaderList headers;   // sent in this order after the host's own lines
    WebBody body;
    // The address's host looked up before (`host_lookup`), tried in turn;
    // empty: the host is looked up within the request's own time.
    std::vector<std::string> host_addresses = {};
};

struct WebJsonAnswer {
    uint16_t status = 0;
    Json value;
};

inline constexpr std::chrono::seconds kWebJsonLimit{8};
inline constexpr std::size_t kWebJsonAnswerMax = 1024 * 1024;
// The cap for callers that name none of their own.
inline constexpr std::size_t kWebAnswerDefaultMax = 8 * 1024 * 1024;

// One request within 8 seconds; every status is a result. The body, trimmed,
// is JSON, null when empty, or else a JSON string of its first 4096
// characters.
asio::awaitable<HttpResult<WebJsonAnswer>> webjson_request(WebJsonRequest req, TlsConfigSource tls = {});

// The raw answer bytes, read until the server closes, at most `limit` bytes,
// head included (past it, "the answer was <size>, more than the <limit> Morvik
// Deck reads", with `HttpFailure::too_big`: the size its head announced, or,
// with none, more than the limit).
// No time limit of its own.
asio::awaitable<HttpResult<std::string>> web_request(std::string method, std::string address, HeaderList headers,
                                                     WebBody body, std::size_t limit = kWebAnswerDefaultMax,
                                                     TlsConfigSource tls = {});

// The host a web address names, as a request connects to it (no brackets
// around an IPv6 address); none when the address is not a web address.
std::optional<std::string> web_address_host(std::string_view address);

// The numeric addresses of `host` within `limit`: a numeric host as it stands,
// without asking the resolver; a name as the name server answers, or "could
// not reach {host}: ..." when it has no address or the time runs out. Lets a
// caller look names up before it takes a place among fetches that are
// limited in number, so a name slow to look up holds no place.
asio::awaitable<Result<std::vector<std::string>>> host_lookup(std::string host,
                                                              std::chrono::steady_clock::duration limit);

// A port written in an address: decimal 0 to 65535 with an optional leading "+".
std::optional<uint16_t> port_number(std::string_view text);

// `web_request` within `within`: none when no whole answer came in time (the
// attempt is then closed).
asio::awaitable<std::optional<HttpResult<std::string>>> web_request_within(std::string method, std::string address,
                                                                       HeaderList headers, WebBody body,
                                                                       std::size_t limit,
                                                                       std::chrono::steady_clock::duration within,
                                                                       TlsConfigSource tls = {});

}  // namespace morvik
