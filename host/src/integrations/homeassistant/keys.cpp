/*
 * Turns the states Home Assistant sends into what the host holds and shows: a trimmed copy of each
 * entity's state, its key segment, its "ha.entity." keys, and the sorted list for the library. One
 * entry point takes a single entity's change, the other a whole list; both keep the state first
 * and publish after, so an entity the cap refuses has nothing published by that call. The verbs
 * later read the trimmed copies, while the keys are made from the full state. The maps, the
 * segments and the published state each have their own lock, taken one after another and not
 * nested.
 */
#include "integrations/homeassistant/keys.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/common/outside_name.hpp"
#include "integrations/common/prune.hpp"
#include "integrations/homeassistant/settings.hpp"

namespace morvik {

namespace {

std::string_view domain_of(std::string_view id) { return id.substr(0, id.find('.')); }

// The shape is checked before the domain is cut out. "sensor.hall" passes as a reading and
// "light.hall" as something to drive; "person.anna" is well formed but in neither group, so it is
// dropped.
bool accepted(std::string_view id) {
    if (!is_ha_id(id)) return false;
    std::string_view d = domain_of(id);
    return ha_domain_actions(d).has_value() || ha_reading_domain(d);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The shape check comes first because strtod alone would also take hex, leading blanks, or a
// number with other text after it. The copy gives strtod the closing null a view need not have.
std::optional<double> state_number_of(std::string_view s) {
    if (!ha_state_is_number(s)) return std::nullopt;
    std::string text(s);
    return std::strtod(text.c_str(), nullptr);
}

// What counts as on depends on the domain. A cover that is "closing" is already off, and a
// thermostat is on in any mode but off, so "heat" and "cool" both count; an empty state is off
// everywhere.
bool on_rule(std::string_view domain, std::string_view st) {
    if (domain == "lock") return st == "locked";
    if (domain == "cover") return st == "open" || st == "opening";
    if (domain == "climate") return !st.empty() && st != "off" && st != "unknown" && st != "unavailable";
    if (domain == "media_player") return st == "playing";
    return st == "on";
}

std::string state_text(std::string_view st, const Json& attributes) {
    if (ha_state_is_number(st)) {
        // The number and its unit are the peer's text: each bounded and
        // shown as a name is.
        std::string out = outside_name(st);
        const std::string* unit = attributes.is_object() ? json_member_str(attributes, "unit_of_measurement") : nullptr;
        // A unit that comes out empty adds nothing, so no blank trails the number: "21.5" with
        // "°C" gives "21.5 °C", without a unit just "21.5".
        if (std::string shown = unit ? outside_name(*unit) : std::string(); !shown.empty()) out += " " + shown;
        return out;
    }
    if (st == "clear-night") return "Clear night";
    if (st == "partlycloudy") return "Partly cloudy";
    std::string out(st);
    // Any other state is a word: "not_home" becomes "Not home".
    for (char& c : out)
        if (c == '-' || c == '_') c = ' ';
    if (!out.empty()) {
        // The first character may take several bytes, and its upper case may differ in length, so
        // the text is rebuilt from the new head and what follows byte i.
        size_t i = 0;
        char32_t first = utf8_next(out, i);
        std::string head;
        utf8_append(head, first);
        out = unicode_upper(head) + out.substr(i);
    }
    return outside_name(out);
}

// What the verbs read of a state: its text and the thermostat's numbers. A
// peer's state may carry attributes of any size; none of the rest is kept.
Json kept_state(const Json& state) {
    Json kept = Json::object();
    if (!state.is_object()) return kept;
    if (const std::string* st = json_member_str(state, "state")) kept["state"] = std::string(take_chars(*st, 255));
    const Json* attrs = json_member(state, "attributes");
    if (!attrs || !attrs->is_object()) return kept;
    Json a = Json::object();
    // These four are what the thermostat step and its range check read. A verb that needs another
    // attribute finds it only if its name is added here.
    for (std::string_view name : {"temperature", "min_temp", "max_temp", "target_temp_step"})
        if (const Json* v = json_member(*attrs, name); v && v->is_number()) a[std::string(name)] = *v;
    kept["attributes"] = std::move(a);
    return kept;
}

void publish_keys(HaHandle& h, std::string_view id, const Json& state);

// The segment of a kept entity, which joins the list.
std::string segment_of_kept(HaHandle& h, std::string_view id) {
    return h.segments.with([&](KeySegments& s) {
        s.add(id);
        return s.of(id);
    });
}

// Keeps the entity's state; false when the cap leaves a new entity out.
bool keep_entity(HaHandle& h, std::string_view id, const Json& state) {
    // An entity already held is updated even when the map is full; the cap refuses only new ones.
    const bool kept = h.entity_states.with([&](auto& m) {
        auto it = m.find(id);
        if (it != m.end()) {
            it->second = kept_state(state);
            return true;
        }
        if (m.size() >= kHaEntitiesMost) return false;
        m.emplace(std::string(id), kept_state(state));
        return true;
    });
    // The exchange returns the old value, so of several refused entities only the first writes the
    // line.
    if (!kept && !h.capped.exchange(true))
        logf("homeassistant", "Home Assistant has more than the {} entities Morvik Deck keeps; the rest are left out",
             kHaEntitiesMost);
    return kept;
}

}  // namespace

// Accepts an optional sign, then inf, infinity or nan in any case, or digits with at most one
// point and an optional exponent. "5.", ".5" and "-1e3" pass; "", ".", "1e", "0x10" and "12:30" do
// not, because a digit is needed on some side of the point, another after the "e", and the whole
// text must be used up.
bool ha_state_is_number(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::string rest = lower_ascii(s.substr(i));
    if (rest == "inf" || rest == "infinity" || rest == "nan") return true;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == s.size();
}

Json ha_attr_number(const Json& attributes, std::string_view name) {
    const Json* v = attributes.is_object() ? json_member(attributes, name) : nullptr;
    if (!v || !v->is_number()) return nullptr;
    return state_number(v->get<double>());
}

Json ha_attr_text(const Json& attributes, std::string_view name) {
    const std::string* v = attributes.is_object() ? json_member_str(attributes, name) : nullptr;
    if (!v) return nullptr;
    return outside_name(*v);
}

void ha_publish_entity(HaHandle& h, std::string_view id, const Json& state) {
    if (!accepted(id)) return;
    if (state.is_null()) {
        h.entity_states.with([&](auto& m) {
            if (auto it = m.find(id); it != m.end()) m.erase(it);
        });
        // The segment names the keys to retire, so it is read before the id is removed.
        std::optional<std::string> gone;
        h.segments.with([&](KeySegments& s) {
            if (s.contains(id)) gone = s.of(id);
            s.remove(id);
        });
        // The closing "." ends the prefix at this entity, so a segment that merely starts with the
        // same letters keeps its keys.
        if (gone) h.state->with([&](StateTree& t) { state_retire_prefix(t, "ha.entity." + *gone + "."); });
        return;
    }
    if (!keep_entity(h, id, state)) return;
    publish_keys(h, id, state);
}

namespace {

void publish_keys(HaHandle& h, std::string_view id, const Json& state) {
    const std::string* st_p = state.is_object() ? json_member_str(state, "state") : nullptr;
    // A missing state text is treated as empty: "on" is then false and "num" null.
    const std::string st = st_p ? *st_p : std::string();
    static const Json kNull;
    const Json* attr_p = state.is_object() ? json_member(state, "attributes") : nullptr;
    const Json& attributes = attr_p ? *attr_p : kNull;
    const std::string_view domain = domain_of(id);

    std::vector<std::pair<std::string, Json>> fields;
    fields.emplace_back("on", on_rule(domain, st));
    fields.emplace_back("state", state_text(st, attributes));
    std::optional<double> n = state_number_of(st);
    fields.emplace_back("num", n ? state_number(*n) : Json(nullptr));
    // Without a friendly name this call leaves the "name" key alone.
    if (Json name = ha_attr_text(attributes, "friendly_name"); !name.is_null()) fields.emplace_back("name", name);
    if (domain == "media_player") {
        // Title and artist are published even as null, so the last track's text does not stay once
        // the player stops sending it.
        fields.emplace_back("title", ha_attr_text(attributes, "media_title"));
        fields.emplace_back("artist", ha_attr_text(attributes, "media_artist"));
    } else if (domain == "climate") {
        fields.emplace_back("current", ha_attr_number(attributes, "current_temperature"));
        // A thermostat's "temperature" is its set point, while a weather entity's is the reading,
        // hence "target" here and "current" below.
        fields.emplace_back("target", ha_attr_number(attributes, "temperature"));
    } else if (domain == "weather") {
        fields.emplace_back("current", ha_attr_number(attributes, "temperature"));
    }
    const std::string base = "ha.entity." + segment_of_kept(h, id) + ".";
    h.state->with([&](StateTree& t) {
        for (auto& [field, value] : fields) state_publish(t, base + field, std::move(value));
    });
}

}  // namespace

void ha_read_states(HaHandle& h, const Json& states) {
    // Entities the list no longer holds are forgotten first, so the cap
    // counts only what is there now.
    std::set<std::string, std::less<>> now;
    for (const Json& s : states) {
        const std::string* id = s.is_object() ? json_member_str(s, "entity_id") : nullptr;
        if (!id || !accepted(*id)) continue;
        // The cap counts distinct ids, since the set takes a repeated one once.
        if (now.size() == kHaEntitiesMost) break;
        now.insert(*id);
    }
    KeySegments segments("ha.entity", now);
    std::set<std::string, std::less<>> kept;
    // Pruning works on key segments, not entity ids, so the ids are mapped through the new
    // segments first.
    for (const std::string& id : now) kept.insert(segments.of(id));
    h.entity_states.with([&](auto& m) { std::erase_if(m, [&](const auto& e) { return !now.contains(e.first); }); });
    h.segments.set(std::move(segments));
    h.state->with([&](StateTree& t) { prune_vanished(t, "ha.entity.", kept); });
    std::vector<HaEntity> listed;
    // Entities a button can drive go first, so readings cannot crowd them out. With 390 of them
    // and 1000 sensors, the list of 400 has room for 10 sensors.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Json& s : states) {
            const std::string* id = s.is_object() ? json_member_str(s, "entity_id") : nullptr;
            if (!id || !is_ha_id(*id)) continue;
            std::string_view d = domain_of(*id);
            bool take = pass == 0 ? ha_domain_actions(d).has_value() : ha_reading_domain(d);
            if (!take) continue;
            if (!keep_entity(h, *id, s)) continue;
            publish_keys(h, *id, s);
            // A full list skips only the listing: later entities are still kept and published, so
            // the loop goes on.
            if (listed.size() >= kHaListMax) continue;
            const Json* attrs = json_member(s, "attributes");
            const std::string* fn = attrs && attrs->is_object() ? json_member_str(*attrs, "friendly_name") : nullptr;
            std::string name = outside_name_or(fn ? std::string_view(*fn) : std::string_view(), outside_name(*id));
            listed.push_back({*id, std::move(name), h.segments.with([&](const KeySegments& k) { return k.of(*id); })});
        }
    }
    std::vector<std::pair<std::string, HaEntity>> keyed;
    keyed.reserve(listed.size());
    // The lower-case name is made once per entity, not at each comparison. Both arguments are
    // evaluated before the pair is built, so the name is read before the entity is moved from.
    for (HaEntity& e : listed) keyed.emplace_back(unicode_lower(e.name), std::move(e));
    // The stable sort leaves entities of the same name in the order found, drivable ones before
    // readings.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    listed.clear();
    for (auto& [k, e] : keyed) listed.push_back(std::move(e));
    h.entities.set(std::move(listed));
}

}  // namespace morvik
