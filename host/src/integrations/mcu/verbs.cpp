/*
 * Carries out the two Mackie Control actions, a button press and a fader move, by queueing MIDI
 * messages for the DAW. The same check serves the family table and both run functions, so bad
 * settings are refused before anything is queued. Success means the messages were queued, not that
 * the DAW acted on them. A fader move shares the touch times with mcu_tick: the verb begins a
 * touch and keeps it fresh, and the tick ends it.
 */
#include "integrations/mcu/verbs.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "hub/hub.hpp"
#include "integrations/mcu/client.hpp"

namespace morvik {

namespace {

// The view points into `settings`, which must outlive it. A missing name becomes an empty view,
// which matches no button and so fails the check.
std::string_view button_of(const Json& settings) {
    const std::string* b = json_member_str(settings, "button");
    return b ? std::string_view(*b) : std::string_view();
}

bool is_master(const Json& settings) {
    const std::string* ch = json_member_str(settings, "ch");
    return ch && *ch == "master";
}

}  // namespace

// Returns what is wrong, or nothing when the settings will do. "pos" is not looked at here, since
// mcu_run_verb has a fallback for it.
std::optional<std::string> mcu_verb_check(std::string_view id, const Json& settings) {
    if (id == "mcu.button") {
        if (!mcu_button_note(button_of(settings), mcu_strip_param(settings)))
            return "choose the button (and its strip, 1 to 8, for mute, solo, arm and select)";
        return std::nullopt;
    }
    if (id == "mcu.fader") {
        if (is_master(settings)) return std::nullopt;
        const unsigned strip = mcu_strip_param(settings);
        if (strip < 1 || strip > 8) return "choose the strip, 1 to 8, or the master";
        return std::nullopt;
    }
    return fmt::format("'{}' is not one of Mackie Control's actions here", id);
}

VerbResult mcu_run_verb(McuHandle& h, std::string_view id, const Json& settings) {
    if (auto broken = mcu_verb_check(id, settings)) return std::unexpected(error_from_text(*broken));
    // Holding a share keeps the link's queue from being closed by ~McuLink until this call
    // returns.
    std::shared_ptr<McuLink> link = h.link.copy();
    if (!link) return std::unexpected(error_from_text("Mackie Control is not started"));
    // Without an output joined to a port of the DAW's, the DAW would never
    // hear the press: say so rather than report a success that did nothing.
    // The error is not one the surface words itself, so it shows the online
    // or not-online text.
    if (!link->output->open.load())
        return std::unexpected(VerbError::system("the DAW is not connected: no output toward the DAW is open"));
    if (!link->output->connected.load())
        return std::unexpected(VerbError::system("the DAW is not connected: no port of the DAW's listens on Morvik Deck's output"));
    if (link->output->refused.load())
        return std::unexpected(VerbError::system("the DAW's port refused the last message"));
    if (id == "mcu.button") {
        auto note = mcu_button_note(button_of(settings), mcu_strip_param(settings));
        if (!note) return std::unexpected(error_from_text("no such button"));
        // The press and its release are queued back to back, so a button is never held down.
        mcu_send(h, {0x90, *note, 0x7F});
        mcu_send(h, {0x90, *note, 0x00});
        return {};
    }
    // The check above has limited the strip to 1 to 8, so taking one off can't wrap below 0. Strip
    // 3 is index 2 and the master is 8.
    const size_t index = is_master(settings) ? 8 : mcu_strip_param(settings) - 1;
    double pos = 0.0;
    // A missing or non-numeric "pos" means 0.0, the bottom of the fader.
    if (const Json* p = json_member(settings, "pos"); p && p->is_number()) pos = p->get<double>();
    // The clamp on the mirror below would keep a NaN, so it is replaced here.
    if (std::isnan(pos)) pos = 0.0;
    // Reading the old time and stamping the new one under a single hold lets only the first of
    // several moves see an untouched fader. Each later move restarts the 300 ms.
    const bool touched = h.touch.with([&](auto& touch) {
        const bool was = touch[index].has_value();
        touch[index] = McuClock::now();
        return was;
    });
    // Queued ahead of the bend, so the DAW learns of the touch before the fader moves.
    if (!touched) mcu_send(h, {0x90, static_cast<uint8_t>(0x68 + index), 0x7F});
    auto bend = mcu_fader_message(index, pos);
    mcu_send(h, McuBytes(bend.begin(), bend.end()));
    // While the fader is touched the DAW's echo is dropped, so the mirror takes the position from
    // here, for the next tick to publish.
    h.surface.with([&](McuSurface& s) { s.faders[index] = std::clamp(pos, 0.0, 1.0); });
    return {};
}

namespace {

// The arguments are taken by value, so the coroutine's frame owns them however late it runs.
// Settings are checked first, so a bad choice is reported even when there is no handle.
boost::asio::awaitable<VerbResult> mcu_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings) {
    if (auto broken = mcu_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    if (!hub->mcu) co_return std::unexpected(error_from_text("Mackie Control is not started"));
    co_return mcu_run_verb(*hub->mcu, id, settings);
}

// A hub without a handle counts as not connected.
bool mcu_connected(IntegrationHub& hub) { return hub.mcu && mcu_is_online(*hub.mcu); }

}  // namespace

void mcu_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = mcu_verb_check;
    row.run = mcu_verb_run;
    row.connected = mcu_connected;
    table.add(RouterFamily::Mcu, std::move(row));
}

}  // namespace morvik
