/*
 * Carries ClientQuery's text lines over TCP and translates its escaped "name=value" form. The link
 * appends received chunks to one buffer and hands out a line at a time; what follows a line stays
 * there for the next read. Connecting and reading are each bounded by one timer, whose handler
 * shares a small block of marks with the link, so it can tell whether its wait is still the
 * current one. The link has no lock and must run on a single strand, one operation at a time.
 */
#include "integrations/teamspeak/clientquery.hpp"

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "core/text.hpp"
#include "net/tcp_listen.hpp"
#include "net/tcp_open.hpp"

namespace morvik {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The limit is for one wait, not for a whole reply: a line arriving in several chunks has 2
// seconds in all, and the next line gets 2 new ones.
constexpr std::chrono::seconds kWaitMost{2};

class Link final : public TeamspeakLink {
public:
    explicit Link(asio::any_io_executor ex) : sock_(ex), timer_(ex) {}

    asio::awaitable<Status> connect(std::string host, uint16_t port) {
        // The lookup and the TCP connect share one time limit. When it passes, the handler stops
        // both, since it does not know which is under way: the stop object ends the lookup and
        // closing the socket ends the connect.
        auto lookup_stop = std::make_shared<net::NameLookupStop>();
        arm([this, lookup_stop] {
            lookup_stop->stop();
            boost::system::error_code ignored;
            sock_.close(ignored);
        });
        auto resolve_op =
            net::name_lookup(net::LookupAsk{host, std::to_string(port)}, net::kNameLookupLimit, lookup_stop);
        net::LookupResult found = co_await std::move(resolve_op);
        if (!found) {
            // When the limit has passed, the lookup's error is only the result of being stopped,
            // so the "not answering" text replaces it.
            const bool late = disarm();
            co_return fail(late ? std::string(kTeamspeakNotAnswering) : found.error().message());
        }
        auto connect_op = net::tcp_connect(sock_, net::tcp_endpoints_of(*found));
        auto cec = co_await std::move(connect_op);
        // Asked before `cec`, because a connect cut off by the timer also ends with an error, and
        // that one would say nothing about the time limit.
        if (disarm()) co_return fail(std::string(kTeamspeakNotAnswering));
        if (cec) co_return fail(cec.message());
        tcp_no_delay(sock_);
        co_return Status{};
    }

    asio::awaitable<HttpResult<std::string>> read_line() override {
        arm([this] {
            boost::system::error_code ignored;
            sock_.cancel(ignored);
        });
        // The bytes of a line past the limit read so far, kept nowhere.
        std::uint64_t past = 0;
        for (;;) {
            // The bytes before `scanned_` are known to hold no line feed, so a long line is not
            // searched again with each chunk. A line already in the buffer is returned without
            // touching the socket.
            size_t lf = buf_.find('\n', scanned_);
            if (lf != std::string::npos) {
                disarm();
                reply_bytes_ += lf + 1;
                // The line is too long if part of it was already dropped or if it reached its end
                // in the same chunk that took it over the limit. Its size is the dropped bytes
                // plus `lf`, without the line feed. It is removed from the buffer, so the next
                // call starts on the next line.
                if (past > 0 || lf > kTeamspeakLineMost) {
                    buf_.erase(0, lf + 1);
                    scanned_ = 0;
                    co_return std::unexpected(teamspeak_too_long({past + lf, false, kTeamspeakLineMost}));
                }
                if (reply_bytes_ > kTeamspeakReplyMost)
                    co_return std::unexpected(teamspeak_too_long({kTeamspeakReplyMost, true, kTeamspeakReplyMost}));
                std::string line = buf_.substr(0, lf);
                buf_.erase(0, lf + 1);
                scanned_ = 0;
                // Carriage returns are trimmed at both ends because TeamSpeak ends a line with
                // "\n\r": after "a\n\rb\n" is cut at the line feeds, the second line is "\rb" and
                // must read as "b".
                std::string_view v = line;
                while (!v.empty() && (v.front() == '\r' || v.front() == '\n')) v.remove_prefix(1);
                while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
                if (!utf8_valid(v)) co_return fail("stream did not contain valid UTF-8");
                co_return std::string(v);
            }
            if (buf_.size() > kTeamspeakLineMost) {
                // Past the line limit: read on to its end, counting, so its
                // size is told and the next line reads as ever.
                past += buf_.size();
                reply_bytes_ += buf_.size();
                buf_.clear();
            }
            // The whole buffer has now been searched; after a clear this is 0.
            scanned_ = buf_.size();
            // `reply_bytes_` holds the finished lines and the dropped parts, and the buffer's
            // bytes are not in it yet, so the sum is what this reply has brought so far. Checking
            // before each read also stops a line that never ends.
            if (reply_bytes_ + buf_.size() > kTeamspeakReplyMost) {
                disarm();
                co_return std::unexpected(teamspeak_too_long({kTeamspeakReplyMost, true, kTeamspeakReplyMost}));
            }
            auto read_op = sock_.async_read_some(asio::buffer(chunk_), asio::as_tuple(asio::use_awaitable));
            auto [ec, n] = co_await std::move(read_op);
            // Looked at before `ec`: the timer's cancel shows up as an aborted read, and the
            // caller should hear that TeamSpeak stopped answering.
            if (marks_->late) {
                disarm();
                co_return fail(std::string(kTeamspeakStopped));
            }
            if (ec) {
                disarm();
                co_return fail(ec == asio::error::eof ? std::string(kTeamspeakClosed) : ec.message());
            }
            buf_.append(chunk_.data(), n);
        }
    }

    // `bytes` is taken by value so that the buffer lives in this coroutine's frame until the write
    // is done. The timer is not armed here, so the 2-second limit does not cover a write.
    asio::awaitable<Status> write(std::string bytes) override {
        auto write_op = asio::async_write(sock_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(write_op);
        if (ec) co_return fail(ec.message());
        co_return Status{};
    }

    void reply_start() override { reply_bytes_ = 0; }

    // The 2-second limit of one wait: `on_late` runs on the strand when it
    // passes first. A handler of an earlier wait, or one that runs after the
    // link is gone, finds another generation in the shared marks and touches
    // nothing else.
    template <class F>
    void arm(F on_late) {
        marks_->late = false;
        // Each wait has its own number. If this one is 5, `disarm` raises the count to 6, and a
        // handler already queued with 5, which a cancel can no longer stop, sees the difference
        // and returns.
        const uint64_t g = ++marks_->gen;
        timer_.expires_after(kWaitMost);
        timer_.async_wait([marks = marks_, g, on_late](boost::system::error_code ec) {
            if (ec || g != marks->gen) return;
            marks->late = true;
            on_late();
        });
    }
    // Ends the wait; whether the limit had passed.
    bool disarm() {
        ++marks_->gen;
        timer_.cancel();
        // `late` keeps its value until the next `arm`, so the caller learns here whether the
        // handler got to run first.
        return marks_->late;
    }

    ~Link() override {
        // Must change before the members go: a handler still queued holds its own share of the
        // marks, finds another number and does not call `on_late`, which points to this link.
        ++marks_->gen;
        boost::system::error_code ignored;
        timer_.cancel();
        sock_.close(ignored);
    }

private:
    tcp::socket sock_;
    asio::steady_timer timer_;
    struct Marks {
        uint64_t gen = 0;
        bool late = false;
    };
    std::shared_ptr<Marks> marks_ = std::make_shared<Marks>();
    std::string buf_;
    size_t scanned_ = 0;
    size_t reply_bytes_ = 0;
    std::array<char, 8192> chunk_{};
};

}  // namespace

// `more` picks the wording: true speaks of an answer, false of a single line. The sizes travel
// along in the failure, where `teamspeak_query` reads them to decide whether it can go on.
HttpFailure teamspeak_too_long(const Oversize& o) {
    return HttpFailure(Error(fmt::format("TeamSpeak sent {} of {} Morvik Deck reads in one {}",
                                         o.more ? "an answer" : "a line", oversize_against_limit(o),
                                         o.more ? "answer" : "line")),
                       o);
}

// Each character is translated once, so the backslashes added here are not escaped again: "a b|c"
// becomes "a\sb\pc".
std::string teamspeak_escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case ' ': out += "\\s"; break;
        case '|': out += "\\p"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: out += c;
        }
    }
    return out;
}

std::string teamspeak_unescape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        // Steps onto the character after the backslash, so an escaped backslash is used up as a
        // pair: "\\s" gives a backslash and an "s", not a blank.
        if (++i == value.size()) break;  // a final lone backslash
        switch (value[i]) {
        case 's': out += ' '; break;
        case 'p': out += '|'; break;
        case 'n': out += '\n'; break;
        default: out += value[i];  // "\/", "\\" and any other character as itself
        }
    }
    return out;
}

// Splits at raw blanks first and unescapes afterwards, so a value's own blanks, sent as "\s", do
// not cut it. "clid=5 x name=a\sb" gives ("clid", "5") and ("name", "a b"); a part without "=" is
// left out. Only the first "=" divides, so a value may hold more of them, and repeated names are
// all kept in order.
std::vector<std::pair<std::string, std::string>> teamspeak_parse_pairs(std::string_view line) {
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        size_t blank = line.find(' ');
        std::string_view part = line.substr(0, blank);
        if (size_t eq = part.find('='); eq != std::string_view::npos)
            out.emplace_back(std::string(part.substr(0, eq)), teamspeak_unescape(part.substr(eq + 1)));
        if (blank == std::string_view::npos) break;
        line.remove_prefix(blank + 1);
    }
    return out;
}

// Accepts one to ten digits, as many as 4294967295 has, without checking the number's range. The
// caller puts the id into a command, where a blank or a line break would change its meaning.
bool teamspeak_clid_ok(std::string_view clid) {
    if (clid.empty() || clid.size() > 10) return false;
    for (char c : clid)
        if (c < '0' || c > '9') return false;
    return true;
}

asio::awaitable<Result<std::unique_ptr<TeamspeakLink>>> teamspeak_open(std::string host, uint16_t port) {
    // The link takes the executor of the awaiting coroutine, so its timer handlers run on the same
    // strand as its reads. If the connect fails, the link is destroyed on return, which closes the
    // socket.
    auto link = std::make_unique<Link>(co_await asio::this_coro::executor);
    auto connect_op = link->connect(std::move(host), port);
    Status connected = co_await std::move(connect_op);
    if (!connected) co_return std::unexpected(std::move(connected).error());
    co_return std::unique_ptr<TeamspeakLink>(std::move(link));
}

}  // namespace morvik
