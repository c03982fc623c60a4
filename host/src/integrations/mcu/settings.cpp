/*
 * Keeps the two chosen port names in step across the settings file, the handle and the running
 * link. Setting them goes from check to file to handle to link, so a refused or failed write
 * leaves the ports in use alone. Forgetting goes the other way: it ends the link, clears the
 * handle and publishes a blank surface, and deals with the file last. The request functions wrap
 * these steps and answer with the handle's current values.
 */
#include "integrations/mcu/settings.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/mcu/client.hpp"
#include "integrations/mcu/keys.hpp"

namespace morvik {

namespace {

// Empty names are accepted: a port not chosen yet.
bool port_name_ok(std::string_view name) { return name.empty() || text_is_plain(name, 128); }

}  // namespace

// A member left out stays empty, so {"to_daw": "A"} parses with no input chosen. One member of the
// wrong type refuses the whole text.
Result<mcu::Settings> mcu_ports_parse(std::string_view text) {
    Result<Json> doc = plain_json_read(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    if (!doc->is_object()) return std::unexpected(settings_refused("it must be a JSON object ({ ... })"));
    mcu::Settings s;
    for (auto [name, into] : {std::pair{"to_daw", &s.to_daw}, std::pair{"from_daw", &s.from_daw}}) {
        const Json* v = json_member(*doc, name);
        if (!v) continue;
        if (!v->is_string()) return std::unexpected(settings_member_refused(name, "a port name (text)"));
        *into = v->get<std::string>();
    }
    return s;
}

std::optional<mcu::Settings> mcu_settings_read(const std::filesystem::path& path, VaultRead* read) {
    return plain_settings_read(path, mcu_ports_parse, "mackie", read);
}

Status mcu_ports_set(McuHandle& h, mcu::Settings s) {
    if (!port_name_ok(s.to_daw) || !port_name_ok(s.from_daw)) return std::unexpected(Error("that isn't a port name"));
    // Done before the names go anywhere, so the file, the handle and the link all get the same
    // text.
    s.to_daw = utf8_lossy(s.to_daw);
    s.from_daw = utf8_lossy(s.from_daw);
    // Without a path nothing is written, and the choice lives only in the handle.
    if (auto path = h.path.copy()) {
        if (auto refused = save_refusal(*path)) return std::unexpected(std::move(*refused));
        OrderedJson doc = OrderedJson::object();
        doc["to_daw"] = s.to_daw;
        doc["from_daw"] = s.from_daw;
        // Beside the file and moved over it: a crash never leaves half.
        if (auto written = atomic_write(*path, json_pretty(doc)); !written) return written;
    }
    // Has to come before the push, which moves `s` away. The "mcu" thread picks the new ports up
    // from its queue later, so this call returns without waiting for the reconnection.
    h.settings.set(s);
    if (std::shared_ptr<McuLink> link = h.link.copy()) link->q->push(mcu::SetPorts{std::move(s)});
    return {};
}

Status mcu_forget(McuHandle& h) {
    // Must come before the publish below. A watcher round that copied the old surface compares
    // this token under the state lock; were it moved later, that round could write the old keys
    // over the blank ones.
    h.run_token.fetch_add(1);
    // Drops the handle's share of the link. The queue closes when the last share goes, so a verb
    // still holding a copy delays that until it returns.
    h.link.set(nullptr);
    h.settings.set(mcu::Settings{});
    h.touch.with([](auto& t) { t.fill(std::nullopt); });
    h.status.set(std::string(kMcuNotSetUp));
    McuSurface fresh;
    h.surface.set(fresh);
    mcu_publish(*h.state, fresh);
    if (auto path = h.path.copy()) {
        // A file that names no port reads as none chosen, as a missing one does.
        auto plain = [](const std::filesystem::path& p, std::string_view none) { return atomic_write(p, none); };
        // When this returns a result, that result decides and the file is not removed; file_remove
        // runs only when it returns none.
        if (auto linked = settings_link_end(*path, "{}\n", plain)) {
            if (!*linked)
                return std::unexpected(Error(
                    fmt::format("couldn't forget the ports chosen: {}", error_chain_text(linked->error()))));
        } else if (std::error_code ec = file_remove(*path)) {
            // By now the link is ended and the handle cleared, so the error tells only of the
            // file.
            return std::unexpected(Error(fmt::format("couldn't forget the ports chosen: {}", ec.message())));
        }
    }
    return {};
}

Json mcu_reply(McuHandle& h) {
    // One copy supplies both names, so they belong to the same choice. The other values are read
    // one after another and may be from slightly different moments.
    mcu::Settings s = h.settings.copy();
    return Json{{"t", "mackie"},
                {"own", nullptr},
                {"to_daw", s.to_daw},
                {"from_daw", s.from_daw},
                {"outputs", h.ports->outputs()},
                {"inputs", h.ports->inputs()},
                {"online", mcu_is_online(h)},
                {"status", h.status.copy()}};
}

Result<Json> mackie_get(McuHandle& h) { return mcu_reply(h); }

// Replaces both ports at once: `s` starts empty, so a request that gives only "to_daw" clears
// "from_daw". The reply may still show the link as it was before, since reconnecting is only
// queued.
Result<Json> mackie_set(McuHandle& h, const Json& request) {
    mcu::Settings s;
    if (const std::string* t = json_member_str(request, "to_daw")) s.to_daw = *t;
    if (const std::string* f = json_member_str(request, "from_daw")) s.from_daw = *f;
    if (auto set = mcu_ports_set(h, std::move(s)); !set) return std::unexpected(set.error());
    return mcu_reply(h);
}

}  // namespace morvik
