#pragma once
// The deck window's HTTP server: one GET per connection, the window's files
// from a fixed table, the Bench's files for this PC only, and the host's own
// answers ("/surface.json", "/favicon.ico", "/window-proof"). It never serves
// a file outside its folders.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"
#include "lan/window_proof.hpp"

namespace morvik {

class BlockingPool;

struct WindowServerConfig {
    std::filesystem::path window_dir;
    std::optional<std::filesystem::path> bench_dir;
    std::optional<std::string> phone_key;
    std::optional<std::filesystem::path> proof_dir;
    std::uint16_t surface_port = 9002;
};

// A request head is refused past this many bytes without its blank line, or
// when it has not all come this long after the connection was accepted.
inline constexpr std::size_t kWindowHeadMax = 8192;
// Heads are read this many bytes at a time, and only then measured: the
// longest head handed to `window_request_parse` is one read past the bound.
inline constexpr std::size_t kWindowHeadRead = 1024;
inline constexpr std::size_t kWindowHeadLongest = kWindowHeadMax + kWindowHeadRead;
inline constexpr auto kWindowHeadDeadline = std::chrono::seconds(5);

// The request line's target, split at its first "?".
struct WindowRequest {
    std::string target;
    std::string path;
    std::string query;
};

// Reads the request line of a whole head: its first word must be exactly
// "GET" and its second must begin with "/". None otherwise.
std::optional<WindowRequest> window_request_parse(std::string_view head);

// Whether the head's Host header names this server as the connection reached
// it: "localhost" or the connection's own local address (an IPv6 one in
// brackets), with the port it came in on (no port: 80). A page on another
// site that a rebinding DNS name points at this PC sends its own name, so
// it gets nothing. No Host header, or more than one: false.
bool window_host_ok(std::string_view head, const boost::asio::ip::address& local, std::uint16_t port);

// The refusal of a request whose Host is not this server.
inline constexpr std::string_view kWindowHostRefusedText = "Morvik Deck's window answers only at its own address.";

// A Bench path ("/bench", "/bench/…") to its file relative to the Bench
// folder and its content type; none for anything unsafe or unknown.
std::optional<std::pair<std::string, std::string_view>> bench_file_for(std::string_view path);

// The body of "/surface.json": {"port":…} and, for this PC, "user".
std::string surface_json(std::uint16_t surface_port, bool loopback);

// One reply: its head and its body (sent in two writes; the body may be empty).
struct WindowReply {
    std::string head;
    std::string body;
};

// The reply to one request (none: a head that did not read as a GET). Reads
// files; call it off the run time's threads.
WindowReply window_reply(const WindowServerConfig& config, bool loopback, const std::optional<WindowRequest>& req);

// The fixed bad-request reply.
WindowReply window_bad_request();

// `relative` inside `folder`, read whole, when neither it nor anything on its
// way leads out of `folder` (through "..", an absolute part or a symbolic
// link) and it is a regular file; none otherwise.
std::optional<std::string> read_file_inside(const std::filesystem::path& folder, const std::filesystem::path& relative,
                                            std::uintmax_t max_size = UINTMAX_MAX);

// Binds `address` and starts the accept loop as a task of its own. Gives the
// bound address (none when it cannot be read; the loop then reports that
// and ends), or the bind's error.
boost::asio::awaitable<Result<std::optional<WindowAddress>>> window_server_start(
    std::string address, WindowServerConfig config, std::shared_ptr<BlockingPool> pool);

}  // namespace morvik
