/*
 * Checks, builds and sends the five Firebot actions: timer, queue, counter, preset and variable.
 * firebot_verb_check judges the settings alone, firebot_verb_request turns checked settings into
 * one HTTP call, and firebot_run_verb joins them, looking the item up in the last lists in
 * between. The send is also given firebot_refresh, the same function the poll runs. The request
 * builder does no checks of its own, so the check must come first.
 */
#include "integrations/firebot/verbs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "integrations/common/polled_verbs.hpp"
#include "integrations/firebot/client.hpp"

namespace morvik {

namespace {

// The limit is inclusive and holds for both signs: 1000000000 and -1000000000 pass, 1000000001
// does not.
constexpr double kCounterMost = 1'000'000'000.0;

// Control characters are below 32 and 127 to 159; `allow_lf` lets a line feed through.
bool free_of_controls(std::string_view s, bool allow_lf = false) {
    // utf8_next moves i on, so the loop has no step of its own. Whole characters are tested
    // because single bytes would mislead: "À" is the bytes C3 80, and 80 alone would look like
    // control character 128.
    for (size_t i = 0; i < s.size();) {
        char32_t c = utf8_next(s, i);
        if (is_control(c) && !(allow_lf && c == '\n')) return false;
    }
    return true;
}

// The counter's number as Firebot takes it: whole numbers as integers
// (saturating), others as they are, not a number as 0.
Json counter_value(const Json& settings) {
    const Json* v = json_member(settings, "value");
    if (!v || !v->is_number()) return 0;
    // Integers go out as given. Below, 5.0 becomes 5 and 2.5 stays 2.5.
    if (v->is_number_integer()) return *v;
    double d = v->get<double>();
    if (std::isfinite(d) && d == std::trunc(d)) {
        // As a double this constant rounds up to 2 to the power of 63, one above the largest
        // int64, so the test must include equality. Casting a double outside the range is
        // undefined, hence both limits come before the cast. Values that passed firebot_verb_check
        // are far below them.
        if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
        if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    return d;
}

// The list the stale test looks in, and the setting naming the item.
template <class Item>
bool listed(const std::vector<Item>& items, std::string_view id) {
    // Needs an id member, which is why variables, known by name, are not looked up here.
    return std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.id == id; });
}

// Firebot's own words for a refusal.
std::string message_of(const Json& body) { return peer_text(body, "message"); }

}  // namespace

// Returns the sentence for the first rule broken, or none when the settings can be sent. It does
// not ask whether the item exists in Firebot; firebot_run_verb does that.
std::optional<std::string> firebot_verb_check(std::string_view id, const Json& settings) {
    std::string_view what = json_str(settings, "do");
    if (id == "firebot.timer") {
        if (!text_is_plain(json_str(settings, "timer"), 128)) return "choose the timer";
        if (!one_of(what, {"toggle", "enable", "disable"})) return "choose what it does to the timer";
        return std::nullopt;
    }
    if (id == "firebot.queue") {
        if (!text_is_plain(json_str(settings, "queue"), 128)) return "choose the queue";
        if (!one_of(what, {"pause", "resume", "toggle", "clear"})) return "choose what it does to the queue";
        return std::nullopt;
    }
    if (id == "firebot.counter") {
        if (!text_is_plain(json_str(settings, "counter"), 128)) return "choose the counter";
        const Json* v = json_member(settings, "value");
        if (!v || !v->is_number()) return "give the counter a number";
        double d = v->get<double>();
        if (!std::isfinite(d) || std::fabs(d) > kCounterMost) return "that number is too big";
        if (!one_of(what, {"add", "set"})) return "choose whether it adds or sets";
        return std::nullopt;
    }
    if (id == "firebot.preset") {
        if (!text_is_plain(json_str(settings, "preset"), 128)) return "choose the preset effect list";
        std::string_view user = json_str(settings, "user");
        // The user is optional: an empty name passes and is then left out of the request. The
        // limit counts characters, not bytes.
        if (char_count(user) > 64 || !free_of_controls(user)) return "that name is too long";
        const Json* args = json_member(settings, "args");
        // Missing and null arguments are both accepted, and the request sends an empty object for
        // either.
        if (args && !args->is_null() && !args->is_object()) return "the arguments are a list of names and values";
        if (args && args->is_object()) {
            if (args->size() > 16) return "a preset takes at most 16 arguments here";
            for (const auto& [name, value] : args->items()) {
                if (!value.is_string()) return "each argument is text";
                std::string_view text = trim_space(value.get_ref<const std::string&>());
                if (!text_is_plain(trim_space(name), 64) || char_count(text) > 500 || !free_of_controls(text))
                    return "an argument is too long";
            }
        }
        return std::nullopt;
    }
    if (id == "firebot.variable") {
        std::string_view name = json_str_whole(settings, "variable");
        // The name is read with json_str_whole here and in the request, so the text that was
        // checked is the text that goes into the path. A name of spaces only is refused.
        if (trim_space(name).empty() || !text_is_plain(name, 64) || name.find('/') != std::string_view::npos) return "name the custom variable";
        std::string_view text = json_str_whole(settings, "text");
        // Line feeds are allowed only in this text; the user name and the preset arguments refuse
        // them.
        if (char_count(text) > 1000 || !free_of_controls(text, true)) return "that text is too long";
        return std::nullopt;
    }
    return fmt::format("'{}' is not one of Firebot's actions here", id);
}

// Settings must have passed firebot_verb_check. The word in "do" goes into the path without
// encoding, which works because the check allows only fixed words, and an id that matches no
// branch is built as a variable request.
HttpCall firebot_verb_request(std::string_view id, const Json& settings) {
    std::string what(json_str(settings, "do"));
    // Timer "t1" with "toggle" becomes GET /api/v1/timers/t1/toggle. Ids are encoded, so a slash
    // or space in one cannot split the path.
    if (id == "firebot.timer")
        return {"GET", "/api/v1/timers/" + url_encode(json_str(settings, "timer")) + "/" + what, std::nullopt};
    if (id == "firebot.queue")
        return {"POST", "/api/v1/queues/" + url_encode(json_str(settings, "queue")) + "/" + what, std::nullopt};
    // "set" sends override true and "add" sends false, so adding 5 gives {"override": false,
    // "value": 5}.
    if (id == "firebot.counter")
        return {"POST", "/api/v1/counters/" + url_encode(json_str(settings, "counter")),
                Json{{"override", what == "set"}, {"value", counter_value(settings)}}};
    if (id == "firebot.preset") {
        const Json* args = json_member(settings, "args");
        Json body{{"args", args && args->is_object() ? *args : Json::object()}};
        std::string_view user = json_str(settings, "user");
        if (!user.empty()) body["username"] = std::string(user);
        return {"POST", "/api/v1/effects/preset/" + url_encode(json_str(settings, "preset")) + "/run",
                std::move(body)};
    }
    return {"POST", "/api/v1/custom-variables/" + url_encode(json_str_whole(settings, "variable")),
            Json{{"data", std::string(json_str_whole(settings, "text"))}, {"ttl", 0}}};
}

boost::asio::awaitable<VerbResult> firebot_run_verb(std::shared_ptr<FirebotHandle> h, std::string id,
                                                     Json settings) {
    if (auto broken = firebot_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    // This comes before the lookup because the lists are empty while not connected, and each item
    // would then be reported as stale.
    auto s = polled_ready(*h, "Firebot is not set up", "Firebot is not connected");
    if (!s) co_return std::unexpected(std::move(s).error());
    FirebotLists lists = firebot_lists(*h);
    std::optional<std::string_view> key;
    bool found = true;
    // The comma sets the key and the search result in one statement. Variables match no branch, so
    // found stays true and a name that is not listed can still be written.
    if (id == "firebot.timer") key = "timer", found = listed(lists.timers, json_str(settings, "timer"));
    else if (id == "firebot.queue") key = "queue", found = listed(lists.queues, json_str(settings, "queue"));
    else if (id == "firebot.counter") key = "counter", found = listed(lists.counters, json_str(settings, "counter"));
    else if (id == "firebot.preset") key = "preset", found = listed(lists.presets, json_str(settings, "preset"));
    // found is false only where a branch has also set key, so reading the optional here is sound.
    if (!found) co_return std::unexpected(VerbError::stale(StaleKind::Firebot, verb_arg_name(settings, *key)));

    // The handle and the settings copy are given away here, so neither may be used afterwards; the
    // lookup above works on its own copy of the lists.
    auto send_op = polled_send_refresh(std::move(h), std::move(*s), firebot_verb_request(id, settings), "Firebot",
                                       message_of, firebot_refresh);
    VerbResult sent = co_await std::move(send_op);
    co_return sent;
}

void firebot_verb_family(VerbFamilyTable& table) {
    // The member pointer tells the shared row which of the hub's handles to use, and the text is
    // for a hub without one.
    table.add(RouterFamily::Firebot,
              polled_verb_row(&IntegrationHub::firebot, firebot_verb_check, firebot_run_verb, "Firebot is not set up"));
}

}  // namespace morvik
