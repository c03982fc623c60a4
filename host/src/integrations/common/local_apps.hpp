#pragma once
// The four production and voice apps reached at a host and port (vMix,
// REAPER, GoXLR Utility, TeamSpeak's ClientQuery): one table of their
// constants over the shared host-and-port rule. REAPER's texts show 8090 as
// the example while an unset REAPER takes 8080, which is what REAPER itself
// defaults to.
#include <string_view>

#include "integrations/common/host_port.hpp"

namespace morvik {

inline constexpr HostPortApp kVmixApp{
    "vmix", 8088, "vMix's address looks like 127.0.0.1:8088", "vMix's port is a number, like 8088", true, "/api",
    false};
inline constexpr HostPortApp kReaperApp{
    "reaper", 8080, "REAPER's address looks like 127.0.0.1:8090", "REAPER's port is a number, like 8090", true, "",
    true};
inline constexpr HostPortApp kGoxlrApp{"goxlr", 14564, "GoXLR Utility's address looks like 127.0.0.1:14564",
                                       "GoXLR Utility's port is a number, like 14564", true, "", false};
// Nothing is removed from TeamSpeak's address: ClientQuery is not a web
// address, so "http://" there is a typing slip and is refused.
inline constexpr HostPortApp kTeamspeakApp{"teamspeak", 25639, "TeamSpeak's address looks like 127.0.0.1:25639",
                                           "TeamSpeak's port is a number, like 25639", false, "", false};

inline constexpr std::string_view kVmixNotSetUp = "vMix is not set up.";
inline constexpr std::string_view kReaperNotSetUp = "REAPER is not set up.";
inline constexpr std::string_view kGoxlrNotSetUp = "GoXLR is not set up.";
inline constexpr std::string_view kTeamspeakNotSetUp = "TeamSpeak is not set up.";

}  // namespace morvik
