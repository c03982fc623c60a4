#pragma once
// Bench tries ("bench_try": run a deck button on the PC and put back what it
// changed on the mixer 3 seconds later) and the two direct requests that share
// their machinery ("act": one engine verb; "press": the down actions of one
// control of the deck the surfaces use).
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bench/dispatch.hpp"
#include "core/json.hpp"
#include "deck/deck.hpp"

namespace morvik {

struct IntegrationHub;

inline constexpr std::chrono::milliseconds kTryPutBack{3000};

inline constexpr std::string_view kTryHeldText = "Try is off while you hold changes, so your stream never hears a test.";
inline constexpr std::string_view kTryBusyText = "Wait for the last try to be put back first.";
inline constexpr std::string_view kTryGoneText = "That button isn't on your deck anymore.";
inline constexpr std::string_view kTryFaderText = "Try a fader by moving it on your device.";
inline constexpr std::string_view kTryDrawerText =
    "This button opens its drawer on your device and does nothing on your mixer.";
inline constexpr std::string_view kTryEmptyText = "This button does nothing yet.";
inline constexpr std::string_view kTryCannotText = "Morvik Deck on your PC can't run this button.";
inline constexpr std::string_view kTryRepeatText =
    "A button with a repeat or a stop is tried from your device, since it keeps running after a try is put back.";
inline constexpr std::string_view kTryHoldKeysText =
    "Keys held down are let go by a finger's lift, so this button is tried from your device.";
inline constexpr std::string_view kTrySettingsText = "Finish this button's settings first.";
inline constexpr std::string_view kTryNoUndoText =
    "This button changes something Morvik Deck can't put back, so it can't be tried here.";
inline constexpr std::string_view kTryPagesText =
    "Page buttons turn your device's pages, so there is nothing to try here.";
inline constexpr std::string_view kTryPartlyBackText = "Some of it couldn't be put back. Check your mixer.";

// One step of a try: the pause before it and its actions.
struct TryStep {
    uint64_t wait_ms = 0;
    std::vector<deck::Action> actions;
};

// {"t":"try_refused","id","why"}.
Json try_refusal(std::string_view id, std::string_view why);
// A copy of the control's actions under a trigger name; empty when none.
std::vector<deck::Action> trigger_actions(const Control& control, std::string_view trigger);
// The steps a try runs for a control.
std::vector<TryStep> try_steps(const Control& control);

// Runs one try; answers once the run is over, not waiting for the put-back,
// which comes `put_back_after` after the run.
boost::asio::awaitable<Json> bench_try(std::shared_ptr<IntegrationHub> hub, std::string id,
                                       std::chrono::milliseconds put_back_after = kTryPutBack);
// The "try" member of "state_get": null, or {"id","done","why","nothing_back"}.
Json try_state(IntegrationHub& hub);

boost::asio::awaitable<Json> act_request(std::shared_ptr<IntegrationHub> hub, Json request);
boost::asio::awaitable<Json> press_request(std::shared_ptr<IntegrationHub> hub, Json request);

std::span<const BenchBranch> try_branches();

}  // namespace morvik
