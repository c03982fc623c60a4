#pragma once
// TeamSpeak's ClientQuery: a line protocol over TCP. Here are its escaping
// (for values the host sends), its unescaping and variable reading (for the
// lines TeamSpeak sends), and one connection's line reader and writer.
//
// A connection waits at most 2 seconds to connect and 2 seconds for each
// line, and keeps a line of at most 64 KiB and reads a reply of at most
// 1 MiB, so a peer that talks without end cannot hold a task or fill the
// memory. A longer line is read past to its end, kept nowhere, and fails
// with its size; the lines after it read as ever. Its
// coroutines must run on a strand (`teamspeak_on_strand`): the time limits
// cancel the socket from a timer.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "net/oversize.hpp"

namespace morvik {

inline constexpr std::size_t kTeamspeakLineMost = 64 * 1024;
inline constexpr std::size_t kTeamspeakReplyMost = 1024 * 1024;
inline constexpr std::string_view kTeamspeakStopped = "TeamSpeak stopped answering";
inline constexpr std::string_view kTeamspeakClosed = "TeamSpeak closed the connection";
inline constexpr std::string_view kTeamspeakNotAnswering = "TeamSpeak isn't answering";

// A value as ClientQuery reads it: backslash, "/", space, "|" and the
// control characters written with a backslash.
std::string teamspeak_escape(std::string_view value);
// The reverse: "\s" a space, "\p" "|", "\n" a line feed, "\/" "/", any other
// escaped character as itself, a final lone backslash dropped.
std::string teamspeak_unescape(std::string_view value);
// The variables of a reply line ("name=value" parts split at single blanks,
// values unescaped), in line order; parts without "=" are passed over.
std::vector<std::pair<std::string, std::string>> teamspeak_parse_pairs(std::string_view line);
// A line of `size` bytes over the line limit, or a reply over the reply
// limit (`more`), as the link's failure words it.
HttpFailure teamspeak_too_long(const Oversize& o);

// A client id as the host sends it back: 1 to 10 ASCII digits.
bool teamspeak_clid_ok(std::string_view clid);

class TeamspeakLink {
public:
    virtual ~TeamspeakLink() = default;
    // One line without its line end (and any CR or LF left at either end); a
    // line or reply over its limit fails with its size (`too_big`).
    virtual boost::asio::awaitable<HttpResult<std::string>> read_line() = 0;
    // The bytes, all of them.
    virtual boost::asio::awaitable<Status> write(std::string bytes) = 0;
    // Counts a reply's bytes against the reply limit; a new query starts at 0.
    virtual void reply_start() = 0;
};

// A connection to host:port within 2 seconds, on the calling coroutine's
// executor (a strand).
boost::asio::awaitable<Result<std::unique_ptr<TeamspeakLink>>> teamspeak_open(std::string host, uint16_t port);

}  // namespace morvik
