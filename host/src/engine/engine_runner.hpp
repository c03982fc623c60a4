#pragma once
// The one entry through which the host runs an engine verb: it builds the
// command, refuses it while the engine is away, prints it under --dry-run,
// queues it to the engine link, registers the answer slot of a persona
// request, writes the persona values the command sets, and keeps per persona
// channel what "persona.restore" puts back.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/engine_link.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "state/state.hpp"

namespace morvik {

// Request id to the waiting end of its answer slot; the press road takes it
// out and waits on it.
using EngineAnswerWaiters = std::shared_ptr<RequestMap<AnswerReceiver<Json>>>;

// A persona channel's setting: on with a voice, or off.
struct PersonaSetting {
    bool on = false;
    std::string voice_id;
    bool operator==(const PersonaSetting&) const = default;
};

struct PersonaRestoreRecord {
    PersonaSetting current;
    std::optional<PersonaSetting> previous;  // none: nothing recorded
};

struct PersonaRestoreRecords {
    std::mutex mu;  // taken before the state tree's lock, never after
    std::map<uint64_t, PersonaRestoreRecord> records;
};

// What the runner uses of the host context.
struct EngineContext {
    StateHandle state;
    EngineCommandSender commands;
    PendingEngineRequests pending;
    EngineAnswerWaiters answers = std::make_shared<RequestMap<AnswerReceiver<Json>>>();
    std::shared_ptr<PersonaRestoreRecords> persona_restore_records = std::make_shared<PersonaRestoreRecords>();
    bool dry_run = false;
};

// How long a verb waits for room on the engine link's queue (an engine that
// stopped reading) before it fails as if the engine were away.
inline constexpr std::chrono::seconds kEngineQueueWait{3};

// Runs one engine verb (without "morvik."). Gives the command sent (or, under
// dry run, that would have been sent); a persona request's answer slot is
// registered under its "request_id" before it goes. `ctx` must outlive the call.
asio::awaitable<Result<Json>> send_engine_verb(EngineContext& ctx, std::string verb, Json settings);

// Removes a request id from the answer waiters, then from the pending
// requests, each under its own lock. An id in neither map is no error.
void pending_request_cancel(EngineContext& ctx, std::string_view id);

}  // namespace morvik
