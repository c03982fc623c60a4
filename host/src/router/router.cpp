#include "router/router.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "pc/media.hpp"
#include "pc/photoshop.hpp"
#include "pc/webcam.hpp"
#include "router/timers.hpp"
#include "router/verb_ids.hpp"

namespace morvik {

std::string not_runnable_text(std::string_view id) {
    return fmt::format("action '{}' is not one this PC can run", id);
}

std::string verb_arg_name(const Json& settings, std::string_view key) {
    if (const std::string* n = json_member_str(settings, "name")) {
        std::string_view t = trim_space(*n);
        if (!t.empty()) return std::string(t);
    }
    if (const std::string* v = json_member_str(settings, key)) return std::string(trim_space(*v));
    return {};
}

boost::asio::awaitable<VerbResult> obs_confirmation_wait(AnswerReceiver<Json> confirmation,
                                                         std::chrono::steady_clock::duration limit) {
    auto wait_op = confirmation.wait(limit);
    AnswerResult<Json> got = co_await std::move(wait_op);
    if (got.status != AnswerStatus::answer) co_return std::unexpected(error_from_text(kObsUnconfirmedText));
    const Json& v = *got.value;
    if (const Json* ok = json_member(v, "ok"); ok && ok->is_boolean() && ok->get<bool>()) co_return VerbResult{};
    if (const std::string* t = json_member_str(v, "text")) co_return std::unexpected(error_from_text(*t));
    co_return std::unexpected(error_from_text(kObsUnconfirmedText));
}

boost::asio::awaitable<VerbResult> run_integration_verb(HubHandle hub, std::string id, Json settings) {
    auto family = router_family(id);
    if (!family) co_return std::unexpected(error_from_text(not_runnable_text(id)));
    switch (*family) {
    case RouterFamily::Mac: co_return std::unexpected(error_from_text(kMacVerbText));
    case RouterFamily::Media: {
        auto run = media_verb_run(hub, id, std::move(settings));
        Status r = co_await std::move(run);
        if (!r) co_return std::unexpected(error_from_text(r.error().message()));
        co_return VerbResult{};
    }
    case RouterFamily::Webcam: {
        auto run = webcam_verb_run(hub, id, std::move(settings));
        Status r = co_await std::move(run);
        if (!r) co_return std::unexpected(error_from_text(r.error().message()));
        co_return VerbResult{};
    }
    case RouterFamily::Photoshop: {
        auto run = photoshop_verb_run(hub, id, std::move(settings));
        Status r = co_await std::move(run);
        if (!r) co_return std::unexpected(error_from_text(r.error().message()));
        co_return VerbResult{};
    }
    case RouterFamily::Timer:
        // A timer step never fails; the publish shows the press at once, before the timers' next pass.
        timer_run_verb(hub->timers, id, settings);
        timers_publish(hub->timers, *hub->state);
        co_return VerbResult{};
    // The integrations add their branches here as their modules arrive. A
    // family whose module is not in this build is not one this PC can run:
    // its verbs never reach anything and never pass for done.
    case RouterFamily::Obs:
    case RouterFamily::Osc:
    case RouterFamily::Streamerbot:
    case RouterFamily::Ha:
    case RouterFamily::Vts:
    case RouterFamily::Streamlabs:
    case RouterFamily::Midi:
    case RouterFamily::Light:
    case RouterFamily::Vmix:
    case RouterFamily::Reaper:
    case RouterFamily::Twitch:
    case RouterFamily::Meld:
    case RouterFamily::Firebot:
    case RouterFamily::Mixitup:
    case RouterFamily::Goxlr:
    case RouterFamily::Nvb:
    case RouterFamily::Mcu:
    case RouterFamily::Calendar:
    case RouterFamily::Elite:
    case RouterFamily::Iracing:
    case RouterFamily::Xplane:
    case RouterFamily::Teamspeak:
    case RouterFamily::Sound:
    case RouterFamily::Soundboard: break;
    }
    co_return std::unexpected(error_from_text(not_runnable_text(id)));
}

}  // namespace morvik
