#pragma once
// The system files a name lookup reads, taken from their text: the hosts
// file, as a stream into a compact table of its names, resolv.conf's pace for
// the name server's tries, and the order of the sources of names.
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "core/text.hpp"

namespace morvik::net {

// What identifies one version of a file: a file replaced, rewritten, or
// changed and its modification time set back (its change time moves
// whatever the writer does) is read again.
struct LookupFileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t mtime_ns = -1;
    std::int64_t ctime_ns = -1;
    bool operator==(const LookupFileStamp&) const = default;
};

// A word of the hosts file longer than this is no name anyone can ask (a DNS
// name has at most 253 characters): it is skipped rather than held.
constexpr std::size_t kHostsWordMost = 1024;

// The hosts file's names, held as compactly as a lookup allows: every name
// once in one text, and per (name, address) pair three numbers.
struct HostsTable {
    LookupFileStamp stamp;
    bool read = false;
    bool readable = true;  // false: a name it does not give may still be in it
    std::string names;     // every name in lower case, one after another
    struct Entry {
        std::uint32_t at = 0;
        std::uint32_t size = 0;
        std::uint32_t address = 0;  // in `addresses`
    };
    std::vector<Entry> entries;  // by name; one name's entries in the file's order
    std::vector<boost::asio::ip::address> addresses;

    std::string_view name_of(const Entry& e) const { return std::string_view(names).substr(e.at, e.size); }
};

// Takes the hosts file's text piece by piece, as it is read, holding no more
// than the word being read: "address name alias…" lines, "#" to the end of a
// line a comment.
class HostsReader {
public:
    explicit HostsReader(HostsTable& table) : table_(table) {}

    void feed(std::string_view text) {
        for (const char c : text) {
            if (c == '\n') {
                word_end();
                line_end();
            } else if (comment_) {
                continue;
            } else if (c == '#') {
                word_end();
                comment_ = true;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                word_end();
            } else if (word_.size() < kHostsWordMost) {
                word_ += c;
            } else {
                word_long_ = true;
            }
        }
    }

    // The end of the file: its last line, and the table sorted by name.
    void finish() {
        word_end();
        line_end();
        std::stable_sort(table_.entries.begin(), table_.entries.end(),
                         [this](const HostsTable::Entry& a, const HostsTable::Entry& b) {
                             return table_.name_of(a) < table_.name_of(b);
                         });
        table_.names.shrink_to_fit();
        table_.entries.shrink_to_fit();
    }

private:
    void word_end() {
        if (word_.empty() && !word_long_) return;
        if (words_ == 0) {
            boost::system::error_code ec;
            const boost::asio::ip::address address = boost::asio::ip::make_address(word_, ec);
            if (!ec && !word_long_) {
                auto [it, fresh] = address_index_.try_emplace(address, std::uint32_t(table_.addresses.size()));
                if (fresh) table_.addresses.push_back(address);
                address_ = it->second;
            }
        } else if (address_ && !word_long_) {
            if (table_.names.size() + word_.size() > std::numeric_limits<std::uint32_t>::max()) {
                table_.readable = false;  // past what the table can hold: the system reads the rest
            } else {
                table_.entries.push_back(
                    HostsTable::Entry{std::uint32_t(table_.names.size()), std::uint32_t(word_.size()), *address_});
                table_.names += ascii_lower(word_);
            }
        }
        ++words_;
        word_.clear();
        word_long_ = false;
    }

    void line_end() {
        words_ = 0;
        address_.reset();
        comment_ = false;
    }

    HostsTable& table_;
    std::string word_;
    bool word_long_ = false;
    bool comment_ = false;
    int words_ = 0;                        // of this line so far
    std::optional<std::uint32_t> address_;  // this line's, when it is one
    std::map<boost::asio::ip::address, std::uint32_t> address_index_;
};

// The addresses the table gives `host` (any case), each once, in the file's
// order; none when it gives none.
std::vector<boost::asio::ip::address> hosts_table_find(const HostsTable& table, std::string_view host);

// How long the name server is given per try and how many tries a question
// gets, from resolv.conf's "options timeout:N attempts:N" as the system's
// resolver reads them (its defaults 5 s and 2, its caps 30 s and 5): this
// c-ares reads only its own option names there.
struct NameServerPace {
    int timeout_s = 5;
    int attempts = 2;
};
NameServerPace name_server_pace_of(std::string_view resolv_conf);

// The outcome of asking one source of names, as the system's name service
// tells them apart.
enum class HostsStatus { Success = 0, NotFound, Unavailable, TryAgain };

// One source of names of nsswitch.conf's "hosts:" line and, for each outcome,
// whether the lookup ends with it ("[NOTFOUND=return]" and the like; by
// default it ends at an answer and goes on to the next source otherwise).
struct HostsSource {
    enum class Kind {
        Files,             // the hosts file
        Dns,               // the name servers of resolv.conf
        MulticastMinimal,  // multicast DNS for ".local" names only ("mdns4_minimal" and the like)
        Other,             // any other module ("myhostname", "resolve", "mdns4", …)
    };
    Kind kind = Kind::Other;
    std::array<bool, 4> ends{true, false, false, false};  // by HostsStatus
    bool operator==(const HostsSource&) const = default;
};

// The sources in the line's order. Without a "hosts:" line (or without the
// file) the system's own default, the hosts file and then DNS; a line the
// host cannot read whole (an unknown outcome or action, an action before any
// source) is one source of another kind, so the system's name service
// answers every name.
std::vector<HostsSource> hosts_order_of(std::optional<std::string_view> nsswitch_conf);

}  // namespace morvik::net
