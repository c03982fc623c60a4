/*
 * Polls TeamSpeak through short connections and publishes what it learns. A pass copies the
 * settings, connects and authenticates, asks for the client's own id, uses that id to ask for the
 * three flags, quits and publishes. Commands go through `teamspeak_query`, which writes one line
 * and reads up to the closing "error " line, so a link carries one command at a time and each
 * reply must be read to its end before the next. A connection or read that fails ends the pass,
 * and the loop tries again after the pause.
 */
#include "integrations/teamspeak/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/text.hpp"
#include "integrations/teamspeak/keys.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

// Bounds the greeting, so a service that keeps sending lines without the expected last one cannot
// hold the pass here.
constexpr int kGreetingLines = 8;

// The first pair of that name wins. The pointer goes into `pairs` and is valid only as long as
// that vector is left alone; null means the name is absent.
const std::string* pair_value(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
    for (const auto& [n, v] : pairs)
        if (n == name) return &v;
    return nullptr;
}

// The pause starts when a pass has ended, so passes do not overlap and a slow one pushes the next
// back. The loop's shared pointer keeps the handle alive.
asio::awaitable<void> client_forever(std::shared_ptr<TeamspeakHandle> h) {
    for (;;) {
        auto pass = teamspeak_poll_once(h);
        co_await std::move(pass);
        auto pause = async_sleep(kTeamspeakPollPause);
        co_await std::move(pause);
    }
}

// A pass that failed. TeamSpeak sending more than the host reads is there
// and answering: connected, and what it showed before stays; the status
// says what was too long. Any other failure leaves it not connected.
void failed(TeamspeakHandle& h, const HttpFailure& why) {
    if (why.too_big) {
        teamspeak_answering(h);
        h.status.set(why.message() + std::string(kTeamspeakShownStays));
        return;
    }
    h.status.set(why.message());
    teamspeak_publish(h, false, std::nullopt);
}

}  // namespace

asio::awaitable<HttpResult<TeamspeakReply>> teamspeak_query(TeamspeakLink& link, std::string command) {
    // A line break inside the command would make it two commands, and the second one's reply would
    // be read as the answer to whatever is sent next.
    if (command.find_first_of("\r\n") != std::string::npos) co_return fail("a command on one line");
    command += '\n';
    auto write_op = link.write(std::move(command));
    Status written = co_await std::move(write_op);
    if (!written) co_return std::unexpected(std::move(written).error());
    // Starts the byte count again, so the size limit holds for each reply and not for the whole
    // connection.
    link.reply_start();
    TeamspeakReply reply;
    std::optional<HttpFailure> too_long;
    for (;;) {
        auto read_op = link.read_line();
        HttpResult<std::string> line = co_await std::move(read_op);
        if (!line) {
            // A line read past: the rest of the reply is read, so the next
            // command's reply is its own.
            const bool read_past = line.error().too_big && !line.error().too_big->more;
            if (!read_past) co_return std::unexpected(std::move(line).error());
            // With several long lines, the first one's size is the one reported.
            if (!too_long) too_long = std::move(line).error();
            continue;
        }
        // Lines starting with "notify" are events TeamSpeak may send at any moment, so they are
        // kept out of the reply.
        if (line->empty() || line->starts_with("notify")) continue;
        if (line->starts_with("error ")) {
            if (too_long) co_return std::unexpected(std::move(*too_long));
            // The blank after the zero belongs to the test: "error id=0 msg=ok" is a success,
            // while "error id=256 msg=..." is not.
            reply.ok = line->find("id=0 ") != std::string::npos;
            co_return reply;
        }
        reply.lines.push_back(std::move(*line));
    }
}

asio::awaitable<HttpResult<std::unique_ptr<TeamspeakLink>>> teamspeak_connect(teamspeak::Settings s) {
    auto open_op = teamspeak_open(s.host, s.port);
    Result<std::unique_ptr<TeamspeakLink>> link = co_await std::move(open_op);
    if (!link) co_return std::unexpected(std::move(link).error());
    std::string greeting;
    for (int i = 0; i < kGreetingLines; ++i) {
        auto read_op = (*link)->read_line();
        HttpResult<std::string> line = co_await std::move(read_op);
        if (!line) co_return std::unexpected(std::move(line).error());
        // The lines are joined without separators, which is enough because the text is only
        // searched for "TS3 Client".
        greeting += *line;
        if (line->starts_with("selected schandlerid=")) break;
    }
    if (greeting.find("TS3 Client") == std::string::npos) co_return fail(std::string(kTeamspeakSomethingElse));
    // The key goes out escaped, so a key holding a blank, "|" or "\" cannot
    // change the command TeamSpeak reads.
    auto auth_op = teamspeak_query(**link, "auth apikey=" + teamspeak_escape(trim_space(s.password)));
    HttpResult<TeamspeakReply> auth = co_await std::move(auth_op);
    if (!auth) co_return std::unexpected(std::move(auth).error());
    if (!auth->ok) co_return fail(std::string(kTeamspeakKeyRefused));
    co_return std::move(*link);
}

asio::awaitable<HttpResult<TeamspeakStatus>> teamspeak_read_status(TeamspeakLink& link) {
    auto whoami_op = teamspeak_query(link, "whoami");
    HttpResult<TeamspeakReply> who = co_await std::move(whoami_op);
    if (!who) co_return std::unexpected(std::move(who).error());
    if (!who->ok) co_return TeamspeakStatus{};
    const std::string* clid = nullptr;
    // Declared outside the `if` because `clid` points into it and is still used for the next
    // command.
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!who->lines.empty()) {
        pairs = teamspeak_parse_pairs(who->lines.front());
        clid = pair_value(pairs, "clid");
    }
    // Only digits go back into the next command.
    if (!clid || !teamspeak_clid_ok(*clid)) co_return fail("no clid");
    auto vars_op = teamspeak_query(
        link, "clientvariable clid=" + *clid + " client_input_muted client_output_muted client_away");
    HttpResult<TeamspeakReply> vars = co_await std::move(vars_op);
    if (!vars) co_return std::unexpected(std::move(vars).error());
    if (!vars->ok) co_return TeamspeakStatus{};
    // A flag that is missing from the reply, or is anything but "1", reads as false. The order is
    // that of `kNames`, so "client_away=1" sets the third flag.
    TeamspeakFlags flags{false, false, false};
    if (!vars->lines.empty()) {
        auto v = teamspeak_parse_pairs(vars->lines.front());
        constexpr std::string_view kNames[] = {"client_input_muted", "client_output_muted", "client_away"};
        for (int i = 0; i < 3; ++i) {
            const std::string* x = pair_value(v, kNames[i]);
            flags[i] = x && *x == "1";
        }
    }
    co_return TeamspeakStatus{flags};
}

asio::awaitable<void> teamspeak_poll_once(std::shared_ptr<TeamspeakHandle> h) {
    // The pass works on this copy; settings saved while it runs take effect with the next one.
    std::optional<teamspeak::Settings> s = h->settings.copy();
    if (!s) {
        h->status.set(h->settings.unset_status(kTeamspeakNotSetUp));
        teamspeak_publish(*h, false, std::nullopt);
        co_return;
    }
    if (s->password.empty()) {
        h->status.set(kTeamspeakPasteKey);
        teamspeak_publish(*h, false, std::nullopt);
        co_return;
    }
    auto connect_op = teamspeak_connect(std::move(*s));
    HttpResult<std::unique_ptr<TeamspeakLink>> link = co_await std::move(connect_op);
    if (!link) {
        failed(*h, link.error());
        co_return;
    }
    auto read_op = teamspeak_read_status(**link);
    HttpResult<TeamspeakStatus> status = co_await std::move(read_op);
    if (!status) {
        failed(*h, status.error());
        co_return;
    }
    // The answer to "quit" is dropped: the status is already read, and a failure here must not
    // turn a good pass into a failed one.
    auto quit_op = teamspeak_query(**link, "quit");
    (void)co_await std::move(quit_op);
    link->reset();
    // The state first: whoever reads "connected" finds it there.
    teamspeak_publish(*h, true, *status);
    h->status.set(*status ? kTeamspeakConnected : kTeamspeakOffServer);
}

// The strand keeps the link's timer handlers and the reading coroutine from running at the same
// time, which matters because they share the link's socket and marks without a lock.
void teamspeak_client_spawn(std::shared_ptr<TeamspeakHandle> h, asio::any_io_executor ex) {
    asio::co_spawn(asio::make_strand(ex), client_forever(std::move(h)), asio::detached);
}

}  // namespace morvik
