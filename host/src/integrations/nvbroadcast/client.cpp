/*
 * Talks to NVIDIA Broadcast's gateway in JSON-RPC and turns its state into "nvb." keys. A call
 * reuses the handle's session or opens one first, and most failed exchanges drop it so that the
 * next call starts afresh. A refresh is one such call, parsed against the effect table and
 * published. The poll repeats the refresh while the deck needs it, taking the verb lock each time,
 * so it never reads in the middle of a verb holding that lock.
 */
#include "integrations/nvbroadcast/client.hpp"

#include <fmt/format.h>

#include "core/blocking.hpp"
#include "core/log.hpp"
#include "hub/deck_wait.hpp"
#include "hub/hub.hpp"
#include "integrations/nvbroadcast/gateway.hpp"

namespace morvik {

namespace {

// nvb_request_head writes the same version into its protocol header, so the two must change
// together.
constexpr std::string_view kProtocol = "2025-06-18";

Json initialize_request(uint64_t id) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "initialize"},
                {"params",
                 {{"protocolVersion", kProtocol},
                  {"capabilities", Json::object()},
                  {"clientInfo", {{"name", "Morvik Deck"}, {"version", "1.0.3"}}}}}};
}

// Opens a session: initialize, the server's name, the initialized notification.
boost::asio::awaitable<Result<NvbSession>> session_open(std::shared_ptr<NvbHandle> h) {
    // The port file is read on the blocking pool: a FIFO there would hold an
    // I/O thread in its open.
    uint16_t port = kNvbDefaultPort;
    // Without a port source the default port stands. A handle without a pool gets a one-thread
    // pool for this read alone.
    if (h->port_source) {
        std::shared_ptr<BlockingPool> pool = h->pool ? h->pool : blocking_pool_new(1);
        try {
            auto job = pool->run(h->port_source);
            port = co_await std::move(job);
        } catch (...) {
            // A port source that throws does not fail the session; the default port is tried
            // instead.
            port = kNvbDefaultPort;
        }
    }
    // fetch_add returns the number before the increment, so a new handle's first request has id 0.
    // The id is what picks the answer out of an event stream.
    const uint64_t id = h->next_id.fetch_add(1);
    auto init_op = nvb_http_exchange(port, std::nullopt, initialize_request(id));
    Result<NvbExchange> init = co_await std::move(init_op);
    if (!init) co_return std::unexpected(std::move(init).error());
    // Walks result, serverInfo, name; a missing step leaves a null pointer that the later steps
    // carry along, so one test below covers them all. The name proves that the port belongs to
    // NVIDIA Broadcast before a session is kept.
    const Json* name = init->answer ? json_member(*init->answer, "result") : nullptr;
    name = name ? json_member(*name, "serverInfo") : nullptr;
    name = name ? json_member(*name, "name") : nullptr;
    if (!name || !name->is_string() || name->get_ref<const std::string&>() != "nvidia-broadcast")
        co_return fail("something else answers on NVIDIA Broadcast's port");
    Json note{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    // The notification has no id, so no answer is read from it, and its outcome is ignored: the
    // session counts as open either way.
    auto note_op = nvb_http_exchange(port, init->session_id, std::move(note));
    (void)co_await std::move(note_op);
    co_return NvbSession{port, init->session_id};
}

}  // namespace

boost::asio::awaitable<HttpResult<Json>> nvb_call(std::shared_ptr<NvbHandle> h, std::string tool, Json arguments) {
    std::optional<NvbSession> session;
    {
        // The session is copied out and the mutex released before the first co_await, since a
        // suspended coroutine may resume on another thread and a std::mutex must be unlocked by
        // the thread that locked it.
        std::lock_guard lk(h->session_mu);
        session = h->session;
    }
    if (!session) {
        auto open_op = session_open(h);
        Result<NvbSession> opened = co_await std::move(open_op);
        if (!opened) co_return std::unexpected(std::move(opened).error());
        session = *opened;
        std::lock_guard lk(h->session_mu);
        h->session = *opened;
    }
    const uint64_t id = h->next_id.fetch_add(1);
    Json request{{"jsonrpc", "2.0"},
                 {"id", id},
                 {"method", "tools/call"},
                 {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
    auto call_op = nvb_http_exchange(session->port, session->session_id, std::move(request));
    HttpResult<NvbExchange> called = co_await std::move(call_op);
    if (!called) {
        std::lock_guard lk(h->session_mu);
        // Failures other than an oversized answer, a status outside 200 to 299 included, forget
        // the session. The next call then reads the port again, which also finds a gateway that
        // has moved.
        if (!called.error().too_big) h->session.reset();
        co_return std::unexpected(std::move(called).error());
    }
    // From here on the exchange itself worked, so these failures leave the session open.
    if (!called->answer) co_return fail(fmt::format("no answer to {}", tool));
    const Json& answer = *called->answer;
    if (const Json* error = json_member(answer, "error")) {
        const std::string* message = json_member_str(*error, "message");
        co_return fail(fmt::format("NVIDIA Broadcast refused {}: {}", tool, message ? *message : "no reason given"));
    }
    const Json* result = json_member(answer, "result");
    Json out = result ? *result : Json();
    // A tool can also fail inside an ordinary result, marked by a true "isError"; a missing or
    // non-boolean mark counts as success.
    if (const Json* is_error = json_member(out, "isError"); is_error && is_error->is_boolean() && is_error->get<bool>())
        co_return fail(fmt::format("NVIDIA Broadcast refused {}", tool));
    co_return out;
}

std::vector<NvbEffectState> nvb_effects_parse(const Json& result) {
    Json state;
    // The structured form wins when present. Otherwise the first content item's text is parsed as
    // JSON, and text that does not parse leaves a null state.
    if (const Json* structured = json_member(result, "structuredContent")) {
        state = *structured;
    } else if (const Json* content = json_member(result, "content");
               content && content->is_array() && !content->empty()) {
        if (const std::string* text = json_member_str((*content)[0], "text"))
            state = json_try_parse(*text).value_or(Json());
    }
    std::vector<NvbEffectState> out;
    for (const NvbEffect& e : nvb_effect_table) {
        const Json* side = json_member(state, e.side);
        const Json* effect = side ? json_member(*side, e.id) : nullptr;
        const Json* enabled = effect ? json_member(*effect, "enabled") : nullptr;
        // An effect without a boolean "enabled" is left out rather than taken as off. With
        // {"microphone": {"noise_removal": {"enabled": true}}} the list holds just noise_removal,
        // on.
        if (enabled && enabled->is_boolean()) out.push_back(NvbEffectState{std::string(e.id), enabled->get<bool>()});
    }
    return out;
}

boost::asio::awaitable<void> nvb_refresh(std::shared_ptr<NvbHandle> h, std::shared_ptr<IntegrationHub> hub) {
    auto call_op = nvb_call(h, "get_broadcast_state", Json{{"effectType", "all"}});
    HttpResult<Json> got = co_await std::move(call_op);
    if (!got && got.error().too_big) {
        // The gateway answers: still connected, and the effects shown stay.
        // Said once until an answer fits again.
        if (!h->too_long_told.exchange(true))
            log_line("nvb", log_escape(got.error().message() + ", so what it showed before stays as it was"));
        hub->state->with([&](StateTree& t) { state_publish(t, "nvb.connected", true); });
        co_return;
    }
    if (!got) {
        // Only the connection key changes: the effect keys and the handle's list keep their last
        // values.
        hub->state->with([&](StateTree& t) { state_publish(t, "nvb.connected", false); });
        co_return;
    }
    h->too_long_told = false;
    std::vector<NvbEffectState> effects = nvb_effects_parse(*got);
    hub->state->with([&](StateTree& t) {
        state_publish(t, "nvb.connected", true);
        for (const NvbEffectState& e : effects) state_publish(t, "nvb." + e.id + ".on", e.enabled);
        // The list is moved only after the loop has read it. This lock is taken inside the tree's
        // hold, so code that holds effects_mu must not then wait for the tree.
        std::lock_guard lk(h->effects_mu);
        h->effects = std::move(effects);
    });
}

boost::asio::awaitable<void> nvb_poll_task(std::shared_ptr<IntegrationHub> hub) {
    std::shared_ptr<NvbHandle> h = hub->nvb;
    if (!h) co_return;
    for (;;) {
        // Read before the deck test, so that a deck change landing between the test and the wait
        // is measured against the older generation instead of being missed.
        const uint64_t generation = hub->deck_channel->read().deck_generation;
        if (!deck_mentions(*hub, "nvb.")) {
            auto wait_op = deck_generation_wait(*hub, generation);
            co_await std::move(wait_op);
            continue;
        }
        {
            // One NVIDIA Broadcast request at a time: a verb in progress
            // finishes (its refresh included) before the poll reads.
            auto permit_op = h->verb_lock.acquire();
            // The permit ends with this block, before the pause, which leaves verbs free to run
            // between two polls.
            AsyncPermit::Held held = co_await std::move(permit_op);
            auto refresh_op = nvb_refresh(h, hub);
            co_await std::move(refresh_op);
        }
        auto pause = async_sleep(kNvbPollPeriod);
        co_await std::move(pause);
    }
}

}  // namespace morvik
