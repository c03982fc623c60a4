#include "library/groups/vmix.hpp"

#include <algorithm>

#include "deck/deck_names.hpp"
#include "library/tiles.hpp"

namespace morvik {

namespace {

constexpr std::size_t kInputRowsMost = 100;

// A [1, 1] vMix button, lit by `look` while `when` holds (none when empty).
Json vmix_item(std::string id, std::string label, Json style, std::string_view function,
               std::optional<LibVmixInputRef> input, std::string_view when = {}, Json look = nullptr) {
    Json tile = Json::object();
    if (!when.empty()) {
        Json rule = Json::object();
        lib_put(rule, "set", std::move(look));
        lib_put(rule, "when", when);
        Json feedback = Json::array();
        feedback.get_ref<Json::array_t&>().push_back(std::move(rule));
        lib_put(tile, "feedback", std::move(feedback));
    }
    lib_put(tile, "kind", "button");
    lib_put(tile, "style", std::move(style));
    lib_put(tile, "triggers", lib_vmix_function_settings(function, input));
    return library_item(std::move(id), std::move(label), {1, 1}, std::move(tile));
}

Json style(std::string_view label, std::string_view icon, std::string_view badge = {}) {
    Json s = Json::object();
    if (!badge.empty()) lib_put(s, "badge", badge);
    lib_put(s, "icon", icon);
    lib_put(s, "label", label);
    return s;
}

Json look(std::string_view colour, std::string_view icon = {}) {
    Json l = Json::object();
    lib_put(l, "bg", colour);
    if (!icon.empty()) lib_put(l, "icon", icon);
    lib_put(l, "on", true);
    return l;
}

Json program_row() {
    Json items = Json::array();
    items.push_back(vmix_item("vmix_cut", "Cut", style("Cut", "bolt"), "Cut", std::nullopt));
    items.push_back(vmix_item("vmix_fade", "Fade", style("Fade", "bolt"), "Fade", std::nullopt));
    items.push_back(vmix_item("vmix_stream", "Start or stop streaming", style("Stream", "broadcast"),
                              "StartStopStreaming", std::nullopt, "vmix.streaming", look(kLitRed)));
    items.push_back(vmix_item("vmix_record", "Start or stop recording", style("Record", "record"),
                              "StartStopRecording", std::nullopt, "vmix.recording", look(kLitRed)));
    return library_row("vmix_program", "Program", std::move(items));
}

Json input_row(const VmixInput& in) {
    const std::string s = slug(in.key);
    const std::string keys = "vmix.input." + s + ".";
    const LibVmixInputRef ref{in.key, in.title};
    Json items = lib_items_reserved(3);
    items.push_back(vmix_item("vmix_" + s + "_cut", "Cut to " + in.title, style(in.title, "monitor"), "CutDirect", ref,
                              keys + "live", look(kLitRed)));
    items.push_back(vmix_item("vmix_" + s + "_preview", "Preview " + in.title, style(in.title, "monitor", "PREVIEW"),
                              "PreviewInput", ref, keys + "preview", look(kLitGreen)));
    items.push_back(vmix_item("vmix_" + s + "_audio", "Mute " + in.title, style(in.title, "speaker"), "Audio", ref,
                              keys + "muted", look(kLitRed, "speaker_off")));
    return library_row("vmix_in_" + in.key, in.title, std::move(items));
}

}  // namespace

GroupBody vmix_group(const LibraryLateInputs& in) {
    GroupBody body;
    const bool connected = in.reads.vmix;
    // Sized once: regrowing a list of a hundred rows copies and frees large blocks.
    body.rows.get_ref<Json::array_t&>().reserve(1 + std::min(in.lists.vmix.size(), kInputRowsMost));
    if (connected) body.rows.push_back(program_row());
    for (std::size_t i = 0; i < in.lists.vmix.size() && i < kInputRowsMost; ++i)
        body.rows.push_back(input_row(in.lists.vmix[i]));
    body.note = connected ? std::string() : std::string(kVmixLibraryNote);
    return body;
}

}  // namespace morvik
