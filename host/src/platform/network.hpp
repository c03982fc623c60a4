#pragma once
// This PC's network interfaces.
#include <string>
#include <vector>

namespace morvik {

// The IPv4 addresses of every interface, as dotted decimal texts, in the
// order the system lists them (loopback included); empty when the list
// cannot be read.
std::vector<std::string> interface_ipv4_addresses();

}  // namespace morvik
