#pragma once
// The TLS listener for phones on the local network: TLS 1.3 with a client
// certificate (the phone is known by its fingerprint), then the surface
// protocol over a WebSocket. Paired phones become surface sessions; a "pair"
// first frame runs the pairing conversation; everyone else is turned away.
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "lan/identity.hpp"
#include "lan/pairing.hpp"
#include "lan/waiting_room.hpp"
#include "surface/session.hpp"

namespace morvik {

struct IntegrationHub;

// The shared TLS server configuration (opaque outside the listener).
struct LanTlsConfig;
using LanTlsHandle = std::shared_ptr<LanTlsConfig>;

// TLS 1.3 only, the identity's certificate and key, a client certificate
// demanded from every phone (any one is taken; its handshake signature is
// checked), no session cache and no tickets. Error: the TLS library's, such
// as a key that does not match the certificate.
Result<LanTlsHandle> lan_tls_config(const HostIdentity& identity);

// The limits of one connection.
struct LanLimits {
    // A connection that has sent nothing by then is let go; one whose
    // handshake is under way has the whole handshake time.
    std::chrono::steady_clock::duration silent = std::chrono::seconds(2);
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(5);
    std::chrono::steady_clock::duration first_frame = std::chrono::seconds(5);
    std::chrono::steady_clock::duration decision = kPairDecisionWait;
    std::chrono::steady_clock::duration close_wait = std::chrono::seconds(2);
    std::chrono::steady_clock::duration shutdown = std::chrono::seconds(2);
    // Connections that have shown neither a paired certificate nor a live
    // pairing code, at once.
    WaitingRoomLimits room;
};

inline constexpr std::size_t kLanMessageMax = 16384;

// Logs its listening line, then accepts for as long as the listener is open.
// `dispatch` answers the requests of paired phones' sessions (the start-up
// code hands in the Bench's dispatcher).
boost::asio::awaitable<void> lan_accept_loop(boost::asio::ip::tcp::acceptor listener, LanTlsHandle tls,
                                             PairingHandle pairing, std::shared_ptr<IntegrationHub> hub,
                                             RequestDispatch dispatch, LanLimits limits = {});

}  // namespace morvik
