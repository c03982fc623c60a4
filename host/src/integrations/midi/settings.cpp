/*
 * Parses, saves and reports the list of listened MIDI inputs. Setting and forgetting take one
 * path: filter the names, write the settings file if a path is known, replace the handle's list,
 * then queue the list for the MIDI thread and wait for its answer. The reply is built afterwards
 * from the handle and the ports the thread lists, so it shows the list just set.
 */
#include "integrations/midi/settings.hpp"

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "core/vault.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/midi/client.hpp"

namespace morvik {

bool midi_port_ok(std::string_view name) {
    return !trim_space(name).empty() && text_is_plain(name, 128);
}

Result<std::vector<std::string>> midi_listen_parse(std::string_view text) {
    Result<Json> parsed = plain_json_read(text);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    if (!parsed->is_object()) return std::unexpected(settings_refused("it must be a JSON object ({ ... })"));
    if (json_top_member_twice(text)) return std::unexpected(settings_refused("a member is given twice"));
    std::vector<std::string> names;
    const Json* listen = json_member(*parsed, "listen");
    if (!listen) return names;
    if (!listen->is_array()) return std::unexpected(settings_member_refused("listen", "a list of port names"));
    for (const Json& n : *listen) {
        // Entries before this one were all pushed, so the size plus one is its position counted
        // from 1: in ["A", 5] the message names entry 2.
        if (!n.is_string())
            return std::unexpected(settings_refused(
                fmt::format("\"listen\" must be a list of port names (its entry {} is not text)", names.size() + 1)));
        names.push_back(n.get<std::string>());
    }
    return names;
}

std::optional<std::vector<std::string>> midi_listen_read(const std::filesystem::path& path, VaultRead* read) {
    return plain_settings_read(path, midi_listen_parse, "midi", read);
}

Status midi_listen_set(MidiHandle& h, std::vector<std::string> names) {
    std::vector<std::string> kept;
    for (auto& n : names) {
        // The limit counts kept names, so a refused name uses up no place.
        if (kept.size() == kMidiListenMax) break;
        if (midi_port_ok(n)) kept.push_back(utf8_lossy(n));
    }
    if (auto path = h.path.copy()) {
        // A refused or failed save returns before the handle's list and the thread are touched, so
        // what is listened to doesn't run ahead of the file.
        if (auto refused = save_refusal(*path)) return std::unexpected(std::move(*refused));
        (void)create_dirs(path->parent_path());
        OrderedJson doc = OrderedJson::object();
        doc["listen"] = kept;
        // Written whole beside the file and moved over it, so a crash never
        // leaves half a list.
        if (auto written = atomic_write(*path, json_pretty(doc)); !written) return written;
        h.file_status.set({});
    }
    h.listen.set(kept);
    // Without a sender an empty list needs no command, so a forget succeeds even before MIDI is
    // started.
    if (kept.empty() && !h.sender.copy()) return {};
    // Answered once the MIDI thread has closed the inputs left out, so that
    // after a forget no input comes back to change a "midi." key.
    auto applied = std::make_shared<MidiAnswer<bool>>();
    if (Status sent = midi_command(h, midi::SetListen{std::move(kept), MidiReplyTo<bool>(applied)}); !sent) return sent;
    // A time out is only logged: the list is stored and the command stays queued, so the call
    // still succeeds.
    if (applied->wait_for(h.ports_wait).first == MidiAnswer<bool>::Outcome::timed_out)
        log_line("midi", "the MIDI thread didn't take the new list of inputs within 2 seconds");
    return {};
}

Json midi_reply(MidiHandle& h) {
    MidiPortLists lists = midi_ports(h);
    Json status = Json::object();
    // The MIDI thread writes this table, so the rows are copied inside its guard.
    h.status->with([&](const auto& table) {
        for (const auto& [k, v] : table) status[k] = v;
    });
    Json reply{{"t", "midi"},
               {"outputs", lists.outputs},
               {"inputs", lists.inputs},
               {"listen", h.listen.copy()},
               {"status", std::move(status)},
               {"own", nullptr}};
    if (std::string file = h.file_status.copy(); !file.empty()) reply["file_status"] = std::move(file);
    return reply;
}

Result<Json> midi_get(MidiHandle& h) { return midi_reply(h); }

Result<Json> midi_set(MidiHandle& h, const Json& request) {
    std::vector<std::string> names;
    // A request without a "listen" array leaves the names empty, which has the same effect as a
    // forget.
    if (const Json* listen = json_member(request, "listen"); listen && listen->is_array())
        for (const Json& n : *listen)
            if (n.is_string()) names.push_back(n.get<std::string>());
    if (auto set = midi_listen_set(h, std::move(names)); !set) return std::unexpected(set.error());
    return midi_reply(h);
}

Status midi_forget(MidiHandle& h) { return midi_listen_set(h, {}); }

}  // namespace morvik
