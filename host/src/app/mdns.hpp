#pragma once
// The host's mDNS advertisement: a service record of type
// "_morvik._tcp.local." for the LAN listener, kept by a small responder of
// our own (no system daemon needed) that answers queries and says goodbye
// when the host stops.
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "net/dns_message.hpp"
#include "platform/network.hpp"

namespace morvik {

inline constexpr std::string_view kMdnsServiceType = "_morvik._tcp.local.";

// Where the responder works. The default is real mDNS: every address's
// port 5353, the group 224.0.0.251 joined on each LAN address and used for
// announcements. Tests bind a loopback address and turn multicast off, so
// the responder only ever answers the sender of a query.
struct MdnsResponderConfig {
    std::string bind_address = "0.0.0.0";
    std::uint16_t port = 5353;
    bool multicast = true;
    std::chrono::milliseconds reannounce = std::chrono::seconds(1);
    // The networks whose queries are answered (RFC 6762 section 11): a query
    // from anywhere else gets nothing. Empty: the networks of the LAN
    // addresses, as the system's interfaces give them.
    std::vector<Ipv4Network> links;
};

// One service record as the responder serves it.
struct MdnsServiceRecord {
    std::string full_name;  // "<escaped instance>._morvik._tcp.local."
    DnsName instance;       // the instance name's labels
    DnsName service;        // _morvik._tcp.local
    DnsName host;           // morvik-<12>.local
    std::vector<std::uint32_t> addresses;  // IPv4, host order
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
};

class MdnsResponder {
public:
    // Starts the responder on its own thread. Error: the socket's.
    static Result<std::unique_ptr<MdnsResponder>> start(const MdnsResponderConfig& config,
                                                        const std::vector<std::string>& lan_addresses);
    virtual ~MdnsResponder() = default;
    // Builds a record; errors for an address that does not parse, a label
    // over 63 bytes or a TXT entry over 255 bytes.
    virtual Result<MdnsServiceRecord> build(std::string_view service_type, std::string_view instance,
                                            std::string_view host_name, const std::vector<std::string>& addresses,
                                            std::uint16_t port, const std::map<std::string, std::string>& txt) = 0;
    virtual Status register_record(MdnsServiceRecord record) = 0;
    // Withdraws the record (a goodbye with time-to-live 0); the future is
    // ready when it was sent.
    virtual Result<std::future<void>> unregister(const std::string& full_name) = 0;
    virtual Result<std::future<void>> shutdown() = 0;
    // The port it is bound to.
    virtual std::uint16_t bound_port() const = 0;
};

struct MdnsHandle {
    std::string full_name;
    std::string instance;
    std::unique_ptr<MdnsResponder> responder;
};

// Advertises the LAN listener; errors "no non-loopback IPv4 address to
// advertise -- is this machine on a network?", "cannot start the mDNS
// responder", "cannot build the mDNS service record" and "the mDNS responder
// refused the service record" (the last three over the responder's error).
Result<MdnsHandle> mdns_advertise(const std::string& label, const std::string& fingerprint, std::uint16_t port,
                                  const std::vector<std::string>& addresses, const MdnsResponderConfig& config = {});

// Withdraws the record and stops the responder, waiting at most 600 ms for
// each. Never fails.
void mdns_stop(MdnsHandle handle);

}  // namespace morvik
