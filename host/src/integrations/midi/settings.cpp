#include "integrations/midi/settings.hpp"

#include "core/fsutil.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "integrations/midi/client.hpp"

namespace morvik {

bool midi_port_ok(std::string_view name) {
    return !trim_space(name).empty() && text_is_plain(name, 128);
}

std::optional<std::vector<std::string>> midi_listen_read(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    auto parsed = json_try_parse(*text);
    if (!parsed || !parsed->is_object() || json_top_member_twice(*text)) return std::nullopt;
    std::vector<std::string> names;
    const Json* listen = json_member(*parsed, "listen");
    if (!listen) return names;
    if (!listen->is_array()) return std::nullopt;
    for (const Json& n : *listen) {
        if (!n.is_string()) return std::nullopt;
        names.push_back(n.get<std::string>());
    }
    return names;
}

Status midi_listen_set(MidiHandle& h, std::vector<std::string> names) {
    std::vector<std::string> kept;
    for (auto& n : names) {
        if (kept.size() == kMidiListenMax) break;
        if (midi_port_ok(n)) kept.push_back(utf8_lossy(n));
    }
    if (auto path = h.path.copy()) {
        (void)create_dirs(path->parent_path());
        OrderedJson doc = OrderedJson::object();
        doc["listen"] = kept;
        // Written whole beside the file and moved over it, so a crash never
        // leaves half a list.
        if (auto written = atomic_write(*path, json_pretty(doc)); !written) return written;
    }
    h.listen.set(kept);
    if (kept.empty() && !h.sender.copy()) return {};
    // Answered once the MIDI thread has closed the inputs left out, so that
    // after a forget no input comes back to change a "midi." key.
    auto applied = std::make_shared<MidiAnswer<bool>>();
    if (Status sent = midi_command(h, midi::SetListen{std::move(kept), MidiReplyTo<bool>(applied)}); !sent) return sent;
    if (applied->wait_for(h.ports_wait).first == MidiAnswer<bool>::Outcome::timed_out)
        log_line("midi", "the MIDI thread didn't take the new list of inputs within 2 seconds");
    return {};
}

Json midi_reply(MidiHandle& h) {
    MidiPortLists lists = midi_ports(h);
    Json status = Json::object();
    h.status->with([&](const auto& table) {
        for (const auto& [k, v] : table) status[k] = v;
    });
    return Json{{"t", "midi"},
                {"outputs", lists.outputs},
                {"inputs", lists.inputs},
                {"listen", h.listen.copy()},
                {"status", std::move(status)},
                {"own", nullptr}};
}

Result<Json> midi_get(MidiHandle& h) { return midi_reply(h); }

Result<Json> midi_set(MidiHandle& h, const Json& request) {
    std::vector<std::string> names;
    if (const Json* listen = json_member(request, "listen"); listen && listen->is_array())
        for (const Json& n : *listen)
            if (n.is_string()) names.push_back(n.get<std::string>());
    if (auto set = midi_listen_set(h, std::move(names)); !set) return std::unexpected(set.error());
    return midi_reply(h);
}

Status midi_forget(MidiHandle& h) { return midi_listen_set(h, {}); }

}  // namespace morvik
