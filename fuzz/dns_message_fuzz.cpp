// The mDNS packet reader on arbitrary bytes, as anyone on the local network
// may send them. Besides not crashing: every name read is at most 255 bytes
// with labels of 1 to 63 bytes, every record's data lies inside the packet,
// and what was read writes back and reads again the same.
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "net/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto m = dns_read(raw);
    if (!m) return 0;
    auto name_ok = [](const DnsName& n) {
        std::size_t total = 1;
        for (const auto& l : n) {
            if (l.empty() || l.size() > 63) return false;
            total += l.size() + 1;
        }
        return total <= dns::kMaxNameBytes;
    };
    for (const auto& q : m->questions)
        if (!name_ok(q.name)) fuzz::fail("a question's name is out of bounds");
    for (const auto& r : m->answers) {
        if (!name_ok(r.name)) fuzz::fail("a record's name is out of bounds");
        if (r.rdata_offset + r.rdata.size() > size) fuzz::fail("record data past the packet");
        if (r.type == dns::kPtr) (void)dns_read_name_at(raw, r.rdata_offset);
        if (r.type == dns::kTxt) (void)dns_txt_entries(r.rdata);
    }
    auto again = dns_write(m->id, m->flags, m->questions, m->answers, {});
    if (!again) fuzz::fail("a message read does not write back");
    auto reread = dns_read(*again);
    if (!reread || reread->questions.size() != m->questions.size() || reread->answers.size() != m->answers.size())
        fuzz::fail("a message written back reads differently");
    // A pointer or service record's name written plain may come back
    // compressed: such names are compared as read, everything else byte for byte.
    auto same_data = [&](const DnsRecord& a, const DnsRecord& b) {
        if (a.rdata == b.rdata) return true;
        const std::size_t skip = a.type == dns::kSrv ? 6 : 0;
        if (a.type != dns::kPtr && a.type != dns::kSrv) return false;
        if (a.rdata.size() < skip || b.rdata.size() < skip || a.rdata.compare(0, skip, b.rdata, 0, skip) != 0)
            return false;
        auto plain = dns_read_name_at(std::string_view(a.rdata).substr(skip), 0);
        auto written = dns_read_name_at(*again, b.rdata_offset + skip);
        return plain && written && dns_name_equal(*plain, *written);
    };
    for (std::size_t i = 0; i < m->answers.size(); ++i)
        if (!dns_name_equal(reread->answers[i].name, m->answers[i].name) || !same_data(m->answers[i], reread->answers[i]))
            fuzz::fail("a record written back reads differently");
    return 0;
}
