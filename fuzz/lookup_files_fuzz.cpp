// The system files a name lookup reads, as the host takes their text: the
// hosts file, streamed piece by piece into its table of names, and
// resolv.conf's pace for the name server's tries. The first byte picks the
// file (its low bit) and the size of the pieces the hosts file is read in.
//
// Besides not crashing: the hosts table is the same whatever pieces the text
// comes in, and every name a line gives is found with exactly the addresses
// the lines naming it give (a word too long to be a name, and lines that do
// not start with an address, give none); resolv.conf's pace stays within the
// system resolver's bounds.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "net/lookup_files.hpp"

namespace {

using namespace morvik;
namespace ip = boost::asio::ip;

net::HostsTable hosts_table(std::string_view text, std::size_t piece) {
    net::HostsTable table;
    net::HostsReader reader(table);
    for (std::size_t at = 0; at < text.size(); at += piece) reader.feed(text.substr(at, piece));
    reader.finish();
    return table;
}

bool same_table(const net::HostsTable& a, const net::HostsTable& b) {
    if (a.names != b.names || a.addresses != b.addresses || a.entries.size() != b.entries.size()) return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i)
        if (a.entries[i].at != b.entries[i].at || a.entries[i].size != b.entries[i].size ||
            a.entries[i].address != b.entries[i].address)
            return false;
    return true;
}

// The names of the text read here line by line: "#" to the end of a line a
// comment, words between blanks, the first an address.
std::map<std::string, std::set<ip::address>> names_given(std::string_view text) {
    std::map<std::string, std::set<ip::address>> given;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        line = line.substr(0, line.find('#'));
        std::vector<std::string_view> words;
        for (std::size_t w = 0; w < line.size();) {
            std::size_t e = line.find_first_of(" \t\r", w);
            if (e == std::string_view::npos) e = line.size();
            if (e > w) words.push_back(line.substr(w, e - w));
            w = e + 1;
        }
        if (words.empty() || words[0].size() > net::kHostsWordMost) continue;
        boost::system::error_code ec;
        const ip::address address = ip::make_address(std::string(words[0]), ec);
        if (ec) continue;
        for (std::size_t i = 1; i < words.size(); ++i)
            if (words[i].size() <= net::kHostsWordMost) given[ascii_lower(words[i])].insert(address);
    }
    return given;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        const net::NameServerPace pace = net::name_server_pace_of(text);
        if (pace.timeout_s < 1 || pace.timeout_s > 30 || pace.attempts < 1 || pace.attempts > 5)
            fuzz::fail("resolv.conf gave a pace past the resolver's bounds");
        return 0;
    }
    const net::HostsTable whole = hosts_table(text, text.size() + 1);
    const net::HostsTable pieces = hosts_table(text, std::size_t(data[0] >> 1) + 1);
    if (!same_table(whole, pieces)) fuzz::fail("the hosts table depends on the pieces the file is read in");
    if (!whole.readable) fuzz::fail("a small hosts file was taken as unreadable");

    const auto given = names_given(text);
    std::size_t pairs = 0;
    for (const auto& [name, addresses] : given) {
        const std::vector<ip::address> found = net::hosts_table_find(whole, name);
        if (std::set<ip::address>(found.begin(), found.end()) != addresses || found.size() != addresses.size())
            fuzz::fail("a name of the hosts file is found with other addresses than its lines give");
        pairs += addresses.size();
    }
    // Nothing is found that no line gives.
    std::set<std::pair<std::string, ip::address>> held;
    for (const auto& e : whole.entries) held.emplace(std::string(whole.name_of(e)), whole.addresses[e.address]);
    if (held.size() != pairs) fuzz::fail("the hosts table holds a name no line gives");
    return 0;
}
