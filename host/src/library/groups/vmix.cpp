/*
 * Writes the vMix rows as text when the body's writer runs, not while the group is being made. The
 * Program row comes first and only when connected; then each input of the last list gets a row
 * with cut, preview and audio buttons, up to a fixed limit. All buttons go through vmix_item and
 * share one verb, with the vMix function named in the settings.
 */
#include "library/groups/vmix.hpp"

#include <algorithm>

#include "deck/deck_names.hpp"
#include "library/item_text.hpp"

namespace morvik {

namespace {

// Limits the rows written, not the segments, which are worked out from the full list.
constexpr std::size_t kInputRowsMost = 100;

// A [1, 1] "vmix.function" button on the input when given, lit in the
// colour (with the icon, when given) while `when` holds (none when empty).
struct VmixButton {
    std::string_view id, label, style_label, icon;
    std::optional<std::string_view> badge;
    std::string_view function;
    std::string_view when, colour, lit_icon;
};

void vmix_item(LibText& w, const VmixButton& b, const VmixInput* input = nullptr) {
    // The three fields are always filled, but a button without an input passes only the first, so
    // "function" must stay at the front. Cut sends {"function":"Cut"}; a button on an input sends
    // "input" and "name" too.
    const LibField with_input[] = {{"function", b.function}, {"input", input ? std::string_view(input->key) : ""},
                                   {"name", input ? std::string_view(input->title) : ""}};
    w.button({.id = b.id, .label = b.label, .badge = b.badge, .icon = b.icon, .style_label = b.style_label,
              .when = b.when, .colour = b.colour, .lit_icon = b.lit_icon, .verb = "vmix.function",
              .settings = std::span<const LibField>(with_input, input ? 3 : 1)});
}

void program_row(LibText& w) {
    w.row_open("vmix_program");
    vmix_item(w, {"vmix_cut", "Cut", "Cut", "bolt", {}, "Cut"});
    vmix_item(w, {"vmix_fade", "Fade", "Fade", "bolt", {}, "Fade"});
    vmix_item(w, {"vmix_stream", "Start or stop streaming", "Stream", "broadcast", {}, "StartStopStreaming",
                  "vmix.streaming", kLitRed});
    vmix_item(w, {"vmix_record", "Start or stop recording", "Record", "record", {}, "StartStopRecording",
                  "vmix.recording", kLitRed});
    w.row_close("Program");
}

// Texts of one input's items, built in buffers that keep their room from
// input to input.
struct InputTexts {
    // Each string holds one text at a time, so a button must be written out before the next one's
    // id, label or key is built.
    std::string slug, id, label, when;
};

// With segment "a1" the cut button gets the id "vmix_a1_cut" and the key "vmix.input.a1.live". The
// three lambdas return views into separate buffers, so one button can use all three at once.
void input_row(LibText& w, const VmixInput& in, const KeySegments& segments, InputTexts& t) {
    t.slug = segments.of(in.key);
    auto id = [&](std::string_view tail) -> std::string_view {
        return t.id.assign("vmix_").append(t.slug).append(tail);
    };
    auto label = [&](std::string_view head) -> std::string_view { return t.label.assign(head).append(in.title); };
    auto when = [&](std::string_view tail) -> std::string_view {
        return t.when.assign("vmix.input.").append(t.slug).append(".").append(tail);
    };
    // Borrows the id buffer for the row, with the input's own key rather than its segment. The
    // first button overwrites it, which is fine once row_open has written it out.
    w.row_open(t.id.assign("vmix_in_").append(in.key));
    vmix_item(w, {id("_cut"), label("Cut to "), in.title, "monitor", {}, "CutDirect", when("live"), kLitRed}, &in);
    vmix_item(w, {id("_preview"), label("Preview "), in.title, "monitor", "PREVIEW", "PreviewInput", when("preview"),
                  kLitGreen},
              &in);
    vmix_item(w, {id("_audio"), label("Mute "), in.title, "speaker", {}, "Audio", when("muted"), kLitRed,
                  "speaker_off"},
              &in);
    w.row_close(in.title);
}

}  // namespace

GroupBody vmix_group(const LibraryLateInputs& in) {
    GroupBody body;
    const bool connected = in.reads.vmix;
    // Keeps a pointer to the input list, so the list must outlive the writer; the flag is copied.
    body.text = [inputs = &in.lists.vmix, connected](LibText& w) {
        if (connected) program_row(w);
        InputTexts t;
        // The publisher's segments: the same function over the same list.
        const KeySegments segments("vmix.input", *inputs, [](const VmixInput& e) -> const std::string& { return e.key; });
        for (std::size_t i = 0; i < inputs->size() && i < kInputRowsMost; ++i)
            input_row(w, (*inputs)[i], segments, t);
    };
    body.note = connected ? std::string() : std::string(kVmixLibraryNote);
    return body;
}

}  // namespace morvik
