#pragma once
// The dispatcher of the Bench's requests that arrive on the PC window's
// surface session: finds the branch for the request's "t" and answers with
// one reply object, an error reply included, never nothing.
//
// Branches live in small tables, one per module (bench/deck_requests,
// bench/tries, bench/state_requests, …); `branch_tables` in dispatch.cpp
// joins them. A module adds its requests by giving its own table there.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace morvik {

struct IntegrationHub;
using HubHandle = std::shared_ptr<IntegrationHub>;

// A branch that answers at once, or one that waits (network, engine, timers).
using BenchSyncBranch = Json (*)(IntegrationHub& hub, const Json& request);
using BenchAsyncBranch = boost::asio::awaitable<Json> (*)(HubHandle hub, Json request);
// One that answers at once and takes the request over (a deck to save is
// read out of it, not copied).
using BenchTakingBranch = Json (*)(IntegrationHub& hub, Json&& request);

struct BenchBranch {
    std::string_view type;
    BenchSyncBranch now = nullptr;
    BenchAsyncBranch waits = nullptr;
    BenchTakingBranch takes = nullptr;
    // A synchronous branch that can wait on anything outside the process
    // (the sound server, D-Bus, X11, MIDI or port listings, files beyond a
    // small read, a write of any size) or that compiles or builds a large
    // reply: it runs on the blocking pool, so it never stalls the surfaces
    // served by the worker it came in on. A waiting branch keeps to the same
    // rule for each such step of its own.
    bool blocking = false;
};

// Every request type the Bench may send, in the order of the session's table
// of PC-only types with "ping" first. A type whose branch is not in this
// build is answered through the unknown-type reply.
std::span<const std::string_view> bench_request_types();

// The branch of a type (compared byte for byte), or none.
const BenchBranch* bench_branch_find(std::string_view type);

// One reply for one request: the branch's answer, or {"t":"error","error"}
// (an unknown type included). The session adds "re" itself, except to a
// reply that is a JSON text: that is the frame's whole text, written out
// ahead (a reply too large to hold as one value), "re" included.
boost::asio::awaitable<Json> request_dispatch(std::shared_ptr<IntegrationHub> hub, Json request);

// The reply to a type no branch knows (None: "t" absent or not a text).
Json unknown_type_reply(const Json& request);

// {"t":"error","error":text}.
Json error_reply(std::string_view text);
// The same with the error's message followed by each of its causes: a
// failed save names its file and the system's reason.
Json error_reply(const Error& e);

}  // namespace morvik

// ---- argument readers shared by the branches ----
// (In a namespace of their own: core/text's `json_str` trims, these do not.)
namespace morvik::bench {
// The member's text as given, or the empty text when absent or not a text.
std::string json_str(const Json& request, std::string_view name);
// The member's text as given, or none when absent or not a text.
std::optional<std::string> json_str_opt(const Json& request, std::string_view name);
// Set only when the member holds the JSON value true.
bool json_flag(const Json& request, std::string_view name);
}  // namespace morvik::bench
