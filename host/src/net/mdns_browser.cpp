#include "net/mdns_browser.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "net/dns_message.hpp"
#include "net/socket_open.hpp"

namespace morvik {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr std::size_t kDatagramMax = 9000;
// What one browser keeps of what anyone on the network announces: the
// services and hosts it has heard of, each host's addresses, and the events
// waiting for the caller. Past these, new ones are passed over.
constexpr std::size_t kInstancesMost = 256;
constexpr std::size_t kHostsMost = 256;
constexpr std::size_t kAddressesMost = 8;
constexpr std::size_t kEventsMost = 256;

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// What the records seen so far tell of one service instance.
struct Instance {
    DnsName name;
    std::string full_name;  // as announced
    std::string type;       // the browsed type it was listed under
    std::optional<std::uint16_t> port;
    DnsName target_name;
    std::string target;  // the service's host name, lower case
    std::optional<std::vector<std::pair<std::string, std::string>>> txt;
};

struct Browse {
    std::string type;  // as the caller gave it
    DnsName name;
    std::deque<MdnsResolved> events;
    std::map<std::string, MdnsResolved> told;  // instance (lower) -> the last event queued
};

class UdpMdnsBrowser final : public MdnsBrowser {
public:
    UdpMdnsBrowser(MdnsBrowserPlace place, MdnsQueryPace pace)
        : place_(std::move(place)), pace_(pace), socket_(io_), timer_(io_) {}

    ~UdpMdnsBrowser() override { (void)shutdown(); }

    Status open() {
        boost::system::error_code ec;
        dest_ = udp::endpoint(asio::ip::make_address(place_.group, ec), place_.port);
        if (ec) return fail(fmt::format("'{}' isn't an IP address", place_.group));
        ec = open_socket(socket_, udp::v4());
        if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
        if (ec) return fail(ec.message());
        // Our own host's responders hear us too; errors here only narrow who
        // answers, so they are not fatal.
        socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
        socket_.set_option(asio::ip::multicast::hops(255), ec);
        receive();
        thread_ = std::thread([this] { io_.run(); });
        return {};
    }

    Status browse(std::string_view type) override {
        DnsName name = dns_name_split(type);
        if (name.empty() || !dns_name_wire(name)) return fail("that isn't a service type");
        {
            std::lock_guard lock(mutex_);
            if (closed_) return fail("the mDNS browser has shut down");
            const std::string key = lower(std::string(type));
            if (browses_.contains(key)) return {};
            browses_.emplace(key, Browse{std::string(type), std::move(name), {}, {}});
        }
        // A new browse asks at once and starts the repeats again.
        asio::post(io_, [this] {
            wait_ = pace_.first;
            ask();
        });
        return {};
    }

    std::optional<MdnsResolved> next_event(std::string_view type) override {
        std::lock_guard lock(mutex_);
        auto b = browses_.find(lower(std::string(type)));
        if (b == browses_.end() || b->second.events.empty()) return std::nullopt;
        MdnsResolved e = std::move(b->second.events.front());
        b->second.events.pop_front();
        return e;
    }

    Status stop_browse(std::string_view type) override {
        std::lock_guard lock(mutex_);
        if (closed_) return fail("the mDNS browser has shut down");
        if (browses_.erase(lower(std::string(type))) == 0) return fail("that type isn't browsed");
        return {};
    }

    Status shutdown() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return fail("the mDNS browser has shut down");
            closed_ = true;
            browses_.clear();
        }
        io_.stop();
        if (thread_.joinable()) thread_.join();
        return {};
    }

private:
    // On the browser's thread from here on: `instances_` and `hosts_` are
    // its own; `browses_` is shared with the callers under `mutex_`.

    void ask() {
        std::vector<DnsQuestion> qs;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [key, b] : browses_) {
                qs.push_back({b.name, dns::kPtr, dns::kClassIn, false});
                // What the answers left out is asked for by name.
                for (const auto& [ikey, inst] : instances_) {
                    if (lower(inst.type) != key) continue;
                    if (!inst.port) qs.push_back({inst.name, dns::kSrv, dns::kClassIn, false});
                    if (!inst.txt) qs.push_back({inst.name, dns::kTxt, dns::kClassIn, false});
                    const auto host = hosts_.find(inst.target);
                    if (!inst.target.empty() && (host == hosts_.end() || host->second.empty()))
                        qs.push_back({inst.target_name, dns::kA, dns::kClassIn, false});
                }
            }
        }
        if (!qs.empty()) {
            // A fresh id per query: a responder may take a query that is
            // byte for byte one it just answered (another browser's, say)
            // for a repeat and answer it once.
            std::uint16_t id = 0;
            random_bytes(&id, sizeof id);
            if (Result<std::string> q = dns_write(id, 0, qs, {}, {})) {
                auto bytes = std::make_shared<std::string>(std::move(*q));
                socket_.async_send_to(asio::buffer(*bytes), dest_,
                                      [bytes](const boost::system::error_code&, std::size_t) {});
            }
        }
        timer_.expires_after(wait_);
        wait_ = std::min(wait_ * 2, pace_.longest);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) ask();
        });
    }

    void receive() {
        socket_.async_receive_from(asio::buffer(buffer_), from_, [this](const boost::system::error_code& ec, std::size_t n) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec) take(std::string_view(buffer_.data(), n));
            receive();
        });
    }

    // Reads one datagram; anything that is not a well-formed response, and
    // any record whose data does not read, is passed over.
    void take(std::string_view bytes) {
        std::optional<DnsMessage> m = dns_read(bytes);
        if (!m || !m->is_response()) return;
        std::lock_guard lock(mutex_);
        for (const DnsRecord& r : m->answers) {
            const std::string owner = dns_name_text(r.name);
            if (r.type == dns::kPtr) {
                const Browse* b = nullptr;
                for (const auto& [key, x] : browses_)
                    if (dns_name_equal(x.name, r.name)) b = &x;
                if (!b) continue;
                std::optional<DnsName> inst = dns_read_name_at(bytes, r.rdata_offset);
                if (!inst || inst->empty()) continue;
                const std::string full = dns_name_text(*inst);
                if (r.ttl == 0) {
                    // A goodbye: a later announcement is news again.
                    instances_.erase(lower(full));
                    for (auto& [key, x] : browses_) x.told.erase(lower(full));
                    continue;
                }
                Instance* found = instance_at(lower(full));
                if (!found) continue;
                Instance& i = *found;
                i.name = *inst;
                i.full_name = full;
                i.type = b->type;
            } else if (r.type == dns::kSrv && r.rdata.size() >= 7) {
                std::optional<DnsName> target = dns_read_name_at(bytes, r.rdata_offset + 6);
                if (!target) continue;
                Instance* found = instance_at(lower(owner));
                if (!found) continue;
                Instance& i = *found;
                if (i.full_name.empty()) i.full_name = owner;
                if (i.name.empty()) i.name = r.name;
                i.target_name = *target;
                i.port = static_cast<std::uint16_t>((static_cast<std::uint8_t>(r.rdata[4]) << 8) |
                                                    static_cast<std::uint8_t>(r.rdata[5]));
                i.target = lower(dns_name_text(*target));
            } else if (r.type == dns::kTxt) {
                std::optional<std::vector<std::string>> entries = dns_txt_entries(r.rdata);
                if (!entries) continue;
                Instance* found = instance_at(lower(owner));
                if (!found) continue;
                Instance& i = *found;
                if (i.full_name.empty()) i.full_name = owner;
                if (i.name.empty()) i.name = r.name;
                std::vector<std::pair<std::string, std::string>> txt;
                for (const std::string& e : *entries) {
                    if (e.empty()) continue;
                    const auto eq = e.find('=');
                    txt.emplace_back(e.substr(0, eq), eq == std::string::npos ? std::string() : e.substr(eq + 1));
                }
                i.txt = std::move(txt);
            } else if (r.type == dns::kA && r.rdata.size() == 4) {
                const std::string ip = fmt::format("{}.{}.{}.{}", std::uint8_t(r.rdata[0]), std::uint8_t(r.rdata[1]),
                                                   std::uint8_t(r.rdata[2]), std::uint8_t(r.rdata[3]));
                const std::string key = lower(owner);
                auto host = hosts_.find(key);
                if (host == hosts_.end()) {
                    if (hosts_.size() >= kHostsMost) continue;
                    host = hosts_.emplace(key, std::vector<std::string>{}).first;
                }
                auto& list = host->second;
                if (list.size() < kAddressesMost && std::find(list.begin(), list.end(), ip) == list.end())
                    list.push_back(ip);
            }
        }
        tell_resolved();
    }

    // The service of `key`, made if there is room for one more.
    Instance* instance_at(const std::string& key) {
        auto it = instances_.find(key);
        if (it != instances_.end()) return &it->second;
        if (instances_.size() >= kInstancesMost) return nullptr;
        return &instances_[key];
    }

    // Queues an event for each service of a browse that has resolved since
    // the last event, or whose port, addresses or properties changed.
    void tell_resolved() {
        for (auto& [key, b] : browses_) {
            for (const auto& [ikey, inst] : instances_) {
                if (lower(inst.type) != key || !inst.port || !inst.txt) continue;
                auto h = hosts_.find(inst.target);
                if (h == hosts_.end() || h->second.empty()) continue;
                MdnsResolved e{inst.full_name, b.type, *inst.port, h->second, *inst.txt};
                auto told = b.told.find(ikey);
                if (told != b.told.end() && told->second.port == e.port && told->second.ipv4 == e.ipv4 &&
                    told->second.txt == e.txt)
                    continue;
                if (b.events.size() >= kEventsMost) continue;  // told once the caller has taken some
                b.told[ikey] = e;
                b.events.push_back(std::move(e));
            }
        }
    }

    MdnsBrowserPlace place_;
    MdnsQueryPace pace_;
    asio::io_context io_;
    udp::socket socket_;
    asio::steady_timer timer_;
    udp::endpoint dest_;
    udp::endpoint from_;
    std::array<char, kDatagramMax> buffer_{};
    std::chrono::milliseconds wait_{0};
    std::thread thread_;

    std::mutex mutex_;
    bool closed_ = false;
    std::map<std::string, Browse> browses_;  // type (lower) -> its browse
    std::map<std::string, Instance> instances_;               // full name (lower) -> what is known
    std::map<std::string, std::vector<std::string>> hosts_;   // host name (lower) -> IPv4 addresses
};

}  // namespace

Result<std::unique_ptr<MdnsBrowser>> mdns_browser_start(const MdnsBrowserPlace& place, MdnsQueryPace pace) {
    auto b = std::make_unique<UdpMdnsBrowser>(place, pace);
    if (Status s = b->open(); !s) return fail(s.error());
    return b;
}

}  // namespace morvik
