/*
 * Asks GoXLR Utility for its status over HTTP and turns the JSON answer into one GoxlrStatus.
 * goxlr_check sends "GetStatus" through goxlr_command, hands the answer to goxlr_parse_status and
 * publishes the result, then sets the status text. The verbs send their own commands through
 * goxlr_command too, and run goxlr_check again afterwards. Parsing is lenient: a missing or
 * mistyped member gives a default or leaves its entry out, and only an answer without a device
 * gives no status.
 */
#include "integrations/goxlr/client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "integrations/common/decimal.hpp"
#include "integrations/common/http_call.hpp"
#include "integrations/common/polled.hpp"
#include "integrations/goxlr/keys.hpp"

namespace morvik {

namespace {

constexpr std::size_t kPresetNameMost = 32;
constexpr std::size_t kProfilesMost = 100;

// A path of members; absent as soon as one is missing.
const Json* at(const Json& v, std::initializer_list<std::string_view> path) {
    // The result points into `v` and nothing is copied, so it must not outlive the answer it was
    // read from.
    const Json* cur = &v;
    for (std::string_view m : path) {
        cur = json_member(*cur, m);
        if (!cur) return nullptr;
    }
    return cur;
}

bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

// A mute state: anything but "Unmuted" (as a text) is muted.
bool muted_state(const Json* v) { return v && v->is_string() && v->get_ref<const std::string&>() != "Unmuted"; }

std::string text_or_empty(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

uint8_t active_preset(const Json* v) {
    // 0 stands for no readable preset. It equals none of the numbers 1 to 6, so every preset key
    // then reads off.
    if (!v || !v->is_string()) return 0;
    std::string_view t = v->get_ref<const std::string&>();
    if (!t.starts_with("Preset")) return 0;
    // Skips the six letters of "Preset": "Preset3" gives 3, while "Preset300" is above 255 and
    // gives 0 instead of wrapping in the uint8_t.
    auto n = decimal_unsigned(t.substr(6));
    return n && *n <= 255 ? uint8_t(*n) : 0;
}

GoxlrEffects effects_read(const Json& e) {
    GoxlrEffects out;
    out.active_preset = active_preset(json_member(e, "active_preset"));
    for (int n = 1; n <= 6; ++n) {
        const Json* name = at(e, {"preset_names", fmt::format("Preset{}", n)});
        // Preset 1 is kept at index 0. A preset without a text name keeps its empty string, so the
        // positions never shift.
        if (name && name->is_string()) out.preset_names[n - 1] = std::string(take_chars(name->get_ref<const std::string&>(), kPresetNameMost));
    }
    out.fx = is_true(json_member(e, "is_enabled"));
    out.robot = is_true(at(e, {"current", "robot", "is_enabled"}));
    out.megaphone = is_true(at(e, {"current", "megaphone", "is_enabled"}));
    out.hardtune = is_true(at(e, {"current", "hard_tune", "is_enabled"}));
    return out;
}

}  // namespace

boost::asio::awaitable<HttpResult<Json>> goxlr_command(std::shared_ptr<GoxlrHandle> h, Json body) {
    std::optional<goxlr::Settings> s = h->settings.copy();
    if (!s) co_return fail("GoXLR is not set up");
    auto op = http_call_send(s->host, s->port, HttpCall{"POST", "/api/command", std::move(body)});
    HttpResult<LanJsonAnswer> got = co_await std::move(op);
    if (!got) co_return std::unexpected(std::move(got).error());
    // An answer with a failing HTTP status is turned into an error here, so callers only ever
    // parse the body of a successful one.
    if (!http_status_ok(got->status)) co_return fail(fmt::format("GoXLR Utility answered {}", got->status));
    co_return std::move(got->value);
}

std::optional<GoxlrStatus> goxlr_parse_status(const Json& answer) {
    const Json* status = json_member(answer, "Status");
    if (!status) return std::nullopt;
    const Json* mixers = json_member(*status, "mixers");
    if (!mixers || !mixers->is_object() || mixers->empty()) return std::nullopt;
    // nlohmann's objects are ordered by key bytes: the first is the followed device.
    auto first = mixers->begin();
    const Json& mixer = first.value();
    GoxlrStatus st;
    st.serial = first.key();
    for (std::string_view f : {"A", "B", "C", "D"}) {
        GoxlrFader fader;
        fader.fader = std::string(f);
        fader.channel = text_or_empty(at(mixer, {"fader_status", f, "channel"}));
        fader.muted = muted_state(at(mixer, {"fader_status", f, "mute_state"}));
        st.faders.push_back(std::move(fader));
    }
    for (std::string_view c : kGoxlrChannels) {
        const Json* v = at(mixer, {"levels", "volumes", c});
        // A channel without a number gets no entry, so its key is not published. Raw levels run
        // from 0 to 255: 51 becomes 0.2, and anything above 255 is held at 1.0.
        if (!v || !v->is_number()) continue;
        st.volumes.push_back(GoxlrVolume{std::string(c), std::clamp(v->get<double>() / 255.0, 0.0, 1.0)});
    }
    // A null "effects" counts as absent. The verbs take the missing value as a device without
    // effects and refuse effect and preset commands.
    if (const Json* e = json_member(mixer, "effects"); e && !e->is_null()) st.effects = effects_read(*e);
    if (const Json* banks = at(mixer, {"sampler", "banks"})) {
        for (std::string_view bank : {"A", "B", "C"})
            for (std::string_view button : {"TopLeft", "TopRight", "BottomLeft", "BottomRight"}) {
                const Json* p = at(*banks, {bank, button, "is_playing"});
                if (p && p->is_boolean())
                    st.samples.push_back(GoxlrSample{std::string(bank), std::string(button), p->get<bool>()});
            }
    }
    st.cough_muted = muted_state(at(mixer, {"cough_button", "state"}));
    st.profile = text_or_empty(json_member(mixer, "profile_name"));
    if (const Json* profiles = at(*status, {"files", "profiles"}); profiles && profiles->is_array()) {
        for (const Json& p : *profiles) {
            // Counts the names kept, not the entries seen, so entries that aren't texts don't use
            // up the limit.
            if (st.profiles.size() == kProfilesMost) break;
            if (p.is_string()) st.profiles.push_back(p.get<std::string>());
        }
    }
    return st;
}

boost::asio::awaitable<void> goxlr_check(std::shared_ptr<GoxlrHandle> h) {
    if (!h->settings.present()) {
        h->status.set(h->settings.unset_status(kGoxlrNotSetUp));
        goxlr_publish(*h, std::nullopt);
        co_return;
    }
    auto op = goxlr_command(h, Json("GetStatus"));
    HttpResult<Json> got = co_await std::move(op);
    if (!got) {
        // An answer over the size limit is handled apart from a silent Utility: when the helper
        // takes the error, this check ends without publishing a disconnect.
        if (polled_too_big(*h, got.error(), "GoXLR Utility", "its status", "goxlr.connected")) co_return;
        h->status.set(kGoxlrNotAnswering);
        goxlr_publish(*h, std::nullopt);
        co_return;
    }
    std::optional<GoxlrStatus> status = goxlr_parse_status(*got);
    // Read before `status` is moved into the publish call.
    const bool connected = status.has_value();
    // The device's state first: whoever reads "connected" finds it there.
    goxlr_publish(*h, std::move(status));
    // A "Status" member without a device means the Utility runs with nothing plugged in; without
    // that member, another program answered.
    if (!connected) h->status.set(json_member(*got, "Status") ? kGoxlrNoDevice : kGoxlrSomethingElse);
    else h->status.set(kGoxlrConnected);
}

}  // namespace morvik
