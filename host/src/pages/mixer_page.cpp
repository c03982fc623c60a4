/*
 * Turns a persona snapshot and the page's hide lists into deck controls. Each tile is first
 * written as a JSON object and then read back by the ordinary control reader, so a tile that fails
 * is logged and left out while the rest of the page still builds. Levels and on/off states are not
 * copied in: tiles carry state keys to read and actions to run. Tiles of one strip are tied
 * together by a shared row name, and route buttons are tied to their fader by a drawer name.
 */
#include "pages/mixer_page.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/log.hpp"
#include "pages/persona.hpp"

namespace morvik {

namespace {

// Three colours given twice, so outputs 0 and 3 look alike, as do 1 and 4, and 2 and 5.
constexpr std::array<std::string_view, 6> kHwHues = {"#3DE0A0", "#F59E0B", "#EF4444",
                                                     "#3DE0A0", "#F59E0B", "#EF4444"};
// One colour per bus, indexed by the bus's place after the hardware outputs and not by its output
// number.
constexpr std::array<std::string_view, 6> kBusHues = {"#22D3EE", "#A855F7", "#EC4899",
                                                      "#3B82F6", "#A3E635", "#2DD4BF"};
constexpr std::string_view kMutedBg = "#EF4444";
constexpr std::string_view kSoloBg = "#F59E0B";

// One output as the page names and colours it.
struct OutputLook {
    std::string label;
    // Views of the constant tables and literals above, so a copied look never outlives its text.
    std::string_view hue;
    std::string_view group;
};

// Outputs below `hw` are hardware and the rest are buses. With `hw` 3, output 2 is "HW 3" in group
// "hw" and output 3 is "Bus 1" in group "bus".
OutputLook output_look(uint32_t m, uint32_t hw) {
    return {mixer_output_default_name(m, hw), mixer_output_hue(m, hw), m < hw ? "hw" : "bus"};
}

Json action(std::string_view verb, Json settings) {
    return Json{{"action", verb}, {"settings", std::move(settings)}};
}

Json ch_settings(uint32_t n) { return Json{{"ch", uint64_t{n}}}; }
Json out_settings(uint32_t m) { return Json{{"out", uint64_t{m}}}; }

// Gives a list because a control's feedback holds several rules; here it is one rule, keyed by the
// state name in `when`.
Json feedback_rule(std::string when, std::string_view bg) {
    return Json::array({Json{{"when", std::move(when)}, {"set", Json{{"on", true}, {"bg", bg}}}}});
}

// The common shape of the mute and solo buttons. Route buttons are written out separately because
// they also need a drawer, an optional icon and a live label.
Json strip_button(std::string id, std::string row, std::string_view section, std::string_view label,
                  std::string_view verb, Json settings, std::string when, std::string_view bg) {
    return Json{{"id", std::move(id)},
                {"kind", "button"},
                {"row", std::move(row)},
                {"section", section},
                {"style", Json{{"label", label}}},
                {"triggers", Json{{"down", Json::array({action(verb, std::move(settings))})}}},
                {"feedback", feedback_rule(std::move(when), bg)}};
}

// Bad elements are skipped one by one and the good ones kept: with limit 7, the list [2, "x", 9,
// 2] gives {2}.
std::set<uint32_t> small_numbers(const Json& settings, std::string_view key, uint64_t limit) {
    std::set<uint32_t> out;
    const Json* list = json_member(settings, key);
    if (!list || !list->is_array()) return out;
    for (const Json& el : *list) {
        // Floats are refused even when whole, so 2.0 hides nothing.
        if (!el.is_number_integer()) continue;
        auto n = json_as_uint(el);
        // The limit is tested before narrowing to 32 bits; otherwise 4294967296 would wrap to 0
        // and hide the first channel.
        if (n && *n < limit) out.insert(static_cast<uint32_t>(*n));
    }
    return out;
}

}  // namespace

// Outputs are checked against the fixed twelve and not the engine's present count. With nine
// outputs, a stored 11 is kept but matches nothing.
MixerPageSettings mixer_page_settings(const Json& settings) {
    return {small_numbers(settings, "hide_inputs", kMixerChannels),
            small_numbers(settings, "hide_outputs", kSnapshotOutputs)};
}

// These ids must stay equal to the "section" text written on the tiles in `build_mixer_tiles`.
Json mixer_sections() {
    return Json::array({Json{{"section_id", "mixer_inputs"}, {"name", "Inputs"}},
                        Json{{"section_id", "mixer_outputs"}, {"name", "Outputs"}}});
}

// On failure the list is left as it was, so callers can push tile after tile without checking
// each.
void push_generated_tile(std::vector<Control>& tiles, Json tile, std::string_view page) {
    auto control = control_deserialize(std::move(tile));
    if (!control) {
        logf("pages", "a generated {} tile could not be built: {}", page, control.error().message());
        return;
    }
    tiles.push_back(std::move(*control));
}

void push_mixer_tile(std::vector<Control>& tiles, Json tile) { push_generated_tile(tiles, std::move(tile), "Mixer"); }

std::vector<Control> build_mixer_tiles(const PersonaSnapshot& snapshot, const MixerPageSettings& settings) {
    // Bounded to 1 to 6, so there are at most 12 outputs: every output number
    // below stays inside the snapshot's per-output lists.
    const uint32_t hw = snapshot_hw_outputs(snapshot);
    // With 3 hardware outputs this is 9: numbers 0 to 2 are hardware and 3 to 8 are buses.
    const uint32_t outputs = hw + kMixerBuses;

    // Worked out once, since every input's drawer and the output strips use the same outputs in
    // the same order. Either the engine or the page's settings can hide one.
    std::vector<uint32_t> shown_outputs;
    for (uint32_t m = 0; m < outputs; ++m)
        if (!snapshot.hidden_outputs.contains(m) && !settings.hide_outputs.contains(m)) shown_outputs.push_back(m);
    std::vector<OutputLook> looks;
    looks.reserve(outputs);
    // Filled for hidden outputs too, so `looks` is indexed by output number and not by position in
    // `shown_outputs`.
    for (uint32_t m = 0; m < outputs; ++m) looks.push_back(output_look(m, hw));

    std::vector<Control> tiles;
    // An upper bound: fader, mute, solo and routes for each channel, then fader and mute for each
    // output. Nine shown outputs give 7 * 12 + 18 = 102.
    tiles.reserve(kMixerChannels * (3 + shown_outputs.size()) + 2 * shown_outputs.size());

    for (uint32_t n = 0; n < kMixerChannels; ++n) {
        if (snapshot.hidden_channels.contains(n) || settings.hide_inputs.contains(n)) continue;
        const std::string row = fmt::format("mixer_in_{}", n);
        // The fader's "opens" and each route button's "in_drawer" must carry this same text, or
        // the buttons lose their drawer.
        const std::string drawer = fmt::format("mixer_in_{}_routes", n);

        push_mixer_tile(tiles, Json{{"id", fmt::format("mixer_in_{}_fader", n)},
                                    {"kind", "fader"},
                                    {"row", row},
                                    {"section", "mixer_inputs"},
                                    {"style", Json{{"label", channel_default_name(n)}, {"dir", "side"}}},
                                    {"opens", drawer},
                                    {"label_from", fmt::format("mixer.ch.{}.name", n)},
                                    {"pickup", true},
                                    {"value", Json{{"read", fmt::format("mixer.ch.{}.volume", n)},
                                                   {"write", action("morvik.mixer.set_volume", ch_settings(n))}}},
                                    {"meter", Json{{"read", fmt::format("mixer.ch.{}.peak_db", n)},
                                                   {"clip", fmt::format("mixer.ch.{}.clip", n)}}}});
        push_mixer_tile(tiles, strip_button(fmt::format("mixer_in_{}_mute", n), row, "mixer_inputs", "M",
                                            "morvik.mixer.toggle_mute", ch_settings(n),
                                            fmt::format("mixer.ch.{}.muted", n), kMutedBg));
        push_mixer_tile(tiles, strip_button(fmt::format("mixer_in_{}_solo", n), row, "mixer_inputs", "S",
                                            "morvik.mixer.toggle_solo", ch_settings(n),
                                            fmt::format("mixer.ch.{}.soloed", n), kSoloBg));
        // For channel 2 and output 4 with `hw` 3, the id is "mixer_in_2_route_4", the label "Bus
        // 2", the hue "#A855F7", and the lit state follows "mixer.route.2.4.on".
        for (uint32_t m : shown_outputs) {
            const OutputLook& look = looks[m];
            Json style{{"label", look.label}, {"hue", look.hue}, {"group", look.group}};
            // Left out entirely when the snapshot has no icon, rather than written as null.
            if (const auto& icon = snapshot.output_icons[m]) style["icon"] = *icon;
            push_mixer_tile(
                tiles,
                Json{{"id", fmt::format("mixer_in_{}_route_{}", n, m)},
                     {"kind", "button"},
                     {"row", row},
                     {"section", "mixer_inputs"},
                     {"in_drawer", drawer},
                     {"style", std::move(style)},
                     {"label_from", fmt::format("mixer.out.{}.name", m)},
                     {"triggers", Json{{"down", Json::array({action("morvik.mixer.toggle_route",
                                                                     Json{{"ch", uint64_t{n}}, {"out", uint64_t{m}}})})}}},
                     {"feedback", feedback_rule(fmt::format("mixer.route.{}.{}.on", n, m), look.hue)}});
        }
    }

    // Output strips follow all the input strips and have no solo or drawer.
    for (uint32_t m : shown_outputs) {
        const OutputLook& look = looks[m];
        const std::string row = fmt::format("mixer_out_{}", m);
        push_mixer_tile(tiles, Json{{"id", fmt::format("mixer_out_{}_fader", m)},
                                    {"kind", "fader"},
                                    {"row", row},
                                    {"section", "mixer_outputs"},
                                    {"style", Json{{"label", look.label}, {"dir", "side"}, {"hue", look.hue}}},
                                    {"label_from", fmt::format("mixer.out.{}.name", m)},
                                    {"pickup", true},
                                    {"value", Json{{"read", fmt::format("mixer.out.{}.volume", m)},
                                                   {"write", action("morvik.mixer.set_out_volume", out_settings(m))}}},
                                    {"meter", Json{{"read", fmt::format("mixer.out.{}.peak_db", m)}}}});
        push_mixer_tile(tiles, strip_button(fmt::format("mixer_out_{}_mute", m), row, "mixer_outputs", "M",
                                            "morvik.mixer.toggle_out_mute", out_settings(m),
                                            fmt::format("mixer.out.{}.muted", m), kMutedBg));
    }
    return tiles;
}

// The index is held at 5, so a number past either table takes the last colour instead of reading
// beyond it. The subtraction cannot wrap, because smaller numbers have already returned.
std::string_view mixer_output_hue(uint32_t m, uint32_t hw) {
    if (m < hw) return kHwHues[std::min<uint32_t>(m, 5)];
    return kBusHues[std::min<uint32_t>(m - hw, 5)];
}

std::string mixer_output_default_name(uint32_t m, uint32_t hw) {
    return m < hw ? fmt::format("HW {}", m + 1) : fmt::format("Bus {}", m + 1 - hw);
}

}  // namespace morvik
