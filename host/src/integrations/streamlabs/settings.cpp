/*
 * Makes, stores and reports the Streamlabs settings behind the handle that the hub keeps. A save
 * completes the typed address, fills what was left blank from the current record and passes the
 * result through the handle's settings cell. The Bench's view is put together from that cell, the
 * status text and the sender, whose presence is what counts as being connected.
 */
#include "integrations/streamlabs/settings.hpp"

#include "core/text.hpp"
#include "integrations/common/tool_settings.hpp"
#include "net/wsclient.hpp"

namespace morvik {

namespace streamlabs {

Result<Settings> settings_read(const Json& doc) {
    auto r = url_secret_read(doc, "password");
    if (!r) return std::unexpected(std::move(r).error());
    return Settings{std::move(r->url), std::move(r->secret)};
}

std::string settings_text(const Settings& s) { return url_secret_text(s.url, s.password, "password"); }

}  // namespace streamlabs

namespace {

constexpr std::string_view kAddressText = "Streamlabs' address looks like 127.0.0.1:59650";

// A typed address as stored: normalised with port 59650, trailing "/"
// dropped, and the API's path added when none is written.
std::string address_from_typed(std::string_view typed) {
    std::string a = ws_address_normalise(typed, "ws", 59650);
    while (a.ends_with('/')) a.pop_back();
    size_t scheme_end = a.find("://");
    size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    if (a.find('/', host_start) == std::string::npos) a += "/api/websocket";
    return a;
}

}  // namespace

std::shared_ptr<StreamlabsHandle> streamlabs_new(StateHandle state) {
    return std::make_shared<StreamlabsHandle>(std::move(state));
}

void streamlabs_set_status(StreamlabsHandle& h, std::string_view text) { h.status.set(text); }

bool streamlabs_is_connected(StreamlabsHandle& h) {
    return h.sender.with([](const auto& s) { return s.has_value(); });
}

bool streamlabs_set_up(StreamlabsHandle& h) { return h.settings.present(); }

StreamlabsLists streamlabs_lists(StreamlabsHandle& h) { return h.lists.copy(); }

Json streamlabs_app_info(StreamlabsHandle& h) {
    // One copy feeds "set_up", "url" and "has_password", so these three agree even if a save lands
    // in between.
    auto settings = h.settings.copy();
    Json o = Json::object();
    o["t"] = "app";
    o["id"] = "streamlabs";
    o["set_up"] = settings.has_value();
    o["url"] = settings ? settings->url : std::string(kStreamlabsDefaultUrl);
    o["has_password"] = settings && !settings->password.empty();
    o["connected"] = streamlabs_is_connected(h);
    o["status"] = h.status.get();
    return o;
}

Status streamlabs_app_set(StreamlabsHandle& h, std::optional<std::string> url, std::optional<std::string> password,
                          bool clear) {
    // A clear wins over any address or token passed with it.
    if (clear) return h.settings.clear();
    auto make = [&](const std::optional<streamlabs::Settings>& current) -> Result<streamlabs::Settings> {
        // A missing address and a blank one mean the same: keep the current one, or take the
        // default when nothing is stored.
        std::string_view typed = url ? trim_space(*url) : std::string_view();
        std::string address = !typed.empty() ? address_from_typed(typed)
                              : current      ? current->url
                                             : std::string(kStreamlabsDefaultUrl);
        if (!tool_address_ok(address)) return fail(std::string(kAddressText));
        std::string_view token = password ? trim_space(*password) : std::string_view();
        // A blank token keeps the stored one, so saving an empty field does not remove it; that
        // takes a clear.
        std::string kept = !token.empty() ? std::string(token) : current ? current->password : std::string();
        if (kept.size() > 512) return fail("that token is too long");
        return streamlabs::Settings{std::move(address), std::move(kept)};
    };
    return h.settings.save(make, streamlabs::settings_text);
}

HubIntegration streamlabs_hub_entry() {
    return HubIntegration{[](IntegrationHub& hub) { hub.streamlabs = streamlabs_new(hub.state); }, "streamlabs",
                          [](IntegrationHub& hub) { return hub.streamlabs && streamlabs_set_up(*hub.streamlabs); }};
}

}  // namespace morvik
