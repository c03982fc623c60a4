/*
 * Holds the rules the rest of the integration relies on: which words drive which domain, what an
 * entity id looks like, and how the typed address becomes the WebSocket address. It also creates
 * the handle, starts its one connection task, and gives the view and save of the settings. A save
 * checks the address with the same function that builds the WebSocket address, and stores it in
 * its typed scheme, not as the converted result.
 */
#include "integrations/homeassistant/settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/text.hpp"
#include "integrations/common/tool_settings.hpp"
#include "integrations/homeassistant/client.hpp"
#include "net/wsclient.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

using Row = std::pair<std::string_view, std::string_view>;
// Each row pairs the word a button stores with the service it calls. The first row is the default
// when no word is given, so the order matters.
constexpr Row kSwitchable[] = {{"toggle", "toggle"}, {"on", "turn_on"}, {"off", "turn_off"}};
constexpr Row kRun[] = {{"run", "turn_on"}};
constexpr Row kLock[] = {{"toggle", ""}, {"lock", "lock"}, {"unlock", "unlock"}};
constexpr Row kCover[] = {{"toggle", "toggle"}, {"open", "open_cover"}, {"close", "close_cover"}, {"stop", "stop_cover"}};
constexpr Row kMedia[] = {{"play_pause", "media_play_pause"}, {"next", "media_next_track"},
                          {"previous", "media_previous_track"}, {"volume_up", "volume_up"},
                          {"volume_down", "volume_down"}, {"toggle", "toggle"}};
// Both words name the same service; ha_run_verb works out the temperature that makes them differ.
// As "warmer" is first, a button with no word warms.
constexpr Row kClimate[] = {{"warmer", "set_temperature"}, {"cooler", "set_temperature"}, {"toggle", "toggle"},
                            {"on", "turn_on"}, {"off", "turn_off"}};
constexpr Row kPress[] = {{"press", "press"}};
constexpr Row kAutomation[] = {{"trigger", "trigger"}, {"toggle", "toggle"}, {"on", "turn_on"}, {"off", "turn_off"}};

// The span only points at one of the constant tables above, which live as long as the program, so
// it can be handed out freely.
struct Domain {
    std::string_view name;
    std::span<const Row> rows;
};
constexpr Domain kDomains[] = {
    {"light", kSwitchable}, {"switch", kSwitchable}, {"fan", kSwitchable},     {"input_boolean", kSwitchable},
    {"scene", kRun},        {"script", kRun},        {"lock", kLock},          {"cover", kCover},
    {"media_player", kMedia}, {"climate", kClimate}, {"button", kPress},       {"input_button", kPress},
    {"automation", kAutomation}};

// Decodes whole characters, so spaces outside ASCII are found too.
bool has_space(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t c = utf8_next(s, i);
        if (is_unicode_space(c)) return true;
    }
    return false;
}

void ha_make(IntegrationHub& hub) { hub.homeassistant = ha_new(hub.state); }
bool ha_hub_set_up(IntegrationHub& hub) { return hub.homeassistant && hub.homeassistant->settings.present(); }

}  // namespace

namespace homeassistant {
// The token is stored under "password"; settings_text must write the same name, or a saved token
// would not be read back.
Result<Settings> settings_read(const Json& doc) {
    Result<UrlSecret> s = url_secret_read(doc, "password");
    if (!s) return std::unexpected(std::move(s).error());
    return Settings{std::move(s->url), std::move(s->secret)};
}
std::string settings_text(const Settings& s) { return url_secret_text(s.url, s.password, "password"); }
}  // namespace homeassistant

std::shared_ptr<HaHandle> ha_new(StateHandle state) { return std::make_shared<HaHandle>(std::move(state)); }

// A call that start_once turns down ends here, so no second connection task is spawned. The task
// takes its own share of the handle, which keeps it alive while the task runs.
void ha_start(std::shared_ptr<HaHandle> h, std::optional<std::filesystem::path> path, asio::any_io_executor ex) {
    if (!h->settings.start_once(std::move(path), homeassistant::settings_read)) return;
    asio::co_spawn(ex, ha_client(std::move(h)), asio::detached);
}

void ha_set_status(HaHandle& h, std::string_view text) { h.status.set(text); }

std::expected<std::string, std::string> ha_ws_url(std::string_view address) {
    std::string s = ws_address_normalise(address, "http", 8123);
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.starts_with("http://")) s = "ws://" + s.substr(7);
    else if (s.starts_with("https://")) s = "wss://" + s.substr(8);
    else if (!s.starts_with("ws://") && !s.starts_with("wss://"))
        return std::unexpected("Home Assistant's address starts with http:// or https://, as in " +
                               std::string(kHaDefaultUrl));
    if (!s.ends_with("/api/websocket")) s += "/api/websocket";
    return s;
}

// The first dot is the separator; a second one fails the character test in the loop.
// "light.desk_lamp" passes, while "light.", ".lamp", "light.a.b" and "Light.lamp" do not.
bool is_ha_id(std::string_view t, std::size_t most) {
    if (t.size() > most) return false;
    auto dot = t.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == t.size()) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (i == dot) continue;
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

std::optional<std::span<const std::pair<std::string_view, std::string_view>>> ha_domain_actions(std::string_view d) {
    for (const Domain& x : kDomains)
        if (x.name == d) return x.rows;
    return std::nullopt;
}

bool ha_reading_domain(std::string_view d) { return d == "sensor" || d == "binary_sensor" || d == "weather"; }

// The sender doubles as the sign of an open connection: whoever fills or empties it changes this
// answer.
bool ha_is_connected(HaHandle& h) { return h.sender.copy().has_value(); }

// The token itself is left out; the view learns only whether one is held.
Json ha_app_info(HaHandle& h) {
    std::optional<homeassistant::Settings> s = h.settings.copy();
    return Json{{"t", "app"},
                {"id", "homeassistant"},
                {"set_up", s.has_value()},
                {"url", s ? s->url : std::string(kHaDefaultUrl)},
                {"has_password", s && !s->password.empty()},
                {"connected", ha_is_connected(h)},
                {"status", h.status.get()}};
}

// Clearing wins over any address or token passed along with it. Otherwise a missing or blank field
// keeps its saved value, so one can be changed without retyping the other.
Status ha_app_set(HaHandle& h, std::optional<std::string> url, std::optional<std::string> password, bool clear) {
    if (clear) return h.settings.clear();
    return h.settings.save(
        [&](const std::optional<homeassistant::Settings>& now) -> Result<homeassistant::Settings> {
            std::string address;
            std::string_view typed = url ? trim_space(*url) : std::string_view();
            if (!typed.empty()) address = ws_address_normalise(typed, "http", 8123);
            else address = now ? now->url : std::string(kHaDefaultUrl);
            // The result is used only as a check; the client's address is derived again from what
            // is stored.
            if (auto ws = ha_ws_url(address); !ws) return fail(ws.error());
            // The limit counts bytes after normalising, so an added scheme or port counts as well.
            if (address.size() > 256 || has_space(address)) return fail("that address has a space or is too long");
            std::string token;
            std::string_view given = password ? trim_space(*password) : std::string_view();
            if (!given.empty()) token = std::string(given);
            else if (now) token = now->password;
            if (token.size() > 1024) return fail("that token is too long");
            return homeassistant::Settings{address, token};
        },
        homeassistant::settings_text);
}

std::vector<HaEntity> ha_entities(HaHandle& h) { return h.entities.copy(); }

HubIntegration ha_hub_entry() { return {ha_make, "homeassistant", ha_hub_set_up}; }

}  // namespace morvik
