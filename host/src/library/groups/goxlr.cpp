#include "library/groups/goxlr.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "library/tiles.hpp"

namespace morvik {

namespace {

// Effects, presets and sample pads light in this violet and amber.
constexpr std::string_view kLitViolet = "#8B5CF6";

struct EffectButton {
    std::string_view key, label;
};
constexpr EffectButton kEffects[] = {
    {"fx", "Effects"}, {"robot", "Robot"}, {"megaphone", "Megaphone"}, {"hardtune", "Hardtune"}};

struct SampleButton {
    std::string_view name, key;
};
constexpr SampleButton kSampleButtons[] = {
    {"TopLeft", "top_left"}, {"TopRight", "top_right"}, {"BottomLeft", "bottom_left"}, {"BottomRight", "bottom_right"}};
constexpr std::string_view kBanks[] = {"A", "B", "C"};

Json button_tile(Json style, Json triggers, Json feedback = nullptr) {
    Json tile = Json::object();
    if (!feedback.is_null()) lib_put(tile, "feedback", std::move(feedback));
    lib_put(tile, "kind", "button");
    lib_put(tile, "style", std::move(style));
    lib_put(tile, "triggers", std::move(triggers));
    return tile;
}

Json label_style(std::string label) {
    Json style = Json::object();
    lib_put(style, "label", std::move(label));
    return style;
}

Json cough_item() {
    Json style = label_style("Cough");
    lib_put(style, "icon", "mic");
    Json settings = Json::object();
    lib_put(settings, "do", "toggle");
    return library_item("goxlr_cough", "Cough button", {1, 1},
                        button_tile(std::move(style), lib_triggers_down_v1("goxlr.cough", std::move(settings)),
                                    lib_feedback_muted("goxlr.cough.muted", "mic_off")));
}

void preset_items_build(const GoxlrEffects& effects, Json& out) {
    for (int n = 1; n <= 6; ++n) {
        const std::string& name = effects.preset_names[static_cast<std::size_t>(n - 1)];
        std::string label = name.empty() ? fmt::format("Preset {}", n) : name;
        Json settings = Json::object();
        lib_put(settings, "preset", n);
        out.push_back(library_item(fmt::format("goxlr_preset_{}", n), label, {1, 1},
                                   button_tile(label_style(label), lib_triggers_down("goxlr.preset", std::move(settings)),
                                               lib_feedback_when(fmt::format("goxlr.preset.{}.on", n), kLitViolet))));
    }
}

void sample_items_build(Json& out) {
    for (std::string_view bank : kBanks) {
        const std::string b = unicode_lower(bank);
        for (const SampleButton& button : kSampleButtons) {
            std::string words(button.key);
            for (char& c : words)
                if (c == '_') c = ' ';
            const std::string tag = fmt::format("{} {}", bank, words);
            Json style = label_style(tag);
            lib_put(style, "icon", "play_pause");
            Json settings = Json::object();
            lib_put(settings, "bank", bank);
            lib_put(settings, "button", button.name);
            lib_put(settings, "do", "play");
            out.push_back(library_item(
                fmt::format("goxlr_sample_{}_{}", b, button.key), "Sample " + tag, {1, 1},
                button_tile(std::move(style), lib_triggers_down("goxlr.sample", std::move(settings)),
                            lib_feedback_when(fmt::format("goxlr.sample.{}.{}.playing", b, button.key), kLitAmber))));
        }
    }
}

}  // namespace

void goxlr_mute_items_build(std::span<const GoxlrFader> faders, Json& out) {
    for (const GoxlrFader& f : faders) {
        const std::string tag = f.channel.empty() ? "Fader " + f.fader : unicode_upper(f.channel);
        const std::string lower = unicode_lower(f.fader);
        Json style = label_style(tag);
        lib_put(style, "icon", "speaker");
        lib_put(style, "badge", "FADER " + f.fader);
        Json settings = Json::object();
        lib_put(settings, "fader", f.fader);
        lib_put(settings, "do", "toggle");
        out.push_back(library_item("goxlr_mute_" + lower, fmt::format("Mute fader {} ({})", f.fader, tag), {1, 1},
                                   button_tile(std::move(style), lib_triggers_down_v1("goxlr.mute", std::move(settings)),
                                               lib_feedback_muted("goxlr.fader." + lower + ".muted", "speaker_off"))));
    }
}

void goxlr_effect_items_build(Json& out) {
    for (const EffectButton& e : kEffects) {
        Json settings = Json::object();
        lib_put(settings, "effect", e.key);
        lib_put(settings, "do", "toggle");
        out.push_back(library_item("goxlr_" + std::string(e.key), std::string(e.label), {1, 1},
                                   button_tile(label_style(std::string(e.label)),
                                               lib_triggers_down_v1("goxlr.effect", std::move(settings)),
                                               lib_feedback_when(fmt::format("goxlr.{}.on", e.key), kLitViolet))));
    }
}

void goxlr_volume_items_build(std::span<const GoxlrVolume> volumes, Json& out) {
    for (const GoxlrVolume& v : volumes) {
        const std::string lower = unicode_lower(v.channel);
        Json style = label_style(unicode_upper(v.channel));
        lib_put(style, "dir", "side");
        Json settings = Json::object();
        lib_put(settings, "channel", v.channel);
        Json value = Json::object();
        lib_put(value, "read", "goxlr.volume." + lower);
        lib_put(value, "write", lib_action("goxlr.volume", std::move(settings)));
        Json tile = Json::object();
        lib_put(tile, "kind", "fader");
        lib_put(tile, "style", std::move(style));
        lib_put(tile, "value", std::move(value));
        out.push_back(library_item("goxlr_volume_" + lower, v.channel + " volume", {5, 1}, std::move(tile)));
    }
}

void goxlr_profile_items_build(std::span<const std::string> profiles, std::size_t limit, Json& out) {
    for (std::size_t i = 0; i < profiles.size() && i < limit; ++i) {
        const std::string& name = profiles[i];
        Json settings = Json::object();
        lib_put(settings, "profile", name);
        out.push_back(library_item("goxlr_profile_" + slug(name), name, {1, 1},
                                   button_tile(label_style(name),
                                               lib_triggers_down_v1("goxlr.profile", std::move(settings)))));
    }
}

GroupBody goxlr_group(const LibraryLateInputs& in) {
    GroupBody body;
    if (!in.lists.goxlr) {
        body.note = std::string(kGoxlrLibraryNote);
        return body;
    }
    const GoxlrStatus& s = *in.lists.goxlr;
    Json mutes = lib_items_reserved(s.faders.size() + 1);
    goxlr_mute_items_build(s.faders, mutes);
    mutes.push_back(cough_item());
    body.rows.push_back(library_row("goxlr_mutes", "Mutes", std::move(mutes)));
    if (s.effects) {
        Json effects = lib_items_reserved(10);
        goxlr_effect_items_build(effects);
        preset_items_build(*s.effects, effects);
        body.rows.push_back(library_row("goxlr_effects", "Effects", std::move(effects)));
    }
    if (!s.samples.empty()) {
        Json pads = lib_items_reserved(12);
        sample_items_build(pads);
        body.rows.push_back(library_row("goxlr_sampler", "Sampler", std::move(pads)));
    }
    if (!s.volumes.empty()) {
        Json faders = lib_items_reserved(s.volumes.size());
        goxlr_volume_items_build(s.volumes, faders);
        body.rows.push_back(library_row("goxlr_volumes", "Volumes", std::move(faders)));
    }
    if (!s.profiles.empty()) {
        Json profiles = lib_items_reserved(std::min(s.profiles.size(), kGoxlrProfilesOffered));
        goxlr_profile_items_build(s.profiles, kGoxlrProfilesOffered, profiles);
        body.rows.push_back(library_row("goxlr_profiles", "Profiles", std::move(profiles)));
    }
    return body;
}

}  // namespace morvik
