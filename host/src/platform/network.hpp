#pragma once
// This PC's network interfaces.
#include <cstdint>
#include <string>
#include <vector>

namespace morvik {

// The IPv4 addresses of every interface, as dotted decimal texts, in the
// order the system lists them (loopback included); empty when the list
// cannot be read.
std::vector<std::string> interface_ipv4_addresses();

// One IPv4 network of an interface: its address and netmask, host order.
struct Ipv4Network {
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
    bool contains(std::uint32_t a) const { return (a & mask) == (address & mask); }
};
// The IPv4 networks of every interface (loopback included); empty when the
// list cannot be read.
std::vector<Ipv4Network> interface_ipv4_networks();

}  // namespace morvik
