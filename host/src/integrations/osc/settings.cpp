/*
 * Reads, checks, saves and reports the settings of the OSC listener. A change goes through
 * osc_listen_set, which writes the file, then updates the handle and then reopens the socket, so a
 * failed save leaves the running listener as it was. The file's text is made by osc_settings_text
 * and must stay readable by osc_settings_parse. The requests answer with osc_reply, built from the
 * handle's current values.
 */
#include "integrations/osc/settings.hpp"

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "core/vault.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/osc/client.hpp"

namespace morvik {

namespace {

// Limits the reply only; the handle remembers up to kOscHeardMax paths.
constexpr size_t kHeardShown = 50;

// A port of the file: a whole number 0 to 65535 or null.
bool read_port(const Json& v, std::optional<uint16_t>& out) {
    // Null is a valid value and means not listening, so it returns true with `out` emptied.
    if (v.is_null()) {
        out.reset();
        return true;
    }
    auto n = json_as_uint(v);
    if (!n || *n > 65535) return false;
    out = static_cast<uint16_t>(*n);
    return true;
}

}  // namespace

// Takes two forms: a list such as [9000, true], or an object with "port" and "network". Whatever
// is left out keeps its default, so [] and {} both mean no port and this PC only.
Result<osc::Settings> osc_settings_parse(std::string_view text) {
    Result<Json> parsed = plain_json_read(text);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    constexpr std::string_view kPortKind = "a whole number from 0 to 65535, or null";
    osc::Settings s;
    if (parsed->is_array()) {
        if (parsed->size() > 2) return std::unexpected(settings_refused("the list holds at most a port and the network switch"));
        if (parsed->size() > 0 && !read_port((*parsed)[0], s.port))
            return std::unexpected(
                settings_refused(fmt::format("the port (the list's first value) must be {}", kPortKind)));
        if (parsed->size() > 1) {
            if (!(*parsed)[1].is_boolean())
                return std::unexpected(
                    settings_refused("the network switch (the list's second value) must be true or false"));
            s.network = (*parsed)[1].get<bool>();
        }
        return s;
    }
    if (!parsed->is_object()) return std::unexpected(settings_refused("it must be a JSON object ({ ... })"));
    // Looked for in the raw text, since the parsed object no longer shows that a name came twice.
    if (json_top_member_twice(text)) return std::unexpected(settings_refused("a member is given twice"));
    if (const Json* port = json_member(*parsed, "port"); port && !read_port(*port, s.port))
        return std::unexpected(settings_member_refused("port", kPortKind));
    if (const Json* network = json_member(*parsed, "network")) {
        if (!network->is_boolean()) return std::unexpected(settings_member_refused("network", "true or false"));
        s.network = network->get<bool>();
    }
    return s;
}

std::optional<osc::Settings> osc_settings_read(const std::filesystem::path& path, VaultRead* read) {
    return plain_settings_read(path, osc_settings_parse, "osc", read);
}

std::string osc_settings_text(const osc::Settings& s) {
    // Doubled braces are fmt's way to print one. The values can only be a number, null, true or
    // false, so nothing needs escaping.
    return fmt::format("{{\n  \"port\": {},\n  \"network\": {}\n}}", s.port ? fmt::to_string(*s.port) : "null",
                       s.network ? "true" : "false");
}

Status osc_listen_set(const std::shared_ptr<OscHandle>& h, std::optional<uint16_t> port, bool network) {
    // This limit holds for ports chosen here; osc_settings_parse also accepts lower ones from the
    // file.
    if (port && *port < 1024) return std::unexpected(Error("Choose a port from 1024 to 65535."));
    osc::Settings s{port, network};
    Status written = h->file.with([&](const std::optional<std::filesystem::path>& path) -> Status {
        // No path is known before osc_start has run; the choice then counts as written and lives
        // only in the handle.
        if (!path) return {};
        if (auto refused = save_refusal(*path)) return std::unexpected(std::move(*refused));
        (void)create_dirs(path->parent_path());
        // Beside the file and moved over it: a crash never leaves half.
        return atomic_write(*path, osc_settings_text(s));
    });
    if (!written) return written;
    // Must come before osc_listen, which takes the port and the network switch from the handle.
    h->settings.set(s);
    osc_listen(h);
    return {};
}

Json osc_reply(OscHandle& h) {
    // Settings, heard paths and status are each copied under their own lock, so they may stem from
    // slightly different moments.
    osc::Settings s = h.settings.copy();
    Json heard = Json::array();
    h.heard.with([&](const auto& map) {
        for (const auto& [path, kind] : map) {
            // The map is sorted by path, so these are the first 50 in that order, not the latest
            // heard.
            if (heard.size() == kHeardShown) break;
            heard.push_back(fmt::format("osc.{}.{}", kind, path));
        }
    });
    return Json{{"t", "osc_in"},
                {"port", s.port ? Json(*s.port) : Json(nullptr)},
                {"network", s.network},
                {"status", h.status.copy()},
                {"heard", std::move(heard)}};
}

Result<Json> osc_in_get(const std::shared_ptr<OscHandle>& h) { return osc_reply(*h); }

Result<Json> osc_in_set(const std::shared_ptr<OscHandle>& h, const Json& request) {
    std::optional<uint16_t> port;
    // Without a usable port in the request, `port` stays none, which osc_listen_set takes as a
    // wish to stop listening.
    if (const Json* p = json_member(request, "port"))
        if (auto n = json_as_uint(*p); n && *n < 65536) port = static_cast<uint16_t>(*n);
    const Json* network = json_member(request, "network");
    // Only a literal true opens the listener to the network; anything else keeps it to this PC.
    const bool net = network && network->is_boolean() && network->get<bool>();
    if (auto set = osc_listen_set(h, port, net); !set) return std::unexpected(set.error());
    return osc_reply(*h);
}

// Saves empty settings rather than deleting the file, and the reopening without a port ends the
// running listener.
Status osc_forget(const std::shared_ptr<OscHandle>& h) { return osc_listen_set(h, std::nullopt, false); }

}  // namespace morvik
