#include "engine/engine_runner.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "engine/engine_direct.hpp"
#include "engine/verbs.hpp"

namespace morvik {

namespace {

constexpr std::string_view kNotResponding =
    "Morvik isn't responding, so that change wasn't applied. Open Morvik on your PC, or restart it if it's "
    "already open.";

// The channel's setting as the state tree shows it.
PersonaSetting shown_setting(const StateTree& t, uint64_t ch) {
    bool enabled = state_get_bool(t, fmt::format("persona.ch.{}.enabled", ch)).value_or(false);
    const Json* v = state_get(t, fmt::format("persona.ch.{}.voice_id", ch));
    if (enabled && v && v->is_string() && !v->get_ref<const std::string&>().empty())
        return PersonaSetting{true, v->get<std::string>()};
    return PersonaSetting{};
}

void record_switch(EngineContext& ctx, const PersonaSwitch& sw) {
    PersonaSetting shown = ctx.state->with([&](StateTree& t) { return shown_setting(t, sw.channel); });
    std::lock_guard records(ctx.persona_restore_records->mu);
    auto [it, fresh] = ctx.persona_restore_records->records.try_emplace(sw.channel, PersonaRestoreRecord{shown, {}});
    PersonaRestoreRecord& rec = it->second;
    PersonaSetting next{sw.on, sw.on ? sw.voice_id : std::string()};
    if (rec.current != next) {
        rec.previous = rec.current;
        rec.current = next;
    }
    auto t = ctx.state->lock();
    state_set_persona_enabled(*t, static_cast<unsigned>(sw.channel), sw.on,
                              sw.on ? std::optional<std::string_view>(sw.voice_id) : std::nullopt);
}

// The persona values that the command sets, written by the runner itself.
void write_persona_values(EngineContext& ctx, std::string_view verb, const Json& settings, const Json& cmd) {
    bool pitch = verb == "persona.set_pitch";
    bool control = verb == "persona.set_control";
    if (!pitch && !control) return;
    auto ch = engine_index(settings, "ch");
    if (!ch) return;
    auto t = ctx.state->lock();
    if (pitch) {
        if (auto p = engine_number(cmd, "pitch")) state_set_persona_number(*t, static_cast<unsigned>(*ch), "pitch", *p);
    } else {
        auto i = engine_index(cmd, "controlIndex");
        auto v = engine_number(cmd, "value");
        if (i && v) state_set_persona_number(*t, static_cast<unsigned>(*ch), fmt::format("control.{}", *i), *v);
    }
}

asio::awaitable<Result<Json>> send_once(EngineContext& ctx, std::string verb, Json settings) {
    Result<EngineVerbPlan> plan = ctx.state->with([&](StateTree& t) { return run_engine_verb(verb, settings, t); });
    if (!plan) co_return std::unexpected(plan.error());
    const Json& cmd = plan->command;

    if (ctx.dry_run) {
        log_line("dry-run", "would send: " + engine_command_text(cmd));
    } else {
        bool connected = state_is_true(*ctx.state, "engine.connected");
        std::optional<std::string> request_id;
        const std::string* type = json_member_str(cmd, "type");
        const std::string* id = json_member_str(cmd, "request_id");
        if (type && *type == "persona_request" && id) {
            auto [tx, rx] = make_answer_slot<Json>(co_await asio::this_coro::executor);
            ctx.pending->insert(*id, std::move(tx));
            ctx.answers->insert(*id, std::move(rx));
            request_id = *id;
        }
        if (!connected) {
            if (request_id) pending_request_cancel(ctx, *request_id);
            co_return std::unexpected(Error(std::string(kNotResponding)));
        }
        // An engine that stopped reading fills the link's queue: past the
        // engine request's limit the verb fails as with the engine away.
        // Room now is the common case, and needs no timer. An idle link
        // lets the command go from here, without waking the link's context.
        std::shared_ptr<EngineDirect> direct = engine_direct_for(ctx.pending);
        bool written = false;
        if (direct) {
            auto ex = co_await asio::this_coro::executor;
            written = direct->try_write(engine_command_text(cmd), ctx.commands, ex);
        }
        if (!written && !ctx.commands.try_send(cmd)) {
            EngineCommand queued = cmd;
            auto send = ctx.commands.send_within(queued, kEngineQueueWait);
            const auto sent = co_await std::move(send);
            if (sent != EngineCommandSender::Sent::queued) {
                if (request_id) pending_request_cancel(ctx, *request_id);
                if (sent == EngineCommandSender::Sent::gone)
                    co_return std::unexpected(ctx_engine_lost(std::move(queued)));
                co_return std::unexpected(Error(std::string(kNotResponding)));
            }
        }
    }

    write_persona_values(ctx, verb, settings, cmd);
    if (plan->persona_switch) record_switch(ctx, *plan->persona_switch);
    co_return cmd;
}

std::string no_earlier_state(uint64_t ch) {
    return fmt::format(
        "persona.restore: no earlier state recorded for channel {} (restore only works after a set_voice or disable "
        "issued through this host)",
        ch);
}

asio::awaitable<Result<Json>> restore(EngineContext& ctx, Json settings) {
    auto ch = engine_index(settings, "ch");
    if (!ch) co_return fail("missing or invalid 'ch'");
    std::optional<PersonaSetting> previous;
    {
        std::lock_guard records(ctx.persona_restore_records->mu);
        auto& map = ctx.persona_restore_records->records;
        if (auto it = map.find(*ch); it != map.end()) previous = it->second.previous;
    }
    if (!previous) co_return fail(no_earlier_state(*ch));
    // Built before the wait: GCC 12 mishandles co_await inside complex temporaries.
    std::string verb = previous->on ? "persona.set_voice" : "persona.disable";
    Json nested{{"ch", *ch}};
    if (previous->on) nested["voice"] = previous->voice_id;
    auto send_once_op = send_once(ctx, std::move(verb), std::move(nested));
    Result<Json> r = co_await std::move(send_once_op);
    co_return r;
}

}  // namespace

// Hands back the task that does the work, so a press pays for no frame of
// its own here; each gets its arguments by value.
asio::awaitable<Result<Json>> send_engine_verb(EngineContext& ctx, std::string verb, Json settings) {
    if (verb == "persona.restore") return restore(ctx, std::move(settings));
    return send_once(ctx, std::move(verb), std::move(settings));
}

void pending_request_cancel(EngineContext& ctx, std::string_view id) {
    { auto waiter = ctx.answers->take(id); }  // closed: an answer already in it is dropped
    { auto slot = ctx.pending->take(id); }    // dropped: a task still waiting ends without an answer
}

}  // namespace morvik
