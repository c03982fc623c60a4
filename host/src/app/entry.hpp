#pragma once
// The program entry and the dispatch of the subcommands.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/stop.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace morvik {

// Holds the stop signals, builds the run time (one io_context run by one
// thread per logical processor), runs `cli_main` to its end, then the stop
// (app/stop.hpp), and returns the process's exit status.
int program_entry(int argc, char** argv);

// The main body: parses `args` (the process's arguments, the program's path
// first) and runs the chosen subcommand; `run` hands `end` what its stop
// needs as soon as it has it.
boost::asio::awaitable<Status> cli_main(std::vector<std::string> args, HostEnd& end);

// The `act` parameter words "k=v" as one JSON object, each value typed:
// integer, floating-point number (null when not finite), true/false, or text.
Result<Json> parse_param_pairs(const std::vector<std::string>& words);

// The requests of the one-shot subcommands.
Json act_request(const std::string& verb, Json params);
Json press_request(const std::string& control);
// "state_get", with "prefix" when one is given.
Json state_request(const std::optional<std::string>& prefix = std::nullopt);

// The reply to `act` or `press`: "OK  sent: <sent>" on `out` when "ok" is
// true, else the reply's error (or "unknown error") and nothing printed.
Status print_one_shot_reply(const Json& reply, std::ostream& out);

// The reply to `state`: the note on `err` unless the host had its engine
// snapshot, then the entries of "v" whose key starts with `prefix`, sorted,
// one "key = value" line each on `out`.
void print_state_reply(const Json& reply, const std::optional<std::string>& prefix, std::ostream& out,
                       std::ostream& err);

}  // namespace morvik
