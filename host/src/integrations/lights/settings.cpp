/*
 * Reads, checks and writes the saved lights, and builds the JSON views shown of them. At start,
 * `lights_load` passes the file through `settings_parse` into the handle's device list; after a
 * change, `lights_save` copies that list back out through `settings_text`. The handle's lists are
 * guarded one by one, so a function that needs several takes separate copies, which may come from
 * slightly different moments. Loading has to come before saving, since it's what gives the handle
 * its file path.
 */
#include "integrations/lights/settings.hpp"

#include <set>

#include <fmt/format.h>

#include "core/blocking.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "integrations/common/settings_cell.hpp"
#include "net/mdns_browser.hpp"

namespace morvik {

namespace {

// Finds a member named twice at the top of the file or inside one of the
// lights of "devices": a parsed value keeps only one of them.
class RepeatedMembers : public nlohmann::json_sax<Json> {
public:
    // Set at the first repeated name and never cleared; it's the scan's only result.
    bool twice = false;
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        // An object is checked when it is the root or when exactly two levels are open, the root
        // at its "devices" member and an array. So {"devices":[{"id":"a","id":"b"}]} is caught,
        // while a repeat inside an object nested in a light is not.
        bool checked = stack_.empty() || (stack_.size() == 2 && !stack_[1].object && stack_[0].key == "devices");
        stack_.push_back({true, checked, {}, {}});
        return true;
    }
    bool end_object() override { return pop(); }
    bool start_array(std::size_t) override {
        stack_.push_back({false, false, {}, {}});
        return true;
    }
    bool end_array() override { return pop(); }
    bool key(string_t& k) override {
        Frame& f = stack_.back();
        // `insert` reports false when the name is already in this object's set. Each object has
        // its own set, so two lights may both have an "id".
        if (f.checked && !f.keys.insert(k).second) twice = true;
        // Remembered so that `start_object` can tell which root member the array it sits in
        // belongs to.
        f.key = k;
        // Returning false stops the parse, as nothing after the first repeat matters.
        return !twice;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool object;
        bool checked;
        std::set<std::string> keys;
        std::string key;
    };
    bool value() { return true; }
    bool pop() {
        stack_.pop_back();
        return true;
    }
    std::vector<Frame> stack_;
};

// Errors are swallowed because `settings_parse` calls this only after the text was read
// successfully; only the flag counts here.
bool repeated_members(std::string_view text) {
    RepeatedMembers scan;
    try {
        (void)Json::sax_parse(text.begin(), text.end(), &scan, nlohmann::detail::input_format_t::json, false);
    } catch (...) {
    }
    return scan.twice;
}

// The light at `at` (0 for the first) of "devices".
Result<Device> device_read(const Json& v, size_t at) {
    // Positions are told from 1, so the light at index 0 is called "devices" 1.
    auto refused = [&](std::string_view member, std::string_view kind) {
        return std::unexpected(settings_refused(
            fmt::format("\"{}\" of the light at \"devices\" {} must be {}", member, at + 1, kind)));
    };
    if (!v.is_object())
        return std::unexpected(settings_refused(fmt::format("the light at \"devices\" {} must be an object", at + 1)));
    Device d;
    for (auto [member, into] : {std::pair{"id", &d.id}, std::pair{"kind", &d.kind}, std::pair{"name", &d.name},
                                std::pair{"host", &d.host}}) {
        const std::string* m = json_member_str(v, member);
        if (!m) return refused(member, "text");
        *into = *m;
    }
    const Json* port = json_member(v, "port");
    // A number written as 80.0 is a floating-point value in the parsed JSON and is refused like
    // text would be.
    std::optional<uint64_t> p = port && port->is_number_integer() ? json_as_uint(*port) : std::nullopt;
    // The range is tested before the cast below, which would otherwise turn 65536 into port 0.
    if (!p || *p > 65535) return refused("port", "a whole number from 0 to 65535");
    d.port = static_cast<uint16_t>(*p);
    for (auto [member, into] : {std::pair{"token", &d.token}, std::pair{"target", &d.target}}) {
        const Json* m = json_member(v, member);
        // Token and target may be absent, since not every kind uses them; they then stay empty.
        // The four texts above are required.
        if (!m) continue;
        if (!m->is_string()) return refused(member, "text");
        *into = m->get<std::string>();
    }
    return d;
}

}  // namespace

namespace lights {

Result<Settings> settings_parse(std::string_view text) {
    Result<Json> doc = plain_json_read(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    if (!doc->is_object()) return std::unexpected(settings_refused("it must be a JSON object ({ ... })"));
    if (repeated_members(text)) return std::unexpected(settings_refused("a member is given twice"));
    Settings s;
    const Json* list = json_member(*doc, "devices");
    // An object without "devices" is a valid file with no lights.
    if (!list) return s;
    if (!list->is_array()) return std::unexpected(settings_member_refused("devices", "a list of lights"));
    for (size_t i = 0; i < list->size(); ++i) {
        Result<Device> d = device_read((*list)[i], i);
        // One bad light refuses the whole file; no partial list is returned.
        if (!d) return std::unexpected(std::move(d).error());
        s.devices.push_back(std::move(*d));
    }
    return s;
}

// The token is written in plain text here; the sealing is left to `vault_save`.
std::string settings_text(const Settings& s) {
    OrderedJson list = OrderedJson::array();
    for (const Device& d : s.devices) {
        OrderedJson o = OrderedJson::object();
        o["id"] = d.id;
        o["kind"] = d.kind;
        o["name"] = d.name;
        o["host"] = d.host;
        o["port"] = d.port;
        o["token"] = d.token;
        o["target"] = d.target;
        list.push_back(std::move(o));
    }
    OrderedJson doc = OrderedJson::object();
    doc["devices"] = std::move(list);
    return json_pretty(doc);
}

}  // namespace lights

std::shared_ptr<LightsHandle> lights_new(StateHandle state) {
    auto h = std::make_shared<LightsHandle>(std::move(state));
    h->mdns_start = [](const MdnsBrowserPlace& place) { return mdns_browser_start(place); };
    h->pool = blocking_pool_new();
    return h;
}

bool lights_load(LightsHandle& h, std::optional<std::filesystem::path> path) {
    // The atomic exchange lets just one caller through, even when two arrive together.
    if (h.started.exchange(true)) return false;
    if (path) {
        SettingsFileRead read;
        // When parsing gives nothing, the device list stays empty, and if the file was kept aside,
        // its place and problem go into the status.
        if (auto s = settings_file_parse<lights::Settings>(*path, lights::settings_parse, read))
            h.devices.set(std::move(s->devices));
        if (read.kept_as) h.file_status.set(settings_damaged_status(kLightsNoneSaved, *read.kept_as, read.problem));
    }
    // Set even when there is no path; saves then succeed without writing and the lights last only
    // for this run.
    h.settings_file.set(std::move(path));
    return true;
}

Status lights_save(LightsHandle& h) {
    return h.settings_file.with([&](const std::optional<std::filesystem::path>& path) -> Status {
        if (!path) return {};
        // The list is copied under the file's lock: of two saves racing, the
        // one that writes last writes the newer list. (Nothing takes the
        // file's lock while holding the list's.)
        lights::Settings s{h.devices.copy()};
        Status saved = vault_save(*path, lights::settings_text(s));
        // A failed save leaves the earlier status in place.
        if (saved) h.file_status.set({});
        return saved;
    });
}

// Memory is emptied before the save, so the lights are gone from this run even when the returned
// status is a failure.
Status lights_clear(LightsHandle& h) {
    h.devices.set({});
    h.statuses.with([](auto& m) { m.clear(); });
    return lights_save(h);
}

std::vector<Device> lights_devices(LightsHandle& h) { return h.devices.copy(); }
std::vector<LightEntry> lights_entries(LightsHandle& h) { return h.entries.copy(); }
bool lights_set_up(LightsHandle& h) { return !h.devices.copy().empty(); }

uint16_t light_default_port(std::string_view kind) {
    if (kind == "hue") return 80;
    if (kind == "lifx") return 56700;
    if (kind == "govee") return 4003;
    if (kind == "elgato") return 9123;
    if (kind == "nanoleaf") return 16021;
    return 0;
}

// Letters, digits, "-" and "_" have no special meaning in a path, so a key that passes can't add a
// segment or a query to the request.
bool light_key_ok(std::string_view key) {
    if (key.empty() || key.size() > 128) return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Json lights_view(LightsHandle& h) {
    auto statuses = h.statuses.copy();
    std::vector<Device> devices = h.devices.copy();
    Json added = Json::array();
    for (const Device& d : devices) {
        auto it = statuses.find(d.id);
        added.push_back({{"id", d.id},
                         {"kind", d.kind},
                         {"name", d.name},
                         {"host", d.host},
                         {"status", it == statuses.end() ? std::string(kLightsReading) : it->second}});
    }
    std::vector<Device> found = h.found.copy();
    Json view{{"t", "lights"}, {"added", std::move(added)}, {"found", lights_found_entries(found, devices)}};
    // The member is left out altogether when there is nothing to tell.
    if (std::string status = h.file_status.copy(); !status.empty()) view["status"] = std::move(status);
    return view;
}

Json lights_found_entries(const std::vector<Device>& found, const std::vector<Device>& saved) {
    std::map<std::string, const Device*, std::less<>> by_id;
    // The map points into `saved`, which must outlive it. Of two saved lights with the same id,
    // `emplace` keeps the first.
    for (const Device& d : saved) by_id.emplace(d.id, &d);
    Json out = Json::array();
    for (const Device& f : found) {
        if (auto it = by_id.find(f.id); it != by_id.end()) {
            const Device& s = *it->second;
            bool keyed = s.kind == "hue" || s.kind == "nanoleaf";
            // A saved light without a key is left out wherever it was found. A saved Hue bridge is
            // left out only at its saved host and port, so one found at a new host is listed
            // again.
            if (!keyed || (s.host == f.host && s.port == f.port)) continue;
        }
        out.push_back({{"id", f.id}, {"kind", f.kind}, {"name", f.name}, {"host", f.host}, {"port", f.port},
                       {"target", f.target}});
    }
    return out;
}

namespace {
void lights_make(IntegrationHub& hub) { hub.lights = lights_new(hub.state); }
// Also false before `lights_make` has given the hub its handle.
bool lights_hub_set_up(IntegrationHub& hub) { return hub.lights && lights_set_up(*hub.lights); }
}  // namespace

HubIntegration lights_hub_entry() { return {lights_make, "lights", lights_hub_set_up}; }

}  // namespace morvik
