/*
 * Checks REAPER's two verbs, builds their request paths and runs them. `reaper_run_verb` goes in a
 * fixed order: check the settings, get the connection from `polled_ready`, send one GET, then run
 * `reaper_check` so the keys catch up. `reaper_track_command` relies on that first check having
 * passed. `reaper_start_key` stands apart from the run: it tells which key a pressed play or
 * record button should wait on.
 */
#include "integrations/reaper/verbs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "integrations/common/decimal.hpp"
#include "integrations/common/polled_verbs.hpp"
#include "integrations/reaper/client.hpp"
#include "net/lanhttp.hpp"

namespace morvik {

namespace {

constexpr std::string_view kActionText = "type REAPER's action ID, like 1007";

// The command as text: a text member as it is, any other value as its JSON
// text (1007 gives "1007"), trimmed; empty when absent.
std::string command_text(const Json& settings) {
    const Json* c = json_member(settings, "command");
    if (!c) return {};
    if (c->is_string()) return std::string(trim_space(c->get_ref<const std::string&>()));
    return std::string(trim_space(json_dump(*c)));
}

// Accepts a number up to 65535, or '_' followed by 1 to 128 letters, digits or underscores. The
// text goes into the request path unescaped, so a '/' or ';' let through here would change the
// request.
bool command_ok(std::string_view c) {
    if (c.starts_with('_')) {
        if (c.size() < 2 || c.size() > 129) return false;
        return std::all_of(c.begin() + 1, c.end(), [](char x) {
            return (x >= 'a' && x <= 'z') || (x >= 'A' && x <= 'Z') || (x >= '0' && x <= '9') || x == '_';
        });
    }
    auto n = decimal_unsigned(c);
    return n && *n <= 65535;
}

// A missing "do" means mute, which is why the check accepts it.
std::string_view track_do(const Json& settings) {
    const std::string* d = json_member_str(settings, "do");
    return d ? std::string_view(*d) : std::string_view("mute");
}

// The command as a number: a JSON whole number, or a text of digits.
std::optional<uint64_t> command_number(const Json& settings) {
    const Json* c = json_member(settings, "command");
    if (!c) return std::nullopt;
    // A number with a fraction part isn't an integer to the JSON library and gives none, even
    // 1007.0.
    if (c->is_number_integer()) return json_as_uint(*c);
    if (c->is_string()) return decimal_unsigned(trim_space(c->get_ref<const std::string&>()));
    return std::nullopt;
}

}  // namespace

std::optional<std::string> reaper_verb_check(std::string_view id, const Json& settings) {
    if (id == "reaper.action") {
        if (!command_ok(command_text(settings))) return std::string(kActionText);
        return std::nullopt;
    }
    if (id == "reaper.track") {
        const Json* t = json_member(settings, "track");
        std::optional<uint64_t> n;
        // Unlike the command, a track given as text isn't accepted.
        if (t && t->is_number_integer()) n = json_as_uint(*t);
        if (!n) return "choose the track";
        // Track 0 passes; the reply parser names it MASTER.
        if (*n > 9999) return "that isn't a track";
        const std::string* d = json_member_str(settings, "do");
        if (d && *d != "mute" && *d != "solo" && *d != "arm")
            return fmt::format("'{}' is not mute, solo or arm", *d);
        return std::nullopt;
    }
    return fmt::format("'{}' is not one of REAPER's actions here", id);
}

// Reads "track" without testing that it exists, so call it after `reaper_verb_check` has passed.
// Any id but "reaper.action" is taken as a track verb. Track 3 with "arm" gives
// "/_/SET/TRACK/3/RECARM/-1", where -1 asks for a toggle.
std::string reaper_track_command(std::string_view id, const Json& settings) {
    if (id == "reaper.action") return "/_/" + command_text(settings);
    std::string_view what = track_do(settings);
    std::string_view flag = what == "solo" ? "SOLO" : what == "arm" ? "RECARM" : "MUTE";
    uint64_t n = json_as_uint(*json_member(settings, "track")).value_or(0);
    return fmt::format("/_/SET/TRACK/{}/{}/-1", n, flag);
}

std::optional<std::string> reaper_start_key(std::string_view id, const Json& settings, bool playing, bool recording) {
    if (id != "reaper.action") return std::nullopt;
    // Number 1007 and text "1007" are treated alike. A command starting with '_' has no number,
    // and an empty optional equals neither id below, so nothing is waited on.
    std::optional<uint64_t> n = command_number(settings);
    if (n == 1007u && !playing) return "reaper.playing";
    if (n == 1013u && !recording) return "reaper.recording";
    return std::nullopt;
}

boost::asio::awaitable<VerbResult> reaper_run_verb(std::shared_ptr<ReaperHandle> h, std::string id, Json settings) {
    if (auto broken = reaper_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    // Both phrases are for the user: one for missing settings, one for an app that isn't
    // connected.
    auto s = polled_ready(*h, "REAPER is not set up", "REAPER is not connected");
    if (!s) co_return std::unexpected(std::move(s).error());
    LanRequest req{"GET", s->host, s->port, reaper_track_command(id, settings), std::nullopt};
    auto op = lan_request(std::move(req));
    Result<LanAnswer> got = co_await std::move(op);
    // The request's own words ("could not reach …", "… did not answer within 3 seconds").
    if (!got) co_return std::unexpected(error_from_text(got.error().message()));
    if (got->status != 200) co_return std::unexpected(error_from_text(fmt::format("REAPER answered {}", got->status)));
    // Reads REAPER again at once, so buttons show the change without waiting for the next poll.
    // The verb has succeeded by now, whatever this check finds.
    auto check_op = reaper_check(h);
    co_await std::move(check_op);
    co_return VerbResult{};
}

void reaper_verb_family(VerbFamilyTable& table) {
    table.add(RouterFamily::Reaper,
              polled_verb_row(&IntegrationHub::reaper, reaper_verb_check, reaper_run_verb, "REAPER is not set up"));
}

}  // namespace morvik
