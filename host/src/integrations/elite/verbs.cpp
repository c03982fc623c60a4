/*
 * Runs a button press in Elite Dangerous: a control's id leads to a row of a fixed table, the
 * row's binding name is looked up in the game's own binding file, and the chord found there is
 * pressed. File, window and keyboard work goes to the blocking pool, and the coroutine waits for
 * each job in turn. The front window is checked after the file is read and just before the press,
 * so that a slow read leaves no old answer about which app gets the keys. Failures before and
 * during the press come back as a sentence for the user.
 */
#include "integrations/elite/verbs.hpp"

#include <array>

#include <fmt/format.h>

#include "core/blocking.hpp"
#include "core/fsutil.hpp"
#include "hub/hub.hpp"
#include "integrations/common/watched_file.hpp"
#include "pc/front.hpp"
#include "pc/keys.hpp"
#include "pc/system.hpp"

namespace morvik {

namespace {

// Each row gives id, binding, label, state and group, in the order EliteControl declares them. The
// array size is fixed at 25: an extra row does not compile, while a missing one would leave a row
// of empty texts at the end, so change the number along with the rows.
constexpr std::array<EliteControl, 25> kControls = {{
    {"gear", "LandingGearToggle", "Landing gear", "gear", "Ship"},
    {"lights", "ShipSpotLightToggle", "Lights", "lights", "Ship"},
    {"hardpoints", "DeployHardpointToggle", "Hardpoints", "hardpoints", "Ship"},
    {"scoop", "ToggleCargoScoop", "Cargo scoop", "scoop", "Ship"},
    {"silent", "ToggleButtonUpInput", "Silent running", "silent", "Ship"},
    {"night_vision", "NightVisionToggle", "Night vision", "night_vision", "Ship"},
    {"flight_assist", "ToggleFlightAssist", "Flight assist off", "flight_assist_off", "Ship"},
    {"analysis", "PlayerHUDModeToggle", "Analysis mode", "analysis", "Ship"},
    {"heat_sink", "DeployHeatSink", "Heat sink", "", "Defense"},
    {"chaff", "FireChaffLauncher", "Chaff", "", "Defense"},
    {"shield_cell", "UseShieldCell", "Shield cell", "", "Defense"},
    {"boost", "UseBoostJuice", "Boost", "", "Defense"},
    {"jump", "HyperSuperCombination", "Frame shift drive", "fsd_charging", "Travel"},
    {"supercruise", "Supercruise", "Supercruise", "supercruise", "Travel"},
    {"hyperspace", "Hyperspace", "Hyperspace jump", "", "Travel"},
    {"galaxy_map", "GalaxyMapOpen", "Galaxy map", "", "Travel"},
    {"system_map", "SystemMapOpen", "System map", "", "Travel"},
    {"fss", "ExplorationFSSEnter", "Full spectrum scanner", "", "Travel"},
    {"pips_sys", "IncreaseSystemsPower", "Power to systems", "", "Power"},
    {"pips_eng", "IncreaseEnginesPower", "Power to engines", "", "Power"},
    {"pips_wep", "IncreaseWeaponsPower", "Power to weapons", "", "Power"},
    {"pips_reset", "ResetPowerDistribution", "Balance power", "", "Power"},
    {"fire_next", "CycleFireGroupNext", "Next fire group", "", "Power"},
    {"fire_prev", "CycleFireGroupPrevious", "Previous fire group", "", "Power"},
    {"target", "SelectTarget", "Target ahead", "", "Power"},
}};

VerbResult failed(std::string text) { return std::unexpected(error_from_text(text)); }

// One for every press, so a file skipped for its kind or size is said once
// in the log, not at each press.
WatchedFile& elite_bindings_file() {
    static WatchedFile file("elite", kEliteBindingsMost);
    return file;
}

}  // namespace

// The table has static storage, so the span and the pointers elite_control gives stay valid for
// the whole run and nobody frees them.
std::span<const EliteControl> elite_controls() { return kControls; }

// Ids are compared exactly, upper and lower case included: "gear" finds the landing gear row,
// "Gear" gives null. Were an id listed twice, the earlier row would win.
const EliteControl* elite_control(std::string_view id) {
    for (const EliteControl& c : kControls)
        if (c.id == id) return &c;
    return nullptr;
}

// None means the settings can run. The same test serves as the table row's check and as the first
// step of elite_verb_run, so settings that were never checked beforehand are still refused there.
std::optional<std::string> elite_verb_check(std::string_view id, const Json& settings) {
    if (id != "elite.press") return fmt::format("'{}' is not one of Elite Dangerous's actions here", id);
    const std::string* control = json_member_str(settings, "control");
    if (!control || !elite_control(*control)) return std::string("choose what it presses in Elite");
    return std::nullopt;
}

std::variant<EliteKeys, std::string> elite_binding_error_text(const EliteBinding& binding, std::string_view label) {
    // The binding holds either keys or a failure, so once this test fails the std::get below
    // cannot throw.
    if (const EliteKeys* keys = std::get_if<EliteKeys>(&binding)) return *keys;
    switch (std::get<EliteBindingFailure>(binding)) {
        case EliteBindingFailure::Unknown:
            return fmt::format("{} is bound to a key Morvik Deck can't press. Choose another key in Elite's controls.",
                               label);
        case EliteBindingFailure::NotKeyboard:
            return fmt::format("{} is bound to a controller in Elite, not a key. Give it a key in Elite's controls.",
                               label);
        case EliteBindingFailure::Unbound:
            break;
    }
    // Unbound lands here, and so would a failure added to the enum without a case of its own. For
    // the row "gear" the text starts "Landing gear has no key in Elite."
    return fmt::format("{} has no key in Elite. Give it one in Elite's controls.", label);
}

// An empty front, which is also what a failed window query leaves, counts as not the game, so
// nothing is pressed in doubt.
std::optional<std::string> elite_front_check(const std::optional<FrontApp>& front) {
    if (front && name_matches_prefix(front->id, kEliteProcess)) return std::nullopt;
    return std::string(kEliteNotInFrontText);
}

// The parameters are taken by value because the coroutine suspends several times and must own them
// until it ends. Each co_return before the last job leaves the keyboard untouched.
boost::asio::awaitable<VerbResult> elite_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings,
                                                  std::optional<ElitePaths> paths) {
    if (auto broken = elite_verb_check(id, settings)) co_return failed(std::move(*broken));
    // This points into settings, which lives in the coroutine's frame. The check above already
    // proved that the control exists, so the tests for null here are only a second guard.
    const std::string* control_id = json_member_str(settings, "control");
    const EliteControl* row = elite_control(control_id ? *control_id : std::string());
    if (!row) co_return failed("choose what it presses");
    if (!paths) co_return failed(std::string(kEliteNotHereText));
    if (!hub->pc || !hub->pc->pool) co_return failed(not_runnable_text(id));
    // A share of the runtime of its own keeps the pool and the desktop parts alive across the
    // waits, even if the hub's pointer changes meanwhile.
    std::shared_ptr<const PcRuntime> pc = hub->pc;
    // The folder is listed and the file read on the blocking pool, and only a
    // regular file of a bounded size: a FIFO or a huge file in its place holds
    // no thread of the run time and fills no memory.
    std::variant<EliteKeys, std::string> keys;
    try {
        // The job owns its copy of the folder. Binding and label are views of string literals in
        // kControls, so they remain valid on the pool's thread. Keys and error sentence share one
        // variant: expected failures return as text, and only exceptions reach the catch.
        auto job = pc->pool->run([folder = paths->bindings, binding = row->binding,
                                  label = row->label]() -> std::variant<EliteKeys, std::string> {
            auto file = elite_bindings_read(folder);
            if (!file) return std::string(kEliteNoBindingsText);
            auto text = elite_bindings_file().take(*file);
            if (!text) return fmt::format("could not read {}: {}", file->string(), text.error());
            return elite_binding_error_text(elite_binding_parse(*text, binding), label);
        });
        keys = co_await std::move(job);
    } catch (...) {
        co_return failed("the press stopped: " + stopped_text(std::current_exception()));
    }
    // From here on keys holds EliteKeys, which the std::get in the press job relies on.
    if (auto* why = std::get_if<std::string>(&keys)) co_return failed(std::move(*why));

    // Tested only now, so a missing binding file or an unbound control is reported ahead of a
    // missing keyboard or window service.
    if (!pc->deps || !pc->deps->desktop.keyboard || !pc->deps->desktop.windows) co_return failed(not_runnable_text(id));
    std::optional<FrontApp> front;
    try {
        auto job = pc->pool->run([windows = pc->deps->desktop.windows] { return front_app_now(*windows); });
        front = co_await std::move(job);
    } catch (...) {
        front.reset();  // an app that cannot be read is not the game
    }
    if (auto not_front = elite_front_check(front)) co_return failed(std::move(*not_front));
    Status pressed;
    try {
        // The chord is copied into the job, which holds it down for kEliteHoldMs, 80 milliseconds,
        // on the pool and not on the coroutine's own thread.
        auto job = pc->pool->run([keyboard = pc->deps->desktop.keyboard, chord = std::get<EliteKeys>(keys)] {
            return keys_press_release(*keyboard, chord, kEliteHoldMs);
        });
        pressed = co_await std::move(job);
    } catch (...) {
        co_return failed("the press stopped: " + stopped_text(std::current_exception()));
    }
    if (!pressed) co_return failed(pressed.error().message());
    co_return VerbResult{};
}

void elite_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = elite_verb_check;
    // This lambda is no coroutine and captures nothing: it hands its arguments on to
    // elite_verb_run. The folders are looked up at each call, so a game installed while the host
    // runs is found at the next press.
    row.run = [](std::shared_ptr<IntegrationHub> hub, std::string id, Json settings) {
        return elite_verb_run(std::move(hub), std::move(id), std::move(settings), elite_paths());
    };
    table.add(RouterFamily::Elite, std::move(row));
}

}  // namespace morvik
