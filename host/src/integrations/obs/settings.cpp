/*
 * Turns OBS's stored setup into settings and back, reports it, and changes it on request. Parsing
 * accepts an object or a list and yields one settings value; writing produces the object form. A
 * change is built from the typed fields and the setup now in force, checked, and handed to the
 * settings cell together with the function that writes its bytes. The report combines that cell
 * with the connection state and status held by the same handle.
 */
#include "integrations/obs/settings.hpp"

#include "core/text.hpp"
#include "integrations/common/settings_cell.hpp"
#include "net/wsclient.hpp"

namespace morvik {

namespace {

constexpr std::string_view kAddressText =
    "OBS's address is the Server IP OBS shows, like 192.168.1.20. On this PC, leave it as it is.";

// `utf8_next` moves `i` on to the next character, so the loop has no step of its own; this finds
// Unicode spaces as well as ASCII ones.
bool has_white_space(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (is_unicode_space(utf8_next(s, i))) return true;
    return false;
}

}  // namespace

Result<obs::Settings> obs_settings_parse(const Json& doc) {
    const Json* url = nullptr;
    const Json* password = nullptr;
    if (doc.is_object()) {
        // Both pointers refer into `doc`; the texts are copied when the result is built at the
        // end.
        url = json_member(doc, "url");
        password = json_member(doc, "password");
        if (!url || !url->is_string()) return std::unexpected(settings_member_refused("url", "text"));
        // Absent is fine, but a password present with another type, null included, is refused.
        if (password && !password->is_string()) return std::unexpected(settings_member_refused("password", "text"));
    } else if (doc.is_array()) {
        // The size is tested before each index, so an empty list leaves `url` null and gets the
        // message about the first value. Values past the second are ignored.
        if (!doc.empty()) url = &doc[0];
        if (doc.size() > 1) password = &doc[1];
        if (!url || !url->is_string())
            return std::unexpected(settings_refused("the address (the list's first value) must be text"));
        if (password && !password->is_string())
            return std::unexpected(settings_refused("the password (the list's second value) must be text"));
    } else {
        return std::unexpected(settings_refused("it must be a JSON object ({ ... })"));
    }
    return obs::Settings{url->get<std::string>(), password ? password->get<std::string>() : std::string()};
}

std::string obs_settings_bytes(const obs::Settings& s) {
    // The ordered type keeps the members in the order they are added, so the next two lines fix
    // the order in the file.
    OrderedJson j;
    j["url"] = s.url;
    j["password"] = s.password;
    return json_pretty(j);
}

Json obs_app_info(ObsHandle& h) {
    // One copy serves all the fields below, so "set_up", "url" and "has_password" describe the
    // same setup even if a save happens meanwhile.
    std::optional<obs::Settings> s = h.settings.copy();
    const bool connected = h.state->with([](StateTree& t) {
        // A key that is absent or gives no boolean counts as not connected.
        std::optional<bool> v = state_get_bool(t, "obs.connected");
        return v && *v;
    });
    Json info = Json::object();
    info["t"] = "obs";
    info["set_up"] = s.has_value();
    // With no setup the default address is shown, the same one a save with an empty address would
    // use.
    info["url"] = s ? s->url : std::string(obs::kDefaultUrl);
    info["has_password"] = s && !s->password.empty();
    info["connected"] = connected;
    info["status"] = h.status.get();
    return info;
}

Status obs_app_set(ObsHandle& h, std::optional<std::string> url, std::optional<std::string> password, bool clear) {
    // Clearing comes first and ignores the typed address and password.
    if (clear) return h.settings.clear();
    // Receives the setup in force, if there is one, and returns the one to save; an error returned
    // here is the sentence shown to the user.
    auto make = [&](const std::optional<obs::Settings>& now) -> Result<obs::Settings> {
        std::string address;
        bool typed_or_kept = true;
        // An address of nothing but blanks counts as not typed.
        std::string_view typed = url ? trim_space(*url) : std::string_view();
        if (!typed.empty())
            address = ws_address_normalise(typed, "ws", 4455);
        else if (now)
            address = now->url;
        else {
            address = std::string(obs::kDefaultUrl);
            typed_or_kept = false;
        }
        // A kept address passes the same checks as a typed one; the built-in default skips the
        // scheme and length test.
        if (typed_or_kept) {
            const bool scheme_ok = address.starts_with("ws://") || address.starts_with("wss://");
            // `size()` counts bytes here, while the password's limit below counts characters.
            if (!scheme_ok || address.size() > 256) return fail(std::string(kAddressText));
        }
        if (has_white_space(address)) return fail(std::string(kAddressText));
        std::string pw;
        // An empty field keeps the stored password. It isn't trimmed, so blanks typed into it
        // count as part of the password.
        if (password && !password->empty())
            pw = *password;
        else if (now)
            pw = now->password;
        // With neither a typed nor a stored password `pw` is empty, which is accepted.
        if (char_count(pw) > 256) return fail("a password is at most 256 characters");
        return obs::Settings{std::move(address), std::move(pw)};
    };
    return h.settings.save(make, obs_settings_bytes);
}

}  // namespace morvik
