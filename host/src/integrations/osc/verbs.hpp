#pragma once
// "osc.send": one OSC message over UDP to a program here or on the network.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/osc/codec.hpp"

namespace morvik {

struct OscSend {
    std::string host;
    uint16_t port = 0;
    std::string address;
    std::vector<OscArg> values;  // at most 16
};

inline constexpr size_t kOscSendMaxValues = 16;

// The settings read and checked, or the first broken rule's phrase.
std::expected<OscSend, std::string> osc_send_read(const Json& settings);

std::optional<std::string> osc_verb_check(std::string_view id, const Json& settings);

// Resolves the host, sends one datagram from a fresh socket and closes it.
boost::asio::awaitable<VerbResult> osc_run_verb(Json settings);

void osc_verb_family(VerbFamilyTable& table);

}  // namespace morvik
