/*
 * Holds VTube Studio's address and token for the run, loads them once from a file and writes
 * changes back through the vault. `vts_load` fills the handle at start; after that the token
 * changes through `vts_keep_token` and the address through `vts_app_set`, and both write with
 * `vts_settings_save`. In a save the settings lock is taken first and the path lock inside it, and
 * both stay held during the write, so saves follow one another. A move of `revision` and a notify
 * on `changed` tell waiters of new settings; a new token alone moves neither.
 */
#include "integrations/vtubestudio/settings.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/common/tool_settings.hpp"
#include "net/wsclient.hpp"

namespace morvik {

namespace vtubestudio {

Result<Settings> settings_read(const Json& doc) {
    auto r = url_secret_read(doc, "token");
    if (!r) return std::unexpected(std::move(r).error());
    return Settings{std::move(r->url), std::move(r->secret)};
}

std::string settings_text(const Settings& s) { return url_secret_text(s.url, s.token, "token"); }

}  // namespace vtubestudio

std::shared_ptr<VtsHandle> vts_new(StateHandle state) { return std::make_shared<VtsHandle>(std::move(state)); }

void vts_set_status(VtsHandle& h, std::string_view text) { h.status.set(text); }

bool vts_is_connected(VtsHandle& h) {
    return h.sender.with([](const auto& s) { return s.has_value(); });
}

bool vts_set_up(VtsHandle& h) {
    return h.settings.with([](const auto& s) { return s.has_value(); });
}

bool vts_load(VtsHandle& h, std::optional<std::filesystem::path> path) {
    // The flag flips before anything is read, so of two callers at once only one loads, and a
    // failed read is not tried again in this run.
    if (h.started.exchange(true)) return false;
    if (path) {
        // A member given twice makes the file unreadable.
        SettingsFileRead read;
        std::optional<vtubestudio::Settings> s = settings_file_parse<vtubestudio::Settings>(
            *path,
            [](std::string_view text) {
                return settings_json_parse<vtubestudio::Settings>(text, vtubestudio::settings_read, true);
            },
            read);
        if (read.kept_as) h.damaged.set(std::pair{std::move(*read.kept_as), std::move(read.problem)});
        if (s) h.settings.set(std::move(s));
    }
    h.path.set(std::move(path));
    return true;
}

Status vts_settings_save(VtsHandle& h, const std::optional<vtubestudio::Settings>& s) {
    return h.path.with([&](const std::optional<std::filesystem::path>& path) -> Status {
        // No path counts as success and leaves `damaged` alone, since nothing was written over the
        // bad file.
        if (!path) return {};
        Status done = s ? vault_save(*path, vtubestudio::settings_text(*s)) : settings_file_remove(*path);
        if (done) h.damaged.set(std::nullopt);
        return done;
    });
}

void vts_keep_token(VtsHandle& h, std::string_view token) {
    h.settings.with([&](std::optional<vtubestudio::Settings>& s) {
        // The file is written only when the token changed.
        if (!s || s->token == token) return;
        s->token = std::string(token);
        if (Status saved = vts_settings_save(h, s); !saved)
            log_line("vtubestudio", "couldn't save the token: " + log_escape(error_chain_text(saved.error())));
    });
}

VtsLists vts_lists(VtsHandle& h) { return h.lists.copy(); }

Json vts_app_info(VtsHandle& h) {
    // One copy serves the three members taken from it, so they agree with each other; the token
    // itself stays out and only its presence is told.
    auto settings = h.settings.copy();
    Json o = Json::object();
    o["t"] = "app";
    o["id"] = "vtubestudio";
    o["set_up"] = settings.has_value();
    o["url"] = settings ? settings->url : std::string(kVtsDefaultUrl);
    o["has_password"] = settings && !settings->token.empty();
    o["connected"] = vts_is_connected(h);
    o["denied"] = h.denied.load();
    o["status"] = h.status.get();
    return o;
}

Status vts_app_set(VtsHandle& h, std::optional<std::string> url, bool clear) {
    return h.settings.with([&](std::optional<vtubestudio::Settings>& current) -> Status {
        if (clear) {
            current.reset();
            Status removed = vts_settings_save(h, std::nullopt);
            // A failed deletion leaves the refusal standing, yet the revision still moves, because
            // the settings in memory are gone either way.
            if (removed) h.denied.store(false);
            h.revision.fetch_add(1);
            h.changed->notify_all();
            return removed;
        }
        std::string_view typed = url ? trim_space(*url) : std::string_view();
        // A blank or absent address keeps the one held, so asking again needs no address; with no
        // settings either, the default is used.
        std::string address = !typed.empty() ? ws_address_normalise(typed, "ws", 8001)
                              : current      ? current->url
                                             : std::string(kVtsDefaultUrl);
        if (!tool_address_ok(address)) return fail("VTube Studio's address looks like ws://127.0.0.1:8001");
        vtubestudio::Settings next{std::move(address), current ? current->token : std::string()};
        // Written before `current` changes: a failed write returns here with the settings, the
        // refusal and the revision as they were.
        if (Status saved = vts_settings_save(h, next); !saved) return saved;
        current = std::move(next);
        h.denied.store(false);
        h.revision.fetch_add(1);
        h.changed->notify_all();
        return {};
    });
}

HubIntegration vts_hub_entry() {
    return HubIntegration{[](IntegrationHub& hub) { hub.vtubestudio = vts_new(hub.state); }, "vtubestudio",
                          [](IntegrationHub& hub) { return hub.vtubestudio && vts_set_up(*hub.vtubestudio); }};
}

}  // namespace morvik
