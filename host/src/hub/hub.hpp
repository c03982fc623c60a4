#pragma once
// The integration hub: the one record the host builds at start-up and shares
// with every task for the whole run. It holds the engine link, the deck in
// its stages, the small tables the press road, the step runner, the Bench
// requests and the background readers share, and (as their modules arrive)
// one handle per integration.
//
// Every member behind a lock is held for one read or one write, never across
// a wait. Lock order where locks nest: `mentions_cache` before `saved_deck`
// before `live_deck`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/thread_group.hpp"
#include "core/work_gate.hpp"
#include "deck/deck.hpp"
#include "deck/saved_deck.hpp"
#include "engine/engine_runner.hpp"
#include "ir/bytecode.hpp"
#include "hub/timer_table.hpp"
#include "pages/deck_view.hpp"
#include "pages/served.hpp"
#include "hub/front_state.hpp"
#include "hub/phone_stories.hpp"
#include "state/state.hpp"
#include "hub/broadcast.hpp"

namespace morvik {

// A value and the one lock that guards it.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T v) : value_(std::move(v)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs `f(value)` under the lock and returns its result.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lk(mu_);
        return std::invoke(std::forward<F>(f), value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lk(mu_);
        return std::invoke(std::forward<F>(f), value_);
    }
    T copy() const {
        std::lock_guard lk(mu_);
        return value_;
    }
    void set(T v) {
        std::lock_guard lk(mu_);
        value_ = std::move(v);
    }

private:
    mutable std::mutex mu_;
    T value_{};
};

// A condition text compiled once: its bytecode and the state keys of its
// load slots, or the compile error.
struct CompiledCondition {
    bool ok = false;
    FeedbackBytecode code;
    std::vector<std::string> keys;
    std::string error;
};

// Conditions of logic steps and automations, compiled once per distinct text
// and shared. Bounded: past `kMaxEntries` texts the cache starts afresh.
class ConditionCache {
public:
    static constexpr size_t kMaxEntries = 4096;
    std::shared_ptr<const CompiledCondition> get(std::string_view text);
    size_t size();

private:
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<const CompiledCondition>, std::less<>> map_;
};

struct IntegrationHub;

// A signal notified (every waiter) when `gate` closes.
std::shared_ptr<Signal> close_signal_of(WorkGate& gate);
// A signal notified (every waiter) when the stop leaves `gate`'s work still
// out.
std::shared_ptr<Signal> leave_signal_of(WorkGate& gate);
struct PcRuntime;

// The PC's own verbs ("system." and "deck.wait"), plugged in by the PC
// control module at start-up. The answer is success or the error's text.
using SystemVerbRunner =
    std::function<boost::asio::awaitable<Status>(std::shared_ptr<IntegrationHub>, std::string, Json)>;

// A deck prepared for the devices, waiting for the tick to install it.
struct NextDeck {
    DeckRef deck;  // never null
    std::shared_ptr<const CompiledDeck> compiled;
    std::shared_ptr<const ServedPages> served;
};

// The deck slot the tick takes from, and the save number of the newest deck
// ever put there: a deck of an earlier save never replaces a later one.
struct NextSlot {
    std::optional<NextDeck> deck;
    uint64_t newest = 0;
};

// A deck waiting while the Bench holds changes back from the devices.
struct HoldChanges {
    bool on = false;
    DeckRef waiting;  // null when no deck waits
    uint64_t waiting_seq = 0;  // the save number of the deck that waits
};

struct ExportPlaces {
    std::optional<std::filesystem::path> folder;
    std::optional<std::filesystem::path> last_file;
};

// The seen marker file: where it is (known once it was read at start) and
// whether it says the engine was seen.
struct SeenMarker {
    std::optional<std::filesystem::path> path;
    bool written = false;
};

// The last Bench try.
struct LastTry {
    std::string id;
    std::optional<std::string> why;  // the sentence of a put-back that failed
    bool done = false;
    bool nothing_back = false;
};

struct PressBook;  // surface/press_book.hpp
struct MeldHandle;  // integrations/meld/settings.hpp
struct FirebotHandle;     // integrations/firebot/settings.hpp
struct MixitupHandle;     // integrations/mixitup/settings.hpp
struct SoundHandle;       // integrations/sound/client.hpp
struct SoundboardHandle;  // integrations/soundboard/settings.hpp
struct PairingHub;  // lan/pairing.hpp
struct ObsHandle;   // integrations/obs/handle.hpp
struct StreamerbotHandle;  // integrations/streamerbot/settings.hpp
struct VtsHandle;          // integrations/vtubestudio/settings.hpp
struct StreamlabsHandle;   // integrations/streamlabs/settings.hpp
struct TwitchHandle;    // integrations/twitch/settings.hpp
struct CalendarHandle;  // integrations/calendar/settings.hpp
struct HaHandle;        // integrations/homeassistant/settings.hpp
struct LightsHandle;    // integrations/lights/settings.hpp
struct XplaneHandle;    // integrations/xplane/keys.hpp
struct VmixHandle;       // integrations/vmix/settings.hpp
struct ReaperHandle;     // integrations/reaper/settings.hpp
struct GoxlrHandle;      // integrations/goxlr/settings.hpp
struct TeamspeakHandle;  // integrations/teamspeak/settings.hpp
struct NvbHandle;        // integrations/nvbroadcast/settings.hpp
struct MidiHandle;      // integrations/midi/client.hpp
struct OscHandle;       // integrations/osc/client.hpp
struct McuHandle;       // integrations/mcu/client.hpp

// The phone browser's link of a run with --phone: its address, the QR code
// of it as SVG text, and the key a phone must give.
struct PhoneRig {
    std::string url;
    std::string qr_svg;
    std::string key;
};

// One connected surface as the rest of the host may look at it: its press
// book and whether its user touches a fader.
struct SessionEntry {
    std::shared_ptr<Guarded<PressBook>> press_book;
    std::shared_ptr<std::atomic<bool>> fader_touched;
};

struct IntegrationHub {
    std::filesystem::path data_folder;
    StateHandle state;
    // The engine link's sending end, pending requests, answer waiters and
    // the persona restore records.
    EngineContext engine;
    bool dry_run = false;

    // ---- the deck in its stages ----
    Guarded<DeckRef> live_deck;                     // what the devices use; null before any
    // What the Bench saved last, the deck store its saves go to, and the
    // start's note (deck/saved_deck.hpp).
    SavedDeckRoom saved_deck;
    Guarded<NextSlot> next_deck;                    // what the tick hands to the devices next
    Guarded<HoldChanges> hold_changes;
    // The last Bench try; none before the first.
    Guarded<std::optional<LastTry>> last_try;
    // The compiled deck and served pages the sessions follow, with the
    // generation that grows by one with each installed deck.
    std::unique_ptr<DeckViewWatch> deck_channel = std::make_unique<DeckViewWatch>();
    // The channel to the surface sessions: every subscriber receives every
    // message; one that falls 256 behind loses the oldest and is told so.
    BroadcastSender<StateBroadcast> surface_broadcast = make_broadcast<StateBroadcast>(kStateBroadcastSlots);
    // How the tick wakes the sessions for its messages.
    std::shared_ptr<TickFanOut> tick_fan_out = std::make_shared<TickFanOut>();
    // Wakes the state tick while it sleeps (nothing changing, no surface):
    // a surface came, or a deck waits to be installed.
    std::shared_ptr<Signal> tick_wake = std::make_shared<Signal>();
    // The deck generation of the tick's last beat: its labels drawn and its
    // changes sent (a new deck's install is over once it gets there).
    std::atomic<std::uint64_t> tick_generation{0};
    // The tick's next beat, which the engine link reads its stream before.
    std::shared_ptr<StateTakeSchedule> take_schedule = std::make_shared<StateTakeSchedule>();

    // ---- shared tables ----
    Guarded<std::map<std::string, uint64_t, std::less<>>> tile_busy;        // tile -> actions still running
    Guarded<std::map<std::string, std::string, std::less<>>> held_keys;     // tile -> keys held down
    Guarded<std::map<std::string, uint64_t, std::less<>>> run_generations;  // button -> run generation
    Guarded<std::map<std::string, uint64_t, std::less<>>> hold_counts;      // control -> surfaces holding it
    Guarded<std::map<uint64_t, std::string>> page_shown;                    // session -> page it shows
    Guarded<std::map<uint64_t, SessionEntry>> session_table;                // session -> its busy marks
    Guarded<ExportPlaces> exports;
    // Held through a whole deck export, so two never pick one file name.
    AsyncPermit export_permit;
    Guarded<SeenMarker> seen_marker;
    // text -> (deck generation, answer) of `deck_mentions`
    Guarded<std::map<std::string, std::pair<uint64_t, bool>, std::less<>>> mentions_cache;
    // The user's chosen integrations ("integrations.json"), none while no
    // file was read or written, and the file's path.
    Guarded<std::optional<std::vector<std::string>>> added;
    Guarded<std::optional<std::filesystem::path>> added_path;
    // Ids in that file this host does not know (a newer host's choices),
    // written back when the file is rewritten.
    Guarded<std::vector<std::string>> added_kept;
    Guarded<std::optional<std::string>> window_addr;
    Guarded<std::optional<uint16_t>> lan_port;
    // Pairing, present only in a run with --lan. Lock order: `lan_pairing`
    // before `lan_port`, then the pairing hub's own locks.
    Guarded<std::shared_ptr<PairingHub>> lan_pairing;
    // The phone browser's link, present only in a run with --phone.
    Guarded<std::optional<PhoneRig>> phone_link;
    // What the host remembers of each phone across its connections.
    std::shared_ptr<PhoneStories> phone_stories = std::make_shared<PhoneStories>();
    // The buttons' stopwatches, countdowns and Pomodoros, by name.
    TimerTable timers;

    // The app in front as the follower saw it, and the recent apps.
    Guarded<FrontAppState> front_apps;
    std::atomic<uint64_t> follow_seq{0};
    std::atomic<uint64_t> session_counter{0};
    std::atomic<uint64_t> patch_seq{0};

    ConditionCache conditions;

    // ---- one handle per integration, made by `hub_with_tables` in this order ----
    // 1 OBS Studio
    std::shared_ptr<ObsHandle> obs;
    // 2 Streamer.bot, 3 Home Assistant, 4 VTube Studio, 5 Streamlabs Desktop,
    // 6 MIDI, 7 OSC, 8 lights, 9 vMix, 10 REAPER, 11 Meld Studio, 12 Firebot,
    // 13 Mix It Up, 14 GoXLR, 15 TeamSpeak, 16 calendars, ...: each joins
    // here, at its number, with its module.
    std::shared_ptr<StreamerbotHandle> streamerbot;  // 2
    std::shared_ptr<HaHandle> homeassistant;         // 3
    std::shared_ptr<VtsHandle> vtubestudio;          // 4
    std::shared_ptr<StreamlabsHandle> streamlabs;    // 5
    std::shared_ptr<MidiHandle> midi;                // 6
    std::shared_ptr<OscHandle> osc;                  // 7
    std::shared_ptr<LightsHandle> lights;            // 8
    std::shared_ptr<VmixHandle> vmix;                // 9
    std::shared_ptr<ReaperHandle> reaper;            // 10
    std::shared_ptr<MeldHandle> meld;                // 11
    std::shared_ptr<FirebotHandle> firebot;          // 12
    std::shared_ptr<MixitupHandle> mixitup;          // 13
    std::shared_ptr<GoxlrHandle> goxlr;              // 14
    std::shared_ptr<McuHandle> mcu;                  // after GoXLR, before TeamSpeak
    std::shared_ptr<TeamspeakHandle> teamspeak;      // 15
    std::shared_ptr<XplaneHandle> xplane;            // 17
    std::shared_ptr<SoundHandle> sound;
    std::shared_ptr<SoundboardHandle> soundboard;
    std::shared_ptr<TwitchHandle> twitch;
    // NVIDIA Broadcast's session, effect list and one-permit lock: held
    // inside the hub with no settings, made empty.
    std::shared_ptr<NvbHandle> nvb;
    // The user's calendars and the events last read from them (made last,
    // with no state reference).
    std::shared_ptr<CalendarHandle> calendar;

    // Plugged in by the PC control module; while unset, the PC's verbs are
    // not available and fail as ids this PC cannot run.
    SystemVerbRunner system_verbs;
    // The desktop and blocking threads the PC's verbs use, for the press
    // road's held keys (`pc_install`).
    std::shared_ptr<const PcRuntime> pc;

    // The plain threads that read from outside and publish here (the PC's
    // readers, PC sound). They hold shares of the hub: the host's end asks
    // them to stop and joins them.
    ThreadGroup threads;
    // The saved values' saver: stopped first of all at the host's end, so
    // its last save is written before anything else ends.
    ThreadGroup savers;
    // The presses and requests the surfaces bring, and the work that runs
    // later: closed first at the host's end, and the work let in waited for
    // before the saver's last save.
    WorkGate taking;
    // Notified when `taking` closes, for `sleep_unless_stopping`.
    std::shared_ptr<Signal> taking_closed = close_signal_of(taking);
    // Notified when the stop leaves `taking`'s work still out, for
    // `step_unless_stop_leaves`.
    std::shared_ptr<Signal> taking_left = leave_signal_of(taking);
};

using HubHandle = std::shared_ptr<IntegrationHub>;

// What the hub needs of one integration module, whose types its layer cannot
// see: the maker of its handle, and its catalogue id with the test of whether
// it has settings (for `integrations_set_up`). Start-up installs them, in the
// hub's fixed order, before the first hub is built; `hub_with_tables` runs
// the makers. Installing again replaces the list.
struct HubIntegration {
    void (*make)(IntegrationHub&);
    std::string_view id;
    bool (*set_up)(IntegrationHub&);
};
void hub_integrations_install(std::vector<HubIntegration> list);

// A hub over a state tree and an engine link, with empty tables and no deck,
// and the installed integrations' handles.
HubHandle hub_with_tables(StateHandle state, EngineContext engine, std::filesystem::path data_folder,
                          bool dry_run);

// The hub, built once at start-up after the state tree and the engine link.
// With a deck: its compiled form and served pages on the deck channel
// (generation 0), a copy
// with its digest as the Bench's deck, the deck's hardware output count in
// the state tree, and the deck itself as the live deck.
Result<HubHandle> integration_hub_new(StateHandle state, EngineContext engine, std::optional<Deck> deck,
                                      std::filesystem::path data_folder, bool dry_run);

// The live deck, or null.
DeckRef live_deck_snapshot(IntegrationHub& hub);
// The newest deck: the Bench's when it holds one, else the live deck (or null).
DeckRef deck_snapshot(IntegrationHub& hub);
// One top-level member of the newest deck that the deck does not model
// ("web_values"), copied alone; null when there is no deck or no member.
Json deck_member_snapshot(IntegrationHub& hub, std::string_view name);
// Whether the newest deck's compact JSON text contains `text` anywhere. The
// answer is renewed only when the deck channel's generation moves.
bool deck_mentions(IntegrationHub& hub, std::string_view text);
// The integrations that have settings, in their fixed order.
std::vector<std::string_view> integrations_set_up(IntegrationHub& hub);
// The deck's "hw_outputs" when it is a whole number from 1 to 6, else 3.
uint32_t deck_hw_outputs(const Deck& deck);

// Sleeps `d` with a pass of `hub.taking` held; false, at once, when the gate
// closes before (or while) it sleeps: the work ends at the gate.
boost::asio::awaitable<bool> sleep_unless_stopping(IntegrationHub& hub, std::chrono::steady_clock::duration d);

// Waits for `ended`; false, at once, when the stop leaves the work under
// way (before or during the wait). See `step_unless_stop_leaves`.
boost::asio::awaitable<bool> ended_unless_stop_leaves(IntegrationHub& hub, Signal& ended);

// ---- run generations and hold counts ----
uint64_t run_token_of(IntegrationHub& hub, std::string_view button);
void run_token_bump(IntegrationHub& hub, std::string_view button);
bool hold_count_active(IntegrationHub& hub, std::string_view control);

}  // namespace morvik
