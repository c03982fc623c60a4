#pragma once
// The WebSocket client every integration opens its application's connection
// with ("ws://" plain, "wss://" over TLS), the rule that turns a typed
// address into the stored one, and the one TLS client configuration of the
// process that every secure client of the host shares.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "net/json_keep.hpp"
#include "net/oversize.hpp"

namespace morvik {

// ---- TLS client configuration ----

// Trusted roots, TLS 1.3 only, no client certificate, no ALPN; built in the
// transport units and shared read-only.
struct TlsClientConfig;
using TlsConfig = std::shared_ptr<const TlsClientConfig>;

// Builds a configuration trusting the given DER certificates (those the TLS
// layer refuses are skipped). None usable gives "this PC has no trusted
// certificates to check a secure site with".
Result<TlsConfig> tls_client_config_build(const std::vector<std::string>& der_roots);

// A slot filled at most once with a configuration built from `roots`. A
// failed build leaves it empty, so the next call reads the roots again.
class TlsConfigCell {
public:
    explicit TlsConfigCell(std::function<std::vector<std::string>()> roots) : roots_(std::move(roots)) {}
    Result<TlsConfig> get();

private:
    std::function<std::vector<std::string>()> roots_;
    std::mutex mu_;
    TlsConfig cell_;
};

// The process-wide configuration over the PC's trusted roots.
Result<TlsConfig> tls_client_config();

// Where a secure connection takes its configuration from; an empty source
// means `tls_client_config`. Tests bring their own authority this way.
using TlsConfigSource = std::function<Result<TlsConfig>()>;
Result<TlsConfig> tls_config_from(const TlsConfigSource& source);

// ---- WebSocket connection ----

struct WsMessage {
    enum class Kind { text, binary, ping, pong, close };
    Kind kind = Kind::text;
    std::string data;                    // the payload; a close frame's reason
    std::optional<uint16_t> close_code;  // close frames that carry one
};

// A message longer than the connection's limit ends the connection. It is
// still read on (and thrown away as it comes) up to kWsOversizeRead bytes
// past the limit, so the user can be told how big it was.
inline constexpr std::uint64_t kWsOversizeRead = std::uint64_t(64) << 20;
using WsOversize = Oversize;

// What one wait of the reading half found.
struct WsRead {
    enum class What { message, timeout, ended, failed };
    What what = What::ended;
    WsMessage message;  // for `message`
    std::string error;  // for `failed`: the read error's description
    std::optional<WsOversize> oversize;  // for `failed`: the message over the limit that ended it
    bool not_utf8 = false;  // for `failed`: a text message that was not UTF-8 ended it
    // A text message the connection parsed (see `WsParsing`) has `parsed`
    // set, its value in `json` (none when it was not JSON) and its text left
    // empty; `size` is its length as read either way.
    std::optional<Json> json;
    bool parsed = false;
    std::size_t size = 0;
    // The memory the parsed value takes (about), which is what it weighs in
    // the connection's queue.
    std::size_t weight = 0;
    // A big message's hold on the peers' permit, kept while its parsed value
    // is big until the reader lets it go (`ws_let_go`), so big values are
    // held one at a time across the host.
    std::shared_ptr<void> hold;
};

// Lets a parsed value go: one from kWsLetGoApart up is freed on the parse
// pool (freeing millions of nodes costs as much as making them) and then its
// hold ends and the memory keeper looks at the heap; a small one here.
inline constexpr std::size_t kWsLetGoApart = 256 * 1024;
void ws_let_go(Json&& value, std::size_t weight, std::shared_ptr<void> hold = nullptr);

namespace detail {
struct WsCore;
struct WsOwner;
}  // namespace detail

// The reading half: every frame as it comes (Beast answers pings and
// completes the closing handshake itself). After a close frame the stream
// ends; a connection lost without one fails.
class WsReader {
public:
    WsReader() = default;
    WsReader(WsReader&&) noexcept = default;
    WsReader& operator=(WsReader&&) noexcept = default;

    asio::awaitable<WsRead> next();
    // Gives `timeout` once `limit` has passed without a frame.
    asio::awaitable<WsRead> next(std::chrono::steady_clock::duration limit);
    // A frame already waiting (the end and a failure come as frames too), or
    // none without waiting.
    std::optional<WsRead> try_next();
    // Notified whenever a frame or the end may be waiting, for a loop that
    // waits on it together with other wake-ups.
    std::shared_ptr<Signal> readable() const { return wake_; }

private:
    friend struct detail::WsCore;
    std::shared_ptr<detail::WsOwner> owner_;
    std::shared_ptr<Signal> wake_;  // a frame or the end is waiting
    ChannelReceiver<WsRead> frames_;
};

// The sending half: one send at a time (one writer task owns it).
class WsSender {
public:
    WsSender() = default;
    WsSender(WsSender&&) noexcept = default;
    WsSender& operator=(WsSender&&) noexcept = default;

    asio::awaitable<Status> send_text(std::string text);
    asio::awaitable<Status> send_binary(std::string bytes);
    // Starts the closing handshake.
    asio::awaitable<Status> close(uint16_t code = 1000);
    // Closes the socket now, from any thread, even while a send or a read is
    // in progress (it ends with an error). Harmless once the socket is gone.
    std::function<void()> shutter() const;

private:
    friend struct detail::WsCore;
    asio::awaitable<Status> send(WsMessage m);
    std::shared_ptr<detail::WsOwner> owner_;
};

// A connected client WebSocket. Its halves may go to different tasks; the
// socket closes once both are dropped.
struct WsConnection {
    WsSender sender;
    WsReader reader;
};

inline constexpr std::chrono::seconds kWsConnectLimit{3};

// How a plain connection's reader takes a steady stream of small messages.
// `batched`: once messages come less than `kWsBatchGap` apart and the reader
// has emptied the socket, it stops for `kWsBatchPause` with the socket's low
// mark raised (so the kernel wakes nobody per segment), then reads all that
// came in one read and takes the whole data messages in it itself; control
// frames and anything unusual go through the WebSocket layer as ever. A
// message after a quiet spell is read at once; none waits longer than the
// pause, which stays under the state's 16 ms publishing beat. TLS
// connections always read at once.
enum class WsReading { immediate, batched };
inline constexpr std::chrono::milliseconds kWsBatchGap{2};
inline constexpr std::chrono::milliseconds kWsBatchPause{10};
inline constexpr int kWsBatchRun = 3;  // this many quick messages in a row start the pauses

// Whether the reader gets text messages parsed. `json`: every text message
// comes parsed. `big`: only those past kWsParseHere; shorter ones come as
// text, for a reader with quick scanners of its own. A long message is
// gathered, parsed and let go on a pool thread (a big one under the peers'
// big-message permit, in turn with the other peers' and held while its
// parsed value is big), so no I/O thread spends time that grows with a
// message's size. With a `JsonKeep`, only what it names is built of each
// message; the rest is read past.
enum class WsParsing { none, json, big };
inline constexpr std::size_t kWsParseHere = 64 * 1024;

// The pool long messages are gathered and parsed on: the run's blocking
// pool, installed at start, so the program's stop ends it with the others
// before the contexts its jobs answer to go. Until one is installed (tests)
// a small pool of the WebSocket client's own serves.
class BlockingPool;
void ws_parse_pool_install(std::shared_ptr<BlockingPool> pool);

// One attempt to open `address` ("ws://" or "wss://") within 3 seconds. The
// error's message is the whole text ("{address} did not answer", "{host}
// refused a secure connection: {error}", …). With `message_limit`, a message
// longer than that many bytes ends the connection as a read error; without
// it the WebSocket layer's own (16 MiB) applies; either way such a message
// ends with a `failed` read that tells its size (`WsRead::oversize`). `reading`, `parsing` and `keep`
// as above. The connection is read, its frames checked and its messages
// parsed on the worker context kept for peers, where no surface is served
// (see core/workers.hpp), so what a peer sends costs the caller's thread
// only the handling of each message and no surface's press waits on it.
asio::awaitable<Result<WsConnection>> ws_connect(std::string address, TlsConfigSource tls = {},
                                                 std::optional<std::uint64_t> message_limit = std::nullopt,
                                                 WsReading reading = WsReading::immediate,
                                                 WsParsing parsing = WsParsing::none, JsonKeepPtr keep = nullptr);

// The address to store for what the user typed: scheme lower-cased (or the
// default scheme), and the default port added unless one is written or the
// scheme is "wss" or "https".
std::string ws_address_normalise(std::string_view typed, std::string_view default_scheme, uint16_t default_port);

}  // namespace morvik
