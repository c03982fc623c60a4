#pragma once
// "photoshop.action": plays a recorded Action of a set in the Photoshop that
// runs on this PC, through PowerShell and Photoshop's automation object.
// Neither exists on Linux: there the run answers that it is not available.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace morvik {

struct IntegrationHub;

inline constexpr std::string_view kPhotoshopNotHereText =
    "Photoshop's Actions run on Windows; they are not available on this platform.";

Status photoshop_action_check(std::string_view id, const Json& settings);
// 1 to 128 characters, none of them a control character.
bool photoshop_name_ok(std::string_view name);
// Safe inside a PowerShell single-quoted string.
std::string ps_quote(std::string_view text);
// The PowerShell script that plays the Action in the running Photoshop.
std::string photoshop_script(std::string_view action, std::string_view set);
// Judges PowerShell's end: its standard output and error and its exit code.
Status photoshop_judge(std::string_view action, std::string_view set, std::string_view out, std::string_view err,
                       int exit_code);
// Plays the Action. Blocking.
Status photoshop_action_run(std::string_view action, std::string_view set);

// The router's branch for "photoshop.action".
boost::asio::awaitable<Status> photoshop_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings);

}  // namespace morvik
