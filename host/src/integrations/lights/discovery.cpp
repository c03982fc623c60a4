#include "integrations/lights/discovery.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/lights/govee.hpp"
#include "integrations/lights/lifx_packet.hpp"
#include "integrations/lights/udp.hpp"
#include "net/dns_message.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kLifxMax = 256;
constexpr std::size_t kGoveeMax = 2048;
constexpr std::size_t kMdnsMax = 9000;
constexpr auto kLegWindow = std::chrono::seconds(3);
constexpr auto kMdnsAskEvery = std::chrono::milliseconds(1000);

struct Kind {
    const char* type;
    const char* kind;
};
constexpr Kind kMdnsKinds[] = {
    {"_elg._tcp.local.", "elgato"}, {"_hue._tcp.local.", "hue"}, {"_nanoleafapi._tcp.local.", "nanoleaf"}};

DnsName name_of(std::string_view text) {
    DnsName n;
    while (!text.empty()) {
        auto dot = text.find('.');
        n.emplace_back(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return n;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct Pending {
    std::string type;
    std::optional<uint16_t> port;
    std::string target;  // the SRV target's name text, lower case
    std::vector<std::pair<std::string, std::string>> txt;
};

}  // namespace

asio::awaitable<std::vector<MdnsService>> mdns_browse(LightsNet net, std::vector<std::string> types) {
    std::vector<MdnsService> out;
    auto bind_op = UdpSocket::bind("0.0.0.0", 0);
    Result<UdpSocket> sock = co_await std::move(bind_op);
    if (!sock) co_return out;
    std::map<std::string, Pending> instances;               // full name (lower) -> what is known
    std::map<std::string, std::string> shown;               // full name (lower) -> as announced
    std::map<std::string, std::vector<std::string>> hosts;  // host name (lower) -> IPv4 addresses
    const auto deadline = std::chrono::steady_clock::now() + net.scan_time;
    auto next_ask = std::chrono::steady_clock::now();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (now >= next_ask) {
            // One-shot queries from a port of our own: responders answer
            // them directly, so no port 5353 is needed here.
            std::vector<DnsQuestion> qs;
            for (const std::string& t : types) qs.push_back({name_of(t), dns::kPtr, dns::kClassIn, false});
            if (Result<std::string> q = dns_write(0, 0, qs, {}, {})) {
                auto send_op = sock->send_to(net.mdns_group, net.mdns_port, *q);
                (void)co_await std::move(send_op);
            }
            next_ask = now + kMdnsAskEvery;
        }
        auto recv_op = sock->receive(std::min(deadline, next_ask), kMdnsMax);
        std::optional<Datagram> d = co_await std::move(recv_op);
        if (!d) continue;
        std::optional<DnsMessage> m = dns_read(d->bytes);
        if (!m || !m->is_response()) continue;
        for (const DnsRecord& r : m->answers) {
            const std::string owner = dns_name_text(r.name);
            if (r.type == dns::kPtr) {
                std::optional<DnsName> inst = dns_read_name_at(d->bytes, r.rdata_offset);
                if (!inst) continue;
                for (const std::string& t : types) {
                    if (lower(owner) != lower(t)) continue;
                    std::string full = dns_name_text(*inst);
                    instances[lower(full)].type = t;
                    shown[lower(full)] = full;
                }
            } else if (r.type == dns::kSrv && r.rdata.size() >= 7) {
                Pending& p = instances[lower(owner)];
                shown.emplace(lower(owner), owner);
                p.port = static_cast<uint16_t>((static_cast<uint8_t>(r.rdata[4]) << 8) | static_cast<uint8_t>(r.rdata[5]));
                if (std::optional<DnsName> target = dns_read_name_at(d->bytes, r.rdata_offset + 6))
                    p.target = lower(dns_name_text(*target));
            } else if (r.type == dns::kTxt) {
                Pending& p = instances[lower(owner)];
                shown.emplace(lower(owner), owner);
                p.txt.clear();
                for (const std::string& e : dns_txt_entries(r.rdata).value_or(std::vector<std::string>{})) {
                    auto eq = e.find('=');
                    p.txt.emplace_back(e.substr(0, eq), eq == std::string::npos ? std::string() : e.substr(eq + 1));
                }
            } else if (r.type == dns::kA && r.rdata.size() == 4) {
                std::string ip = fmt::format("{}.{}.{}.{}", uint8_t(r.rdata[0]), uint8_t(r.rdata[1]),
                                             uint8_t(r.rdata[2]), uint8_t(r.rdata[3]));
                auto& list = hosts[lower(owner)];
                if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
            }
        }
    }
    for (const auto& [key, p] : instances) {
        if (p.type.empty() || !p.port) continue;
        auto h = hosts.find(p.target);
        if (h == hosts.end() || h->second.empty()) continue;
        out.push_back({shown[key], p.type, *p.port, h->second, p.txt});
    }
    co_return out;
}

std::optional<Device> mdns_light(const MdnsService& s) {
    const Kind* k = std::find_if(std::begin(kMdnsKinds), std::end(kMdnsKinds),
                                 [&](const Kind& x) { return lower(s.type) == x.type; });
    if (k == std::end(kMdnsKinds) || s.ipv4.empty()) return std::nullopt;
    std::string instance = s.full_name;
    if (auto cut = instance.find("._"); cut != std::string::npos) instance.resize(cut);
    std::string base = instance;
    for (const auto& [key, value] : s.txt)
        if (key == "bridgeid" && !value.empty()) base = value;
    Device d;
    d.id = slug(std::string(k->kind) + "_" + base);
    d.kind = k->kind;
    d.name = std::string(take_chars(instance, 64));
    d.host = s.ipv4.front();
    d.port = s.port;
    return d;
}

asio::awaitable<std::vector<Device>> discover_mdns_lights(std::shared_ptr<LightsHandle> h) {
    std::vector<std::string> types;
    for (const Kind& k : kMdnsKinds) types.emplace_back(k.type);
    auto op = mdns_browse(h->net.copy(), types);
    std::vector<MdnsService> services = co_await std::move(op);
    // Answers arrive in any order; the table's type order is the browse's.
    std::vector<Device> out;
    for (const Kind& k : kMdnsKinds) {
        for (const MdnsService& s : services) {
            if (lower(s.type) != k.type) continue;
            std::optional<Device> d = mdns_light(s);
            if (!d) continue;
            if (std::any_of(out.begin(), out.end(), [&](const Device& x) { return x.id == d->id; })) continue;
            out.push_back(std::move(*d));
        }
    }
    co_return out;
}

asio::awaitable<std::vector<Device>> discover_lifx(std::shared_ptr<LightsHandle> h) {
    std::vector<Device> out;
    const LightsNet net = h->net.copy();
    auto bind_op = UdpSocket::bind("0.0.0.0", 0);
    Result<UdpSocket> sock = co_await std::move(bind_op);
    if (!sock) co_return out;
    sock->allow_broadcast();
    auto send_op = sock->send_to(net.lifx_broadcast, net.lifx_port, lifx_packet(lifx::kGetService, std::nullopt, 1, {}));
    (void)co_await std::move(send_op);
    const auto deadline = std::chrono::steady_clock::now() + kLegWindow;
    for (;;) {
        auto recv_op = sock->receive(deadline, kLifxMax);
        std::optional<Datagram> d = co_await std::move(recv_op);
        if (!d) break;
        std::optional<LifxHeader> p = lifx_read(d->bytes);
        if (!p || p->type != lifx::kStateService) continue;
        std::string target = lifx_target_text(p->target);
        if (std::any_of(out.begin(), out.end(), [&](const Device& x) { return x.target == target; })) continue;
        auto label_op = lifx_label_of(d->from, net.lifx_port, p->target);
        std::string label = co_await std::move(label_op);
        out.push_back(Device{"lifx_" + target, "lifx", label.empty() ? "LIFX light" : label, d->from, 56700, "", target});
    }
    co_return out;
}

asio::awaitable<std::vector<Device>> discover_govee(std::shared_ptr<LightsHandle> h) {
    std::vector<Device> out;
    const LightsNet net = h->net.copy();
    auto take = govee_socket(*h);
    GoveeGuard g = co_await std::move(take);
    if (!g.socket) co_return out;
    auto send_op = g.socket->send_to(net.govee_multicast, net.govee_scan_port,
                                     govee_message("scan", Json{{"account_topic", "reserve"}}));
    (void)co_await std::move(send_op);
    const auto deadline = std::chrono::steady_clock::now() + kLegWindow;
    for (;;) {
        auto recv_op = g.socket->receive(deadline, kGoveeMax);
        std::optional<Datagram> d = co_await std::move(recv_op);
        if (!d) break;
        std::optional<GoveeAnswer> a = govee_read(d->bytes);
        if (!a || a->cmd != "scan") continue;
        std::string ip(json_str(a->data, "ip")), device(json_str(a->data, "device")), sku(json_str(a->data, "sku"));
        if (ip.empty() || device.empty()) continue;
        out.push_back(Device{slug("govee_" + device), "govee", sku.empty() ? "Govee light" : "Govee " + sku, ip, 4003,
                             "", ""});
    }
    co_return out;
}

asio::awaitable<DiscoveredLights> discover_lights(std::shared_ptr<LightsHandle> h) {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, discover_mdns_lights(h), asio::deferred),
                                                         asio::co_spawn(ex, discover_lifx(h), asio::deferred),
                                                         asio::co_spawn(ex, discover_govee(h), asio::deferred));
    auto op = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, e1, mdns, e2, lifx, e3, govee] = co_await std::move(op);
    (void)order;
    DiscoveredLights out;
    if (!e1) out.mdns = std::move(mdns);
    if (!e2) out.lifx = std::move(lifx);
    if (!e3) out.govee = std::move(govee);
    co_return out;
}

std::vector<Device> lights_merge_finds(const DiscoveredLights& d) {
    std::vector<Device> all = d.mdns;
    all.insert(all.end(), d.lifx.begin(), d.lifx.end());
    all.insert(all.end(), d.govee.begin(), d.govee.end());
    std::stable_sort(all.begin(), all.end(), [](const Device& a, const Device& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        return unicode_lower(a.name) < unicode_lower(b.name);
    });
    std::vector<Device> out;
    for (Device& x : all)
        if (out.empty() || out.back().id != x.id) out.push_back(std::move(x));
    return out;
}

asio::awaitable<Json> lights_scan(std::shared_ptr<LightsHandle> h) {
    auto op = discover_lights(h);
    DiscoveredLights found = co_await std::move(op);
    std::vector<Device> merged = lights_merge_finds(found);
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
    (void)lights_save(*h);
    h->found.set(std::move(merged));
    co_return lights_view(*h);
}

}  // namespace morvik
