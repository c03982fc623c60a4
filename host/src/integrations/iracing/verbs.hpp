#pragma once
// iRacing's commands: chat macros, pit-service requests and a screenshot, as
// the messages iRacing takes; their check; and the family's row.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/iracing/keys.hpp"

namespace morvik {

struct IracingMessage {
    uint16_t command = 0;
    uint16_t first = 0;
    uint32_t second = 0;
    bool operator==(const IracingMessage&) const = default;
};

inline constexpr std::string_view kIracingNotRunningText = "iRacing isn't running.";
// iRacing takes its commands as a window message broadcast to every top-level
// window; this platform has no such broadcast.
inline constexpr std::string_view kIracingNoBroadcastText = "iRacing's commands are not available on this platform.";

std::optional<std::string> iracing_verb_check(std::string_view id, const Json& settings);
// The messages a verb sends, or the check's text.
Result<std::vector<IracingMessage>> iracing_run_verb(std::string_view id, const Json& settings);
// The message word iRacing reads: the first value above the command.
uint32_t iracing_wparam(const IracingMessage& m);
// Sends one message. Blocking.
Status iracing_broadcast(const IracingMessage& m);

// The whole verb: check, the memory test on a blocking thread, the send.
boost::asio::awaitable<VerbResult> iracing_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id,
                                                    Json settings,
                                                    std::string memory = std::string(kIracingMemoryName));

void iracing_verb_family(VerbFamilyTable& table);

}  // namespace morvik
