#pragma once
// TeamSpeak's client task: every 2 seconds a fresh ClientQuery connection
// authenticates, reads whether the microphone and speakers are muted and
// whether the user is away, says "quit" and closes; the result is published
// as "ts." keys. Also the pieces the "ts.mute" verb shares with it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "integrations/teamspeak/clientquery.hpp"
#include "integrations/teamspeak/settings.hpp"

namespace morvik {

inline constexpr std::string_view kTeamspeakPasteKey = "Paste ClientQuery's API key from TeamSpeak.";
inline constexpr std::string_view kTeamspeakConnected = "Connected to TeamSpeak.";
inline constexpr std::string_view kTeamspeakOffServer = "Connected to TeamSpeak, which isn't on a server now.";
inline constexpr std::string_view kTeamspeakSomethingElse =
    "something else answers there, not TeamSpeak's ClientQuery";
inline constexpr std::string_view kTeamspeakShownStays = ", so what it showed before stays as it was.";
inline constexpr std::string_view kTeamspeakKeyRefused =
    "TeamSpeak refused the API key. Copy it again from TeamSpeak: Tools, Options, Addons, ClientQuery, Settings.";

// A command's reply: whether its closing line said "id=0 ", and its lines.
struct TeamspeakReply {
    bool ok = false;
    std::vector<std::string> lines;
};

// A reply with a line too long to keep is read to its end and fails with
// that line's size, so the link can go on to the next command.
boost::asio::awaitable<HttpResult<TeamspeakReply>> teamspeak_query(TeamspeakLink& link, std::string command);
// Connects, reads the greeting and authenticates with the (trimmed,
// escaped) API key.
boost::asio::awaitable<HttpResult<std::unique_ptr<TeamspeakLink>>> teamspeak_connect(teamspeak::Settings s);
// The user's state; none (off server) when TeamSpeak refuses to tell.
boost::asio::awaitable<HttpResult<TeamspeakStatus>> teamspeak_read_status(TeamspeakLink& link);

// One pass of the client task.
boost::asio::awaitable<void> teamspeak_poll_once(std::shared_ptr<TeamspeakHandle> h);
// The client task, forever, on a strand of `ex`.
void teamspeak_client_spawn(std::shared_ptr<TeamspeakHandle> h, boost::asio::any_io_executor ex);

}  // namespace morvik
