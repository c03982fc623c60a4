/*
 * Holds the Twitch sign-in's settings: reading and writing the token file, choosing endpoints and
 * client id, and building the view. twitch_hub_make creates the handle, and twitch_start then
 * loads the saved tokens, remembers the path and spawns the tasks, in that order. Later changes
 * live in the handle, and twitch_tokens_save brings the file in line with whatever tokens are held
 * at that moment. The view and the signed-in checks read the handle's cells and never the file.
 */
#include "integrations/twitch/settings.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/race_point.hpp"
#include "core/vault.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/twitch/client.hpp"

namespace morvik {

namespace twitch {

// All four texts are required, while "scopes" may be absent. An absent list stays empty, which
// twitch_view takes as unknown and not as lacking every scope.
Result<Tokens> tokens_parse(std::string_view text) {
    Result<Json> doc = plain_json_read(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    if (!doc->is_object()) return std::unexpected(settings_refused("it must be a JSON object ({ ... })"));
    // The parsed document no longer shows a repeated member, so the raw text is searched for one.
    if (json_top_member_twice(text)) return std::unexpected(settings_refused("a member is given twice"));
    Tokens t;
    for (auto [name, field] : {std::pair{"access", &t.access}, std::pair{"refresh", &t.refresh},
                               std::pair{"user_id", &t.user_id}, std::pair{"login", &t.login}}) {
        const std::string* s = json_member_str(*doc, name);
        if (!s) return std::unexpected(settings_member_refused(name, "text"));
        *field = *s;
    }
    if (const Json* scopes = json_member(*doc, "scopes")) {
        if (!scopes->is_array()) return std::unexpected(settings_member_refused("scopes", "a list of texts"));
        for (const Json& s : *scopes) {
            if (!s.is_string()) return std::unexpected(settings_member_refused("scopes", "a list of texts"));
            t.scopes.push_back(s.get<std::string>());
        }
    }
    return t;
}

// The member names must match those tokens_parse asks for, or the next start would refuse the
// file.
std::string tokens_text(const Tokens& t) {
    OrderedJson doc = OrderedJson::object();
    doc["access"] = t.access;
    doc["refresh"] = t.refresh;
    doc["user_id"] = t.user_id;
    doc["login"] = t.login;
    doc["scopes"] = t.scopes;
    return json_pretty(doc);
}

}  // namespace twitch

// Used twice: joined for the sign-in request, and compared with the stored scopes in twitch_view.
// Adding an entry therefore makes existing sign-ins that recorded their scopes show `again`.
const std::vector<std::string_view> kTwitchScopeList = {
    "channel:manage:broadcast",       "clips:edit",
    "user:write:chat",                "channel:edit:commercial",
    "moderator:read:followers",       "channel:read:subscriptions",
    "bits:read",                      "channel:read:redemptions",
    "moderator:manage:chat_settings", "moderator:manage:chat_messages",
    "moderator:manage:shield_mode",   "channel:manage:polls",
    "channel:manage:predictions",     "channel:manage:raids",
    "moderator:manage:shoutouts",
};

std::string twitch_scopes() {
    std::string out;
    for (std::string_view s : kTwitchScopeList) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

TwitchEndpoints twitch_endpoints_public() {
    return {"https://id.twitch.tv", "https://api.twitch.tv", "wss://eventsub.wss.twitch.tv/ws"};
}

namespace {

// "http://", "https://", "ws://" or "wss://" with the host 127.0.0.1, [::1]
// or localhost: the override never points the host's tokens anywhere else.
bool loopback_address(std::string_view a) {
    size_t scheme_end = a.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view scheme = a.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return false;
    std::string_view rest = a.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    // A name and password may stand before the host. In "localhost:x@other" the cut at the first
    // colon would give "localhost", although the real host is "other".
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    if (host.starts_with("[")) {
        // An IPv6 host has colons of its own, so it is cut after the bracket: "[::1]:8080" gives
        // "[::1]". With no closing bracket, npos + 1 wraps to 0 and the empty host is refused.
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace

// Expects three addresses parted by spaces, in the order of twitch_endpoints_public: sign-in, API,
// EventSub. It is all or nothing: one that isn't loopback, or a count other than three, gives
// none, so test and public endpoints are never mixed.
std::optional<TwitchEndpoints> twitch_endpoints_for_tests(std::string_view text) {
    std::vector<std::string> parts;
    std::string_view rest = trim_space(text);
    while (!rest.empty()) {
        size_t sp = rest.find(' ');
        std::string_view one = rest.substr(0, sp);
        if (!one.empty()) parts.emplace_back(one);
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    if (parts.size() != 3) return std::nullopt;
    for (const std::string& p : parts)
        if (!loopback_address(p)) return std::nullopt;
    // The first two are bases without a closing slash, like the public ones; the EventSub address
    // is a full one and stays as given.
    auto strip = [](std::string s) {
        while (s.ends_with('/')) s.pop_back();
        return s;
    };
    return TwitchEndpoints{strip(parts[0]), strip(parts[1]), parts[2]};
}

// The environment variable wins only when it is non-empty, valid UTF-8; otherwise the built-in id
// is used. An empty id shows as `registered` false in the view.
std::string twitch_client_id() {
    if (const char* env = std::getenv("MORVIK_TWITCH_CLIENT_ID")) {
        std::string_view v(env);
        if (!v.empty() && utf8_valid(v)) return std::string(v);
    }
    return std::string(kTwitchBuiltInClientId);
}

TwitchRef twitch_new_at(StateHandle state, TwitchEndpoints at, std::string client_id) {
    return std::make_shared<TwitchHandle>(std::move(state), std::move(client_id), std::move(at));
}

TwitchRef twitch_new(StateHandle state) {
    return twitch_new_at(std::move(state), twitch_endpoints_public(), twitch_client_id());
}

void twitch_start(const TwitchRef& h, std::optional<std::filesystem::path> path, boost::asio::any_io_executor ex) {
    // exchange lets only the first caller through, so a second start can't spawn the tasks again
    // or reload the tokens.
    if (h->started.exchange(true)) return;
    h->executor.set(ex);
    if (path) {
        SettingsFileRead read;
        if (std::optional<twitch::Tokens> t = settings_file_parse<twitch::Tokens>(*path, twitch::tokens_parse, read)) {
            // The login is read before the tokens are moved into the handle on the next line.
            twitch_status_set(*h, fmt::format("Signed in to Twitch as {}.", t->login));
            h->tokens.set(std::move(t));
        }
        if (read.kept_as)
            twitch_status_set(*h, settings_damaged_status(kTwitchNotSignedIn, *read.kept_as, read.problem));
    }
    {
        // The path is set before the tasks are spawned, so a refresh they make already has a file
        // to save to. With no path the sign-in lasts only for this run.
        std::lock_guard lk(h->tokens_file_mu);
        h->tokens_file = std::move(path);
    }
    twitch_tasks_spawn(h, ex);
}

void twitch_status_set(TwitchHandle& h, std::string_view text) { h.status.set(text); }

// Wakes the waiters on both signals. It changes no tokens itself, so the caller must have stored
// the new state first, or those woken would find the old one.
void twitch_sign_in_moved(TwitchHandle& h) {
    h.sign_in_changed->notify_all();
    h.session_changed->notify_all();
}

std::string twitch_client_id_cached(TwitchHandle& h) { return h.client_id.copy(); }

std::string twitch_user_id(TwitchHandle& h) {
    return h.tokens.with([](const std::optional<twitch::Tokens>& t) { return t ? t->user_id : std::string(); });
}

bool twitch_signed_in(TwitchHandle& h) {
    return h.tokens.with([](const std::optional<twitch::Tokens>& t) { return t.has_value(); });
}

Status twitch_tokens_save(TwitchHandle& h) {
    // The file's lock first, then the tokens: a save whose copy was taken
    // before a sign-out would otherwise write them back after the sign-out
    // deleted the file. A save that comes after a sign-out finds none.
    std::lock_guard lk(h.tokens_file_mu);
    std::optional<twitch::Tokens> held = h.tokens.copy();
    race_point("twitch.tokens_copied");
    // Having no file counts as success: there is nothing to write and nothing to forget.
    if (!h.tokens_file) return {};
    // No tokens means signed out, so saving here is deleting the file. A failure is both logged
    // and returned.
    if (!held) {
        Status removed = settings_file_remove(*h.tokens_file);
        if (!removed) log_line("twitch", fmt::format("couldn't forget the sign-in: {}", error_chain_text(removed.error())));
        return removed;
    }
    Status saved = vault_save(*h.tokens_file, twitch::tokens_text(*held));
    if (!saved) log_line("twitch", fmt::format("couldn't save the sign-in: {}", error_chain_text(saved.error())));
    return saved;
}

Json twitch_view(TwitchHandle& h) {
    std::optional<twitch::Tokens> tokens = h.tokens.copy();
    std::optional<DeviceSignIn> pending = h.device_sign_in.copy();
    const std::string id = h.client_id.copy();
    const std::string status = h.status.get();
    bool again = false;
    // `again` asks for a new sign-in when the stored scopes lack one of the list. A sign-in with
    // all of them but "bits:read" gives true; extra scopes don't matter.
    if (tokens && !tokens->scopes.empty()) {
        for (std::string_view want : kTwitchScopeList) {
            bool held = false;
            for (const std::string& s : tokens->scopes) held = held || s == want;
            if (!held) {
                again = true;
                break;
            }
        }
    }
    Json view = Json::object();
    view["t"] = "twitch";
    view["registered"] = !id.empty();
    view["signed_in"] = tokens.has_value();
    view["again"] = again;
    // Members without a value are sent as null and not left out, so the view has the same shape
    // signed in or out.
    view["login"] = tokens ? Json(tokens->login) : Json();
    view["code"] = pending ? Json(pending->user_code) : Json();
    view["uri"] = pending ? Json(pending->verification_uri) : Json();
    view["status"] = status;
    return view;
}

std::optional<std::string> twitch_activate_url(TwitchHandle& h) {
    std::optional<DeviceSignIn> pending = h.device_sign_in.copy();
    if (!pending) return std::nullopt;
    // The slash is part of the test: without it, a longer host name that merely begins with the
    // site's text would pass. Any other address is replaced by the fixed activation page.
    if (pending->verification_uri.starts_with(std::string(kTwitchSite) + "/")) return pending->verification_uri;
    return std::string(kTwitchActivatePage);
}

namespace {

void twitch_hub_make(IntegrationHub& hub) {
    TwitchEndpoints at = twitch_endpoints_public();
    if (const char* env = std::getenv(kTwitchTestEnv)) {
        // A variable that is set but refused is logged and the public endpoints stay, so a
        // mistyped override doesn't keep the integration from being made.
        if (std::optional<TwitchEndpoints> test = twitch_endpoints_for_tests(env)) at = std::move(*test);
        else log_line("twitch", fmt::format("{} holds no three loopback addresses; Twitch's own are used", kTwitchTestEnv));
    }
    hub.twitch = twitch_new_at(hub.state, std::move(at), twitch_client_id());
}

// The null check comes first because the hub can be asked before twitch_hub_make has filled
// `hub.twitch`.
bool twitch_hub_set_up(IntegrationHub& hub) { return hub.twitch && twitch_signed_in(*hub.twitch); }

}  // namespace

HubIntegration twitch_hub_entry() { return {twitch_hub_make, "twitch", twitch_hub_set_up}; }

}  // namespace morvik
