/*
 * Opens two optional ways in for phones, each switched by its own flag. The browser link makes a
 * fresh key and leaves it in the hub's phone slot, so it has to run before the window server,
 * which takes its key from there. The paired-phone path loads the identity first, because the
 * pairing hub, the TLS setup and the mDNS record are all built from it. The port it binds goes to
 * the hub and into the mDNS record.
 */
#include "app/lan_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/run.hpp"
#include "bench/dispatch.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "lan/identity.hpp"
#include "net/lan_addresses.hpp"
#include "lan/lan_listener.hpp"
#include "lan/pairing.hpp"
#include "lan/qr.hpp"
#include "net/tcp_listen.hpp"
#include "hub/hub.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

std::string_view port_text(std::string_view address) {
    size_t colon = address.rfind(':');
    return colon == std::string_view::npos ? address : address.substr(colon + 1);
}

}  // namespace

void phone_link_start(const Run& run, const std::string& surface_address, const std::string& window_address,
                      IntegrationHub& hub) {
    if (!run.phone) return;
    std::string key = random_hex(32);
    std::string url = fmt::format("http://{}:{}/?k={}&s={}", phone_link_host(), port_text(window_address), key,
                                  port_text(surface_address));
    std::string qr = qr_svg(url);
    const std::string rule(60, '=');
    log_line("phone", rule);
    logf("phone", "deck on your phone:  {}", url);
    log_line("phone", "or press the phone button in the deck window for a QR.");
    log_line("phone", "DEBUG RIG: anyone holding this URL controls the mixer.");
    log_line("phone", rule);
    hub.phone_link.set(PhoneRig{std::move(url), std::move(qr), std::move(key)});
}

asio::awaitable<Result<std::optional<MdnsHandle>>> lan_start(const Run& run, const std::filesystem::path& data,
                                                             std::shared_ptr<IntegrationHub> hub) {
    std::optional<MdnsHandle> none;
    if (!run.lan) co_return none;
    auto loaded = load_identity(data);
    if (!loaded) co_return fail(std::move(loaded).error());
    IdentityHandle id = std::move(*loaded);
    logf("lan", "host identity: {}", id->fingerprint.substr(0, 16));
    if (run.host_label) {
        auto label = host_label_set(*id, *run.host_label);
        if (!label) co_return fail(std::move(label).error());
        logf("lan", "this PC will appear to phones as \"{}\"", *label);
    }
    PairingHandle pairing = pairing_hub_new(id);
    hub->lan_pairing.set(pairing);
    auto tls = lan_tls_config(*id);
    if (!tls) co_return fail(std::move(tls).error());
    auto tcp_listen_op = tcp_listen(run.lan_listen);
    auto bound = co_await std::move(tcp_listen_op);
    if (!bound) co_return fail(std::move(bound).error());
    boost::system::error_code ec;
    // Asks the socket and not the setting: if port 0 was requested, the system has picked the
    // number, and phones need the real one.
    auto local = bound->local_endpoint(ec);
    if (ec) co_return fail(socket_error(ec));
    const std::uint16_t port = local.port();
    hub->lan_port.set(port);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, lan_accept_loop(std::move(*bound), std::move(*tls), pairing, hub, request_dispatch), asio::detached);

    if (run.no_mdns) {
        log_line("mdns", "disabled by --no-mdns; the QR and cached addresses still work");
        co_return none;
    }
    const std::string label = host_label(*id);
    auto handle = mdns_advertise(label, id->fingerprint, port, lan_ipv4_list());
    // The accept loop is already running here, so a failure to advertise is logged and returned as
    // "no handle". An error would end the whole run.
    if (!handle) {
        logf("mdns", "not advertising: {} -- pairing by QR is unaffected", handle.error().what());
        co_return none;
    }
    logf("mdns", "advertising \"{}\" as {} on port {}", label, kMdnsServiceType, port);
    co_return std::optional<MdnsHandle>(std::move(*handle));
}

}  // namespace morvik
