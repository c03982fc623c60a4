#pragma once
// This PC's addresses on the local network.
#include <optional>
#include <string>
#include <vector>

namespace morvik {

// The interfaces' IPv4 addresses without those whose first number is 127,
// sorted as texts, without repeats; empty when the list cannot be read.
std::vector<std::string> lan_ipv4_list();
// The first of `lan_ipv4_list`, or none.
std::optional<std::string> lan_ipv4_first();

// The same filtering and order, over a given list (for tests).
std::vector<std::string> lan_ipv4_from(std::vector<std::string> all);

}  // namespace morvik
