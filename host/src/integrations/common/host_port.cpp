/*
 * Turns typed addresses and settings files into a host and port, and back into file text and a
 * view. A typed text is trimmed, stripped as the application's constants say, split at its last
 * colon and then checked; a file goes through the JSON reader and is checked for member kinds and
 * port range only. The save puts a typed address before the saved one, and that before the
 * default.
 */
#include "integrations/common/host_port.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace morvik {

namespace {

// Decimal digits with at most one leading "+", 0 to 65535.
std::optional<uint16_t> port_of(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint32_t(c - '0');
        // Checked after each digit, so v never passes 655359 and a long run of digits cannot wrap
        // round to a valid port.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

// The length limit counts bytes, but the text is decoded as UTF-8, so spaces and control
// characters beyond ASCII are found too. A colon is allowed.
bool host_ok(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    for (size_t i = 0; i < host.size();) {
        char32_t c = utf8_next(host, i);
        if (c == '/' || is_control(c) || is_unicode_space(c)) return false;
    }
    return true;
}

bool all_digits(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

Result<HostPort> host_port_of(const Json* host, const Json* port) {
    if (!host || !host->is_string()) return std::unexpected(settings_member_refused("host", "text"));
    std::optional<uint64_t> p = port && port->is_number_integer() ? json_as_uint(*port) : std::nullopt;
    // The range is checked before the cast to 16 bits, which would turn 65536 into 0. A missing
    // port, a text such as "8088" and a fraction all end here as well.
    if (!p || *p > 65535) return std::unexpected(settings_member_refused("port", "a whole number from 0 to 65535"));
    return HostPort{host->get<std::string>(), static_cast<uint16_t>(*p)};
}

Result<Json> host_port_json(std::string_view text, size_t array_least, size_t array_most) {
    Result<Json> doc = plain_json_read(text);
    if (!doc) return doc;
    if (doc->is_array()) {
        if (doc->size() < array_least || doc->size() > array_most)
            return std::unexpected(settings_refused(array_least == array_most
                                                        ? fmt::format("a list holds {} values", array_least)
                                                        : fmt::format("a list holds {} or {} values", array_least,
                                                                      array_most)));
        return doc;
    }
    if (!doc->is_object()) return std::unexpected(settings_refused("it must be a JSON object ({ ... })"));
    // Looks at the text because the parsed object holds one value per name, so a repeated member
    // no longer shows there.
    if (json_top_member_twice(text)) return std::unexpected(settings_refused("a member is given twice"));
    return doc;
}

namespace {

}  // namespace

Result<std::optional<HostPort>> host_port_read(std::string_view text, const HostPortApp& app) {
    std::string_view t = trim_space(text);
    if (app.strip_scheme) {
        while (t.starts_with("http://")) t.remove_prefix(7);
        while (t.ends_with('/')) t.remove_suffix(1);
    }
    if (!app.trailing_path.empty())
        while (t.ends_with(app.trailing_path)) t.remove_suffix(app.trailing_path.size());
    std::string_view host = t;
    uint16_t port = app.default_port;
    if (app.digits_are_port) {
        // Without `digits_are_port`, an empty text goes on to the host check and is refused there.
        if (t.empty()) return std::optional<HostPort>();
        if (all_digits(t)) {
            host = kLocalHost;
            auto p = port_of(t);
            // Digits alone can still fail, as 70000 does.
            if (!p) return fail(std::string(app.port_text));
            port = *p;
        }
    }
    // Compares pointers, not text: `host` still views the typed text unless the digits branch
    // moved it to kLocalHost, in which case the port is already known.
    if (host.data() == t.data()) {
        // Without a colon the default port stays; with one, a port must follow, so "studio:" is
        // refused.
        if (auto colon = t.rfind(':'); colon != std::string_view::npos) {
            host = t.substr(0, colon);
            auto p = port_of(t.substr(colon + 1));
            if (!p) return fail(std::string(app.port_text));
            port = *p;
        }
    }
    if (!host_ok(host)) return fail(std::string(app.address_text));
    return std::optional<HostPort>(HostPort{std::string(host), port});
}

Result<HostPort> host_port_parse(std::string_view text) {
    Result<Json> doc = host_port_json(text, 2, 2);
    if (!doc) return std::unexpected(std::move(doc).error());
    if (doc->is_array()) return host_port_of(&(*doc)[0], &(*doc)[1]);
    return host_port_of(json_member(*doc, "host"), json_member(*doc, "port"));
}

std::string host_port_bytes(const HostPort& s) {
    std::string out = "{\n  \"host\": ";
    // The host goes through the JSON writer because the address rule lets quotes and backslashes
    // through, and they would break a text pasted in raw.
    json_write_string(out, s.host);
    out += fmt::format(",\n  \"port\": {}\n}}", s.port);
    return out;
}

Status host_port_save(SettingsCell<HostPort>& cell, const HostPortApp& app, const std::optional<std::string>& url,
                      bool clear) {
    if (clear) return cell.clear();
    return cell.save(
        [&](const std::optional<HostPort>& now) -> Result<HostPort> {
            std::optional<HostPort> typed;
            // Blank text is held back here because host_port_read refuses it for applications
            // without `digits_are_port`.
            if (url && !trim_space(*url).empty()) {
                auto read = host_port_read(*url, app);
                if (!read) return std::unexpected(std::move(read).error());
                typed = std::move(*read);
            }
            if (typed) return *typed;
            if (now) return *now;
            return HostPort{std::string(kLocalHost), app.default_port};
        },
        host_port_bytes);
}

Json host_port_view(const HostPortApp& app, const std::optional<HostPort>& s, bool connected, std::string status) {
    std::string url = s ? fmt::format("{}:{}", s->host, s->port) : fmt::format("{}:{}", kLocalHost, app.default_port);
    return Json{{"t", "app"},          {"id", app.id},          {"set_up", s.has_value()},
                {"url", std::move(url)}, {"has_password", false}, {"connected", connected},
                {"status", std::move(status)}};
}

}  // namespace morvik
