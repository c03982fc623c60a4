/*
 * Turns DNS messages into structs and back. Reading moves one cursor forward over the bytes and
 * gives up at the first thing that does not fit, so a caller gets a whole message or none. Writing
 * appends to one string, and the name writer remembers offsets in that string, so a message has to
 * be built from its first byte on. Record data is made apart, with its names uncompressed; they
 * are compressed only when the message is written.
 */
#include "net/dns_message.hpp"

#include <map>

#include <fmt/format.h>

#include "core/text.hpp"

namespace morvik {

namespace {

// A cursor over the message. The reads keep `pos` at or before the end, which lets take() subtract
// without wrapping. A failed read may leave the position partway through a field, so the caller
// has to stop there.
class Reader {
public:
    explicit Reader(std::string_view b) : bytes_(b) {}
    std::size_t pos = 0;
    bool u8(std::uint8_t& v) {
        if (pos + 1 > bytes_.size()) return false;
        v = static_cast<std::uint8_t>(bytes_[pos++]);
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (pos + 2 > bytes_.size()) return false;
        // Without the casts a signed char of 0x80 or more would spread its sign over the other
        // byte.
        v = static_cast<std::uint16_t>((std::uint8_t(bytes_[pos]) << 8) | std::uint8_t(bytes_[pos + 1]));
        pos += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t hi = 0, lo = 0;
        if (!u16(hi) || !u16(lo)) return false;
        v = (std::uint32_t(hi) << 16) | lo;
        return true;
    }
    bool take(std::size_t n, std::string& out) {
        if (n > bytes_.size() - pos) return false;
        out.assign(bytes_.substr(pos, n));
        pos += n;
        return true;
    }
    // A name at the current position; the position moves past its first
    // part (up to and including the first pointer).
    bool name(DnsName& out) {
        auto r = read_name(bytes_, pos);
        if (!r) return false;
        out = std::move(r->first);
        pos = r->second;
        return true;
    }
    bool at_end() const { return pos == bytes_.size(); }

    // The name at `at` and the position after it in the message.
    static std::optional<std::pair<DnsName, std::size_t>> read_name(std::string_view b, std::size_t at) {
        DnsName labels;
        std::size_t total = 1;  // the root label
        std::size_t pos = at;
        std::optional<std::size_t> after;
        int jumps = 0;
        for (;;) {
            if (pos >= b.size()) return std::nullopt;
            const auto len = static_cast<std::uint8_t>(b[pos]);
            // Both top bits set mark a pointer; the other 14 bits are an offset from the start of
            // the message. The bytes C0 0C lead to offset 12.
            if ((len & 0xC0) == 0xC0) {
                if (pos + 1 >= b.size()) return std::nullopt;
                // A pointer may lead forward, back or to itself, so this count is what ends a ring
                // of bare pointers: the 17th jump is refused.
                if (++jumps > dns::kMaxJumps) return std::nullopt;
                const std::size_t target = (std::size_t(len & 0x3F) << 8) | std::uint8_t(b[pos + 1]);
                // Only the first pointer decides where reading goes on; whatever follows it was
                // read elsewhere in the message.
                if (!after) after = pos + 2;
                if (target >= b.size()) return std::nullopt;
                pos = target;
                continue;
            }
            if ((len & 0xC0) != 0) return std::nullopt;  // the reserved label kinds
            if (len == 0) {
                if (!after) after = pos + 1;
                return std::pair{std::move(labels), *after};
            }
            // Counts the name as it would be without compression: "_tcp" and "local" make 1 + 5 +
            // 6 = 12 bytes. This also ends a pointer ring that passes through labels.
            total += std::size_t(len) + 1;
            if (total > dns::kMaxNameBytes) return std::nullopt;
            if (pos + 1 + len > b.size()) return std::nullopt;
            labels.emplace_back(b.substr(pos + 1, len));
            pos += 1 + std::size_t(len);
        }
    }

private:
    std::string_view bytes_;
};

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

}  // namespace

std::optional<DnsMessage> dns_read(std::string_view bytes) {
    Reader r(bytes);
    DnsMessage m;
    std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
    if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) return std::nullopt;
    // Each question takes at least 5 bytes and each record 11: counts past
    // what the bytes can hold are refused before anything is reserved.
    const std::size_t rest = bytes.size() - r.pos;
    // The least question is a root name (1), type (2) and class (2); a record adds a TTL (4) and a
    // data length (2). With 20 bytes after the header, 4 questions pass and 5 are refused.
    if (std::size_t(qd) * 5 > rest || (std::size_t(an) + ns + ar) * 11 > rest) return std::nullopt;
    m.questions.reserve(qd);
    for (std::uint16_t i = 0; i < qd; ++i) {
        DnsQuestion q;
        std::uint16_t klass = 0;
        if (!r.name(q.name) || !r.u16(q.type) || !r.u16(klass)) return std::nullopt;
        // A class field of 0x8001 gives the flag and class 1.
        q.unicast_response = (klass & 0x8000) != 0;
        q.klass = klass & 0x7FFF;
        m.questions.push_back(std::move(q));
    }
    // The three record sections follow each other in one format, so one loop reads them into one
    // list; which section a record came from is not kept.
    const std::size_t records = std::size_t(an) + ns + ar;
    m.answers.reserve(records);
    for (std::size_t i = 0; i < records; ++i) {
        DnsRecord rec;
        std::uint16_t klass = 0, len = 0;
        if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(len)) return std::nullopt;
        rec.cache_flush = (klass & 0x8000) != 0;
        rec.klass = klass & 0x7FFF;
        // Names inside the data may point anywhere in the message, so `rdata` alone cannot resolve
        // them. Pass the whole message and this offset to dns_read_name_at.
        rec.rdata_offset = r.pos;
        if (!r.take(len, rec.rdata)) return std::nullopt;
        m.answers.push_back(std::move(rec));
    }
    if (!r.at_end()) return std::nullopt;
    return m;
}

std::optional<DnsName> dns_read_name_at(std::string_view message, std::size_t offset) {
    auto r = Reader::read_name(message, offset);
    if (!r) return std::nullopt;
    return std::move(r->first);
}

bool dns_name_equal(const DnsName& a, const DnsName& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!ascii_iequal(a[i], b[i])) return false;
    return true;
}

DnsName dns_name_split(std::string_view text) {
    DnsName out;
    std::string label;
    for (char c : text) {
        if (c == '.') {
            // The move leaves `label` in an unspecified state; the clear() after it makes it
            // usable again.
            if (!label.empty()) out.push_back(std::move(label));
            label.clear();
        } else {
            label.push_back(c);
        }
    }
    // A text without a final dot still has its last label pending here.
    if (!label.empty()) out.push_back(std::move(label));
    return out;
}

std::string dns_name_text(const DnsName& name) {
    std::string out;
    for (const auto& label : name) {
        for (char c : label) {
            // The one label "a.b" comes out as "a\.b.", which keeps it apart from the two labels
            // "a" and "b". dns_name_split does not undo this.
            if (c == '.' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('.');
    }
    // A name without labels is the root, written as a lone dot.
    if (out.empty()) out.push_back('.');
    return out;
}

Result<std::string> dns_name_wire(const DnsName& name) {
    std::string out;
    for (const auto& label : name) {
        if (label.empty()) return fail("a DNS name has an empty label");
        // A length has six bits, since the top two mark a pointer: 64 would be 0x40, a kind
        // read_name refuses.
        if (label.size() > 63) return fail(fmt::format("the label of {} bytes is longer than 63 bytes", label.size()));
        out.push_back(static_cast<char>(label.size()));
        out += label;
    }
    out.push_back('\0');
    // Length bytes and the closing zero count too, just as in read_name, so a name accepted here
    // is not too long for the reader.
    if (out.size() > dns::kMaxNameBytes) return fail("the DNS name is longer than 255 bytes");
    return out;
}

Result<std::string> dns_rdata_ptr(const DnsName& target) { return dns_name_wire(target); }

Result<std::string> dns_rdata_srv(std::uint16_t port, const DnsName& target) {
    auto wire = dns_name_wire(target);
    if (!wire) return wire;
    std::string out;
    // put_rdata relies on these three fields taking six bytes before the target.
    put16(out, 0);  // priority
    put16(out, 0);  // weight
    put16(out, port);
    return out + *wire;
}

Result<std::string> dns_rdata_txt(const std::vector<std::string>& entries) {
    std::string out;
    for (const auto& e : entries) {
        // The length goes into a single byte.
        if (e.size() > 255) return fail("a TXT entry is longer than 255 bytes");
        out.push_back(static_cast<char>(e.size()));
        out += e;
    }
    // TXT data holds at least one string, so no entries become one empty string. dns_txt_entries
    // skips empty strings and gives back an empty list.
    if (out.empty()) out.push_back('\0');
    return out;
}

std::optional<std::vector<std::string>> dns_txt_entries(std::string_view rdata) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < rdata.size()) {
        std::size_t len = static_cast<std::uint8_t>(rdata[pos]);
        // A length running past the end refuses the whole data, including the entries already
        // read.
        if (pos + 1 + len > rdata.size()) return std::nullopt;
        if (len > 0) out.emplace_back(rdata.substr(pos + 1, len));
        pos += 1 + len;
    }
    return out;
}

namespace {

// Writes names with compression: each suffix written once is pointed to
// afterwards (RFC 1035 4.1.4), keyed without regard to ASCII case. A suffix
// is keyed by its labels in wire form (each after its length), never joined
// by dots: a label may hold a dot, and the one label "a.b" is not the name
// "a", "b".
class NameWriter {
public:
    explicit NameWriter(std::string& out) : out_(out) {}
    Status put(const DnsName& name) {
        // Checked before anything is written, so a bad name leaves no partial bytes in the
        // message, and each size below fits a length byte.
        if (auto whole = dns_name_wire(name); !whole) return fail(std::move(whole).error());
        for (std::size_t i = 0; i < name.size(); ++i) {
            std::string key;
            for (std::size_t j = i; j < name.size(); ++j) {
                key.push_back(static_cast<char>(name[j].size()));
                for (char c : name[j]) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            }
            // Suffixes are tried from the longest. With "_hue", "_tcp", "local" written at offset
            // 12, "_tcp" starts at 17; a later "x", "_tcp", "local" writes "x" and then the
            // pointer 0xC011. The pointer ends the name, so no zero byte follows. Spelling comes
            // from the first writing: "LOCAL" may read back as "local".
            if (auto at = seen_.find(key); at != seen_.end()) {
                put16(out_, static_cast<std::uint16_t>(0xC000 | at->second));
                return {};
            }
            // A pointer has only 14 bits for its offset. A suffix starting too far into the
            // message is written out in full and not remembered.
            if (out_.size() < 0x3FFF) seen_.emplace(std::move(key), static_cast<std::uint16_t>(out_.size()));
            out_.push_back(static_cast<char>(name[i].size()));
            out_ += name[i];
        }
        out_.push_back('\0');
        return {};
    }

private:
    // Offsets are taken from this string's size, so it must start with the message's header.
    std::string& out_;
    std::map<std::string, std::uint16_t> seen_;
};

// Record data, with the names inside pointer and service records compressed too.
Status put_rdata(std::string& out, NameWriter& names, const DnsRecord& rec) {
    if (rec.type == dns::kPtr) {
        // Rewritten only when the data is exactly one uncompressed name. Data that holds pointers
        // or extra bytes fails the comparison and is copied unchanged below.
        if (auto target = dns_read_name_at(rec.rdata, 0); target && dns_name_wire(*target).value_or("") == rec.rdata)
            return names.put(*target);
    } else if (rec.type == dns::kSrv && rec.rdata.size() > 6) {
        // The cut makes the target start at offset 0, past priority, weight and port.
        auto target = dns_read_name_at(std::string_view(rec.rdata).substr(6), 0);
        if (target && dns_name_wire(*target).value_or("") == rec.rdata.substr(6)) {
            out.append(rec.rdata, 0, 6);
            return names.put(*target);
        }
    }
    out += rec.rdata;
    return {};
}

}  // namespace

Result<std::string> dns_write(std::uint16_t id, std::uint16_t flags, const std::vector<DnsQuestion>& questions,
                              const std::vector<DnsRecord>& answers, const std::vector<DnsRecord>& additional) {
    // Each count has 16 bits in the header; a larger one would be cut silently by the casts below.
    if (questions.size() > 0xFFFF || answers.size() > 0xFFFF || additional.size() > 0xFFFF)
        return fail("too many entries for one DNS message");
    std::string out;
    NameWriter names(out);
    put16(out, id);
    put16(out, flags);
    put16(out, static_cast<std::uint16_t>(questions.size()));
    put16(out, static_cast<std::uint16_t>(answers.size()));
    // No authority records are written, but their count keeps its place between the other two.
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(additional.size()));
    for (const auto& q : questions) {
        if (auto n = names.put(q.name); !n) return fail(std::move(n).error());
        put16(out, q.type);
        put16(out, static_cast<std::uint16_t>(q.klass | (q.unicast_response ? 0x8000 : 0)));
    }
    for (const auto* list : {&answers, &additional}) {
        for (const auto& rec : *list) {
            if (rec.rdata.size() > 0xFFFF) return fail("DNS record data is longer than 65535 bytes");
            if (auto n = names.put(rec.name); !n) return fail(std::move(n).error());
            put16(out, rec.type);
            put16(out, static_cast<std::uint16_t>(rec.klass | (rec.cache_flush ? 0x8000 : 0)));
            put32(out, rec.ttl);
            // The data's length is known only after compression, so two bytes are held here and
            // filled in below. An index is kept because the string may move as it grows.
            const std::size_t length_at = out.size();
            put16(out, 0);
            if (auto r = put_rdata(out, names, rec); !r) return fail(std::move(r).error());
            // The 2 is the length field itself. Compression never makes a name longer, so the size
            // checked above still bounds this: a target already written in full shrinks to a
            // 2-byte pointer.
            const std::size_t length = out.size() - length_at - 2;
            out[length_at] = static_cast<char>(length >> 8);
            out[length_at + 1] = static_cast<char>(length & 0xFF);
        }
    }
    return out;
}

}  // namespace morvik
