/*
 * Checks and runs the one NVIDIA Broadcast action and registers it with the verb table. A run
 * checks the settings, waits for its turn on the handle's verb_lock, works out the wanted state,
 * sends set_effects and then refreshes the host's view of the effects. run_row adapts this to the
 * table, taking the handle from the hub.
 */
#include "integrations/nvbroadcast/verbs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "hub/hub.hpp"
#include "integrations/nvbroadcast/client.hpp"

namespace morvik {

namespace {

boost::asio::awaitable<VerbResult> run_row(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings) {
    if (!hub->nvb) co_return std::unexpected(error_from_text("NVIDIA Broadcast isn't answering"));
    auto op = nvb_run_verb(hub->nvb, hub, std::move(id), std::move(settings));
    co_return co_await std::move(op);
}

}  // namespace

std::optional<std::string> nvb_verb_check(std::string_view id, const Json& settings) {
    if (id != "nvb.effect") return fmt::format("'{}' is not one of NVIDIA Broadcast's actions here", id);
    const std::string* effect = json_member_str(settings, "effect");
    if (!effect || std::none_of(nvb_effect_table.begin(), nvb_effect_table.end(),
                                [&](const NvbEffect& e) { return e.id == *effect; }))
        return "choose the effect";
    // A missing "do" passes, since nvb_run_verb then toggles.
    const std::string* d = json_member_str(settings, "do");
    if (d && *d != "on" && *d != "off" && *d != "toggle") return "it turns on, off, or toggles";
    return std::nullopt;
}

boost::asio::awaitable<VerbResult> nvb_run_verb(std::shared_ptr<NvbHandle> h, std::shared_ptr<IntegrationHub> hub,
                                                std::string id, Json settings) {
    if (auto broken = nvb_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    // Held until the coroutine returns, so the refresh below is done before the next run reads the
    // effects; two quick toggles could otherwise both start from the same state.
    auto permit_op = h->verb_lock.acquire();
    AsyncPermit::Held held = co_await std::move(permit_op);
    std::string effect = *json_member_str(settings, "effect");
    // Without "do", or with "toggle", the target is the opposite of the known state; an effect
    // that is not in the list is turned on.
    bool target = true;
    {
        std::lock_guard lk(h->effects_mu);
        auto it = std::find_if(h->effects.begin(), h->effects.end(),
                               [&](const NvbEffectState& e) { return e.id == effect; });
        if (it != h->effects.end()) target = !it->enabled;
    }
    const std::string* d = json_member_str(settings, "do");
    if (d && *d == "on") target = true;
    if (d && *d == "off") target = false;
    Json arguments{{"effects", Json::array({Json{{"effectId", effect}, {"enabled", target}}})}};
    auto call_op = nvb_call(h, "set_effects", std::move(arguments));
    Result<Json> called = co_await std::move(call_op);
    if (!called) co_return std::unexpected(error_from_text(called.error().message()));
    auto refresh_op = nvb_refresh(h, hub);
    co_await std::move(refresh_op);
    co_return VerbResult{};
}

void nvb_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = nvb_verb_check;
    row.run = run_row;
    // The handle may be null, as in run_row, and that counts as not connected.
    row.connected = [](IntegrationHub& hub) { return hub.nvb && nvb_is_connected(*hub.nvb); };
    table.add(RouterFamily::Nvb, std::move(row));
}

}  // namespace morvik
