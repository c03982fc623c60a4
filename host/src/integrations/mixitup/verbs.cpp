/*
 * Turns a button's settings into one Mix It Up call. The check runs first and returns the text to
 * show when a setting is unusable; the request builder relies on it and tests nothing itself.
 * Running a verb repeats the check, asks for a ready connection, looks the command or counter up
 * in the last lists read, and only then sends the call and refreshes. The family row at the end
 * gives the table both the check and the runner.
 */
#include "integrations/mixitup/verbs.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"
#include "integrations/common/polled_verbs.hpp"
#include "integrations/mixitup/client.hpp"

namespace morvik {

namespace {

// The limit holds on both sides of zero and includes itself: 1000000000 and -1000000000 pass,
// 1000000001 does not.
constexpr double kCounterMost = 1'000'000'000.0;

// The 0.0 stands in for a missing or non-number value, which the check refuses for "add" and
// "set".
double amount_of(const Json& settings) {
    const Json* v = json_member(settings, "value");
    return v && v->is_number() ? v->get<double>() : 0.0;
}

// The answer's "Detail" when it has one (a text or nothing), else its "detail" text.
std::string detail_of(const Json& body) {
    // Presence decides, not content: once "Detail" is there, "detail" is not looked at.
    if (json_member(body, "Detail")) return peer_text(body, "Detail");
    return peer_text(body, "detail");
}

}  // namespace

bool mixitup_name_ok(std::string_view text) { return text_is_plain(text, 64); }

std::optional<std::string> mixitup_verb_check(std::string_view id, const Json& settings) {
    if (id == "mixitup.run" || id == "mixitup.state") {
        if (!mixitup_command_id_ok(json_str(settings, "command"))) return "choose the command";
        if (id == "mixitup.run") {
            const std::string* args = json_member_str(settings, "args");
            std::string_view a = args ? std::string_view(*args) : std::string_view();
            // Missing arguments count as an empty text and pass. The length is in characters,
            // while the second test compares bytes before and after dropping control characters,
            // so a single one of them refuses the text.
            if (char_count(a) > 500 || drop_controls(a).size() != a.size()) return "those arguments are too long";
            return std::nullopt;
        }
        std::string_view what = json_str(settings, "do");
        if (what != "on" && what != "off" && what != "toggle") return "choose whether it turns the command on or off";
        return std::nullopt;
    }
    if (id == "mixitup.counter") {
        std::string_view counter = json_str_whole(settings, "counter");
        // The name becomes one segment of the request path, hence no "/" in it.
        if (!mixitup_name_ok(counter) || counter.find('/') != std::string_view::npos) return "choose the counter";
        std::string_view what = json_str(settings, "do");
        if (what != "add" && what != "set" && what != "reset") return "choose what it does to the counter";
        // A reset sends no amount, so it passes before the value is looked at.
        if (what == "reset") return std::nullopt;
        const Json* v = json_member(settings, "value");
        if (!v || !v->is_number()) return "give the counter a number";
        double d = v->get<double>();
        // The finite test is needed beside the limit, as NaN compares false with any number and
        // would slip past the second half.
        if (!std::isfinite(d) || std::fabs(d) > kCounterMost) return "that number is too big";
        return std::nullopt;
    }
    return fmt::format("'{}' is not one of Mix It Up's actions here", id);
}

HttpCall mixitup_verb_request(std::string_view id, const Json& settings) {
    std::string command(json_str(settings, "command"));
    std::string_view what = json_str(settings, "do");
    if (id == "mixitup.run")
        return {"POST", "/api/v2/commands/" + command, Json{{"Arguments", std::string(json_str(settings, "args"))}}};
    if (id == "mixitup.state") {
        // After the check only "toggle" is left for the last case, so it ends in "/state/2".
        const char* n = what == "on" ? "1" : what == "off" ? "0" : "2";
        return {"PATCH", "/api/v2/commands/" + command + "/state/" + n, std::nullopt};
    }
    // "add" with 5 on a counter named deaths becomes a POST to /api/v2/counters/deaths/update with
    // an Amount of 5.0; "set" differs only in the path's last part.
    std::string base = "/api/v2/counters/" + url_encode(json_str_whole(settings, "counter"));
    if (what == "reset") return {"POST", base + "/reset", Json::object()};
    return {"POST", base + (what == "set" ? "/set" : "/update"), Json{{"Amount", amount_of(settings)}}};
}

boost::asio::awaitable<VerbResult> mixitup_run_verb(std::shared_ptr<MixitupHandle> h, std::string id,
                                                     Json settings) {
    if (auto broken = mixitup_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    auto s = polled_ready(*h, "Mix It Up is not set up", "Mix It Up is not connected");
    if (!s) co_return std::unexpected(std::move(s).error());
    MixitupLists lists = mixitup_lists(*h);
    if (id == "mixitup.counter") {
        std::string_view counter = json_str_whole(settings, "counter");
        // Letter case is ignored here, yet the request carries the name as the button holds it.
        bool found = std::any_of(lists.counters.begin(), lists.counters.end(),
                                 [&](const MixitupCounter& c) { return ascii_iequal(c.Name, counter); });
        if (!found) co_return std::unexpected(VerbError::stale(StaleKind::Mixitup, verb_arg_name(settings, "counter")));
    } else {
        std::string_view command = json_str(settings, "command");
        bool found = std::any_of(lists.commands.begin(), lists.commands.end(),
                                 [&](const MixitupCommand& c) { return ascii_iequal(c.ID, command); });
        if (!found) co_return std::unexpected(VerbError::stale(StaleKind::Mixitup, verb_arg_name(settings, "command")));
    }

    // The handle and the ready result are moved away here, so neither may be used below this call.
    auto send_op = polled_send_refresh(std::move(h), std::move(*s), mixitup_verb_request(id, settings), "Mix It Up", detail_of,
                                       mixitup_refresh);
    VerbResult sent = co_await std::move(send_op);
    co_return sent;
}

void mixitup_verb_family(VerbFamilyTable& table) {
    table.add(RouterFamily::Mixitup,
              polled_verb_row(&IntegrationHub::mixitup, mixitup_verb_check, mixitup_run_verb, "Mix It Up is not set up"));
}

}  // namespace morvik
