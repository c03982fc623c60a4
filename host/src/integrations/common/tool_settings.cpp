/*
 * Reads an address and a secret from JSON, writes them back as text and checks an address. The
 * reader takes a list or an object, while the writer makes only the object, which reads back with
 * the same `secret_member`. Reading doesn't check the address's form; `tool_address_ok` is a
 * separate step.
 */
#include "integrations/common/tool_settings.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "integrations/common/settings_cell.hpp"

namespace morvik {

Result<UrlSecret> url_secret_read(const Json& v, std::string_view secret_member) {
    UrlSecret out;
    if (v.is_array()) {
        // One value is enough: the secret then stays empty.
        if (v.empty() || v.size() > 2)
            return std::unexpected(settings_refused(fmt::format("a list holds the address, then the {}", secret_member)));
        if (!v[0].is_string()) return std::unexpected(settings_refused("the address (the list's first value) must be text"));
        out.url = v[0].get<std::string>();
        if (v.size() == 2) {
            if (!v[1].is_string())
                return std::unexpected(
                    settings_refused(fmt::format("the {} (the list's second value) must be text", secret_member)));
            out.secret = v[1].get<std::string>();
        }
        return out;
    }
    if (!v.is_object()) return std::unexpected(settings_refused("it must be a JSON object ({ ... })"));
    const std::string* url = json_member_str(v, "url");
    if (!url) return std::unexpected(settings_member_refused("url", "text"));
    out.url = *url;
    if (const Json* s = json_member(v, secret_member)) {
        if (!s->is_string()) return std::unexpected(settings_member_refused(secret_member, "text"));
        out.secret = s->get<std::string>();
    }
    return out;
}

std::string url_secret_text(std::string_view url, std::string_view secret, std::string_view secret_member) {
    // The ordered object keeps insertion order; sorted by name, a member such as "password" would
    // come before "url".
    OrderedJson o = OrderedJson::object();
    o["url"] = url;
    o[std::string(secret_member)] = secret;
    return json_pretty(o);
}

bool tool_address_ok(std::string_view address) {
    if (!address.starts_with("ws://") && !address.starts_with("wss://")) return false;
    if (address.size() > 256) return false;
    // `utf8_next` moves `i` past each character, which is why the loop has no step of its own.
    for (size_t i = 0; i < address.size();) {
        if (is_unicode_space(utf8_next(address, i))) return false;
    }
    return true;
}

}  // namespace morvik
