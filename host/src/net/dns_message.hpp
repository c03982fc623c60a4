#pragma once
// DNS messages as multicast DNS uses them: a bounds-checked reader (names
// at most 255 bytes, at most 16 compression jumps per name, every count
// checked against the bytes that are there) and a writer of responses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace morvik {

// A name as its labels, without the empty root label ("_morvik", "_tcp", "local").
using DnsName = std::vector<std::string>;

namespace dns {
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kPtr = 12;
inline constexpr std::uint16_t kTxt = 16;
inline constexpr std::uint16_t kSrv = 33;
inline constexpr std::uint16_t kAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr int kMaxJumps = 16;
}  // namespace dns

struct DnsQuestion {
    DnsName name;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;       // without the top bit
    bool unicast_response = false;  // the top bit of the class (mDNS "QU")
};

struct DnsRecord {
    DnsName name;
    std::uint16_t type = 0;
    std::uint16_t klass = dns::kClassIn;  // without the top bit
    bool cache_flush = false;             // the top bit of the class
    std::uint32_t ttl = 0;
    std::string rdata;
    std::size_t rdata_offset = 0;  // where rdata starts in the message read
};

struct DnsMessage {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<DnsQuestion> questions;
    std::vector<DnsRecord> answers;     // answers, authority and additional, in order
    bool is_response() const { return (flags & 0x8000) != 0; }
};

// The whole message, or none when anything in it is out of bounds, a name is
// too long or jumps too often, or bytes are left over.
std::optional<DnsMessage> dns_read(std::string_view bytes);
// The name at `offset` of `message` (compression followed); none as above.
std::optional<DnsName> dns_read_name_at(std::string_view message, std::size_t offset);

// Names compare without regard to ASCII case.
bool dns_name_equal(const DnsName& a, const DnsName& b);

// The presentation form: labels joined by ".", with "." and "\" inside a
// label escaped by "\", and a final ".".
std::string dns_name_text(const DnsName& name);

// The labels of a name's text split at its dots, empty labels dropped
// ("_hue._tcp.local." gives _hue, _tcp, local); no escapes are read.
DnsName dns_name_split(std::string_view text);

// A name on the wire; error when a label is empty or over 63 bytes, or the
// name over 255 bytes.
Result<std::string> dns_name_wire(const DnsName& name);

// Record data.
Result<std::string> dns_rdata_ptr(const DnsName& target);
Result<std::string> dns_rdata_srv(std::uint16_t port, const DnsName& target);
// Each entry "key=value"; error when one is over 255 bytes.
Result<std::string> dns_rdata_txt(const std::vector<std::string>& entries);
// The entries of TXT record data; none when a length runs past the end.
std::optional<std::vector<std::string>> dns_txt_entries(std::string_view rdata);

// A message: the header (id, flags), the questions, then the records as
// answers and additional records. Names (owner names and the targets of
// pointer and service records) are compressed.
Result<std::string> dns_write(std::uint16_t id, std::uint16_t flags, const std::vector<DnsQuestion>& questions,
                              const std::vector<DnsRecord>& answers, const std::vector<DnsRecord>& additional);

}  // namespace morvik
