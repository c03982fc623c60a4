#pragma once
// Web values: numbers and short texts read from web addresses (or the time a
// TCP connection to one takes), defined in the deck's "web_values" and
// fetched while the deck mentions "web." and their id; and the Bench's try of
// one definition before it is saved.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/reader_log.hpp"
#include "net/wsclient.hpp"

namespace morvik {

struct IntegrationHub;

struct WebValue {
    std::string id;     // "wv_" then a-z, 0-9, "_"; 4 to 48 bytes
    std::string url;    // passes `web_value_url_ok`
    std::string path;   // at most 200 characters; empty: the whole answer
    uint64_t every = 60;  // seconds, 10 to 86400
    bool ping = false;
};

inline constexpr std::size_t kWebValueUrlMax = 500;
inline constexpr std::size_t kWebValuePathMax = 200;
inline constexpr std::chrono::seconds kWebValuePingLimit{3};

inline constexpr std::string_view kWebTryUrlText = "Type a web address that starts with https:// or http://.";
inline constexpr std::string_view kWebTryNoAnswerText = "The address didn't answer. Check it in a browser.";

// One element of "web_values" as a definition, or none when it breaks a rule.
std::optional<WebValue> web_value_read(const Json& element);
// The valid definitions of a "web_values" member, in order.
std::vector<WebValue> web_values_list(const Json& member);
// At most 500 bytes, "https://" or "http://" first, no byte below 33 and no
// character from 127 to 159.
bool web_value_url_ok(std::string_view text);

// Where a ping connects: the address's host and port (443 or 80 by default).
struct PingTarget {
    std::string host;
    uint16_t port = 0;
    bool operator==(const PingTarget&) const = default;
};
std::optional<PingTarget> web_value_ping_target(std::string_view address);
// The connect time in whole milliseconds, or none.
boost::asio::awaitable<std::optional<uint64_t>> web_value_ping(std::string address);

// A JSON number, or the first decimal number in a text ("Temp: 21.5 C" is 21.5).
std::optional<double> web_value_is_number(const Json& value);

// The Bench's try: {"t":"web_try", "value", "num"} or {"t":"web_try","error"}.
boost::asio::awaitable<Json> web_value_try(std::string url, std::string path, std::string kind,
                                           TlsConfigSource tls = {});
// The same from the request's "url", "path" and "kind" (trimmed texts).
boost::asio::awaitable<Json> web_value_try_request(Json request, TlsConfigSource tls = {});

// How many fetches connect and wait for their answer side by side: a silent
// address holds one place for its own time limit and delays no other value.
// A fetch looks its host's name up before it takes a place, so a name slow
// to look up holds none.
inline constexpr std::size_t kWebValuesAtOnce = 4;

// The task's own memory: when each id-and-address pair was last fetched, the
// log of each id's failures, the pairs being fetched now and how many
// of them hold a place. Shared by the task and its fetches, which may run on
// other threads of the run time: every member is read and written under `mu`
// (never across a wait).
struct WebValuesMemory {
    std::mutex mu;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> fetched_at;
    // Per id: its failures told once, again when they change, and its return.
    std::map<std::string, ReaderLog, std::less<>> logs;
    std::set<std::string, std::less<>> fetching;
    std::size_t at_work = 0;
    // Notified to all as each fetch ends and as each place is given back.
    Signal settled;
};

// One pass over the deck's definitions: each due definition (not being
// fetched already) is started as a task of its own, which waits for one of
// the `kWebValuesAtOnce` places once its host is looked up; the pass waits
// for none of them. `wait_all`: the pass ends once every fetch it started
// has ended.
boost::asio::awaitable<void> web_values_pass(std::shared_ptr<IntegrationHub> hub,
                                             std::shared_ptr<WebValuesMemory> memory, TlsConfigSource tls = {},
                                             bool wait_all = true);
// The background task: a pass, a pause of `pause`, forever; a pass does not
// wait for its fetches to end.
boost::asio::awaitable<void> web_values_task(std::shared_ptr<IntegrationHub> hub,
                                             std::chrono::steady_clock::duration pause = std::chrono::seconds(1),
                                             TlsConfigSource tls = {});

// An address as log lines may show it: scheme, host, port and path, without
// userinfo, query or fragment.
std::string web_address_for_log(std::string_view address);

}  // namespace morvik
