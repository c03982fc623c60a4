/*
 * Checks a step that plays a Photoshop Action, and builds and judges the PowerShell script for it.
 * photoshop_verb_run checks the settings again, trims both names and hands them to
 * photoshop_action_run on the hub's pool, so that a blocking call doesn't hold up the coroutine's
 * thread. Here that run starts nothing and answers with a fixed error. photoshop_script and
 * photoshop_judge belong together through the NOT_OPEN marker.
 */
#include "pc/photoshop.hpp"

#include <fmt/format.h>

#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "pc/system.hpp"
#include "hub/hub.hpp"

namespace morvik {

namespace {

std::string trimmed_setting(const Json& settings, std::string_view name) {
    const std::string* s = json_member_str(settings, name);
    return s ? std::string(trim_space(*s)) : std::string();
}

// `s` with every `from` replaced by `to`, built afresh rather than in place.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    // Goes on behind each hit in `s`, so inserted text is not searched again. `from` must not be
    // empty, or `at` would never move on.
    for (size_t at = 0;;) {
        const size_t hit = s.find(from, at);
        if (hit == std::string_view::npos) {
            out.append(s.substr(at));
            return out;
        }
        out.append(s.substr(at, hit - at)).append(to);
        at = hit + from.size();
    }
}

}  // namespace

bool photoshop_name_ok(std::string_view name) {
    if (name.empty() || char_count(name) > 128) return false;
    size_t i = 0;
    while (i < name.size())
        if (is_control(utf8_next(name, i))) return false;
    return true;
}

Status photoshop_action_check(std::string_view id, const Json& settings) {
    if (id != "photoshop.action") return fail(fmt::format("'{}' is not one of Photoshop's actions here", id));
    if (!photoshop_name_ok(trimmed_setting(settings, "action"))) return fail("name the Action, as the Actions panel shows it");
    if (!photoshop_name_ok(trimmed_setting(settings, "set")))
        return fail("name the set it is in (Default Actions, or your own)");
    return {};
}

// The straight quote has to be doubled first: the later replacements bring in pairs of straight
// quotes, which that step would double again. Each pair reads as one quote inside the string, so a
// typographic apostrophe arrives as a straight one.
std::string ps_quote(std::string_view text) {
    std::string out = replace_all(text, "'", "''");
    // PowerShell takes the typographic single quotes as quote marks too.
    out = replace_all(out, "\u2018", "''");
    out = replace_all(out, "\u2019", "''");
    return out;
}

// The doubled braces are fmt's escape for single ones. GetActiveObject attaches to a Photoshop
// that is already running and throws otherwise, which leads to the marker and exit code 3.
std::string photoshop_script(std::string_view action, std::string_view set) {
    return fmt::format(
        "$ErrorActionPreference = 'Stop'; try {{ $ps = "
        "[Runtime.InteropServices.Marshal]::GetActiveObject('Photoshop.Application') }} catch {{ Write-Output "
        "'NOT_OPEN'; exit 3 }}; $ps.DoAction('{}', '{}')",
        ps_quote(action), ps_quote(set));
}

// The marker is looked for before the exit code, because a closed Photoshop also ends with a code
// other than 0 and would otherwise be reported as a missing Action.
Status photoshop_judge(std::string_view action, std::string_view set, std::string_view out, std::string_view err,
                       int exit_code) {
    std::string stdout_text = utf8_lossy(out);
    if (stdout_text.find("NOT_OPEN") != std::string::npos)
        return fail("Photoshop isn't open on your PC. Open it, then try again.");
    if (exit_code == 0) return {};
    std::string why = utf8_lossy(err);
    log_line("photoshop", fmt::format("an Action didn't play: {}", log_escape(take_chars(trim_space(why), 160))));
    return fail(fmt::format("Photoshop has no Action named {} in {}. Check its name in the Actions panel.",
                            take_chars(action, 48), take_chars(set, 48)));
}

Status photoshop_action_run(std::string_view, std::string_view) {
    // Photoshop and its automation object exist only on Windows; nothing is
    // started here.
    return fail(std::string(kPhotoshopNotHereText));
}

boost::asio::awaitable<Status> photoshop_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings) {
    if (auto c = photoshop_action_check(id, settings); !c) co_return c;
    std::string action = trimmed_setting(settings, "action");
    std::string set = trimmed_setting(settings, "set");
    if (!hub->pc || !hub->pc->pool) co_return photoshop_action_run(action, set);
    Status r;
    try {
        // The job owns copies of both names. Without a pool the run happens directly, and an
        // exception from the job becomes an error sentence instead of leaving the coroutine.
        auto job = hub->pc->pool->run([action, set] { return photoshop_action_run(action, set); });
        r = co_await std::move(job);
    } catch (...) {
        co_return fail("Photoshop's step stopped: " + stopped_text(std::current_exception()));
    }
    co_return r;
}

}  // namespace morvik
