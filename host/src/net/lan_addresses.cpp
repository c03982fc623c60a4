#include "net/lan_addresses.hpp"

#include <algorithm>

#include "platform/network.hpp"

namespace morvik {

std::vector<std::string> lan_ipv4_from(std::vector<std::string> all) {
    std::erase_if(all, [](const std::string& a) { return a.starts_with("127."); });
    std::sort(all.begin(), all.end());
    // std::unique drops only neighbouring repeats, so the sort must come first.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

std::vector<std::string> lan_ipv4_list() { return lan_ipv4_from(interface_ipv4_addresses()); }

std::optional<std::string> lan_ipv4_first() {
    auto list = lan_ipv4_list();
    if (list.empty()) return std::nullopt;
    return list.front();
}

}  // namespace morvik
