/*
 * Writes the group as text through `LibText` instead of building a tree of rows. The group
 * function only checks for a status and stores a callback; the rows are made when the document
 * later runs it. Each row is opened with its id, filled by the item writers and closed with its
 * title, so those calls must stay paired and in that order. Mutes always appear, and the other
 * rows only when the status has something for them.
 */
#include "library/groups/goxlr.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/common/outside_name.hpp"
#include "library/item_text.hpp"

namespace morvik {

namespace {

// Effects, presets and sample pads light in this violet and amber.
constexpr std::string_view kLitViolet = "#8B5CF6";

// `key` serves three purposes: it ends the item id, forms the state key ("goxlr.robot.on") and is
// the value sent as "effect". Changing it changes all three.
struct EffectButton {
    std::string_view key, label;
};
constexpr EffectButton kEffects[] = {
    {"fx", "Effects"}, {"robot", "Robot"}, {"megaphone", "Megaphone"}, {"hardtune", "Hardtune"}};

// `name` is what the verb is sent, `key` the spelling used in item ids and state keys, so both
// must mean the same pad.
struct SampleButton {
    std::string_view name, key;
};
constexpr SampleButton kSampleButtons[] = {
    {"TopLeft", "top_left"}, {"TopRight", "top_right"}, {"BottomLeft", "bottom_left"}, {"BottomRight", "bottom_right"}};
constexpr std::string_view kBanks[] = {"A", "B", "C"};

void cough_item(LibText& w) {
    static const LibField settings[] = {{"do", "toggle"}};
    w.button({.id = "goxlr_cough", .label = "Cough button", .size = {1, 1}, .icon = "mic", .style_label = "Cough",
              .when = "goxlr.cough.muted", .colour = kLitRed, .lit_icon = "mic_off", .verb = "goxlr.cough",
              .settings = settings});
}

// Presets are numbered from 1 in ids, state keys and settings, but their names are indexed from 0:
// preset 6 takes `preset_names[5]`.
void preset_items_write(const GoxlrEffects& effects, LibText& w) {
    for (int n = 1; n <= 6; ++n) {
        const std::string& name = effects.preset_names[static_cast<std::size_t>(n - 1)];
        // A preset whose name can't be used is still offered, under its number, such as "Preset
        // 3".
        const std::string label = outside_name_or(name, fmt::format("Preset {}", n));
        const LibField settings[] = {{"preset", n}};
        w.button({.id = fmt::format("goxlr_preset_{}", n), .label = label, .size = {1, 1}, .style_label = label,
                  .when = fmt::format("goxlr.preset.{}.on", n), .colour = kLitViolet, .verb = "goxlr.preset",
                  .settings = settings});
    }
}

// Three banks of four pads give 12 buttons. Bank A's first pad gets the id
// "goxlr_sample_a_top_left" and the label "Sample A top left", and sends bank "A" with button
// "TopLeft".
void sample_items_write(LibText& w) {
    for (std::string_view bank : kBanks) {
        const std::string b = unicode_lower(bank);
        for (const SampleButton& button : kSampleButtons) {
            // A copy, because the underscores are replaced for display while `button.key` is still
            // needed unchanged below.
            std::string words(button.key);
            for (char& c : words)
                if (c == '_') c = ' ';
            const std::string tag = fmt::format("{} {}", bank, words);
            const LibField settings[] = {{"bank", bank}, {"button", button.name}, {"do", "play"}};
            w.button({.id = fmt::format("goxlr_sample_{}_{}", b, button.key), .label = "Sample " + tag,
                      .size = {1, 1}, .icon = "play_pause", .style_label = tag,
                      .when = fmt::format("goxlr.sample.{}.{}.playing", b, button.key), .colour = kLitAmber,
                      .verb = "goxlr.sample", .settings = settings});
        }
    }
}

}  // namespace

void goxlr_mute_items_write(std::span<const GoxlrFader> faders, LibText& w) {
    for (const GoxlrFader& f : faders) {
        // Fader B on channel "Mic" is labelled "Mute fader B (MIC)". The id and state key use the
        // fader's letter, not the channel, so they hold when another channel is assigned to it.
        const std::string tag = f.channel.empty() ? "Fader " + f.fader : unicode_upper(f.channel);
        const std::string lower = unicode_lower(f.fader);
        const LibField settings[] = {{"do", "toggle"}, {"fader", f.fader}};
        w.button({.id = "goxlr_mute_" + lower, .label = fmt::format("Mute fader {} ({})", f.fader, tag),
                  .size = {1, 1}, .badge = "FADER " + f.fader, .icon = "speaker", .style_label = tag,
                  .when = "goxlr.fader." + lower + ".muted", .colour = kLitRed, .lit_icon = "speaker_off",
                  .verb = "goxlr.mute", .settings = settings});
    }
}

void goxlr_effect_items_write(LibText& w) {
    for (const EffectButton& e : kEffects) {
        const LibField settings[] = {{"do", "toggle"}, {"effect", e.key}};
        w.button({.id = "goxlr_" + std::string(e.key), .label = e.label, .size = {1, 1}, .style_label = e.label,
                  .when = fmt::format("goxlr.{}.on", e.key), .colour = kLitViolet, .verb = "goxlr.effect",
                  .settings = settings});
    }
}

void goxlr_volume_items_write(std::span<const GoxlrVolume> volumes, LibText& w) {
    for (const GoxlrVolume& v : volumes) {
        // Lower case is for the id and the state key; the setting keeps the channel's spelling
        // from the status.
        const std::string lower = unicode_lower(v.channel);
        const LibField settings[] = {{"channel", v.channel}};
        w.fader({.id = "goxlr_volume_" + lower, .label = v.channel + " volume", .dir = "side",
                 .style_label = unicode_upper(v.channel), .read = "goxlr.volume." + lower, .verb = "goxlr.volume",
                 .settings = settings});
    }
}

void goxlr_profile_items_write(std::span<const std::string> profiles, std::size_t limit, LibText& w) {
    // The segments are made from the whole list, including profiles past `limit`.
    const KeySegments ids("goxlr.profile", profiles);
    // `limit` counts places in the list, not buttons written: a name skipped below still uses one,
    // so fewer than `limit` buttons may come out.
    for (std::size_t i = 0; i < profiles.size() && i < limit; ++i) {
        const std::string& name = profiles[i];
        // A name longer than the profile verb takes gets no button: none
        // could load it. The button sends the whole name and shows it bounded.
        if (char_count(name) > kGoxlrProfileNameMost) continue;
        const std::string label(outside_name(name));
        const LibField settings[] = {{"profile", name}};
        w.button({.id = "goxlr_profile_" + ids.of(name), .label = label, .size = {1, 1}, .style_label = label,
                  .verb = "goxlr.profile", .settings = settings});
    }
}

GroupBody goxlr_group(const LibraryLateInputs& in) {
    GroupBody body;
    if (!in.lists.goxlr) {
        body.note = std::string(kGoxlrLibraryNote);
        return body;
    }
    // The callback keeps a pointer to the status inside the caller's lists, not a copy. Those
    // lists must outlive the returned body and stay unchanged until the text is written; `in`
    // itself may be gone by then.
    body.text = [status = &*in.lists.goxlr](LibText& w) {
        const GoxlrStatus& s = *status;
        w.row_open("goxlr_mutes");
        goxlr_mute_items_write(s.faders, w);
        cough_item(w);
        w.row_close("Mutes");
        if (s.effects) {
            w.row_open("goxlr_effects");
            goxlr_effect_items_write(w);
            preset_items_write(*s.effects, w);
            w.row_close("Effects");
        }
        // The samples are only tested for being there; the row then offers the same 12 pads
        // whatever they hold.
        if (!s.samples.empty()) {
            w.row_open("goxlr_sampler");
            sample_items_write(w);
            w.row_close("Sampler");
        }
        if (!s.volumes.empty()) {
            w.row_open("goxlr_volumes");
            goxlr_volume_items_write(s.volumes, w);
            w.row_close("Volumes");
        }
        if (!s.profiles.empty()) {
            w.row_open("goxlr_profiles");
            goxlr_profile_items_write(s.profiles, kGoxlrProfilesOffered, w);
            w.row_close("Profiles");
        }
    };
    return body;
}

}  // namespace morvik
