/*
 * Builds the mixer's tiles as JSON rows, the input channels first and the outputs after them.
 * mixer_group passes one state tree and one hardware output count to both row builders. They read
 * the current names from the tree and also write the state keys into label_from, feedback, fader
 * and meter, so a tile holds a present value beside the key it came from. Output numbers form one
 * run: 0 to hw - 1 are hardware outputs and the next kMixerBuses are buses, so both builders must
 * get the same hw.
 */
#include "library/groups/mixer.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "library/tiles.hpp"
#include "pages/mixer_page.hpp"
#include "state/state.hpp"

namespace morvik {

namespace {

// Amount one press of a volume button sends as "delta": unchanged for up, negated for down, so one
// press each way cancels out.
constexpr double kNudge = 0.055;

// The default name needs hw as well as m, because hw decides whether number m is a hardware output
// or a bus.
std::string output_name(const StateTree& t, uint32_t m, uint32_t hw) {
    return state_text_or(t, fmt::format("mixer.out.{}.name", m), mixer_output_default_name(m, hw));
}

// `member` is the key the verb expects its number under: "ch" for channel verbs, "out" for output
// verbs.
Json settings_of(std::string_view member, uint32_t n) {
    Json s = Json::object();
    s[std::string(member)] = n;
    return s;
}

// Channel 2 turned down gives {"ch": 2, "delta": -0.055}.
Json nudge_settings(std::string_view member, uint32_t n, double delta) {
    Json s = settings_of(member, n);
    s["delta"] = delta;
    return s;
}

// A button of a channel or output row: style {label, icon or badge},
// label_from and one "down" action.
Json row_button(std::string id, std::string label, Json style, std::string label_from, std::string_view verb,
                Json settings) {
    Json tile = Json::object();
    tile["kind"] = "button";
    tile["style"] = std::move(style);
    tile["label_from"] = std::move(label_from);
    tile["triggers"] = lib_triggers_down(verb, std::move(settings));
    return library_item(std::move(id), std::move(label), {}, std::move(tile));
}

// Extends the first feedback rule so that the icon changes together with the colour. The index
// relies on lib_feedback_when returning an array of rules.
Json lit_with_icon(std::string when, std::string_view colour, std::string_view icon) {
    Json rule = lib_feedback_when(when, colour);
    rule[0]["set"]["icon"] = icon;
    return rule;
}

// The fader reads a state key but writes through an action, so `read` and `verb` must concern the
// same channel or output. The meter comes in ready made because its members differ between
// channels and outputs.
Json volume_fader(std::string id, std::string name, std::string label_from, std::string read, std::string_view verb,
                  Json settings, Json meter) {
    Json style = Json::object();
    style["label"] = std::move(name);
    style["dir"] = "side";
    Json value = Json::object();
    value["read"] = std::move(read);
    value["write"] = lib_action(verb, std::move(settings));
    Json tile = Json::object();
    tile["kind"] = "fader";
    tile["style"] = std::move(style);
    tile["label_from"] = std::move(label_from);
    tile["pickup"] = true;
    tile["value"] = std::move(value);
    tile["meter"] = std::move(meter);
    return library_item(std::move(id), "Volume", {5, 1}, std::move(tile));
}

// `member` is "icon" or "badge", whichever the button shows beside its label.
Json labelled(std::string_view label, std::string_view member, std::string_view value) {
    Json style = Json::object();
    style["label"] = label;
    style[std::string(member)] = value;
    return style;
}

}  // namespace

Json mixer_channel_items_build(uint32_t n, uint32_t hw, const PersonaSnapshot& persona, const StateTree& t) {
    const std::string prefix = fmt::format("mixer.ch.{}", n);
    const std::string name = state_text_or(t, prefix + ".name", channel_default_name(n));
    const std::string name_key = prefix + ".name";
    // A missing source, or one that isn't text, counts as not a microphone. The is_string test has
    // to come first, since get_ref throws on another type.
    const Json* source = state_get(t, prefix + ".source");
    const bool mic = source && source->is_string() && source->get_ref<const std::string&>() == "mic";
    const std::string_view on_icon = mic ? "mic" : "speaker";
    const std::string_view off_icon = mic ? "mic_off" : "speaker_off";

    Json items = Json::array();
    {
        Json item = row_button(fmt::format("in_{}_mute", n), "Mute", labelled(name, "icon", on_icon), name_key,
                               "morvik.mixer.toggle_mute", settings_of("ch", n));
        item["tile"]["feedback"] = lit_with_icon(prefix + ".muted", kLitRed, off_icon);
        items.push_back(std::move(item));
    }
    {
        Json item = row_button(fmt::format("in_{}_solo", n), "Solo", labelled(name, "badge", "SOLO"), name_key,
                               "morvik.mixer.toggle_solo", settings_of("ch", n));
        item["tile"]["feedback"] = lib_feedback_when(prefix + ".soloed", kLitAmber);
        items.push_back(std::move(item));
    }
    {
        Json meter = Json::object();
        meter["read"] = prefix + ".peak_db";
        meter["clip"] = prefix + ".clip";
        items.push_back(volume_fader(fmt::format("in_{}_volume", n), name, name_key, prefix + ".volume",
                                     "morvik.mixer.set_volume", settings_of("ch", n), std::move(meter)));
    }
    items.push_back(row_button(fmt::format("in_{}_vol_up", n), "Volume up", labelled(name, "icon", "vol_up"),
                               name_key, "morvik.mixer.nudge_volume", nudge_settings("ch", n, kNudge)));
    items.push_back(row_button(fmt::format("in_{}_vol_down", n), "Volume down", labelled(name, "icon", "vol_down"),
                               name_key, "morvik.mixer.nudge_volume", nudge_settings("ch", n, -kNudge)));

    // Made once before the loop, as every route button of this row carries the same channel badge.
    const std::string badge = unicode_upper(name);
    // With hw = 4, outputs 0 to 3 get the group "hw" and those from 4 on get "bus".
    for (uint32_t o = 0; o < hw + kMixerBuses; ++o) {
        const std::string out = output_name(t, o, hw);
        const std::string_view hue = mixer_output_hue(o, hw);
        Json style = Json::object();
        style["label"] = out;
        // The label is the output and has its key in label_from; the badge has no key beside it,
        // so it keeps the channel's name as of this build.
        style["badge"] = badge;
        style["hue"] = hue;
        style["group"] = o < hw ? "hw" : "bus";
        // Without an icon the member stays absent rather than empty.
        if (auto icon = output_icon(t.values, o)) style["icon"] = *icon;
        // A route needs both ends: channel 1 to output 3 sends {"ch": 1, "out": 3} and lights by
        // "mixer.route.1.3.on".
        Json settings = settings_of("ch", n);
        settings["out"] = o;
        Json item = row_button(fmt::format("in_{}_route_{}", n, o), "To " + out, std::move(style),
                               fmt::format("mixer.out.{}.name", o), "morvik.mixer.toggle_route", std::move(settings));
        item["tile"]["feedback"] = lib_feedback_when(fmt::format("mixer.route.{}.{}.on", n, o), hue);
        items.push_back(std::move(item));
    }

    Json row = Json::object();
    row["id"] = fmt::format("in_{}", n);
    row["name"] = name;
    row["section"] = "Inputs";
    // Hiding only sets a flag; the row is still built with all its items.
    row["hidden"] = persona.hidden_channels.contains(n);
    row["items"] = std::move(items);
    return row;
}

Json mixer_output_items_build(uint32_t m, uint32_t hw, const std::set<uint32_t>& hidden_outputs, const StateTree& t) {
    const std::string prefix = fmt::format("mixer.out.{}", m);
    const std::string name = output_name(t, m, hw);
    const std::string name_key = prefix + ".name";

    Json items = Json::array();
    {
        Json item = row_button(fmt::format("out_{}_mute", m), "Mute", labelled(name, "icon", "speaker"), name_key,
                               "morvik.mixer.toggle_out_mute", settings_of("out", m));
        item["tile"]["feedback"] = lit_with_icon(prefix + ".muted", kLitRed, "speaker_off");
        items.push_back(std::move(item));
    }
    {
        // Unlike a channel's meter, this one has no "clip" key.
        Json meter = Json::object();
        meter["read"] = prefix + ".peak_db";
        items.push_back(volume_fader(fmt::format("out_{}_volume", m), name, name_key, prefix + ".volume",
                                     "morvik.mixer.set_out_volume", settings_of("out", m), std::move(meter)));
    }
    items.push_back(row_button(fmt::format("out_{}_vol_up", m), "Volume up", labelled(name, "icon", "vol_up"),
                               name_key, "morvik.mixer.nudge_out_volume", nudge_settings("out", m, kNudge)));
    items.push_back(row_button(fmt::format("out_{}_vol_down", m), "Volume down", labelled(name, "icon", "vol_down"),
                               name_key, "morvik.mixer.nudge_out_volume", nudge_settings("out", m, -kNudge)));

    Json row = Json::object();
    row["id"] = fmt::format("out_{}", m);
    row["name"] = name;
    row["section"] = "Outputs";
    // The same hue function colours the route buttons, so an output's row and the routes toward it
    // match.
    row["hue"] = mixer_output_hue(m, hw);
    row["hidden"] = hidden_outputs.contains(m);
    row["items"] = std::move(items);
    return row;
}

GroupBody mixer_group(const LibraryInputs& in) {
    GroupBody body;
    for (uint32_t n = 0; n < kMixerChannels; ++n)
        body.rows.push_back(mixer_channel_items_build(n, in.hw_outputs, in.persona, in.state));
    // The same bound as the route loop in mixer_channel_items_build, so each route button has a
    // row for its output.
    for (uint32_t m = 0; m < in.hw_outputs + kMixerBuses; ++m)
        body.rows.push_back(mixer_output_items_build(m, in.hw_outputs, in.persona.hidden_outputs, in.state));
    return body;
}

}  // namespace morvik
