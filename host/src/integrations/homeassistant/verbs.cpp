/*
 * Checks a button's Home Assistant action and carries it out as one service call. The settings are
 * checked first, then the domain, service and data are worked out, for thermostats and locks from
 * the entity's last kept state. The request goes out through the open connection's sender under a
 * fresh id, and the coroutine waits for the reply matched to that id. Each failure comes back as
 * text for the user.
 */
#include "integrations/homeassistant/verbs.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "hub/hub.hpp"
#include "integrations/common/tool_link.hpp"
#include "integrations/homeassistant/settings.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDataText = R"(write the data as JSON, like {"brightness_pct": 50})";
constexpr std::string_view kNotConnected = "Home Assistant is not connected";
constexpr ReplyTexts kTexts{kNotConnected, "Home Assistant went away", "Home Assistant did not answer"};

std::string_view entity_domain(std::string_view id) { return id.substr(0, id.find('.')); }

// An empty result keeps a missing or non-numeric attribute apart from a real 0.
std::optional<double> number(const Json& attrs, std::string_view name) {
    const Json* v = attrs.is_object() ? json_member(attrs, name) : nullptr;
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

}  // namespace

// The data may be an object or text holding one. Absent, null or blank means no data and gives an
// empty object, not an error.
std::expected<Json, std::string> ha_service_data(const Json& s) {
    const Json* d = json_member(s, "data");
    if (!d || d->is_null()) return Json::object();
    if (d->is_object()) return *d;
    if (d->is_string()) {
        const std::string& text = d->get_ref<const std::string&>();
        if (trim_space(text).empty()) return Json::object();
        // The length is checked before parsing, so an overlong text costs no parse.
        if (text.size() > 2000) return std::unexpected(std::string(kDataText));
        std::optional<Json> parsed = json_try_parse(text);
        // Valid JSON that is not an object, such as "[1]", falls through to the same message as
        // broken JSON.
        if (parsed && parsed->is_object()) return *parsed;
    }
    return std::unexpected(std::string(kDataText));
}

// For "cover.blind" the word "open" gives "open_cover", and no word gives the first row, "toggle".
// An unknown word also falls back to the first row, so callers that must refuse it run
// ha_verb_check beforehand.
std::pair<std::string, std::string> ha_entity_service(std::string_view entity, const std::string* word) {
    std::string domain(entity_domain(entity));
    auto rows = ha_domain_actions(domain);
    if (!rows) return {domain, "toggle"};
    for (const auto& [w, service] : *rows)
        if (word && *word == w) return {domain, std::string(service)};
    return {domain, std::string(rows->front().second)};
}

std::optional<double> ha_climate_step(const Json& attrs, bool up) {
    std::optional<double> t = number(attrs, "temperature");
    if (!t) return std::nullopt;
    std::optional<double> step = number(attrs, "target_temp_step");
    // A step that is missing, zero or negative is replaced by one guessed from the set point: 21
    // moves by 0.5 to 21.5, as in Celsius, and 70 by 1 to 71, as in Fahrenheit.
    double by = step && *step > 0 ? *step : (*t < 45 ? 0.5 : 1.0);
    // lowest() is the most negative double; min() would be the smallest positive one and would
    // block set points at or below zero.
    double lo = number(attrs, "min_temp").value_or(std::numeric_limits<double>::lowest());
    double hi = number(attrs, "max_temp").value_or(std::numeric_limits<double>::max());
    // With the limits crossed, no value could satisfy both, so none is returned.
    if (lo > hi) return std::nullopt;
    double next = up ? *t + by : *t - by;
    // The step stops at the limits: 29.8 plus 0.5 with a maximum of 30 gives 30. At the maximum
    // already, "warmer" gives that same value again.
    if (next < lo) next = lo;
    if (next > hi) next = hi;
    return next;
}

// No value means the settings are fine; otherwise the text says what to correct. It needs no
// connection and reads no entity state.
std::optional<std::string> ha_verb_check(std::string_view id, const Json& s) {
    if (id == "ha.service") {
        if (!is_ha_id(json_str(s, "service"), kHaServiceMost)) return "name the service as Home Assistant does, like light.turn_on";
        std::string_view entity = json_str(s, "entity");
        // The entity is optional here, as some services act on no particular one.
        if (!entity.empty() && !is_ha_id(entity))
            return fmt::format("'{}' is not an entity id, like light.desk_lamp", entity);
        if (auto data = ha_service_data(s); !data) return data.error();
        return std::nullopt;
    }
    if (id == "ha.call") {
        std::string_view entity = json_str(s, "entity");
        if (entity.empty()) return "choose what in your home it controls";
        // The id's shape is tested before its domain is looked up, so a malformed id and an
        // unsupported domain end in the same message.
        auto rows = is_ha_id(entity) ? ha_domain_actions(entity_domain(entity)) : std::nullopt;
        if (!rows)
            return fmt::format("'{}' is not something a button can control (a light, switch, lock, blind, "
                               "thermostat, media player, scene ...)",
                               entity);
        if (const std::string* word = json_member_str(s, "do")) {
            bool known = std::any_of(rows->begin(), rows->end(), [&](const auto& r) { return r.first == *word; });
            if (!known) return fmt::format("'{}' is not something {} does", *word, entity);
        }
        return std::nullopt;
    }
    return fmt::format("'{}' is not one of Home Assistant's actions here", id);
}

// The handle, id and settings are taken by value, because the coroutine still needs them after it
// is suspended. Running the check again here is what allows the later steps to rely on well-formed
// settings.
asio::awaitable<VerbResult> ha_run_verb(std::shared_ptr<HaHandle> h, std::string id, Json s) {
    if (auto broken = ha_verb_check(id, s)) co_return std::unexpected(error_from_text(*broken));
    // The sender is copied, so no lock is held during the wait.
    std::optional<ChannelSender<std::string>> sender = h ? h->sender.copy() : std::nullopt;
    if (!sender) co_return std::unexpected(error_from_text(kNotConnected));
    const std::string entity(json_str(s, "entity"));
    std::string domain, service;
    Json data = Json::object();
    if (id == "ha.service") {
        // The check above has already accepted this same data, so the result holds a value.
        data = *ha_service_data(s);
        std::string_view text = json_str(s, "service");
        auto dot = text.find('.');
        if (dot != std::string_view::npos) {
            domain = std::string(text.substr(0, dot));
            service = std::string(text.substr(dot + 1));
        }
    } else {
        const std::string* word = json_member_str(s, "do");
        std::tie(domain, service) = ha_entity_service(entity, word);
        // The state is copied out under the lock. An entity with no kept state gives null, which
        // the branches below treat as having no attributes and no state text.
        Json last = h->entity_states.with([&](auto& m) {
            auto it = m.find(entity);
            return it == m.end() ? Json() : it->second;
        });
        const bool plain = !word || word->empty();
        if (domain == "climate" && (plain || *word == "warmer" || *word == "cooler")) {
            static const Json kNull;
            const Json* attrs = last.is_object() ? json_member(last, "attributes") : nullptr;
            const Json& a = attrs ? *attrs : kNull;
            // Only "cooler" goes down; a thermostat button without a word goes up.
            bool up = !(word && *word == "cooler");
            std::optional<double> next = ha_climate_step(a, up);
            if (!next) {
                // A thermostat whose range is upside down has no set point to step to.
                bool upside = number(a, "temperature") && number(a, "min_temp") && number(a, "max_temp") &&
                              *number(a, "min_temp") > *number(a, "max_temp");
                co_return std::unexpected(error_from_text(
                    upside ? fmt::format("{} has no valid temperature range", entity)
                           : fmt::format("{} has no target temperature to change", entity)));
            }
            service = "set_temperature";
            data = Json{{"temperature", *next}};
        } else if (domain == "lock" && (plain || *word == "toggle")) {
            const std::string* st = last.is_object() ? json_member_str(last, "state") : nullptr;
            // Only a state known to be "locked" leads to unlocking. Any other, including "jammed"
            // or none kept, sends "lock".
            service = st && *st == "locked" ? "unlock" : "lock";
        }
    }
    // The atomic add gives concurrent calls different ids, so each reply finds its own waiter.
    const uint64_t n = h->next_id.fetch_add(1);
    Json request{{"id", n}, {"type", "call_service"}, {"domain", domain}, {"service", service}};
    // Without an entity the target is left out altogether, and so is empty service data below.
    if (!entity.empty()) request["target"] = Json{{"entity_id", entity}};
    if (data.is_object() && !data.empty()) request["service_data"] = data;
    auto exchange = tool_exchange<uint64_t>(h->pending, n, json_dump(request), *sender, kTexts);
    std::expected<Json, VerbError> reply = co_await std::move(exchange);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    const Json* ok = json_member(*reply, "success");
    // Only a boolean true counts as success; a missing or differently typed member is reported as
    // a refusal.
    if (ok && ok->is_boolean() && ok->get<bool>()) co_return VerbResult{};
    const Json* err = json_member(*reply, "error");
    const std::string* message = err && err->is_object() ? json_member_str(*err, "message") : nullptr;
    co_return std::unexpected(error_from_text(fmt::format("Home Assistant refused {}.{} on {}: {}", domain, service,
                                                          entity, message ? *message : "no reason given")));
}

void ha_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = ha_verb_check;
    row.run = tool_verb_run<HaHandle, &IntegrationHub::homeassistant, ha_run_verb>;
    // The hub's handle may not exist yet, so it is tested before it is dereferenced.
    row.connected = [](IntegrationHub& hub) { return hub.homeassistant && ha_is_connected(*hub.homeassistant); };
    table.add(RouterFamily::Ha, std::move(row));
}

}  // namespace morvik
