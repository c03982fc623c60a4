/*
 * Checks the settings of an "ir." verb, turns them into command messages and carries out the
 * press. Building the messages runs the check first, and the code after it reads settings without
 * testing them again. The coroutine then looks for usable telemetry memory on a pool thread and
 * sends from the pool, and a failure at any stage ends it with that stage's text. On this platform
 * the send itself answers with the not-available text.
 */
#include "integrations/iracing/verbs.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/blocking.hpp"
#include "hub/hub.hpp"
#include "pc/system.hpp"

namespace morvik {

namespace {

struct PitAction {
    std::string_view name;
    // One message is sent per code, in this order, so "tires" sends four.
    std::vector<uint16_t> codes;
};

// The table is built on the first call and lives until the program ends, which keeps the pointers
// pit_action returns valid.
const std::array<PitAction, 9>& pit_actions() {
    static const std::array<PitAction, 9> table = {{{"clear", {0}},
                                                    {"tearoff", {1}},
                                                    {"fuel", {2}},
                                                    {"tires", {3, 4, 5, 6}},
                                                    {"clear_tires", {7}},
                                                    {"fast_repair", {8}},
                                                    {"clear_tearoff", {9}},
                                                    {"clear_fast_repair", {10}},
                                                    {"clear_fuel", {11}}}};
    return table;
}

const PitAction* pit_action(const Json& settings) {
    const std::string* d = json_member_str(settings, "do");
    if (!d) return nullptr;
    for (const PitAction& a : pit_actions())
        if (a.name == *d) return &a;
    return nullptr;
}

}  // namespace

std::optional<std::string> iracing_verb_check(std::string_view id, const Json& settings) {
    if (id == "ir.chat") {
        const Json* macro = json_member(settings, "macro");
        // Only a JSON integer is accepted, so 3.0 and "3" are both refused.
        auto n = macro && macro->is_number_integer() ? json_as_uint(*macro) : std::nullopt;
        if (!n || *n < 1 || *n > 15) return std::string("choose a chat macro, 1 to 15");
        return std::nullopt;
    }
    if (id == "ir.capture") {
        const std::string* d = json_member_str(settings, "do");
        if (!d || *d != "screenshot") return std::string("choose what it captures");
        return std::nullopt;
    }
    if (id == "ir.pit") {
        if (!pit_action(settings)) return std::string("choose what the pit crew does");
        const Json* liters = json_member(settings, "liters");
        // An absent or null amount passes. A given one is checked for every pit action, though
        // only "fuel" uses it.
        if (liters && !liters->is_null()) {
            if (!liters->is_number()) return std::string("fuel is a number of liters");
            double v = liters->get<double>();
            // Written as a negated range so that NaN, which fails both comparisons, is refused
            // too.
            if (!(v >= 0 && v <= 500)) return std::string("fuel is 0 to 500 liters");
        }
        return std::nullopt;
    }
    return fmt::format("'{}' is not one of iRacing's actions here", id);
}

Result<std::vector<IracingMessage>> iracing_run_verb(std::string_view id, const Json& settings) {
    if (auto broken = iracing_verb_check(id, settings)) return fail(std::move(*broken));
    if (id == "ir.chat") {
        // Both dereferences rely on the check above having found an integer from 1 to 15.
        uint64_t macro = *json_as_uint(*json_member(settings, "macro"));
        // Settings count macros from 1 and the message from 0: macro 1 sends 0, macro 15 sends 14.
        return std::vector<IracingMessage>{{8, 0, uint32_t(macro - 1)}};
    }
    if (id == "ir.pit") {
        const PitAction& action = *pit_action(settings);
        uint32_t second = 0;
        if (action.name == "fuel") {
            const Json* liters = json_member(settings, "liters");
            double v = liters && liters->is_number() ? liters->get<double>() : 0.0;
            double r = std::round(v);
            // The bounds are tested before the cast because converting an out-of-range double to
            // an unsigned integer is undefined. An amount of 42.5 is sent as 43, and no amount as
            // 0.
            second = r <= 0 ? 0u : r >= 4294967295.0 ? 4294967295u : uint32_t(r);
        }
        std::vector<IracingMessage> out;
        for (uint16_t code : action.codes) out.push_back({9, code, second});
        return out;
    }
    // The check refuses other ids, so only "ir.capture" gets here.
    return std::vector<IracingMessage>{{13, 0, 0}};
}

// Command 9 with first value 2 gives 0x00020009.
uint32_t iracing_wparam(const IracingMessage& m) { return (uint32_t(m.first) << 16) | m.command; }

Status iracing_broadcast(const IracingMessage&) { return fail(std::string(kIracingNoBroadcastText)); }

namespace {

// Whether iRacing's telemetry memory is there and usable. Blocking.
bool iracing_present(const std::string& memory) {
    auto copy = iracing_open(memory);
    // The index is built only to learn whether it can be; its contents are dropped.
    return copy && iracing_var_index(*copy).has_value();
}

Status broadcast_all(const std::vector<IracingMessage>& messages) {
    // The first failure ends the loop, and later messages are not tried.
    for (const IracingMessage& m : messages)
        if (auto sent = iracing_broadcast(m); !sent) return sent;
    return {};
}

}  // namespace

boost::asio::awaitable<VerbResult> iracing_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id,
                                                    Json settings, std::string memory) {
    auto messages = iracing_run_verb(id, settings);
    // Bad settings end the press before any blocking work is queued.
    if (!messages) co_return std::unexpected(error_from_text(messages.error().message()));
    // A hub without a PC side or a pool gets a one-thread pool for this press.
    std::shared_ptr<BlockingPool> pool = hub->pc && hub->pc->pool ? hub->pc->pool : blocking_pool_new(1);
    bool present = false;
    try {
        auto job = pool->run([memory] { return iracing_present(memory); });
        present = co_await std::move(job);
    } catch (...) {
        // An exception during the memory test counts as iRacing not running, while one during the
        // send below is reported with its own text.
        present = false;
    }
    if (!present) co_return std::unexpected(error_from_text(kIracingNotRunningText));
    Status sent;
    try {
        // The job takes the messages over, so the list here must not be used afterwards.
        auto job = pool->run([list = std::move(*messages)] { return broadcast_all(list); });
        sent = co_await std::move(job);
    } catch (...) {
        co_return std::unexpected(error_from_text("the press stopped: " + stopped_text(std::current_exception())));
    }
    if (!sent) co_return std::unexpected(error_from_text(sent.error().message()));
    co_return VerbResult{};
}

void iracing_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = iracing_verb_check;
    row.run = [](std::shared_ptr<IntegrationHub> hub, std::string id, Json settings) {
        return iracing_verb_run(std::move(hub), std::move(id), std::move(settings));
    };
    table.add(RouterFamily::Iracing, std::move(row));
}

}  // namespace morvik
