/*
 * Serves the deck page, the Bench files, the surface port's number and window proofs over HTTP,
 * one request per connection. window_server_start binds the port and starts the accept loop, which
 * starts a coroutine for each connection. That coroutine reads the head, checks its first line and
 * Host header, lets window_reply choose the answer, writes it and ends the sending side. File
 * contents reach a reply only through read_file_inside, and since that blocks, window_reply runs
 * on the blocking pool when one is given.
 */
#include "lan/window_server.hpp"

#include <array>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "core/async.hpp"
#include "core/blocking.hpp"
#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/tcp_listen.hpp"
#include "platform/process_info.hpp"

namespace morvik {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kScript = "text/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kWoff2 = "font/woff2";

// `path` must equal the request's path exactly, and `file` is relative to the window folder.
struct StaticRoute {
    std::string_view path;
    std::string_view file;
    std::string_view type;
};

// Only files listed here are served from the window folder, so a new page file needs its own row
// and a larger array size.
constexpr std::array<StaticRoute, 8> kStaticRoutes{{
    {"/", "index.html", kHtml},
    {"/index.html", "index.html", kHtml},
    {"/style.css", "style.css", kCss},
    {"/app.mjs", "app.mjs", kScript},
    {"/ir.mjs", "ir.mjs", kScript},
    {"/hash.mjs", "hash.mjs", kScript},
    {"/fonts/Geist-Variable.woff2", "fonts/Geist-Variable.woff2", kWoff2},
    {"/fonts/GeistMono-Variable.woff2", "fonts/GeistMono-Variable.woff2", kWoff2},
}};

// Also the list of what the Bench may serve: an extension missing here is answered as not found.
// Case counts, so "PNG" does not match "png".
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kBenchTypes{{
    {"js", kScript},
    {"mjs", kScript},
    {"css", kCss},
    {"html", kHtml},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"woff2", kWoff2},
}};

constexpr std::string_view kLinkRefusedText =
    "This link is out of date or incomplete. On your PC, click Phone browser and scan the new QR code.";

// The whole response, any short text included, sits in `head`; the empty `body` spares the
// connection a second write.
WindowReply fixed(std::string head) { return {std::move(head), {}}; }

WindowReply no_content() { return fixed("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"); }
// Every failed proof request gets this same answer, so the asker cannot tell a malformed value
// from a missing file or a refused peer.
WindowReply proof_missing() { return fixed("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"); }

WindowReply link_refused() {
    return fixed(fmt::format("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
                             "{}\r\nConnection: close\r\n\r\n{}",
                             kLinkRefusedText.size(), kLinkRefusedText));
}

WindowReply surface_info(const std::string& body) {
    return fixed(fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body));
}

// no-store keeps a browser from showing an earlier proof again.
WindowReply proof_reply(const std::string& digest) {
    return fixed(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nCache-Control: "
                             "no-store\r\nConnection: close\r\n\r\n{}",
                             digest.size(), digest));
}

// Head and body stay apart so a file's bytes need not be copied behind the headers. The two frame
// headers stop other sites from showing the page inside their own; browsers that know
// frame-ancestors use it in place of X-Frame-Options.
WindowReply page(std::string_view status, std::string_view type, std::string body) {
    return {fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
                        "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
                        "Connection: close\r\n\r\n",
                        status, type, body.size()),
            std::move(body)};
}

WindowReply not_found() { return page("404 Not Found", kPlain, "Page not found."); }

// Refusing a leading dot rules out "." and ".." as well as hidden files. The percent sign,
// backslash and colon are not in the allowed set, so escaped paths and drive names fail too.
bool bench_piece_ok(std::string_view piece) {
    if (piece.empty() || piece.size() > 100 || piece.front() == '.') return false;
    for (char c : piece) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Whether `inner` is `outer` or lies under it, compared part by part.
bool is_within(const fs::path& outer, const fs::path& inner) {
    // Comparing parts rather than text keeps a sibling such as "bench2" from counting as inside
    // "bench".
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

WindowReply bench(const WindowServerConfig& config, bool loopback, std::string_view path) {
    // Comes before any file lookup, so another device gets the same answer whether or not the file
    // exists.
    if (!loopback) return page("403 Forbidden", kPlain, "Morvik Deck opens here on the PC only.");
    if (!config.bench_dir) return not_found();
    auto file = bench_file_for(path);
    if (!file) return not_found();
    auto bytes = read_file_inside(*config.bench_dir, file->first);
    if (!bytes) return not_found();
    return page("200 OK", file->second, std::move(*bytes));
}

WindowReply proof(const WindowServerConfig& config, bool loopback, std::string_view target) {
    auto value = proof_query_value(target);
    if (!value) return proof_missing();
    auto name = check_window_proof(*value);
    // The value's form, the peer and the folder are all settled before the disk is touched.
    if (!name || !loopback || !config.proof_dir) return proof_missing();
    auto bytes = read_file_inside(*config.proof_dir, *name, kWindowProofMaxBytes);
    if (!bytes) return proof_missing();
    return proof_reply(window_proof(*bytes));
}

}  // namespace

// Checks the path twice: first as written, then as the file system resolves it. Returns none for
// any failure, without saying which.
std::optional<std::string> read_file_inside(const fs::path& folder, const fs::path& relative,
                                            std::uintmax_t max_size) {
    // On Windows a path like "C:name" is not absolute but has a root name, and joining it could
    // replace the base folder.
    if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return std::nullopt;
    for (const auto& part : relative)
        if (part == ".." || part == ".") return std::nullopt;
    std::error_code ec;
    fs::path base = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    // canonical follows symbolic links, so a link inside the folder that leads out of it ends up
    // outside `base` and is refused. It also fails when the file does not exist.
    fs::path real = fs::canonical(base / relative, ec);
    if (ec || !is_within(base, real)) return std::nullopt;
    auto status = fs::status(real, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    auto size = fs::file_size(real, ec);
    if (ec || size > max_size) return std::nullopt;
    auto bytes = read_file(real);
    // Measured again because the file may have grown since file_size; the check before it avoids
    // loading a file already too big.
    if (!bytes || bytes->size() > max_size) return std::nullopt;
    return std::move(*bytes);
}

// "GET /app.mjs?x=1 HTTP/1.1" gives the target "/app.mjs?x=1", the path "/app.mjs" and the query
// "x=1". The method must be GET and the target must begin with a slash; the version is not looked
// at. Without a "?" the query is none, and with a bare one it is empty.
std::optional<WindowRequest> window_request_parse(std::string_view head) {
    // Only the first line matters; decoding it alone gives the same words.
    std::string_view raw_line = head.substr(0, head.find('\n'));
    if (raw_line.ends_with('\r')) raw_line.remove_suffix(1);
    std::string line;
    for (size_t i = 0; i < raw_line.size();) utf8_append(line, utf8_next(raw_line, i));

    std::string_view words[2];
    int found = 0;
    size_t i = 0;
    while (i < line.size() && found < 2) {
        size_t start = i;
        while (i < line.size()) {
            // `at` looks one character ahead, and `i` follows only when that character belongs to
            // the word, so the space after it stays out.
            size_t at = i;
            if (is_unicode_space(utf8_next(line, at))) break;
            i = at;
        }
        // Leading white space gives an empty word on the first round, which is not counted.
        if (i > start) words[found++] = std::string_view(line).substr(start, i - start);
        while (i < line.size()) {
            size_t at = i;
            if (!is_unicode_space(utf8_next(line, at))) break;
            i = at;
        }
    }
    if (found < 2 || words[0] != "GET" || !words[1].starts_with('/')) return std::nullopt;
    WindowRequest req;
    // The words are views into the local `line`, so they are copied before returning.
    req.target = std::string(words[1]);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    return req;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The value of the head's one Host header; none when there is none, more
// than one, or one folded over two lines.
std::optional<std::string_view> host_header(std::string_view head) {
    std::optional<std::string_view> found;
    bool last_was_host = false;
    // Starts after the first line end, which skips the request line.
    size_t at = head.find('\n');
    while (at != std::string_view::npos) {
        size_t start = at + 1;
        at = head.find('\n', start);
        std::string_view line = head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;  // the end of the head
        if (is_blank(line.front())) {
            // A folded line would continue the Host value, so the header is refused; folds of
            // other headers are passed over.
            if (last_was_host) return std::nullopt;
            continue;
        }
        size_t colon = line.find(':');
        // The name must run right up to the colon: "Host :" is not taken for a Host header.
        last_was_host = colon != std::string_view::npos && ascii_iequal(line.substr(0, colon), "host");
        if (!last_was_host) continue;
        if (found) return std::nullopt;
        found = trim_blanks(line.substr(colon + 1));
    }
    return found;
}

}  // namespace

// Accepts only "localhost" or the very address the connection came in on, with the right port. A
// web page whose own domain name leads to this PC sends that name in Host and is refused. With
// port 8080, "localhost:8080" passes, while plain "localhost" means port 80 and fails.
bool window_host_ok(std::string_view head, const asio::ip::address& local, std::uint16_t port) {
    auto host = host_header(head);
    if (!host) return false;
    std::string_view name = *host;
    std::string_view port_text;
    bool bracketed = false;
    if (name.starts_with('[')) {
        size_t close = name.find(']');
        // For "[::1]:8080" the bracket closes at index 4, so `rest` is ":8080" and the name
        // becomes "::1". Brackets come first because an IPv6 address has colons of its own.
        if (close == std::string_view::npos) return false;
        std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return false;
        if (!rest.empty()) port_text = rest.substr(1);
        name = name.substr(1, close - 1);
        bracketed = true;
    } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
        port_text = name.substr(colon + 1);
        name = name.substr(0, colon);
    }
    // An empty port after the colon is the scheme's own, as is none at all.
    std::uint16_t asked = 80;
    if (!port_text.empty()) {
        if (port_text.starts_with('+')) return false;
        auto p = parse_port_text(port_text);
        if (!p) return false;
        asked = *p;
    }
    if (asked != port) return false;
    if (!bracketed && ascii_iequal(name, "localhost")) return true;
    boost::system::error_code ec;
    // Parses a literal address and does no name lookup, so any other host name ends as an error.
    auto ip = asio::ip::make_address(std::string(name), ec);
    // IPv6 must be in brackets and IPv4 must not be.
    if (ec || ip.is_v6() != bracketed) return false;
    asio::ip::address here = local;
    // A socket serving both families reports an IPv4 connection as a mapped IPv6 address, which
    // would not equal the IPv4 address in Host.
    if (here.is_v6() && here.to_v6().is_v4_mapped())
        here = asio::ip::make_address_v4(asio::ip::v4_mapped, here.to_v6());
    return ip == here;
}

// Turns a Bench path into a relative file path and its content type, without touching the disk.
// "/bench/js/app.mjs" gives "js/app.mjs" with the script type.
std::optional<std::pair<std::string, std::string_view>> bench_file_for(std::string_view path) {
    if (path == "/bench" || path == "/bench/") return std::pair{std::string("index.html"), kHtml};
    if (!path.starts_with("/bench/")) return std::nullopt;
    std::string_view rest = path.substr(7);
    if (rest.size() > 200) return std::nullopt;
    std::string_view walk = rest;
    for (;;) {
        size_t slash = walk.find('/');
        // An empty piece fails, so double slashes and a trailing slash are refused.
        if (!bench_piece_ok(walk.substr(0, slash))) return std::nullopt;
        if (slash == std::string_view::npos) break;
        walk.remove_prefix(slash + 1);
    }
    // The last dot may lie in a folder name: "v1.2/readme" gives the extension "2/readme", which
    // matches nothing.
    size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view ext = rest.substr(dot + 1);
    for (const auto& [e, type] : kBenchTypes)
        if (e == ext) return std::pair{std::string(rest), type};
    return std::nullopt;
}

std::string surface_json(std::uint16_t surface_port, bool loopback) {
    std::string body = fmt::format("{{\"port\":{}", surface_port);
    // The "user" member goes only to this PC's own window, and is left out when user_sid gives
    // nothing.
    if (loopback) {
        if (const auto& sid = user_sid()) body += ",\"user\":" + json_dump(Json(*sid));
    }
    body += '}';
    return body;
}

WindowReply window_bad_request() {
    return fixed("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Routes run from the special paths to the static table, and anything else is not found. It reads
// files and so may block its thread.
WindowReply window_reply(const WindowServerConfig& config, bool loopback, const std::optional<WindowRequest>& req) {
    if (!req) return window_bad_request();
    const std::string& path = req->path;
    // The key is asked for on exactly the paths that serve index.html, so a further path to that
    // page must be added here. The whole target is passed because phone_key_ok looks for the "?"
    // itself.
    if (!loopback && (path == "/" || path == "/index.html") && !phone_key_ok(config.phone_key, req->target))
        return link_refused();
    if (path == "/bench") return bench(config, loopback, path);
    if (path == "/favicon.ico") return no_content();
    if (path == "/surface.json") return surface_info(surface_json(config.surface_port, loopback));
    if (path == "/window-proof") return proof(config, loopback, req->target);
    if (path.size() >= 7 && path.starts_with("/bench/")) return bench(config, loopback, path);
    for (const StaticRoute& r : kStaticRoutes) {
        if (r.path != path) continue;
        // Read anew for each request, so a changed file shows on the next load. A listed file that
        // cannot be read points to a wrong window folder, hence 500 with a hint and not 404.
        if (auto bytes = read_file_inside(config.window_dir, r.file)) return page("200 OK", r.type, std::move(*bytes));
        return page("500 Internal Server Error", kPlain,
                    fmt::format("Morvik Deck can't find its page file '{}' in {}. Run the host from the morvik-deck "
                                "folder, or pass --window-dir.",
                                r.file, display_path(config.window_dir)));
    }
    return not_found();
}

namespace {

// How long a reply may take to be taken by the peer before the connection
// is dropped, so a client that never reads cannot hold a reply in memory.
constexpr auto kWindowWriteDeadline = std::chrono::seconds(30);

// Reads until the head's blank line, within one deadline for all reads and
// at most a bounded number of bytes. True when the whole head came.
asio::awaitable<bool> read_head(tcp::socket& socket, std::string& buf) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(socket.get_executor());
    // Set once, outside the loop, so a client sending a byte at a time does not gain more time.
    deadline.expires_after(kWindowHeadDeadline);
    buf.reserve(2048);
    for (;;) {
        char chunk[kWindowHeadRead];
        // Whichever finishes first cancels the other. as_tuple turns errors into values; a thrown
        // error would not count as finished, and a failed read would wait on for the timer.
        auto either_op = (socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
                          deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        auto got = co_await std::move(either_op);
        if (got.index() == 1) co_return false;  // the deadline passed
        auto [ec, n] = std::get<0>(got);
        if (ec || n == 0) co_return false;
        buf.append(chunk, n);
        // The whole buffer is searched, as the blank line may be split between two reads. This
        // comes before the size check, so a head completed by the chunk that passes the limit
        // still counts.
        if (buf.find("\r\n\r\n") != std::string::npos) co_return true;
        if (buf.size() > kWindowHeadMax) co_return false;
    }
}

// Takes its arguments by value because it runs detached, after the accept loop has moved on.
asio::awaitable<void> window_http_connection(tcp::socket socket, WindowServerConfig config, bool loopback,
                                             std::optional<tcp::endpoint> local, std::shared_ptr<BlockingPool> pool) {
    std::optional<WindowRequest> req;
    bool host_ok = false;
    {
        // Scoped so the raw head is freed before the reply is made; `req` keeps its own copies.
        std::string buf;
        auto read_head_op = read_head(socket, buf);
        if (co_await std::move(read_head_op)) {
            req = window_request_parse(buf);
            // A local address that could not be read matches no Host.
            host_ok = local && window_host_ok(buf, local->address(), local->port());
        }
    }

    WindowReply reply;
    // A head that timed out, was cut off or grew too long also lands here and is answered with
    // 400.
    if (!req) {
        reply = window_bad_request();
    } else if (!host_ok) {
        reply = page("403 Forbidden", kPlain, std::string(kWindowHostRefusedText));
    } else if (pool) {
        // The lambda may capture by reference: what it uses lives in this coroutine's frame, which
        // waits for the result.
        auto run_op = pool->run([&] { return window_reply(config, loopback, req); });
        reply = co_await std::move(run_op);
    } else {
        reply = window_reply(config, loopback, req);
    }

    beast::tcp_stream stream(std::move(socket));
    // One deadline covers both writes, since it is not set again before the body.
    stream.expires_after(kWindowWriteDeadline);
    auto write_op = asio::async_write(stream, asio::buffer(reply.head), asio::as_tuple(asio::use_awaitable));
    auto [wec, wn] = co_await std::move(write_op);
    if (wec) co_return;
    if (!reply.body.empty()) {
        auto write_op = asio::async_write(stream, asio::buffer(reply.body), asio::as_tuple(asio::use_awaitable));
        auto [bec, bn] =
            co_await std::move(write_op);
        if (bec) co_return;
    }
    boost::system::error_code ignored;
    // Ends the sending side so the peer sees the end of the reply; the socket closes with the
    // stream. An error here no longer matters.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> window_http_accept_loop(tcp::acceptor acceptor, WindowServerConfig config,
                                              std::shared_ptr<BlockingPool> pool) {
    boost::system::error_code ec;
    auto local = acceptor.local_endpoint(ec);
    if (ec) {
        log_line("host", fmt::format("window server failed: {} (the deck window is unavailable; the WS surface "
                                     "port is unaffected)",
                                     socket_error(ec).what()));
        co_return;
    }
    log_line("host", fmt::format("deck window at http://{}/  (files: {})", fmt::streamed(local),
                                 display_path(config.window_dir)));
    AcceptFailures failures("http", "accept failed (transient, continuing)");
    for (;;) {
        auto accept_op = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        auto [aec, socket] = co_await std::move(accept_op);
        if (aec) {
            // The acceptor was closed or cancelled, the one accept error that ends the loop.
            if (aec == asio::error::operation_aborted) co_return;
            if (failures.failed(aec)) {
                // Pauses before the next try, since an error that persists would otherwise spin
                // the loop.
                auto pause = async_sleep(kAcceptBackoff);
                co_await std::move(pause);
            }
            continue;
        }
        failures.accepted(socket);
        boost::system::error_code pec;
        auto peer = socket.remote_endpoint(pec);
        // Only this account's own processes count as the PC's window.
        boost::system::error_code lec;
        // The connection's own address, not the listener's: a listener on all interfaces has no
        // single address to hold the Host header against.
        auto local = socket.local_endpoint(lec);
        // If either end cannot be read, the peer counts as another device and gets the narrower
        // rights.
        bool loopback = !pec && !lec && is_own_loopback_peer(peer, local);
        std::optional<tcp::endpoint> here;
        if (!lec) here = local;
        // Fetched before the call, because `socket` is moved from among the same call's arguments.
        auto ex = socket.get_executor();
        // The strand keeps one connection's steps from running on two threads at once. `config` is
        // copied for each connection, as the loop still needs it.
        asio::co_spawn(asio::make_strand(ex), window_http_connection(std::move(socket), config, loopback, here, pool),
                       asio::detached);
    }
}

}  // namespace

// Binds before returning, so an address that cannot be listened on comes back as an error here and
// not from the detached loop. The result is none when the port is open but its address could not
// be read.
asio::awaitable<Result<std::optional<WindowAddress>>> window_server_start(std::string address,
                                                                           WindowServerConfig config,
                                                                           std::shared_ptr<BlockingPool> pool) {
    auto tcp_listen_op = tcp_listen(std::move(address));
    auto bound = co_await std::move(tcp_listen_op);
    if (!bound) co_return fail(std::move(bound).error());
    tcp::acceptor acceptor = std::move(*bound);
    std::optional<WindowAddress> local;
    boost::system::error_code ec;
    // Read before the acceptor moves into the loop. It holds the port really bound, which matters
    // when port 0 was asked for.
    auto ep = acceptor.local_endpoint(ec);
    if (!ec) local = WindowAddress{ep.address(), ep.port()};
    auto ex = acceptor.get_executor();
    asio::co_spawn(ex, window_http_accept_loop(std::move(acceptor), std::move(config), std::move(pool)),
                   asio::detached);
    co_return local;
}

}  // namespace morvik
