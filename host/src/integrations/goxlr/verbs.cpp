/*
 * Checks a GoXLR verb's settings, builds one command from them and the last snapshot, and sends it
 * to the Utility. goxlr_run_verb keeps the order: check, snapshot, command, call, then a fresh
 * goxlr_check so that keys and snapshot follow the change. goxlr_verb_command relies on the check
 * having passed and doesn't repeat its tests. Toggles are worked out here from the snapshot, since
 * the commands carry the wanted state and not a flip.
 */
#include "integrations/goxlr/verbs.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "integrations/common/decimal.hpp"
#include "integrations/common/polled_verbs.hpp"
#include "integrations/goxlr/client.hpp"

namespace morvik {

namespace {

constexpr std::size_t kRefusalLogMost = 160;
constexpr std::size_t kProfileShownMost = 48;

// "do": absent or not a text, or exactly one of the five words.
bool do_ok(const Json& settings) {
    const std::string* d = json_member_str(settings, "do");
    // An absent "do" passes because switched() reads it as a toggle.
    return !d || one_of(*d, {"on", "off", "mute", "unmute", "toggle"});
}

// The preset number 1 to 6: an unsigned JSON integer or a text of digits.
std::optional<uint64_t> preset_of(const Json& settings) {
    const Json* p = json_member(settings, "preset");
    std::optional<uint64_t> n;
    // 3 and " 3 " both give 3. A JSON 3.0 is a floating-point number, not an integer, and gives
    // none.
    if (p && p->is_number_integer()) n = json_as_uint(*p);
    else if (p && p->is_string()) n = decimal_unsigned(trim_space(p->get_ref<const std::string&>()));
    if (!n || *n < 1 || *n > 6) return std::nullopt;
    return n;
}

bool profile_ok(std::string_view p) { return text_is_plain(p, kGoxlrProfileNameMost); }

// On, off, or the opposite of `now` (toggle, absent or anything else).
bool switched(const Json& settings, bool now) {
    const std::string* d = json_member_str(settings, "do");
    // "on" and "mute" share one meaning, as do "off" and "unmute", so for a fader or the cough
    // button "on" means muted.
    if (d && (*d == "on" || *d == "mute")) return true;
    if (d && (*d == "off" || *d == "unmute")) return false;
    return !now;
}

// Muting always asks for "MutedToX", whichever muted state the device was in before.
std::string_view mute_word(bool on) { return on ? "MutedToX" : "Unmuted"; }

}  // namespace

// Returns the text of the first broken rule, or nothing when the settings can be used. It looks at
// the settings alone; whether the device has effects or the named profile is decided later against
// the snapshot.
std::optional<std::string> goxlr_verb_check(std::string_view id, const Json& settings) {
    constexpr std::string_view kDo = "it turns on, off, or toggles";
    if (id == "goxlr.mute") {
        if (!one_of(json_str(settings, "fader"), {"A", "B", "C", "D"})) return "choose fader A, B, C or D";
        if (!do_ok(settings)) return std::string(kDo);
        return std::nullopt;
    }
    if (id == "goxlr.cough") {
        if (!do_ok(settings)) return std::string(kDo);
        return std::nullopt;
    }
    if (id == "goxlr.effect") {
        if (!one_of(json_str(settings, "effect"), {"fx", "robot", "megaphone", "hardtune"})) return "choose the effect";
        if (!do_ok(settings)) return std::string(kDo);
        return std::nullopt;
    }
    if (id == "goxlr.preset") {
        if (!preset_of(settings)) return "choose preset 1 to 6";
        if (!do_ok(settings)) return std::string(kDo);
        return std::nullopt;
    }
    if (id == "goxlr.sample") {
        if (!one_of(json_str(settings, "bank"), {"A", "B", "C"}) ||
            !one_of(json_str(settings, "button"), {"TopLeft", "TopRight", "BottomLeft", "BottomRight"}))
            return "choose the sampler bank and button";
        // Unlike the other verbs, a sample needs its "do": there is no toggle to fall back on.
        const std::string* d = json_member_str(settings, "do");
        if (!d || (*d != "play" && *d != "stop")) return "a sample plays or stops";
        return std::nullopt;
    }
    if (id == "goxlr.volume") {
        std::string_view c = json_str(settings, "channel");
        // "pos" is not tested here, because goxlr_verb_command brings any value of it into range.
        if (std::find(kGoxlrChannels.begin(), kGoxlrChannels.end(), c) == kGoxlrChannels.end())
            return "choose the channel";
        return std::nullopt;
    }
    if (id == "goxlr.profile") {
        if (!profile_ok(json_str_whole(settings, "profile"))) return "choose the profile";
        return std::nullopt;
    }
    return fmt::format("'{}' is not one of GoXLR's actions here", id);
}

Result<Json> goxlr_verb_command(std::string_view id, const Json& settings, const GoxlrStatus& status) {
    if (id == "goxlr.mute") {
        std::string fader(json_str(settings, "fader"));
        auto f = std::find_if(status.faders.begin(), status.faders.end(),
                              [&](const GoxlrFader& x) { return x.fader == fader; });
        // A fader missing from the snapshot counts as unmuted, so a toggle mutes it. One in any
        // muted state is unmuted by a toggle.
        bool now = f != status.faders.end() && f->muted;
        return Json{{"SetFaderMuteState", Json::array({fader, mute_word(switched(settings, now))})}};
    }
    if (id == "goxlr.cough") return Json{{"SetCoughMuteState", mute_word(switched(settings, status.cough_muted))}};
    if (id == "goxlr.effect") {
        // Refused here and not in the check, since only the snapshot tells whether the device has
        // effects.
        if (!status.effects) return fail("A GoXLR Mini has no effects.");
        std::string_view effect = json_str(settings, "effect");
        const GoxlrEffects& e = *status.effects;
        if (effect == "robot") return Json{{"SetRobotEnabled", switched(settings, e.robot)}};
        if (effect == "megaphone") return Json{{"SetMegaphoneEnabled", switched(settings, e.megaphone)}};
        if (effect == "hardtune") return Json{{"SetHardTuneEnabled", switched(settings, e.hardtune)}};
        // The check allows four effects and three are handled above, so this is "fx".
        return Json{{"SetFXEnabled", switched(settings, e.fx)}};
    }
    if (id == "goxlr.preset") {
        if (!status.effects) return fail("A GoXLR Mini has no effect presets.");
        // The check has already ensured a number from 1 to 6, so the fallback is not reached
        // through goxlr_run_verb. Preset 4 is sent as "Preset4".
        return Json{{"SetActiveEffectPreset", fmt::format("Preset{}", preset_of(settings).value_or(1))}};
    }
    if (id == "goxlr.sample") {
        const std::string* d = json_member_str(settings, "do");
        // Both sample commands take the same pair, bank first and then button.
        Json where = Json::array({std::string(json_str(settings, "bank")), std::string(json_str(settings, "button"))});
        if (d && *d == "stop") return Json{{"StopSamplePlayback", std::move(where)}};
        return Json{{"PlayNextSample", std::move(where)}};
    }
    if (id == "goxlr.volume") {
        const Json* pos = json_member(settings, "pos");
        double p = pos && pos->is_number() ? pos->get<double>() : 0.0;
        // Must come before the clamp: NaN passes through std::clamp unchanged, and converting it
        // to int is undefined. After this, 0.25 gives 63.75 and is sent as 64, and 1.7 is held at
        // 255.
        if (std::isnan(p)) p = 0.0;
        // std::round rounds half away from zero: 0.5 gives 128.
        auto level = static_cast<int>(std::round(std::clamp(p, 0.0, 1.0) * 255.0));
        return Json{{"SetVolume", Json::array({std::string(json_str(settings, "channel")), level})}};
    }
    if (id == "goxlr.profile") {
        std::string name(json_str_whole(settings, "profile"));
        // The name must match a listed profile exactly and whole. The snapshot keeps at most 100
        // profiles, so a name beyond those is refused as well.
        if (std::find(status.profiles.begin(), status.profiles.end(), name) == status.profiles.end())
            return fail(fmt::format("Your GoXLR has no profile named {} now. Pick another in Morvik Deck on your PC.",
                                    take_chars(name, kProfileShownMost)));
        return Json{{"LoadProfile", Json::array({name, true})}};
    }
    return fail(fmt::format("'{}' is not one of GoXLR's actions", id));
}

boost::asio::awaitable<VerbResult> goxlr_run_verb(std::shared_ptr<GoxlrHandle> h, std::string id, Json settings) {
    // Comes first, so settings that break a rule are reported even while the Utility is not
    // connected.
    if (auto broken = goxlr_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    // A copy taken before the call. A toggle therefore goes by the last poll and can miss a change
    // made on the device since then.
    std::optional<GoxlrStatus> status = goxlr_status_snapshot(*h);
    if (!status) co_return std::unexpected(error_from_text("GoXLR Utility is not connected"));
    // Its status has not been read yet (its answers were too long): the
    // status says so, and no command can name the device.
    if (status->serial.empty()) co_return std::unexpected(error_from_text(h->status.get()));
    Result<Json> command = goxlr_verb_command(id, settings, *status);
    if (!command) co_return std::unexpected(error_from_text(command.error().message()));
    // The command is wrapped with the serial, which names the device it is for: {"Command":
    // [serial, {"SetFXEnabled": true}]}.
    Json body{{"Command", Json::array({status->serial, std::move(*command)})}};
    auto op = goxlr_command(h, std::move(body));
    Result<Json> answer = co_await std::move(op);
    if (!answer) co_return std::unexpected(error_from_text(answer.error().message()));
    // A refusal arrives in the body of an answer whose HTTP status was fine, so the test above
    // doesn't catch it. The Utility's own words go to the log, shortened and escaped, and the
    // caller gets a fixed text.
    if (const std::string* refusal = json_member_str(*answer, "Error")) {
        logf("goxlr", "{} refused: {}", log_escape(id), log_escape(take_chars(*refusal, kRefusalLogMost)));
        co_return std::unexpected(error_from_text("GoXLR Utility refused it"));
    }
    // Polls at once, so the keys show the change before the verb returns instead of at the next
    // poll. The verb succeeds whatever this check finds, as the command was already accepted.
    auto check_op = goxlr_check(h);
    co_await std::move(check_op);
    co_return VerbResult{};
}

void goxlr_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row = polled_verb_row(&IntegrationHub::goxlr, goxlr_verb_check, goxlr_run_verb, "GoXLR is not set up");
    table.add(RouterFamily::Goxlr, std::move(row));
}

}  // namespace morvik
