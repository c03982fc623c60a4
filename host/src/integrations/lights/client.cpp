/*
 * Asks five kinds of light for their state over the network, keeps the published keys in step with
 * the answers, and adds and removes saved lights. Each kind's probe reduces its answer to a list
 * of readings: a Hue bridge can give many, the other kinds give one. A refresh probes the devices
 * one after another, sorts them into answered, too long and failed, then publishes once and
 * replaces the entries. An add or a removal changes the list, saves it off the I/O threads, undoes
 * its own change if the save fails, and otherwise refreshes before it returns the view.
 */
#include "integrations/lights/client.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/memory.hpp"
#include "core/race_point.hpp"
#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/common/http_call.hpp"
#include "integrations/common/outside_name.hpp"
#include "integrations/lights/elgato_nanoleaf.hpp"
#include "integrations/lights/govee.hpp"
#include "integrations/lights/hue.hpp"
#include "integrations/lights/keys.hpp"
#include "integrations/lights/lifx_packet.hpp"
#include "net/lanhttp.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

// A missing path makes at() throw, which becomes null here. The result points into `v`, so `v`
// must outlive it.
const Json* pointer_at(const Json& v, const char* p) {
    try {
        const Json& got = v.at(Json::json_pointer(p));
        return &got;
    } catch (...) {
        return nullptr;
    }
}

// Only the integer 1 counts: true, 1.0 and a missing value all give false.
bool is_one(const Json* v) { return v && v->is_number_integer() && json_as_int(*v) == std::optional<int64_t>(1); }

// Turns a 0 to 100 brightness into 0 to 1, so 50 gives 0.5; a missing or non-number value gives 0.
double hundredth(const Json* v) { return v && v->is_number() ? v->get<double>() / 100.0 : 0.0; }

// The device is taken by reference in a coroutine that doesn't start until it is awaited, so the
// caller must keep it alive until then. The probes do, by holding their own copy. The same goes
// for get_text.
asio::awaitable<HttpResult<LanJsonAnswer>> get(const Device& d, std::string path) {
    auto op = lan_request_json(LanRequest{"GET", d.host, d.port, std::move(path), std::nullopt});
    HttpResult<LanJsonAnswer> r = co_await std::move(op);
    co_return r;
}

asio::awaitable<HttpResult<LanAnswer>> get_text(const Device& d, std::string path) {
    auto op = lan_request(LanRequest{"GET", d.host, d.port, std::move(path), std::nullopt});
    HttpResult<LanAnswer> r = co_await std::move(op);
    co_return r;
}

// An answer's body as JSON: null when empty or not JSON.
Json body_json(std::string_view text) {
    std::string_view body = trim_space(text);
    return body.empty() ? Json() : json_try_parse(body).value_or(Json());
}

// Runs `f` on the handle's blocking pool (here when there is none): what
// costs as much as a peer's answer is long, or waits on the disk, never
// holds an I/O thread.
template <class F>
asio::awaitable<std::invoke_result_t<F>> off_io(const std::shared_ptr<LightsHandle>& h, F f) {
    if (!h->pool) co_return f();
    auto job = h->pool->run(std::move(f));
    auto out = co_await std::move(job);
    co_return out;
}

// A bridge's answers are read (parsed, sorted, its scenes grouped) off the
// I/O threads: a bridge that lists thousands of groups and scenes costs the
// surfaces nothing.
asio::awaitable<HttpResult<std::vector<LightReading>>> probe_hue(std::shared_ptr<LightsHandle> h, Device d) {
    // The token becomes part of the request path, so one that fails the key test ends the probe
    // before a request is made.
    if (!light_key_ok(d.token)) co_return fail(std::string(kHueKeyGoneText));
    const std::string base = "/api/" + d.token;
    auto lights_op = get_text(d, base + "/lights");
    HttpResult<LanAnswer> lights_text = co_await std::move(lights_op);
    if (!lights_text) co_return std::unexpected(std::move(lights_text).error());
    // The size is noted before the body is moved into the parsing job below.
    std::size_t answered = lights_text->body.size();
    auto parse_op = off_io(h, [body = std::move(lights_text->body)] { return body_json(body); });
    Json lights = co_await std::move(parse_op);
    // An array whose first item holds error type 1 means the bridge no longer takes the key. This
    // is tested before groups and scenes are asked for, so a lost key costs one request.
    if (lights.is_array() && !lights.empty() && is_one(pointer_at(lights[0], "/error/type")))
        co_return fail(std::string(kHueKeyGoneText));
    auto groups_op = get_text(d, base + "/groups");
    HttpResult<LanAnswer> groups = co_await std::move(groups_op);
    if (!groups) co_return std::unexpected(std::move(groups).error());
    auto scenes_op = get_text(d, base + "/scenes");
    HttpResult<LanAnswer> scenes = co_await std::move(scenes_op);
    if (!scenes) co_return std::unexpected(std::move(scenes).error());
    answered += groups->body.size() + scenes->body.size();
    // The job owns all it reads, so nothing in it refers to this coroutine's frame. It is mutable
    // so that it can clear the parsed lights itself.
    auto read_op = off_io(h, [d, lights = std::move(lights), groups = std::move(*groups),
                              scenes = std::move(*scenes)]() mutable {
        race_point("lights.hue_reading");
        HueCapped capped;
        std::vector<LightReading> r = lights_hue_entries(d, lights, body_json(groups.body), body_json(scenes.body), &capped);
        // Dropped at once, on this thread rather than the caller's.
        lights = Json();
        return std::pair{std::move(r), capped};
    });
    auto read = co_await std::move(read_op);
    std::vector<LightReading> readings = std::move(read.first);
    // The answers and their parse are gone by now: a bridge that lists the
    // same thousands each time changes no key, so nothing else would have
    // the heap looked at.
    if (answered >= kMemoryBigReply) memory_look_soon();
    if (read.second.any()) {
        // insert reports true only the first time this bridge's id goes in, so the limit is logged
        // once per bridge rather than at each poll.
        const bool first = h->capped_told.with([&](auto& told) { return told.insert(d.id).second; });
        if (first)
            log_line("lights", fmt::format("the Hue bridge {} lists more than Morvik Deck keeps (at most {} lights, "
                                           "{} rooms and zones, {} scenes each, one light per id); the rest are left out",
                                           log_escape(d.name), kHueLightsMost, kHueGroupsMost, kHueScenesMost));
    }
    co_return std::move(readings);
}

asio::awaitable<Result<std::vector<LightReading>>> probe_lifx(Device d) {
    auto op = lifx_exchange(d.host, d.port, d.target, lifx::kGet, {}, lifx::kState);
    Result<std::string> payload = co_await std::move(op);
    if (!payload) co_return fail(payload.error());
    // The last field read is the two-byte power value at byte 10, so the payload needs 12 bytes.
    if (payload->size() < 12) co_return fail("it sent a state too short to read");
    // The 16-bit level is scaled to 0 to 1: 65535 gives 1.0 and 32768 about 0.5.
    double level = lifx_u16(*payload, 4) / 65535.0;
    bool on = lifx_u16(*payload, 10) != 0;
    co_return device_reading(d, on, level);
}

asio::awaitable<HttpResult<std::vector<LightReading>>> probe_elgato(Device d) {
    auto op = get(d, "/elgato/lights");
    HttpResult<LanJsonAnswer> got = co_await std::move(op);
    if (!got) co_return std::unexpected(std::move(got).error());
    // Only the first light in the answer is read.
    const Json* light = pointer_at(got->value, "/lights/0");
    if (!light) co_return fail("it sent no light");
    // The first item may be something other than an object, which is tested before members are
    // looked up. Without the members the light reads as off at level 0.
    const Json* on = light->is_object() ? json_member(*light, "on") : nullptr;
    const Json* bri = light->is_object() ? json_member(*light, "brightness") : nullptr;
    co_return device_reading(d, is_one(on), hundredth(bri));
}

asio::awaitable<HttpResult<std::vector<LightReading>>> probe_nanoleaf(Device d) {
    if (!light_key_ok(d.token)) co_return fail(std::string(kNanoleafTokenGoneText));
    auto op = get(d, "/api/v1/" + d.token + "/");
    HttpResult<LanJsonAnswer> got = co_await std::move(op);
    if (!got) co_return std::unexpected(std::move(got).error());
    // Both refusals are reported as a lost token, not as a device that failed to answer.
    if (got->status == 401 || got->status == 403) co_return fail(std::string(kNanoleafTokenGoneText));
    std::vector<std::pair<std::string, std::string>> scenes = nanoleaf_effect_scenes(got->value);
    const Json* on = pointer_at(got->value, "/state/on/value");
    bool is_on = on && on->is_boolean() && on->get<bool>();
    co_return device_reading(d, is_on, hundredth(pointer_at(got->value, "/state/brightness/value")), std::move(scenes));
}

bool address_ok(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    for (size_t i = 0; i < host.size();) {
        // utf8_next moves `i` past the character it reads, which is why the loop has no step of
        // its own. Whole characters are tested, so spaces and control characters outside ASCII are
        // refused too.
        char32_t c = utf8_next(host, i);
        if (c == '/' || is_control(c) || is_unicode_space(c)) return false;
    }
    return true;
}

// Allows 1 to 48 lowercase letters, digits and underscores. An add given any other id derives one
// from the kind and address instead.
bool id_ok(std::string_view id) {
    if (id.empty() || id.size() > 48) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::string trimmed(const Json& req, std::string_view key) { return std::string(json_str(req, key)); }

// A saved light a request took out, and where it stood.
struct Placed {
    // The index in the list before anything was taken out.
    std::size_t at;
    Device device;
};

std::vector<Placed> take_out(std::vector<Device>& list, std::string_view id) {
    std::vector<Placed> out;
    // Copies are recorded before the erase, so each index refers to the full list and they come
    // out in ascending order, which put_back relies on.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].id == id) out.push_back(Placed{i, list[i]});
    std::erase_if(list, [&](const Device& x) { return x.id == id; });
    return out;
}

// Puts lights back where they stood (as near as the list's length allows),
// unless the list holds their id again by now.
void put_back(std::vector<Device>& list, std::vector<Placed> taken) {
    for (Placed& p : taken) {
        if (std::any_of(list.begin(), list.end(), [&](const Device& x) { return x.id == p.device.id; })) continue;
        // Restoring from the lowest index up makes later ones fit again: with B (1) and D (3)
        // taken from A B C D E, B goes back in at 1, and then 3 is D's old place. An index past
        // the end becomes an append.
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(p.at, list.size())), std::move(p.device));
    }
}

}  // namespace

asio::awaitable<Status> lights_save_off_io(std::shared_ptr<LightsHandle> h) {
    // The job holds its own reference to the handle, so the handle lives as long as the save does.
    auto op = off_io(h, [h] { return lights_save(*h); });
    Status saved = co_await std::move(op);
    co_return saved;
}

// Builds the single reading of a device that is one light: the entry's id and its device are both
// the saved device's id.
std::vector<LightReading> device_reading(const Device& d, bool on, double level,
                                         std::vector<std::pair<std::string, std::string>> scenes) {
    LightReading r;
    r.entry.id = d.id;
    r.entry.name = d.name;
    r.entry.device = d.id;
    r.entry.kind = d.kind;
    r.entry.scenes = std::move(scenes);
    r.on = on;
    r.level = level;
    return {std::move(r)};
}

asio::awaitable<HttpResult<std::vector<LightReading>>> light_probe(std::shared_ptr<LightsHandle> h, Device d) {
    // Starts as a failure, so a kind that matches no branch is reported as unknown.
    HttpResult<std::vector<LightReading>> r = fail("unknown kind " + d.kind);
    if (d.kind == "hue") {
        auto op = probe_hue(h, d);
        r = co_await std::move(op);
    } else if (d.kind == "lifx") {
        // LIFX and Govee return a plain Result, so their value or error is carried over into the
        // HTTP result by hand.
        auto op = probe_lifx(d);
        Result<std::vector<LightReading>> l = co_await std::move(op);
        if (l) r = std::move(*l);
        else r = fail(l.error());
    } else if (d.kind == "govee") {
        auto op = govee_status(*h, d);
        Result<GoveeStatus> s = co_await std::move(op);
        if (s) r = device_reading(d, s->on, s->level);
        else r = fail(s.error());
    } else if (d.kind == "elgato") {
        auto op = probe_elgato(d);
        r = co_await std::move(op);
    } else if (d.kind == "nanoleaf") {
        auto op = probe_nanoleaf(d);
        r = co_await std::move(op);
    }
    co_return r;
}

// One pass over the saved lights, used by the poll loop and after each add and removal. The
// devices are probed in turn, so a slow one delays those after it.
asio::awaitable<void> lights_refresh(std::shared_ptr<LightsHandle> h) {
    auto take = h->refresh_permit.acquire();
    AsyncPermit::Held held = co_await std::move(take);
    // Read only once the permit is held: a refresh that had to wait sees the list as it is now,
    // including the change that asked for it.
    std::vector<Device> devices = lights_devices(*h);
    std::vector<LightReading> readings;
    // The entries of the lights that did not answer: shown gone until they
    // answer again, unlike those of a removed light or a bridge's former
    // entries, whose keys leave.
    std::set<std::string, std::less<>> dark;
    // The entries of the lights whose answer was longer than the host reads:
    // they answer, so what they showed stays as it was and presses reach them.
    std::set<std::string, std::less<>> kept_as_shown;
    // The entries of the previous pass. The list is replaced as a whole at the end, so what must
    // survive has to be copied from here.
    const std::vector<LightEntry> before = h->entries.copy();
    std::vector<LightEntry> held_entries;
    for (const Device& d : devices) {
        auto op = light_probe(h, d);
        HttpResult<std::vector<LightReading>> got = co_await std::move(op);
        std::string status = "Connected";
        if (!got && got.error().too_big) {
            status = http_failed_status(d.name, "its state", got.error(), {});
            h->shown.with([&](auto& m) {
                // These are the ids from the last answer that could be read. A light that has had
                // none since it was added has nothing to keep.
                if (auto it = m.find(d.id); it != m.end()) kept_as_shown.insert(it->second.begin(), it->second.end());
            });
            for (const LightEntry& e : before)
                if (e.device == d.id && kept_as_shown.contains(e.id)) held_entries.push_back(e);
        } else if (got) {
            std::vector<std::string> ids;
            ids.reserve(got->size());
            // The ids are collected before the readings are moved away below.
            for (const LightReading& r : *got) ids.push_back(r.entry.id);
            // Replacing the ids makes stale ones leave: if a bridge showed 1, 2 and 3 and now
            // answers with 1 and 2, then 3 is in neither the readings nor the two sets.
            h->shown.with([&](auto& m) { m[d.id] = std::move(ids); });
            readings.insert(readings.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
        } else {
            status = got.error().message();
            // The remembered ids are left as they are, so a light that fails for many passes is
            // still shown gone on each of them.
            h->shown.with([&](auto& m) {
                if (auto it = m.find(d.id); it != m.end()) dark.insert(it->second.begin(), it->second.end());
            });
        }
        // A light's failure is told once, again when it changes, and its
        // return: a light that stays dark costs the log nothing per pass.
        const bool changed = h->statuses.with([&](auto& m) {
            // A first "Connected" is silent and a first failure is told. The run connected,
            // failed, failed the same way, connected logs nothing, a line, nothing, a line.
            auto [at, added] = m.try_emplace(d.id, status);
            if (added) return status != "Connected";
            if (at->second == status) return false;
            at->second = status;
            return true;
        });
        if (changed) logf("lights", "{}: {}", log_cut(d.name), log_escape(status));
    }
    // Forgets the ids of devices that are no longer saved, as nothing else in the pass would drop
    // them.
    h->shown.with([&](auto& m) {
        std::erase_if(m, [&](const auto& kv) {
            return std::none_of(devices.begin(), devices.end(), [&](const Device& d) { return d.id == kv.first; });
        });
    });
    // Must come before the loop below, which moves the entries out of the readings.
    lights_publish(*h->state, readings, dark, kept_as_shown);
    std::vector<LightEntry> entries;
    entries.reserve(readings.size() + held_entries.size());
    for (LightReading& r : readings) entries.push_back(std::move(r.entry));
    for (LightEntry& e : held_entries) entries.push_back(std::move(e));
    h->entries.set(std::move(entries));
}

asio::awaitable<void> lights_poll_task(std::shared_ptr<LightsHandle> h) {
    for (;;) {
        auto refresh = lights_refresh(h);
        co_await std::move(refresh);
        // The pause starts after the pass has ended, so a slow pass pushes the next one back
        // instead of overlapping it.
        auto pause = async_sleep(kLightsPollPause);
        co_await std::move(pause);
    }
}

void lights_start(std::shared_ptr<LightsHandle> h, std::optional<std::filesystem::path> path,
                  asio::any_io_executor ex) {
    // When the load returns false, no poll task is started.
    if (!lights_load(*h, std::move(path))) return;
    asio::co_spawn(ex, lights_poll_task(std::move(h)), asio::detached);
}

// The steps run from cheap to lasting: check the request, get a key or target where the kind needs
// one, probe the light, and only then change and save the list. A light whose state can't be read
// is therefore not saved.
asio::awaitable<Result<Json>> lights_add(std::shared_ptr<LightsHandle> h, Json request) {
    Device d;
    d.host = trimmed(request, "host");
    if (!address_ok(d.host)) co_return fail(std::string(kLightAddressText));
    d.kind = trimmed(request, "kind");
    // A default port of 0 marks a kind that isn't supported.
    if (light_default_port(d.kind) == 0) co_return fail(std::string(kLightKindText));
    d.port = light_default_port(d.kind);
    if (const Json* p = json_member(request, "port"); p && p->is_number_integer()) {
        std::optional<uint64_t> v = json_as_uint(*p);
        // A port outside 1 to 65535 is ignored rather than refused: 70000 leaves the kind's
        // default in place.
        if (v && *v >= 1 && *v <= 65535) d.port = static_cast<uint16_t>(*v);
    }
    std::string id = trimmed(request, "id");
    // The fallback depends only on kind and address, so adding the same light again without an id
    // replaces it instead of listing it twice.
    d.id = id_ok(id) ? id : key_segment(d.kind + "_" + d.host);
    std::string name = trimmed(request, "name");
    // A light without a name is called by its kind, and names are cut to 64 characters.
    d.name = std::string(take_chars(name.empty() ? std::string_view(d.kind) : std::string_view(name), 64));
    d.target = trimmed(request, "target");

    if (d.kind == "hue") {
        // Asks the bridge for a new key, which arrives as the username of the answer's first item.
        auto op = lan_request_json(LanRequest{"POST", d.host, d.port, "/api", Json{{"devicetype", "morvik_deck#pc"}}});
        Result<LanJsonAnswer> got = co_await std::move(op);
        if (!got) co_return fail(got.error());
        // Stands in when the answer is not a filled array. Being an object that lasts, it lets
        // `first` be a reference in both cases, and the pointers taken from it stay valid.
        static const Json kNull;
        const Json& first = got->value.is_array() && !got->value.empty() ? got->value[0] : kNull;
        const Json* user = pointer_at(first, "/success/username");
        const Json* error_type = pointer_at(first, "/error/type");
        if (user && user->is_string() && light_key_ok(user->get<std::string>())) {
            d.token = user->get<std::string>();
        } else if (error_type && error_type->is_number_integer() &&
                   json_as_int(*error_type) == std::optional<int64_t>(101)) {
            // Only error 101 gets the link text; other errors, and a key that fails the test, get
            // the no-key text.
            co_return fail(std::string(kHueLinkText));
        } else {
            co_return fail(std::string(kHueNoKeyText));
        }
    } else if (d.kind == "nanoleaf") {
        auto op = lan_request_json(LanRequest{"POST", d.host, d.port, "/api/v1/new", std::nullopt});
        Result<LanJsonAnswer> got = co_await std::move(op);
        if (!got) co_return fail(got.error());
        const std::string* token = got->value.is_object() ? json_member_str(got->value, "auth_token") : nullptr;
        // The status, the presence of the token and its form must all be right, and failing any of
        // them gives the same text.
        if (got->status != 200 || !token || !light_key_ok(*token)) co_return fail(std::string(kNanoleafHoldText));
        d.token = *token;
    } else if (d.kind == "lifx" && !hex_mac_parse(d.target)) {
        // Reached only when the request held no readable target, so the device at the address is
        // asked for its own.
        auto find = lifx_find_target(d.host, d.port);
        std::optional<LifxTarget> t = co_await std::move(find);
        if (!t) co_return fail("No LIFX light answered at " + d.host + ".");
        d.target = lifx_target_text(*t);
        auto label_op = lifx_label_of(d.host, d.port, *t);
        std::string label = co_await std::move(label_op);
        // A label that isn't blank replaces the name from the request.
        if (!outside_name_blank(label)) d.name = label;
    }

    auto probe = light_probe(h, d);
    HttpResult<std::vector<LightReading>> read = co_await std::move(probe);
    // This light did answer, so it gets a text of its own instead of "didn't answer".
    if (!read && read.error().too_big) co_return fail(http_failed_status(d.name, "its state", read.error(), {}));
    if (!read) co_return fail(d.name + " didn't answer: " + read.error().message());

    // Saved first: a failed write takes back this add alone (the light it
    // replaced returns), never what a scan or another request changed
    // meanwhile.
    std::vector<Placed> replaced;
    h->devices.with([&](std::vector<Device>& list) {
        // An earlier light with the same id is taken out and remembered, then the new one goes to
        // the end of the list. The old one returns to its former place only if the save fails.
        replaced = take_out(list, d.id);
        list.push_back(d);
    });
    race_point("lights.list_changed");
    auto save_op = lights_save_off_io(h);
    Status saved = co_await std::move(save_op);
    if (!saved) {
        h->devices.with([&](std::vector<Device>& list) {
            // This add's light, wherever a scan moved its address to.
            std::erase_if(list, [&](const Device& x) {
                return x.id == d.id && x.kind == d.kind && x.name == d.name && x.token == d.token &&
                       x.target == d.target;
            });
            // Has to follow the erase: put_back skips an id that is still in the list, so the
            // replaced light would otherwise be lost.
            put_back(list, std::move(replaced));
        });
        co_return fail(saved.error());
    }
    // Refreshing first means the returned view already reflects the new light's state.
    auto refresh = lights_refresh(h);
    co_await std::move(refresh);
    co_return lights_view(*h);
}

asio::awaitable<Result<Json>> lights_remove(std::shared_ptr<LightsHandle> h, std::string id) {
    // As with an add, a failed write takes back this removal alone.
    std::vector<Placed> removed;
    // An unknown id takes nothing out, but the save and the refresh still run and the view is
    // returned.
    h->devices.with([&](std::vector<Device>& list) { removed = take_out(list, id); });
    race_point("lights.list_changed");
    auto save_op = lights_save_off_io(h);
    Status saved = co_await std::move(save_op);
    if (!saved) {
        h->devices.with([&](std::vector<Device>& list) { put_back(list, std::move(removed)); });
        co_return fail(saved.error());
    }
    // Done only once the removal is saved. If the same id is added later, its status counts as a
    // first one again.
    h->statuses.with([&](auto& m) { m.erase(id); });
    // The removed light is no longer among the devices, so this pass puts its ids in neither set
    // and its keys leave.
    auto refresh = lights_refresh(h);
    co_await std::move(refresh);
    co_return lights_view(*h);
}

}  // namespace morvik
