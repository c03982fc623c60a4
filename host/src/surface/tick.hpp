#pragma once
// The state tick: every 16 ms it renders the label templates of every page
// into the tiles' text keys, takes the keys changed since the last tick, and
// sends each compiled page the changes of the keys it watches on the hub's
// broadcast channel; meters go out every third tick and each page's hash
// about every five seconds. The state lock is held only to take the changed
// keys and copy their values; labels, lists and messages are built outside it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pages/served.hpp"
#include "pages/slot_watch.hpp"
#include "state/state.hpp"
#include "hub/broadcast.hpp"

namespace morvik {

struct IntegrationHub;

inline constexpr std::chrono::milliseconds kTickPeriod{16};
inline constexpr std::uint64_t kMeterEvery = 3;
inline constexpr std::uint64_t kHashEvery = 312;

// One page of a tick: the page and which picture it is.
struct TickPage {
    std::shared_ptr<const CompiledPage> page;
    PageRef ref;
};

// The deck strip first, when there is one, then every served page in order.
std::vector<TickPage> subscriber_list_clone(const DeckView& view);

// Work kept on the tick's beat by other parts of the host; each may be empty.
struct TickChores {
    // Writes the seen marker; false while there is nothing to write it to.
    std::function<bool()> seen_marker_save;
    std::function<void()> hw_outputs_sync;
    // Called, in this order, when the engine's layout moved.
    std::function<void()> deck_numbering_migrate;
    std::function<void()> pages_refresh_if_changed;
    // Called on a beat that finds the state changed: the host is busy, and
    // what a burst lets go is looked at once it is over.
    std::function<void()> busy;
};

// The tick's own state; `beat` runs one tick.
class StateTicker {
public:
    explicit StateTicker(std::shared_ptr<IntegrationHub> hub, TickChores chores = {});

    void beat();

    // After a beat: whether the tick may sleep until something changes (no
    // surface listens, no deck waits to be installed, and the state holds
    // nothing the beat did not see). When true the state tree wakes the
    // hub's `tick_wake` at its next change.
    bool may_sleep();

    std::uint64_t meter_seq() const { return meter_seq_; }

private:
    // A changed key that some page watches: its watchers (which also tell
    // the key apart, each key having its own) and its value.
    struct Entry {
        std::span<const SlotWatch::Watcher> watchers;
        Json value;
    };
    void take_changes(StateTree& tree);
    void watch_follow(const std::vector<TickPage>& pages);

    std::shared_ptr<IntegrationHub> hub_;
    TickChores chores_;
    std::uint64_t seen_change_count_ = 0;
    std::uint64_t beat_change_count_ = 0;  // as the last beat found it
    bool beat_had_pages_ = false;
    std::uint64_t layout_rev_ = 0;
    std::uint64_t meter_beat_ = 0;
    std::uint64_t hash_beat_ = 0;
    std::uint64_t meter_seq_ = 0;
    // The generation whose labels were last rendered in full.
    std::optional<std::uint64_t> rendered_generation_;
    // Keys that changed while the last tick rendered its labels.
    StateKeySet late_;
    // Reused from tick to tick.
    StateKeySet drained_;
    std::vector<Entry> changes_;
    std::vector<Entry> meters_;
    // Which page watches which key, for the pages it was built over; built
    // again whenever the tick's list of pages is not those pages. Held
    // weakly, so a deck let go is freed while the tick sleeps.
    std::vector<std::weak_ptr<const CompiledPage>> watch_pages_;
    SlotWatch watch_;
    std::vector<std::size_t> page_counts_;
    std::vector<std::pair<std::string, Json>> label_writes_;
};

// Runs the tick on a 16 ms beat for as long as the host runs.
// The first beat comes at once; beats missed while a tick ran long are made
// up back to back. While no surface listens and nothing changes it sleeps,
// and beats at once when a change, a surface or a deck comes.
boost::asio::awaitable<void> state_tick(std::shared_ptr<IntegrationHub> hub, TickChores chores = {});

}  // namespace morvik
