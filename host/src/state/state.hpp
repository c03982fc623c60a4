#pragma once
// The state tree: the host's one picture of every live value, under dotted
// keys ("obs.streaming", "mixer.ch.3.muted", "tile.mute_mic.text"), with the
// keys changed since the surface tick last took them and a few engine and
// layout values that are not keys themselves.
//
// One tree per run, behind one lock in a shared handle. Every operation that
// takes a `StateTree&` expects the caller to hold that lock; hold it for one
// read or one write (or one whole engine message), never across a wait.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "state/state_keys.hpp"

namespace morvik {

inline constexpr size_t kPersonaChannels = 7;

// The hash of state keys, for the tree's index and the changed sets: keys are
// short dotted texts and every write hashes one, so it reads eight bytes at a
// time and mixes with a multiply.
struct StateKeyHash {
    size_t operator()(std::string_view key) const noexcept {
        constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
        const char* p = key.data();
        size_t n = key.size();
        uint64_t h = n * kMul;
        auto mix = [&h](uint64_t w) {
            h = (h ^ w) * kMul;
            h ^= h >> 32;
        };
        uint64_t w;
        for (; n > 8; p += 8, n -= 8) {
            std::memcpy(&w, p, 8);
            mix(w);
        }
        if (key.size() >= 8) {
            std::memcpy(&w, key.data() + key.size() - 8, 8);  // the last eight, overlapping
            mix(w);
        } else {
            w = 0;
            for (size_t i = 0; i < n; ++i) w |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
            mix(w);
        }
        return static_cast<size_t>((h * kMul) ^ (h >> 29));
    }
};

// The 32 bits of a key's hash that the tree's index and the changed sets
// keep: a writer works it out once and hands it to both.
inline uint32_t state_key_hash(std::string_view key) noexcept { return static_cast<uint32_t>(StateKeyHash{}(key)); }

// A set of state keys that keeps its memory when emptied: a surface tick
// takes the changed keys many times a second, and a levels frame marks the
// same few dozen meter keys again after each take. The keys' bytes sit in one
// buffer in the order first added, with an open-addressed hash table over
// them, so adding a key costs one hash, no string comparison in the usual
// case and no allocation once the buffers have grown. A read in key order
// sorts them first, so even const use must hold whatever lock guards the set
// (the tree's lock).
class StateKeySet {
    struct Span {
        uint32_t at, len, hash;
    };

public:
    // Walks the keys in key order, as views into the set.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        const_iterator() = default;
        std::string_view operator*() const { return {base_ + span_->at, span_->len}; }
        const_iterator& operator++() {
            ++span_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator was = *this;
            ++span_;
            return was;
        }
        bool operator==(const const_iterator& o) const { return span_ == o.span_; }

    private:
        friend class StateKeySet;
        const_iterator(const char* base, const Span* span) : base_(base), span_(span) {}
        const char* base_ = nullptr;
        const Span* span_ = nullptr;
    };
    using value_type = std::string_view;
    using iterator = const_iterator;

    StateKeySet() = default;
    StateKeySet(std::initializer_list<std::string_view> keys);

    // Adds the key; false when it was there already.
    bool insert(std::string_view key) { return insert(key, state_key_hash(key)); }
    // As above, with the key's `state_key_hash` already worked out.
    bool insert(std::string_view key, uint32_t hash);
    bool contains(std::string_view key) const;
    size_t size() const noexcept { return spans_.size(); }
    bool empty() const noexcept { return spans_.empty(); }
    // Empties the set and keeps its memory, unless a burst left far more than
    // this round used.
    void clear();

    // Calls `f(key, hash)` for every key, in the order first added, with the
    // key's `state_key_hash`: for readers that need no key order, which is
    // then never sorted.
    template <class F>
    void for_each_added(F&& f) const {
        for (const Span& s : spans_) f(view(s), s.hash);
    }

    // In key order.
    const_iterator begin() const;
    const_iterator end() const { return {bytes_.data(), spans_.data() + spans_.size()}; }

    friend bool operator==(const StateKeySet& a, const StateKeySet& b);

private:
    std::string_view view(const Span& s) const { return {bytes_.data() + s.at, s.len}; }
    // The slot of the key in `table_`: where it is, or the free one to take.
    size_t probe(std::string_view key, uint32_t hash) const;
    void rebuild(size_t slots) const;

    std::string bytes_;                // the keys' bytes, back to back
    mutable std::vector<Span> spans_;  // one per key, in key order when `sorted_`
    // Indices into `spans_` plus one, 0 for a free slot; a power of two in
    // size, at most half full. Empty until the first insert.
    mutable std::vector<uint32_t> table_;
    mutable bool sorted_ = true;
};

// The tree's values: a map ordered by the keys' bytes, readable like a const
// std::map, plus a hash index for the exact lookups of every write. Only the
// state writers add, change or remove entries; a key leaves only through
// `state_retire` and the tick's `state_retired_drop`. The index
// is open-addressed over the map's entries with each key's hash kept beside
// it, so a lookup costs one hash and, in the usual case, one key compare.
class StateValues {
public:
    using Map = std::map<std::string, Json, std::less<>>;
    using const_iterator = Map::const_iterator;
    using iterator = Map::const_iterator;
    using value_type = Map::value_type;

    StateValues() = default;
    StateValues(const StateValues& o) : map_(o.map_) { reindex(); }
    StateValues& operator=(const StateValues& o) {
        if (this != &o) {
            map_ = o.map_;
            reindex();
        }
        return *this;
    }
    // A moved map keeps its nodes, so the index stays valid with it.
    StateValues(StateValues&& o) noexcept : map_(std::move(o.map_)), index_(std::move(o.index_)) {
        o.map_.clear();
        o.index_.clear();
    }
    StateValues& operator=(StateValues&& o) noexcept {
        map_ = std::move(o.map_);
        index_ = std::move(o.index_);
        o.map_.clear();
        o.index_.clear();
        return *this;
    }

    const_iterator begin() const noexcept { return map_.begin(); }
    const_iterator end() const noexcept { return map_.end(); }
    size_t size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }
    const_iterator find(std::string_view key) const { return find(key, state_key_hash(key)); }
    const_iterator find(std::string_view key, uint32_t hash) const {
        if (index_.empty()) return map_.end();
        const Slot& s = index_[probe(key, hash)];
        return s.used ? const_iterator(s.it) : map_.end();
    }
    bool contains(std::string_view key) const { return find(key) != map_.end(); }
    const_iterator lower_bound(std::string_view key) const { return map_.lower_bound(key); }
    const Map& map() const noexcept { return map_; }

private:
    friend struct StateValuesAccess;  // the state writers
    struct Slot {
        Map::iterator it{};
        uint32_t hash = 0;
        bool used = false;
    };
    // The slot of the key: where it is, or the free one to take.
    size_t probe(std::string_view key, uint32_t hash) const {
        const size_t mask = index_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& s = index_[i];
            if (!s.used || (s.hash == hash && std::string_view(s.it->first) == key)) return i;
        }
    }
    // Enters an entry just added to the map; at most half the slots are
    // ever used.
    void index_add(Map::iterator it, uint32_t hash) {
        if (map_.size() * 2 > index_.size()) grow();
        Slot& s = index_[probe(it->first, hash)];
        s = Slot{it, hash, true};
    }
    void grow() {
        std::vector<Slot> old = std::move(index_);
        index_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
        for (const Slot& s : old)
            if (s.used) index_[probe(s.it->first, s.hash)] = s;
    }
    // Takes the slot out of the index and moves later slots of the same run
    // back, so every lookup still finds its key without tombstones.
    void index_remove(size_t i) {
        const size_t mask = index_.size() - 1;
        index_[i] = Slot{};
        for (size_t j = (i + 1) & mask; index_[j].used; j = (j + 1) & mask) {
            const size_t home = index_[j].hash & mask;
            // The entry at j may fill the hole at i unless its home lies
            // cyclically in (i, j].
            const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (stays) continue;
            index_[i] = index_[j];
            index_[j] = Slot{};
            i = j;
        }
    }
    void reindex() {
        index_.clear();
        size_t slots = 64;
        while (slots < map_.size() * 2 + 2) slots *= 2;
        index_.assign(slots, Slot{});
        for (auto it = map_.begin(); it != map_.end(); ++it) {
            const uint32_t hash = state_key_hash(it->first);
            index_[probe(it->first, hash)] = Slot{it, hash, true};
        }
    }

    Map map_;
    std::vector<Slot> index_;  // a power of two in size; empty until the first entry
};

struct StateTree {
    StateValues values;
    // Keys stored by `state_set` since the tick last took the set.
    StateKeySet changed;
    // Keys stored by `state_set_meter` since the tick last took that set.
    StateKeySet changed_meters;
    // Keys set to null by `state_retire`, to leave the tree once the tick has
    // taken that null (`state_retired_drop`).
    StateKeySet retiring;
    // One step for every value `state_set` stores.
    uint64_t change_count = 0;
    // One step whenever the shape of what the pages show may have changed.
    uint64_t layout_rev = 0;
    // The engine's last payload per published topic.
    std::map<std::string, Json, std::less<>> engine_topics;
    // The voice the engine last reported as chosen, per persona channel.
    std::array<std::optional<std::string>, kPersonaChannels> persona_voice_ids{};
    // Per persona channel: 0 off, 1 on, 2 not known yet.
    std::array<uint8_t, kPersonaChannels> persona_enabled{2, 2, 2, 2, 2, 2, 2};
    // The app in front as the pages follow it.
    std::optional<std::string> front_app;
    // Outputs in the engine's last snapshot.
    std::optional<uint64_t> engine_outputs;
    // Hardware-output count from the engine's "outputs" topic (1 to 6).
    std::optional<uint32_t> published_hw_count;
    // Hardware-output count from the live deck.
    uint32_t deck_hw_outputs = 3;
    // The saved values (`is_saved_key`, not null): how many there are, the
    // length of their compact JSON text, each member with the comma after it
    // (the file's text is one byte longer), and one step whenever one changes.
    size_t saved_count = 0;
    size_t saved_bytes = 0;
    uint64_t saved_rev = 0;
    bool snapshotted = false;    // the engine answered a snapshot this run
    bool engine_seen = false;    // the engine has been seen (link, snapshot or marker)
    bool snapshot_seen = false;  // a snapshot was applied this run
    // Set by the host's stop just before its last save of the saved values:
    // from then on `set_user_key` changes no "var." or "text." key, so
    // nothing changes a saved value the save would miss.
    bool saved_values_closed = false;
};

// The shared handle: the one tree and its one lock.
class SharedState {
public:
    SharedState();
    explicit SharedState(StateTree tree) : tree_(std::move(tree)) {}
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    // The tree under the lock for as long as the guard lives.
    class Guard {
    public:
        StateTree& operator*() const noexcept { return *tree_; }
        StateTree* operator->() const noexcept { return tree_; }
        ~Guard() {
            const bool wake = owner_->woken_under_lock();
            lock_.unlock();
            if (wake) owner_->wake_();
        }
        Guard(Guard&&) = delete;

    private:
        friend class SharedState;
        Guard(SharedState& owner) : lock_(owner.mutex_), tree_(&owner.tree_), owner_(&owner) {}
        std::unique_lock<std::mutex> lock_;
        StateTree* tree_;
        SharedState* owner_;
    };
    [[nodiscard]] Guard lock() { return Guard(*this); }

    // Runs `f(tree)` under the lock and returns its result.
    template <class F>
    decltype(auto) with(F&& f) {
        Guard hold(*this);
        return std::invoke(std::forward<F>(f), tree_);
    }

    // The state tick sleeps while nothing changes: `wake` (set once, before
    // any other thread uses the tree) is called, outside the lock, after a
    // hold that changed the tree while the tick was marked asleep.
    void on_change_while_asleep(std::function<void()> wake);
    // Marks the tick asleep when the tree holds nothing it has not taken: the
    // change count and layout it last saw and, when `keys` (it serves pages),
    // no changed keys or meters. False, and not asleep, when something
    // waits. Called without holding the lock.
    bool try_sleep(uint64_t seen_change_count, uint64_t seen_layout_rev, bool keys);
    void wake_up() { asleep_.store(false); }

private:
    bool woken_under_lock() {
        if (!asleep_.load(std::memory_order_relaxed) || !wake_) return false;
        if (!(asleep_keys_ && (!tree_.changed.empty() || !tree_.changed_meters.empty())) &&
            tree_.change_count == asleep_count_ && tree_.layout_rev == asleep_layout_rev_)
            return false;
        asleep_.store(false);
        return true;
    }

    std::mutex mutex_;
    StateTree tree_;
    std::function<void()> wake_;
    std::atomic<bool> asleep_{false};
    uint64_t asleep_count_ = 0;       // under the lock
    uint64_t asleep_layout_rev_ = 0;  // under the lock
    bool asleep_keys_ = false;        // under the lock
};

using StateHandle = std::shared_ptr<SharedState>;

// A fresh tree: "engine.connected" and "engine.state_protocol" false, not
// counted as changes.
StateTree state_new();
// A shared handle over a fresh tree.
StateHandle state_handle_new();

// The tree's equality: same JSON type, and for numbers the same form
// (non-negative integer, negative integer, floating point) and value, so 1
// never equals 1.0. Iterative, so a deep value cannot exhaust the stack.
bool state_value_equal(const Json& a, const Json& b);

// A number the host made from a floating-point quantity: a JSON float, or
// null when it is not finite.
Json state_number(double v);

// Stores the value unless equal to the stored one; a stored value enters
// `changed` and moves `change_count`.
void state_set(StateTree& t, std::string_view key, Json value);
// As `state_set`, with the key's `state_key_hash` already worked out.
void state_set_hashed(StateTree& t, std::string_view key, uint32_t hash, Json value);
// As `state_set`, into `changed_meters` and without moving `change_count`.
void state_set_meter(StateTree& t, std::string_view key, Json value);
// The integration writer: only keys under the integration prefixes that the
// key schema knows. True when accepted (also when nothing changed).
bool state_publish(StateTree& t, std::string_view key, Json value);
// As `state_publish` for keys under "obs." only.
bool state_publish_obs(StateTree& t, std::string_view key, Json value);

// Keys of items a peer no longer has must not stay in the tree for ever: a
// peer renaming things without end would grow it without bound. A retired
// key is set to null at once, so the next tick sends its null to every
// surface that shows it, and it leaves the tree when the tick has taken that
// change (`state_retired_drop`). Only integration keys (the prefixes of
// `state_publish`) can be retired; an absent key or another key is left
// alone (false). Writing a value again before the tick keeps the key.
bool state_retire(StateTree& t, std::string_view key);
// `state_retire` of every key that starts with `prefix` (which ends in "."),
// such as "obs.scene.intro." for all keys of one scene. Gives the number of
// keys retired.
size_t state_retire_prefix(StateTree& t, std::string_view prefix);
// Erases every retired key that still holds null and forgets the rest. The
// tick calls it under the same hold as its take of the changed keys, so a
// key leaves only after its null has gone out.
size_t state_retired_drop(StateTree& t);
// The user writer: "var.{name}", "text.{name}", "tile.{id}.text|state",
// "page.{id}.shown". True when accepted; a saved value ("var.", "text.")
// is refused once `saved_values_closed` is set.
bool set_user_key(StateTree& t, std::string_view key, Json value);

// The saved values: the "var." and "text." keys, written whole to
// "values.json" about a second after they change. The next start reads that
// file only up to its cap, so the tree never holds more of them than it can
// carry: what is saved is always what the next start reads. Past either
// bound a change is refused, and the file of the last good save stands.
inline constexpr size_t kSavedValuesMost = size_t{1} << 22;
// The most their compact JSON text may take: the file's cap (64 MiB), less
// the 32 bytes the sealing puts around it.
inline constexpr size_t kSavedValuesTextMost = (size_t{64} << 20) - 32;
bool is_saved_key(std::string_view key) noexcept;
// What `value` at `key` adds to the saved values' text: its member and the
// comma after it; 0 for a key that is not saved and for null.
size_t saved_entry_size(std::string_view key, const Json& value);
// `set_user_key` telling why: true when stored, false when the key is not
// one a user writes; the error when storing a saved value would take the
// saved values past their bound (nothing is changed then).
Result<bool> user_key_store(StateTree& t, std::string_view key, Json value);

// The stored value, or nullptr.
const Json* state_get(const StateTree& t, std::string_view key);
// The stored value when it is a JSON boolean.
std::optional<bool> state_get_bool(const StateTree& t, std::string_view key);
// Takes the lock: true only when the key holds boolean true.
bool state_is_true(SharedState& s, std::string_view key);
// Takes the lock and publishes, dropping the answer.
void state_publish_locked(SharedState& s, std::string_view key, Json value);
// The cached payload of an engine topic, or nullptr.
const Json* state_engine_topic(const StateTree& t, std::string_view topic);

// Every key that starts with the prefix, in key order.
std::vector<std::string> state_keys_with_prefix(const StateTree& t, std::string_view prefix);
// Every key and value, in key order.
Json state_to_json(const StateTree& t);
// Only "mixer." keys and meter keys, in key order.
Json state_to_json_live(const StateTree& t);

// "tile.{id}.avail" then "tile.{id}.why" as texts.
void state_set_tile_avail(StateTree& t, std::string_view tile_id, std::string_view avail,
                          std::string_view why);
// Records the app in front; a different app moves `layout_rev`.
void state_set_front_app(StateTree& t, std::string_view name);
// Brings "mixer.hw_count" in line with the engine's or the deck's output count
// and nulls the keys of outputs that no longer exist.
void state_set_hw_count(StateTree& t);
// "persona.ch.{channel}.{suffix}" := value as a JSON float (null when not finite).
void state_set_persona_number(StateTree& t, unsigned channel, std::string_view suffix, double value);
// "persona.ch.{channel}.enabled" := enabled, then the voice id when given.
void state_set_persona_enabled(StateTree& t, unsigned channel, bool enabled,
                               std::optional<std::string_view> voice_id);

// Display-name cleaner: control characters dropped, the first 64 characters
// kept, white space trimmed; none when nothing is left.
std::optional<std::string> clean_name(std::string_view text);
// 1 to 48 bytes, each a-z, 0-9 or "_".
bool is_slug(std::string_view text) noexcept;

}  // namespace morvik
