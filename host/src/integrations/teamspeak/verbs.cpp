/*
 * Runs the press that mutes the microphone or speakers or sets away. The table row leads through
 * run_row to teamspeak_run_verb, which checks the settings, copies the stored address and key and
 * moves the exchange onto a strand. There it connects, reads the present state, sends one update,
 * quits and publishes the result, so the state keys follow without waiting for another reading.
 */
#include "integrations/teamspeak/verbs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "hub/hub.hpp"
#include "integrations/common/polled_verbs.hpp"
#include "integrations/teamspeak/client.hpp"
#include "integrations/teamspeak/keys.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

// In the order of TeamspeakFlags: the index from what_index picks both the variable here and the
// flag in the status, so the two orders must match.
constexpr std::string_view kVariables[] = {"client_input_muted", "client_output_muted", "client_away"};

// Falls back to the microphone for anything else; teamspeak_verb_check has refused other words
// before this runs.
int what_index(const Json& settings) {
    const std::string* w = json_member_str(settings, "what");
    if (w && *w == "speakers") return 1;
    if (w && *w == "away") return 2;
    return 0;
}

// The verb's exchange, on a strand of its own (the link's limits need one).
asio::awaitable<VerbResult> mute_on_strand(std::shared_ptr<TeamspeakHandle> h, teamspeak::Settings s, Json settings) {
    const int index = what_index(settings);
    auto connect_op = teamspeak_connect(std::move(s));
    HttpResult<std::unique_ptr<TeamspeakLink>> link = co_await std::move(connect_op);
    if (!link) co_return std::unexpected(error_from_text(link.error().message()));
    auto read_op = teamspeak_read_status(**link);
    HttpResult<TeamspeakStatus> status = co_await std::move(read_op);
    if (!status && status.error().too_big && !status.error().too_big->more) {
        // TeamSpeak told its state in a line longer than the host keeps (read
        // past, so the link goes on): the press goes by the state shown.
        std::lock_guard lk(h->last_mu);
        // With no state stored there either, the check below reports that TeamSpeak is on no
        // server.
        status = h->last;
    }
    if (!status) co_return std::unexpected(error_from_text(status.error().message()));
    if (!*status) co_return std::unexpected(error_from_text("TeamSpeak isn't on a server now."));
    TeamspeakFlags flags = **status;
    const std::string* d = json_member_str(settings, "do");
    // "toggle", or no "do" at all, keeps this opposite. With flags {false, true, false} and
    // "speakers", index 1 gives false, and the line sent is "clientupdate client_output_muted=0".
    bool target = !flags[index];
    if (d && *d == "on") target = true;
    if (d && *d == "off") target = false;
    auto update_op = teamspeak_query(**link, fmt::format("clientupdate {}={}", kVariables[index], target ? 1 : 0));
    HttpResult<TeamspeakReply> update = co_await std::move(update_op);
    if (!update) co_return std::unexpected(error_from_text(update.error().message()));
    // Sent before the update's answer is judged, so a refused update ends the connection in the
    // same orderly way; what quit itself answers makes no difference.
    auto quit_op = teamspeak_query(**link, "quit");
    (void)co_await std::move(quit_op);
    if (!update->ok) co_return std::unexpected(error_from_text("TeamSpeak refused it"));
    // Only now, after TeamSpeak accepted it, is the change shown; the other two flags stay as they
    // were read.
    flags[index] = target;
    teamspeak_publish(*h, true, flags);
    co_return VerbResult{};
}

asio::awaitable<VerbResult> run_row(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings) {
    if (auto broken = teamspeak_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    if (!hub->teamspeak) co_return std::unexpected(error_from_text("TeamSpeak is not set up"));
    auto op = teamspeak_run_verb(hub->teamspeak, std::move(settings));
    co_return co_await std::move(op);
}

}  // namespace

std::optional<std::string> teamspeak_verb_check(std::string_view id, const Json& settings) {
    if (id != "ts.mute") return fmt::format("'{}' is not one of TeamSpeak's actions here", id);
    const std::string* w = json_member_str(settings, "what");
    if (!w || (*w != "mic" && *w != "speakers" && *w != "away")) return "choose the mic, the speakers or away";
    const std::string* d = json_member_str(settings, "do");
    if (d && *d != "on" && *d != "off" && *d != "toggle") return "it turns on, off, or toggles";
    return std::nullopt;
}

asio::awaitable<VerbResult> teamspeak_run_verb(std::shared_ptr<TeamspeakHandle> h, Json settings) {
    // Checked here as well as in run_row, because callers can reach this function directly.
    if (auto broken = teamspeak_verb_check("ts.mute", settings)) co_return std::unexpected(error_from_text(*broken));
    std::optional<teamspeak::Settings> s = h->settings.copy();
    if (!s) co_return std::unexpected(error_from_text("TeamSpeak is not set up"));
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto op = asio::co_spawn(strand, mute_on_strand(h, std::move(*s), std::move(settings)), asio::use_awaitable);
    co_return co_await std::move(op);
}

void teamspeak_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = teamspeak_verb_check;
    row.run = run_row;
    row.connected = [](IntegrationHub& hub) { return hub.teamspeak && teamspeak_is_connected(*hub.teamspeak); };
    table.add(RouterFamily::Teamspeak, std::move(row));
}

}  // namespace morvik
