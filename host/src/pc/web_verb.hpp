#pragma once
// The "system.web" verb: one HTTP or HTTPS request a button describes. The
// settings become a `WebRequestArgs`; without a kept value the answer is
// judged by its status line alone.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/wsclient.hpp"
#include "pc/pctools.hpp"

namespace morvik {

struct WebRequestArgs {
    std::string host;  // as written, without an IPv6 literal's brackets
    std::string path;  // from "/", query kept, fragment dropped
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> save;
    std::string json_path;
    std::string method;
    uint16_t port = 0;
    bool https = false;
};

inline constexpr size_t kWebBodyMax = 8192;
inline constexpr size_t kWebHeadersMax = 12;
inline constexpr int kWebVerbSeconds = 5;

// The settings read and checked; the first broken rule's text otherwise.
Result<WebRequestArgs> web_request_verb_args(const Json& settings);

// How the body's live values are written, by what the body is to the site
// that reads it: the type a Content-Type header names (a form, JSON), else
// JSON when the body's own text begins with "{" or "[" (it is sent as JSON
// then); plain text otherwise.
FillForm web_body_form(const WebRequestArgs& args);

// The request head and body in one buffer, as sent.
std::string web_request_bytes(const WebRequestArgs& args);

// Judges what the first read of the answer holds: a status of 200 to 399 is
// success.
Status web_status_judge(const WebRequestArgs& args, std::string_view first_read);

// Sends the request and reads its status line: up to the first line feed,
// at most 512 bytes, or what came before the server closed. No time limit of
// its own; `tls` empty means the system's roots. (The transport part lives
// in pc/web_send.cpp.)
boost::asio::awaitable<Status> system_web_send(WebRequestArgs args, TlsConfigSource tls = {});

// The same under a time limit: none when the limit passed first (the
// connection is then closed).
boost::asio::awaitable<std::optional<Status>> system_web_send_within(WebRequestArgs args,
                                                                     std::chrono::steady_clock::duration limit,
                                                                     TlsConfigSource tls = {});

}  // namespace morvik
