/*
 * Keeps TeamSpeak's address and key and starts its client. teamspeak_settings_parse reads the
 * file's text at the start and teamspeak_settings_bytes writes it on a save, so the two must agree
 * on the member names. A save merges what the user typed with what is stored, field by field.
 */
#include "integrations/teamspeak/settings.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "integrations/teamspeak/client.hpp"

namespace morvik {

namespace {

constexpr std::string_view kKeyText = "that doesn't look like ClientQuery's API key";

// An empty key passes; the save has dealt with that case before. The limit of 64 counts bytes, not
// characters, and utf8_next moves i forward, so the loop has no step of its own.
bool key_ok(std::string_view key) {
    if (key.size() > kTeamspeakKeyMost) return false;
    for (size_t i = 0; i < key.size();) {
        char32_t c = utf8_next(key, i);
        if (is_control(c) || is_unicode_space(c)) return false;
    }
    return true;
}

// A null pointer means that the member is absent: a missing password reads as an empty one, while
// a password that is there but is not text refuses the whole file.
Result<teamspeak::Settings> settings_of(const Json* host, const Json* port, const Json* password) {
    Result<HostPort> address = host_port_of(host, port);
    if (!address) return std::unexpected(std::move(address).error());
    if (password && !password->is_string()) return std::unexpected(settings_member_refused("password", "text"));
    return teamspeak::Settings{std::move(address->host), address->port, password ? password->get<std::string>() : ""};
}

}  // namespace

std::shared_ptr<TeamspeakHandle> teamspeak_new(StateHandle state) {
    return std::make_shared<TeamspeakHandle>(std::move(state));
}

void teamspeak_start(const std::shared_ptr<TeamspeakHandle>& h, std::optional<std::filesystem::path> path,
                     boost::asio::any_io_executor ex) {
    // False on a second call, so no second client task is spawned.
    if (!h->settings.start_once_text(std::move(path), teamspeak_settings_parse)) return;
    teamspeak_client_spawn(h, std::move(ex));
}

Result<teamspeak::Settings> teamspeak_settings_parse(std::string_view text) {
    Result<Json> doc = host_port_json(text, 2, 3);
    if (!doc) return std::unexpected(std::move(doc).error());
    // An array gives host, port and password by position; reading the first two relies on the size
    // bounds 2 and 3 handed over above.
    if (doc->is_array()) return settings_of(&(*doc)[0], &(*doc)[1], doc->size() == 3 ? &(*doc)[2] : nullptr);
    return settings_of(json_member(*doc, "host"), json_member(*doc, "port"), json_member(*doc, "password"));
}

std::string teamspeak_settings_bytes(const teamspeak::Settings& s) {
    std::string out = "{\n  \"host\": ";
    json_write_string(out, s.host);
    out += fmt::format(",\n  \"port\": {},\n  \"password\": ", s.port);
    json_write_string(out, s.password);
    out += "\n}";
    return out;
}

bool teamspeak_is_connected(const TeamspeakHandle& h) { return h.connected.load(); }

Json teamspeak_app_info(const TeamspeakHandle& h) {
    std::optional<teamspeak::Settings> s = h.settings.copy();
    const bool connected = teamspeak_is_connected(h);
    std::optional<HostPort> address;
    if (s) address = HostPort{s->host, s->port};
    Json info = host_port_view(kTeamspeakApp, address, connected, h.status.get());
    info["has_password"] = s && !s->password.empty();
    return info;
}

// A blank field means "unchanged". With host A, port 5 and key K stored, typing only host B with
// port 6 saves B, 6 and K, so a stored key goes away only through `clear`.
Status teamspeak_app_set(TeamspeakHandle& h, const std::optional<std::string>& url,
                         const std::optional<std::string>& password, bool clear) {
    if (clear) return h.settings.clear();
    return h.settings.save(
        [&](const std::optional<teamspeak::Settings>& now) -> Result<teamspeak::Settings> {
            teamspeak::Settings next;
            std::optional<HostPort> typed;
            if (url && !trim_space(*url).empty()) {
                auto read = host_port_read(*url, kTeamspeakApp);
                if (!read) return std::unexpected(std::move(read).error());
                typed = std::move(*read);
            }
            if (typed) next.host = typed->host, next.port = typed->port;
            else if (now) next.host = now->host, next.port = now->port;
            else next.host = std::string(kLocalHost), next.port = kTeamspeakApp.default_port;
            std::string_view key = password ? trim_space(*password) : std::string_view();
            if (key.empty()) {
                if (now) next.password = now->password;
            } else {
                if (!key_ok(key)) return fail(std::string(kKeyText));
                next.password = std::string(key);
            }
            return next;
        },
        teamspeak_settings_bytes);
}

}  // namespace morvik
