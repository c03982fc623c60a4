/*
 * Looks for lights over mDNS, a LIFX broadcast and a Govee multicast, then folds the finds into
 * the saved lights. `lights_scan` drives it: `discover_lights` runs the three legs side by side,
 * `lights_merge_finds` joins their lists, and saved lights take new addresses before the list is
 * kept on the handle. The mDNS leg blocks, so it runs on the handle's pool; the other two are
 * coroutines over UDP. A leg that cannot open its browser or socket gives an empty list, and the
 * others still count.
 */
#include "integrations/lights/discovery.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/blocking.hpp"
#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/common/outside_name.hpp"
#include "integrations/lights/client.hpp"
#include "integrations/lights/govee.hpp"
#include "integrations/lights/lifx_packet.hpp"
#include "integrations/lights/udp.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kLifxMax = 256;
constexpr std::size_t kGoveeMax = 2048;
// How long the LIFX and Govee legs listen after sending; the mDNS leg takes its window from the
// handle's `scan_time` instead.
constexpr auto kLegWindow = std::chrono::seconds(3);
constexpr auto kMdnsPoll = std::chrono::milliseconds(50);
// The most lights one way of looking finds: anything on the network may
// answer a scan, and as often as it likes.
constexpr std::size_t kFindsMost = 128;

struct Kind {
    const char* type;
    const char* kind;
};
// The types stand here in lower case because `mdns_find` lowers only the service's side before
// comparing.
constexpr Kind kMdnsKinds[] = {
    {"_elg._tcp.local.", "elgato"}, {"_hue._tcp.local.", "hue"}, {"_nanoleafapi._tcp.local.", "nanoleaf"}};

// Lowers ASCII letters only, whatever the locale; the other bytes of a UTF-8 text pass unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The kind of found lights' ids.
constexpr std::string_view kLightIds = "light";

// Finds by the whole text their id is made of: a light answers a scan more
// than once, while two lights whose texts only slug alike are two.
struct Finds {
    std::vector<Device> devices;
    std::vector<std::string> sources;
    // The first answer of a source wins; a later one doesn't update its host or port. `devices`
    // and `sources` grow together, so index i means the same light in both, which `take` relies
    // on.
    void keep(Device d, std::string source) {
        if (std::find(sources.begin(), sources.end(), source) != sources.end()) return;
        devices.push_back(std::move(d));
        sources.push_back(std::move(source));
    }
    std::size_t size() const { return devices.size(); }
    // The finds, each with its id among them all.
    std::vector<Device> take() {
        // Ids are made last because they depend on the whole set of sources. The return moves
        // `devices` out, so call this once, at the end.
        const KeySegments ids(std::string(kLightIds), sources);
        for (std::size_t i = 0; i < devices.size(); ++i) devices[i].id = ids.of(sources[i]);
        return std::move(devices);
    }
};

// The find of a resolved service and the text its id is made of.
std::optional<std::pair<Device, std::string>> mdns_find(const MdnsResolved& s) {
    const Kind* k = std::find_if(std::begin(kMdnsKinds), std::end(kMdnsKinds),
                                 [&](const Kind& x) { return lower(s.type) == x.type; });
    if (k == std::end(kMdnsKinds) || s.ipv4.empty()) return std::nullopt;
    // The instance is the full name up to the first "._": "Desk._elg._tcp.local." gives "Desk",
    // and the text for the id becomes "elgato_Desk".
    std::string instance = s.full_name;
    if (auto cut = instance.find("._"); cut != std::string::npos) instance.resize(cut);
    std::string base = instance;
    // A non-empty "bridgeid" in the TXT record replaces the name as the base of the id, so
    // renaming such a device keeps its id. It comes from the network, hence the cut to 64
    // characters.
    for (const auto& [key, value] : s.txt)
        if (key == "bridgeid" && !value.empty()) base = std::string(take_chars(value, 64));
    Device d;
    d.kind = k->kind;
    d.name = outside_name(instance);
    d.host = s.ipv4.front();
    d.port = s.port;
    return std::pair(std::move(d), std::string(k->kind) + "_" + base);
}

}  // namespace

std::optional<Device> mdns_light(const MdnsResolved& s) {
    auto found = mdns_find(s);
    if (!found) return std::nullopt;
    // The id is made from this one source, with no other finds to tell it apart from.
    found->first.id = KeySegments(std::string(kLightIds)).of(found->second);
    return std::move(found->first);
}

std::vector<Device> mdns_lights_browse(const MdnsBrowserStart& start, const MdnsBrowserPlace& place,
                                       std::chrono::milliseconds window) {
    Finds out;
    Result<std::unique_ptr<MdnsBrowser>> browser = start(place);
    if (!browser || !*browser) return {};
    MdnsBrowser& b = **browser;
    // Only types whose browse began are polled and later stopped, so one refused type doesn't end
    // the leg.
    std::vector<std::string> browsed;
    for (const Kind& k : kMdnsKinds)
        if (b.browse(k.type)) browsed.emplace_back(k.type);
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < deadline && out.size() < kFindsMost) {
        for (const std::string& type : browsed) {
            // Both limits are tested again before each event: a network that keeps answering would
            // otherwise hold this loop past the window or the cap.
            while (out.size() < kFindsMost && std::chrono::steady_clock::now() < deadline) {
                std::optional<MdnsResolved> e = b.next_event(type);
                if (!e) break;
                if (auto found = mdns_find(*e)) out.keep(std::move(found->first), std::move(found->second));
            }
        }
        // Keeps the loop from spinning while no events wait; the last pause may end a little after
        // the deadline.
        std::this_thread::sleep_for(kMdnsPoll);
    }
    for (const std::string& type : browsed) (void)b.stop_browse(type);
    (void)b.shutdown();
    return out.take();
}

asio::awaitable<std::vector<Device>> discover_mdns_lights(std::shared_ptr<LightsHandle> h) {
    const LightsNet net = h->net.copy();
    const MdnsBrowserPlace place{net.mdns_group, net.mdns_port};
    MdnsBrowserStart start = h->mdns_start;
    const std::chrono::milliseconds window = net.scan_time;
    std::vector<Device> out;
    // Without a browser to start or a pool to block on, the leg ends at once with no finds.
    if (!start || !h->pool) co_return out;
    // Seconds of polling: on a blocking thread, never an I/O thread. A job
    // that fails to run to its end gives no finds.
    try {
        auto op = h->pool->run([start, place, window] { return mdns_lights_browse(start, place, window); });
        out = co_await std::move(op);
    } catch (...) {
        out.clear();
    }
    co_return out;
}

asio::awaitable<std::vector<Device>> discover_lifx(std::shared_ptr<LightsHandle> h) {
    std::vector<Device> out;
    const LightsNet net = h->net.copy();
    auto bind_op = UdpSocket::bind("0.0.0.0", 0);
    Result<UdpSocket> sock = co_await std::move(bind_op);
    if (!sock) co_return out;
    // Sockets refuse broadcast sends by default, so this has to come before the send.
    sock->allow_broadcast();
    auto send_op = sock->send_to(net.lifx_broadcast, net.lifx_port, lifx_packet(lifx::kGetService, std::nullopt, 1, {}));
    (void)co_await std::move(send_op);
    const auto deadline = std::chrono::steady_clock::now() + kLegWindow;
    while (out.size() < kFindsMost) {
        auto recv_op = sock->receive(deadline, kLifxMax);
        std::optional<Datagram> d = co_await std::move(recv_op);
        if (!d) break;
        std::optional<LifxHeader> p = lifx_read(d->bytes);
        // Datagrams that don't parse or are of another type are skipped without ending the wait.
        if (!p || p->type != lifx::kStateService) continue;
        std::string target = lifx_target_text(p->target);
        // Testing the target before asking for the label saves a second label request when a light
        // answers again.
        if (std::any_of(out.begin(), out.end(), [&](const Device& x) { return x.target == target; })) continue;
        auto label_op = lifx_label_of(d->from, net.lifx_port, p->target);
        std::string label = co_await std::move(label_op);
        // The id is made from the target, so a changed label keeps it; a blank label shows as
        // "LIFX light".
        out.push_back(Device{"lifx_" + target, "lifx", outside_name_blank(label) ? std::string("LIFX light") : label, d->from,
                             56700, "", target});
    }
    co_return out;
}

asio::awaitable<std::vector<Device>> discover_govee(std::shared_ptr<LightsHandle> h) {
    Finds out;
    const LightsNet net = h->net.copy();
    auto take = govee_socket(*h);
    // The guard lives until this coroutine ends, so other Govee exchanges wait for the length of
    // the scan.
    GoveeGuard g = co_await std::move(take);
    if (!g.socket) co_return std::vector<Device>{};
    auto send_op = g.socket->send_to(net.govee_multicast, net.govee_scan_port,
                                     govee_message("scan", Json{{"account_topic", "reserve"}}));
    (void)co_await std::move(send_op);
    const auto deadline = std::chrono::steady_clock::now() + kLegWindow;
    while (out.size() < kFindsMost) {
        auto recv_op = g.socket->receive(deadline, kGoveeMax);
        std::optional<Datagram> d = co_await std::move(recv_op);
        if (!d) break;
        std::optional<GoveeAnswer> a = govee_read(d->bytes);
        if (!a || a->cmd != "scan") continue;
        std::string ip(json_str(a->data, "ip")), device(take_chars(json_str(a->data, "device"), 64)),
            sku(take_chars(json_str(a->data, "sku"), 32));
        // The light is reached at the address it gives: one that is not an
        // IPv4 address is no light's.
        boost::system::error_code bad;
        (void)asio::ip::make_address_v4(ip, bad);
        if (bad || device.empty()) continue;
        // The id comes from the device text and not from the address, so a light that moved to
        // another address is still recognised.
        out.keep(Device{{}, "govee", outside_name_blank(sku) ? "Govee light" : "Govee " + sku, ip, 4003, "", ""},
                 "govee_" + device);
    }
    co_return out.take();
}

asio::awaitable<DiscoveredLights> discover_lights(std::shared_ptr<LightsHandle> h) {
    auto ex = co_await asio::this_coro::executor;
    // The deferred legs start when the group is awaited, and `wait_for_all` lets the rest finish
    // when one fails.
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, discover_mdns_lights(h), asio::deferred),
                                                         asio::co_spawn(ex, discover_lifx(h), asio::deferred),
                                                         asio::co_spawn(ex, discover_govee(h), asio::deferred));
    auto op = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, e1, mdns, e2, lifx, e3, govee] = co_await std::move(op);
    (void)order;
    DiscoveredLights out;
    // An exception in one leg drops that leg's finds alone.
    if (!e1) out.mdns = std::move(mdns);
    if (!e2) out.lifx = std::move(lifx);
    if (!e3) out.govee = std::move(govee);
    co_return out;
}

std::vector<Device> lights_merge_finds(const DiscoveredLights& d) {
    std::vector<Device> all = d.mdns;
    all.insert(all.end(), d.lifx.begin(), d.lifx.end());
    all.insert(all.end(), d.govee.begin(), d.govee.end());
    // Kinds sort as text (elgato, govee, hue, lifx, nanoleaf), then names in lower case; ties keep
    // the order of the finds.
    std::stable_sort(all.begin(), all.end(), [](const Device& a, const Device& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        return unicode_lower(a.name) < unicode_lower(b.name);
    });
    std::vector<Device> out;
    // Each find is compared with the last one kept, so a repeated id is dropped when it directly
    // follows its twin.
    for (Device& x : all)
        if (out.empty() || out.back().id != x.id) out.push_back(std::move(x));
    return out;
}

asio::awaitable<Json> lights_scan(std::shared_ptr<LightsHandle> h) {
    auto op = discover_lights(h);
    DiscoveredLights found = co_await std::move(op);
    std::vector<Device> merged = lights_merge_finds(found);
    // Saved lights are matched to finds by id. A match takes the find's host and port, so the
    // light stays reachable after its address changes; a light that didn't answer keeps its old
    // address.
    h->devices.with([&](std::vector<Device>& saved) {
        for (Device& s : saved) {
            // A keyed device keeps its address: the find is offered instead.
            if (s.kind == "hue" || s.kind == "nanoleaf") continue;
            auto f = std::find_if(merged.begin(), merged.end(), [&](const Device& x) { return x.id == s.id; });
            if (f == merged.end()) continue;
            s.host = f->host;
            s.port = f->port;
        }
    });
    // A failed save is ignored: the scan still gives its view, with the new addresses held in
    // memory.
    auto save_op = lights_save_off_io(h);
    (void)co_await std::move(save_op);
    h->found.set(std::move(merged));
    co_return lights_view(*h);
}

}  // namespace morvik
