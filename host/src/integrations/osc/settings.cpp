#include "integrations/osc/settings.hpp"

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "integrations/osc/client.hpp"

namespace morvik {

namespace {

constexpr size_t kHeardShown = 50;

// A port of the file: a whole number 0 to 65535 or null.
bool read_port(const Json& v, std::optional<uint16_t>& out) {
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

std::optional<osc::Settings> osc_settings_parse(std::string_view text) {
    auto parsed = json_try_parse(text);
    if (!parsed) return std::nullopt;
    osc::Settings s;
    if (parsed->is_array()) {
        if (parsed->size() > 2) return std::nullopt;
        if (parsed->size() > 0 && !read_port((*parsed)[0], s.port)) return std::nullopt;
        if (parsed->size() > 1) {
            if (!(*parsed)[1].is_boolean()) return std::nullopt;
            s.network = (*parsed)[1].get<bool>();
        }
        return s;
    }
    if (!parsed->is_object() || json_top_member_twice(text)) return std::nullopt;
    if (const Json* port = json_member(*parsed, "port"); port && !read_port(*port, s.port)) return std::nullopt;
    if (const Json* network = json_member(*parsed, "network")) {
        if (!network->is_boolean()) return std::nullopt;
        s.network = network->get<bool>();
    }
    return s;
}

std::optional<osc::Settings> osc_settings_read(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    return osc_settings_parse(*text);
}

std::string osc_settings_text(const osc::Settings& s) {
    return fmt::format("{{\n  \"port\": {},\n  \"network\": {}\n}}", s.port ? fmt::to_string(*s.port) : "null",
                       s.network ? "true" : "false");
}

Status osc_listen_set(const std::shared_ptr<OscHandle>& h, std::optional<uint16_t> port, bool network) {
    if (port && *port < 1024) return std::unexpected(Error("Choose a port from 1024 to 65535."));
    osc::Settings s{port, network};
    Status written = h->file.with([&](const std::optional<std::filesystem::path>& path) -> Status {
        if (!path) return {};
        (void)create_dirs(path->parent_path());
        // Beside the file and moved over it: a crash never leaves half.
        return atomic_write(*path, osc_settings_text(s));
    });
    if (!written) return written;
    h->settings.set(s);
    osc_listen(h);
    return {};
}

Json osc_reply(OscHandle& h) {
    osc::Settings s = h.settings.copy();
    Json heard = Json::array();
    h.heard.with([&](const auto& map) {
        for (const auto& [path, kind] : map) {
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
    if (const Json* p = json_member(request, "port"))
        if (auto n = json_as_uint(*p); n && *n < 65536) port = static_cast<uint16_t>(*n);
    const Json* network = json_member(request, "network");
    const bool net = network && network->is_boolean() && network->get<bool>();
    if (auto set = osc_listen_set(h, port, net); !set) return std::unexpected(set.error());
    return osc_reply(*h);
}

Status osc_forget(const std::shared_ptr<OscHandle>& h) { return osc_listen_set(h, std::nullopt, false); }

}  // namespace morvik
