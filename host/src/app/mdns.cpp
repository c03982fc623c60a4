/*
 * Answers DNS-SD queries for one service record over UDP and announces that record to the
 * multicast group. The responder owns an io_context, a socket and one thread: after open() the
 * socket, the timer and the send times are used on that thread, and outside calls reach them by
 * posting. Both sides touch the record, so a mutex guards it and replies are built from a copy. A
 * datagram passes from receive to handle, then to answer, which picks the records, and goes out to
 * the sender or the group. The order of calls is start, build, register_record, unregister,
 * shutdown.
 */
#include "app/mdns.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "net/socket_open.hpp"
#include "net/tcp_listen.hpp"

namespace morvik {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Lifetimes are in seconds. The first two are the values RFC 6762 recommends, 4500 being 75
// minutes; the last is kept short because a one-shot resolver does not follow later announcements
// or goodbyes.
constexpr std::uint32_t kHostTtl = 120;     // address and service records
constexpr std::uint32_t kSharedTtl = 4500;  // pointer and text records
constexpr std::uint32_t kLegacyTtl = 10;    // answers to one-shot queries
constexpr std::uint16_t kMdnsPort = 5353;
const asio::ip::address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");

// Takes the first name by value, so the caller's copy stays as it was: {"Desk"} and {"_morvik",
// "_tcp", "local"} give the four labels of the full service name.
DnsName concat(DnsName a, const DnsName& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the responder answers, with the records of one reply.
struct Reply {
    // If this list is empty nothing is sent, whatever the additional list holds.
    std::vector<DnsRecord> answers;
    std::vector<DnsRecord> additional;
};

class AsioResponder final : public MdnsResponder {
public:
    AsioResponder(MdnsResponderConfig config, std::vector<std::string> lan)
        : config_(std::move(config)), lan_(std::move(lan)), socket_(io_), timer_(io_) {
        // Without configured links, keeps the interface networks whose own address is one of the
        // LAN addresses. An address that does not parse or matches no interface adds nothing, and
        // if no network is found on_link turns every query away.
        if (config_.links.empty()) {
            const auto networks = interface_ipv4_networks();
            for (const auto& a : lan_) {
                boost::system::error_code ec;
                auto v4 = asio::ip::make_address_v4(a, ec);
                if (ec) continue;
                for (const auto& n : networks)
                    if (n.address == v4.to_uint()) config_.links.push_back(n);
            }
        }
    }

    ~AsioResponder() override {
        // The receive handler keeps re-arming itself, so run() would not return on its own; stop()
        // has to come before the join. The join in turn has to finish before the members the
        // handlers use are destroyed.
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    Status open() {
        boost::system::error_code ec;
        auto addr = asio::ip::make_address_v4(config_.bind_address, ec);
        if (ec) return fail(fmt::format("'{}' is not an IPv4 address", config_.bind_address));
        ec = open_socket(socket_, udp::v4());
        if (ec) return fail(socket_error(ec));
        // Lets the bind succeed beside another mDNS responder on this machine that shares the port
        // in the same way. A failure here is not checked, since the bind that follows reports its
        // own error.
        socket_.set_option(udp::socket::reuse_address(true), ec);
        socket_.bind(udp::endpoint(addr, config_.port), ec);
        if (ec) return fail(socket_error(ec));
        // The port really bound, which differs from the configured one when that is 0.
        port_ = socket_.local_endpoint(ec).port();
        if (config_.multicast) {
            bool joined = false;
            for (const auto& a : lan_) {
                auto iface = asio::ip::make_address_v4(a, ec);
                if (ec) continue;
                socket_.set_option(asio::ip::multicast::join_group(kGroup, iface), ec);
                joined |= !ec;
            }
            // One interface that joined is enough. Only when none did is the group joined on the
            // interface the system chooses, and a failure there ends the start.
            if (!joined) {
                socket_.set_option(asio::ip::multicast::join_group(kGroup), ec);
                if (ec) return fail(socket_error(ec));
            }
            socket_.set_option(asio::ip::multicast::hops(255), ec);
        }
        // The first receive is queued before the thread starts, so run() finds work and does not
        // return at once. Starting the thread last also means the setup above needs no locking.
        receive();
        thread_ = std::thread([this] { io_.run(); });
        return {};
    }

    // Checks up front what the record helpers later rely on: they dereference the encoded names
    // and text entries without a test, so a record passed to register_record must come from here.
    Result<MdnsServiceRecord> build(std::string_view service_type, std::string_view instance,
                                    std::string_view host_name, const std::vector<std::string>& addresses,
                                    std::uint16_t port, const std::map<std::string, std::string>& txt) override {
        MdnsServiceRecord r;
        r.service = dns_name_split(service_type);
        // The instance is one label and is not split, so a dot in a name such as "PC 2.0" stays
        // inside it.
        r.instance = DnsName{std::string(instance)};
        if (instance.empty()) return fail("the instance name is empty");
        if (instance.size() > 63)
            return fail(fmt::format("the instance name is {} bytes, longer than 63", instance.size()));
        r.host = dns_name_split(host_name);
        r.port = port;
        r.txt = txt;
        for (const auto& a : addresses) {
            boost::system::error_code ec;
            auto v4 = asio::ip::make_address_v4(a, ec);
            if (ec) return fail(fmt::format("'{}' is not an IPv4 address", a));
            r.addresses.push_back(v4.to_uint());
        }
        // Every part must go on the wire.
        if (auto w = dns_name_wire(concat(r.instance, r.service)); !w) return fail(std::move(w).error());
        if (auto w = dns_name_wire(r.host); !w) return fail(std::move(w).error());
        if (auto w = dns_rdata_txt(txt_entries(r)); !w) return fail(std::move(w).error());
        r.full_name = dns_name_text(concat(r.instance, r.service));
        return r;
    }

    Status register_record(MdnsServiceRecord record) override {
        {
            std::lock_guard lk(mu_);
            // The responder holds one record at a time; a second is refused until unregister has
            // cleared the first.
            if (record_) return fail("a service record is registered already");
            record_ = std::move(record);
        }
        if (config_.multicast) {
            // Posted because announce uses the socket and the send times, which belong to the
            // responder's thread. The repeat covers a lost first packet; if the timer is cancelled
            // meanwhile, its handler gets an error and sends nothing.
            asio::post(io_, [this] {
                announce(kHostTtl);
                timer_.expires_after(config_.reannounce);
                timer_.async_wait([this](boost::system::error_code ec) {
                    if (!ec) announce(kHostTtl);
                });
            });
        }
        return {};
    }

    // The name is checked on the caller's thread, so a wrong one fails at once. The rest runs on
    // the responder's thread, and the future becomes ready after the record is gone.
    Result<std::future<void>> unregister(const std::string& full_name) override {
        {
            std::lock_guard lk(mu_);
            if (!record_ || record_->full_name != full_name) return fail(fmt::format("no record named {}", full_name));
        }
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        asio::post(io_, [this, done] {
            timer_.cancel();
            // Must come before the reset, because announce reads the record and sends nothing
            // without one. It also takes the mutex itself, so the lock below may not be held yet.
            if (config_.multicast) announce(0);  // the goodbye
            std::lock_guard lk(mu_);
            record_.reset();
            done->set_value();
        });
        return fut;
    }

    // Closing the socket aborts the pending receive, which then does not re-arm, and run() returns
    // for want of work. Handlers posted after that are not run, so unregister has to come first.
    Result<std::future<void>> shutdown() override {
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        asio::post(io_, [this, done] {
            boost::system::error_code ignored;
            timer_.cancel();
            socket_.close(ignored);
            done->set_value();
        });
        return fut;
    }

    std::uint16_t bound_port() const override { return port_; }

private:
    static std::vector<std::string> txt_entries(const MdnsServiceRecord& r) {
        std::vector<std::string> out;
        for (const auto& [k, v] : r.txt) out.push_back(k + "=" + v);
        return out;
    }

    // The records of `r`, each with `ttl` (shared ones with the longer one
    // unless 0), unique ones flagged for cache flush when `flush`.
    static DnsRecord record(DnsName name, std::uint16_t type, std::uint32_t ttl, bool flush, std::string rdata) {
        DnsRecord rec;
        rec.name = std::move(name);
        rec.type = type;
        rec.ttl = ttl;
        rec.cache_flush = flush;
        rec.rdata = std::move(rdata);
        return rec;
    }
    // Does not set the flush flag: other hosts may publish pointers under the same service name,
    // and a flush would drop theirs from the caches.
    static DnsRecord ptr_record(const MdnsServiceRecord& r, std::uint32_t ttl) {
        return record(r.service, dns::kPtr, ttl, false, *dns_rdata_ptr(concat(r.instance, r.service)));
    }
    static DnsRecord srv_record(const MdnsServiceRecord& r, std::uint32_t ttl, bool flush) {
        return record(concat(r.instance, r.service), dns::kSrv, ttl, flush, *dns_rdata_srv(r.port, r.host));
    }
    static DnsRecord txt_record(const MdnsServiceRecord& r, std::uint32_t ttl, bool flush) {
        return record(concat(r.instance, r.service), dns::kTxt, ttl, flush, *dns_rdata_txt(txt_entries(r)));
    }
    static void add_addresses(const MdnsServiceRecord& r, std::uint32_t ttl, bool flush, std::vector<DnsRecord>& out) {
        for (std::uint32_t a : r.addresses) {
            std::string rdata{static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8),
                              static_cast<char>(a)};
            out.push_back(record(r.host, dns::kA, ttl, flush, std::move(rdata)));
        }
    }

    // Sends every record to the group (ttl 0: the goodbye).
    void announce(std::uint32_t ttl) {
        std::optional<MdnsServiceRecord> r;
        {
            // Copies the record so the lock is not held while the packets are built and sent.
            std::lock_guard lk(mu_);
            r = record_;
        }
        if (!r) return;
        std::vector<DnsRecord> all;
        // The shared lifetime replaces the one passed in, except for 0, which has to stay 0 or the
        // goodbye would renew the pointer.
        all.push_back(ptr_record(*r, ttl == 0 ? 0 : kSharedTtl));
        all.push_back(srv_record(*r, ttl, true));
        all.push_back(txt_record(*r, ttl == 0 ? 0 : kSharedTtl, true));
        add_addresses(*r, ttl, true, all);
        auto bytes = dns_write(0, 0x8400, {}, all, {});
        if (!bytes) return;
        const auto now = std::chrono::steady_clock::now();
        // Noted so that a query arriving within the next second does not multicast these records
        // again.
        for (const auto& rec : all) last_multicast_[record_key(rec)] = now;
        send_to_group(*bytes);
    }

    // Lifetime and flush flag are left out, so the same record counts as one however it was sent.
    // The data is included, so two addresses of one host are timed separately.
    static std::string record_key(const DnsRecord& rec) {
        return fmt::format("{}/{}/{}", dns_name_text(rec.name), rec.type, rec.rdata);
    }

    // A record goes to the group at most once a second (RFC 6762 section
    // 6); the ones sent more recently are left out of this answer.
    void drop_recent(std::vector<DnsRecord>& records, std::chrono::steady_clock::time_point now) {
        // A record sent 0.4 s ago is dropped; one sent exactly 1 s ago is kept, and so is one not
        // sent before.
        std::erase_if(records, [&](const DnsRecord& rec) {
            auto at = last_multicast_.find(record_key(rec));
            return at != last_multicast_.end() && now - at->second < std::chrono::seconds(1);
        });
    }

    bool on_link(const asio::ip::address& a) const {
        if (!a.is_v4()) return false;
        const std::uint32_t v = a.to_v4().to_uint();
        for (const auto& n : config_.links)
            if (n.contains(v)) return true;
        return false;
    }

    // Picks the outgoing interface before each send, so a host with two LAN addresses sends the
    // packet twice, once on each network. If no send worked, one more try is made without choosing
    // an interface. Errors go no further than this.
    void send_to_group(const std::string& bytes) {
        boost::system::error_code ec;
        bool sent = false;
        for (const auto& a : lan_) {
            auto iface = asio::ip::make_address_v4(a, ec);
            if (ec) continue;
            socket_.set_option(asio::ip::multicast::outbound_interface(iface), ec);
            if (ec) continue;
            socket_.send_to(asio::buffer(bytes), udp::endpoint(kGroup, kMdnsPort), 0, ec);
            sent |= !ec;
        }
        if (!sent) socket_.send_to(asio::buffer(bytes), udp::endpoint(kGroup, kMdnsPort), 0, ec);
    }

    // First the questions set flags, then the flags add records, so a question asked twice still
    // yields its records once. A one-shot query gets short lifetimes and no flush flags.
    Reply answer(const DnsMessage& query, const MdnsServiceRecord& r, bool legacy) {
        Reply out;
        const std::uint32_t host_ttl = legacy ? kLegacyTtl : kHostTtl;
        const std::uint32_t shared_ttl = legacy ? kLegacyTtl : kSharedTtl;
        const bool flush = !legacy;
        const DnsName full = concat(r.instance, r.service);
        // The DNS-SD name for listing service types; a pointer query for it is answered with the
        // service type, not with the instance.
        const DnsName services = {"_services", "_dns-sd", "_udp", "local"};
        bool ptr = false, srv = false, txt = false, addr = false, meta = false;
        for (const auto& q : query.questions) {
            if (q.klass != dns::kClassIn && q.klass != dns::kAny) continue;
            const bool any = q.type == dns::kAny;
            if ((any || q.type == dns::kPtr) && dns_name_equal(q.name, r.service)) ptr = true;
            if ((any || q.type == dns::kPtr) && dns_name_equal(q.name, services)) meta = true;
            if ((any || q.type == dns::kSrv) && dns_name_equal(q.name, full)) srv = true;
            if ((any || q.type == dns::kTxt) && dns_name_equal(q.name, full)) txt = true;
            if ((any || q.type == dns::kA) && dns_name_equal(q.name, r.host)) addr = true;
        }
        if (meta) out.answers.push_back(record(services, dns::kPtr, shared_ttl, false, *dns_rdata_ptr(r.service)));
        if (ptr) out.answers.push_back(ptr_record(r, shared_ttl));
        if (srv) out.answers.push_back(srv_record(r, host_ttl, flush));
        if (txt) out.answers.push_back(txt_record(r, shared_ttl, flush));
        if (addr) add_addresses(r, host_ttl, flush, out.answers);
        // What a browser needs next comes along.
        if (ptr && !srv) out.additional.push_back(srv_record(r, host_ttl, flush));
        if (ptr && !txt) out.additional.push_back(txt_record(r, shared_ttl, flush));
        if ((ptr || srv) && !addr) add_addresses(r, host_ttl, flush, out.additional);
        return out;
    }

    // One receive is pending at a time and is re-armed after handle returns, so the buffer and
    // sender are not overwritten while they are read. An error other than an abort does not stop
    // the loop while the socket is open.
    void receive() {
        socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](boost::system::error_code ec, std::size_t n) {
            if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
            if (!ec) handle(std::string_view(buffer_.data(), n));
            receive();
        });
    }

    void handle(std::string_view bytes) {
        // Only the host's own networks are answered: a query from elsewhere
        // could aim the answer at a third party.
        if (!on_link(sender_.address())) return;
        auto query = dns_read(bytes);
        // Responses are ignored because the group carries other hosts' announcements as well as
        // queries.
        if (!query || query->is_response() || query->questions.empty()) return;
        std::optional<MdnsServiceRecord> r;
        {
            std::lock_guard lk(mu_);
            r = record_;
        }
        if (!r) return;
        // A query from another port than 5353 is a one-shot query: answered
        // to its sender alone, with its id and questions.
        const bool legacy = sender_.port() != kMdnsPort;
        Reply reply = answer(*query, *r, legacy);
        if (reply.answers.empty()) return;
        bool unicast = legacy || !config_.multicast;
        // One question asking for a unicast response sends the whole reply to the sender alone.
        for (const auto& q : query->questions) unicast |= q.unicast_response;
        // A one-shot query gets its questions back, each distinct one once
        // and only those answered: an answer is never much larger than
        // what it answers.
        std::vector<DnsQuestion> echoed;
        if (legacy)
            for (const auto& q : query->questions) {
                if (!answered(q, reply)) continue;
                const bool repeat = std::any_of(echoed.begin(), echoed.end(), [&](const DnsQuestion& e) {
                    return e.type == q.type && e.klass == q.klass && dns_name_equal(e.name, q.name);
                });
                if (!repeat) echoed.push_back(q);
            }
        if (!unicast) {
            const auto now = std::chrono::steady_clock::now();
            // Dropping comes before the new times are noted, or each record would look just sent
            // and be removed. Replies to a single sender skip this step and leave the times alone.
            drop_recent(reply.answers, now);
            drop_recent(reply.additional, now);
            // Extras alone are not worth a packet.
            if (reply.answers.empty()) return;
            for (const auto* list : {&reply.answers, &reply.additional})
                for (const auto& rec : *list) last_multicast_[record_key(rec)] = now;
        }
        // A one-shot resolver matches the reply by its id, so the id is copied back; other replies
        // carry 0.
        auto out = dns_write(legacy ? query->id : 0, 0x8400, echoed, reply.answers, reply.additional);
        if (!out) return;
        boost::system::error_code ignored;
        if (unicast)
            socket_.send_to(asio::buffer(*out), sender_, 0, ignored);
        else
            send_to_group(*out);
    }

    // Looks at the answers and not at the extras, so a question is not echoed because of a record
    // that merely came along.
    static bool answered(const DnsQuestion& q, const Reply& reply) {
        return std::any_of(reply.answers.begin(), reply.answers.end(), [&](const DnsRecord& rec) {
            return (q.type == dns::kAny || q.type == rec.type) && dns_name_equal(q.name, rec.name);
        });
    }

    MdnsResponderConfig config_;
    std::vector<std::string> lan_;
    // Declared before the socket and the timer, which are built on it and so have to be destroyed
    // first.
    asio::io_context io_;
    udp::socket socket_;
    asio::steady_timer timer_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::array<char, 9000> buffer_{};
    udp::endpoint sender_;
    // Guards record_, which callers' threads and the responder's thread share.
    std::mutex mu_;
    std::optional<MdnsServiceRecord> record_;
    // When each record last went to the group (the responder's thread only).
    std::map<std::string, std::chrono::steady_clock::time_point> last_multicast_;
};

}  // namespace

Result<std::unique_ptr<MdnsResponder>> MdnsResponder::start(const MdnsResponderConfig& config,
                                                            const std::vector<std::string>& lan_addresses) {
    auto r = std::make_unique<AsioResponder>(config, lan_addresses);
    // If open() fails the thread was not started, and the destructor has nothing to join.
    if (auto opened = r->open(); !opened) return fail(std::move(opened).error());
    return std::unique_ptr<MdnsResponder>(std::move(r));
}

Result<MdnsHandle> mdns_advertise(const std::string& label, const std::string& fingerprint, std::uint16_t port,
                                  const std::vector<std::string>& addresses, const MdnsResponderConfig& config) {
    if (addresses.empty()) return fail("no non-loopback IPv4 address to advertise -- is this machine on a network?");
    auto responder = MdnsResponder::start(config, addresses);
    if (!responder) return fail(std::move(responder).error().context("cannot start the mDNS responder"));
    // The host name comes from the identity and not from the label, so renaming the PC leaves it
    // alone. A fingerprint starting "3fa9c1d27b40" gives "morvik-3fa9c1d27b40.local.".
    const std::string host = fmt::format("morvik-{}.local.", fingerprint.substr(0, 12));
    std::map<std::string, std::string> txt = {
        {"v", "1"}, {"port", std::to_string(port)}, {"fp", fingerprint.substr(0, 16)}, {"nickname", label}};
    auto record = (*responder)->build(kMdnsServiceType, label, host, addresses, port, txt);
    if (!record) return fail(std::move(record).error().context("cannot build the mDNS service record"));
    // Copied before the record is moved away, since mdns_stop needs this name to unregister. An
    // error return below destroys the responder, which stops its thread.
    std::string full_name = record->full_name;
    if (auto reg = (*responder)->register_record(std::move(*record)); !reg)
        return fail(std::move(reg).error().context("the mDNS responder refused the service record"));
    return MdnsHandle{std::move(full_name), label, std::move(*responder)};
}

// Takes the handle by value, so the responder is destroyed on return and its thread joined even if
// a wait ran out. A handle already moved from has no responder and is ignored.
void mdns_stop(MdnsHandle handle) {
    constexpr auto kWait = std::chrono::milliseconds(600);
    if (!handle.responder) return;
    // The goodbye goes first because shutdown closes the socket it is sent through.
    if (auto bye = handle.responder->unregister(handle.full_name); bye)
        bye->wait_for(kWait);
    else
        logf("mdns", "goodbye failed: {}", bye.error().what());
    if (auto down = handle.responder->shutdown(); down)
        down->wait_for(kWait);
    else
        logf("mdns", "responder shutdown failed: {}", down.error().what());
}

}  // namespace morvik
