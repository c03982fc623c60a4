/*
 * Stores dotted keys and their JSON values in a tree, and records which keys changed for a reader
 * that takes them later. Writes funnel through `set_in` or `store_at`, which drop equal values,
 * settle the saved-value totals, store, then mark the key in a changed set. The public writers
 * differ in the gate they put before that path: integration prefixes, the key schema, or the user
 * key shapes and bounds. Removal takes two steps, a null first and the erase later. The callers
 * share one tree under one mutex, and a sleeping tick is woken when a hold leaves changes behind.
 */
#include "state/state.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "core/json_sink.hpp"
#include "core/text.hpp"

namespace morvik {

namespace {

// ---- equality ----

enum class Form : uint8_t { Null, Bool, NonNegInt, NegInt, Float, String, Array, Object, Binary, Other };

// The JSON library keeps non-negative integers as signed or unsigned depending on how they were
// made. Both map to NonNegInt, so a signed 5 and an unsigned 5 compare equal, while 5 and 5.0 get
// different forms.
Form form_of(const Json& v) noexcept {
    using T = Json::value_t;
    switch (v.type()) {
        case T::null: return Form::Null;
        case T::boolean: return Form::Bool;
        case T::number_unsigned: return Form::NonNegInt;
        case T::number_integer:
            return v.get_ref<const Json::number_integer_t&>() < 0 ? Form::NegInt : Form::NonNegInt;
        case T::number_float: return Form::Float;
        case T::string: return Form::String;
        case T::array: return Form::Array;
        case T::object: return Form::Object;
        case T::binary: return Form::Binary;
        default: return Form::Other;
    }
}

// Needs a value whose form is NonNegInt: the cast of a signed number is exact because it is not
// negative, and another type has no integer to refer to.
uint64_t as_u64(const Json& v) noexcept {
    if (v.is_number_unsigned()) return v.get_ref<const Json::number_unsigned_t&>();
    return static_cast<uint64_t>(v.get_ref<const Json::number_integer_t&>());
}

// Equality of two values of the same form, containers excepted.
bool scalar_equal(const Json& a, const Json& b, Form f) noexcept {
    switch (f) {
        case Form::Null: return true;
        case Form::Bool: return a.get_ref<const bool&>() == b.get_ref<const bool&>();
        case Form::NonNegInt: return as_u64(a) == as_u64(b);
        case Form::NegInt:
            return a.get_ref<const Json::number_integer_t&>() == b.get_ref<const Json::number_integer_t&>();
        case Form::Float:
            return a.get_ref<const Json::number_float_t&>() == b.get_ref<const Json::number_float_t&>();
        case Form::String:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Form::Binary: return a.get_ref<const Json::binary_t&>() == b.get_ref<const Json::binary_t&>();
        // Containers and Other end up here, so a value of form Other is unequal even to itself.
        default: return false;
    }
}

bool is_container(Form f) noexcept { return f == Form::Array || f == Form::Object; }

}  // namespace

// The writers' side of StateValues: the only code that adds or changes entries.
struct StateValuesAccess {
    using Map = StateValues::Map;

    // Values may be replaced through this map, but adding or removing entries through it would
    // leave the hash index out of step.
    static Map& map(StateValues& v) { return v.map_; }

    // The entry of the key, or the map's end; `hash` is its `state_key_hash`.
    static Map::iterator find(StateValues& v, std::string_view key, uint32_t hash) {
        // `probe` masks with the slot count less one, so it must not run on an empty index.
        if (v.index_.empty()) return v.map_.end();
        const StateValues::Slot& s = v.index_[v.probe(key, hash)];
        return s.used ? s.it : v.map_.end();
    }

    // The key must be absent, because `emplace_hint` leaves an existing entry's value as it is.
    // The map entry comes first: `index_add` stores its iterator and judges the index's size by
    // the map's new count.
    static void insert(StateValues& v, std::string_view key, uint32_t hash, Json&& value) {
        auto it = v.map_.emplace_hint(v.map_.lower_bound(key), std::string(key), std::move(value));
        v.index_add(it, hash);
    }
    static void insert(StateValues& v, std::string_view key, Json&& value) {
        insert(v, key, state_key_hash(key), std::move(value));
    }

    // Removes the key's entry, if any. An index left eight times larger than
    // its entries need is rebuilt smaller, so a flood of keys that later
    // leave does not keep its memory.
    static bool erase(StateValues& v, std::string_view key, uint32_t hash) {
        if (v.index_.empty()) return false;
        const size_t i = v.probe(key, hash);
        if (!v.index_[i].used) return false;
        const Map::iterator it = v.index_[i].it;
        // The slot goes before the map entry, so the index does not keep an iterator to a freed
        // node that a later probe would read.
        v.index_remove(i);
        v.map_.erase(it);
        // With 1024 slots, dropping to 127 entries gives 127 * 8 = 1016, which is under 1024, and
        // `reindex` settles on 256 slots. An index of 64 slots stays as it is.
        if (v.index_.size() > 64 && v.map_.size() * 8 < v.index_.size()) v.reindex();
        return true;
    }
};

namespace {

using Access = StateValuesAccess;

// The count moves even when the key is already in the set: two different values stored at one key
// between takes leave one key and two steps.
void mark(StateTree& t, StateKeySet& changed, bool count, std::string_view key, uint32_t hash) {
    changed.insert(key, hash);
    if (count) ++t.change_count;
}

void mark(StateTree& t, StateKeySet& changed, bool count, std::string_view key) {
    mark(t, changed, count, key, state_key_hash(key));
}

// The tree's equality with the meters' case first: a number or a flag over
// one of its own kind.
bool equal_for_store(const Json& a, const Json& b) {
    // These two cases give the same answer as `state_value_equal`, without working out forms
    // first.
    if (a.is_number_float() && b.is_number_float()) return *a.get_ptr<const double*>() == *b.get_ptr<const double*>();
    if (a.is_boolean() && b.is_boolean()) return *a.get_ptr<const bool*>() == *b.get_ptr<const bool*>();
    return state_value_equal(a, b);
}

// Keeps the saved values' count and text length as a saved key goes from
// `was` to `now`.
void saved_account(StateTree& t, std::string_view key, const Json& was, const Json& now) {
    // Call it before the store, while `was` still refers to the old value. Going from 5 to 12 at
    // "var.a" changes the entry from 10 bytes to 11, so `saved_bytes` grows by one and
    // `saved_count` stays. A null counts as no entry, so storing null gives back the bytes and the
    // count.
    if (!is_saved_key(key)) return;
    const size_t before = saved_entry_size(key, was);
    const size_t after = saved_entry_size(key, now);
    t.saved_bytes = t.saved_bytes - before + after;
    t.saved_count = t.saved_count - (before != 0 ? 1 : 0) + (after != 0 ? 1 : 0);
    ++t.saved_rev;
}

// Stores over an existing entry unless the value is equal.
void store_at(StateTree& t, StateKeySet& changed, bool count, Access::Map::iterator at, Json&& value) {
    // Overwriting a mapped value leaves map iterators valid, which lets callers use this while
    // they walk the map.
    if (equal_for_store(at->second, value)) return;
    saved_account(t, at->first, at->second, value);
    at->second = std::move(value);
    mark(t, changed, count, at->first);
}

// The key is hashed once, for the index and for the changed set.
void set_in(StateTree& t, StateKeySet& changed, bool count, std::string_view key, uint32_t hash, Json&& value) {
    // One lookup decides between replacing and adding. In both branches the totals are settled
    // before the move, which empties `value`.
    auto at = Access::find(t.values, key, hash);
    if (at != Access::map(t.values).end()) {
        if (equal_for_store(at->second, value)) return;
        saved_account(t, key, at->second, value);
        at->second = std::move(value);
        return mark(t, changed, count, at->first, hash);
    }
    // A first write is stored and marked even when its value is null, since an absent key and a
    // null one are different here.
    saved_account(t, key, Json(), value);
    Access::insert(t.values, key, hash, std::move(value));
    mark(t, changed, count, key, hash);
}

// Sets every key that starts with the prefix to null (keys already null stay untouched).
void null_prefix(StateTree& t, std::string_view prefix) {
    // The map is sorted, so the matching keys form one run starting at the lower bound. Nothing is
    // added or erased on the way, so the iterator holds.
    Access::Map& m = Access::map(t.values);
    for (auto it = m.lower_bound(prefix); it != m.end() && std::string_view(it->first).starts_with(prefix); ++it)
        store_at(t, t.changed, true, it, Json());
}

// The least text above every text that starts with `prefix` (a non-empty
// prefix ending in "."), as a lower bound for skipping past them.
std::string past_prefix(std::string_view prefix) {
    // "mixer.route.3." becomes "mixer.route.3/", because "/" is the byte after ".". An empty
    // prefix has no last byte to raise.
    std::string s(prefix);
    s.back() = static_cast<char>(s.back() + 1);
    return s;
}

// The integration prefixes, in the order they are tried.
constexpr std::string_view kPublishPrefixes[] = {
    "obs.",     "streamerbot.", "ha.",        "vts.",   "slobs.", "midi.",   "media.",   "light.",
    "vmix.",    "reaper.",      "twitch.",    "meld.",  "osc.",   "firebot.", "mixitup.", "sound.",
    "soundboard.", "clock.",    "web.",       "stats.", "timer.", "goxlr.",  "nvb.",     "mcu.",
    "ts.",      "running.",     "webcam.",    "cal.",   "elite.", "xp.",     "ir.",      "acc.",
};
// The array takes its size from its list, so a prefix added or removed must be matched by a change
// here.
static_assert(std::size(kPublishPrefixes) == 32);

// Every prefix is one piece and its ".", so the key's first piece and its "."
// must equal one of them.
bool is_integration_key(std::string_view key) {
    // The dot is part of the comparison: "sound.x" gives "sound." and cannot match "soundboard.".
    // A bare prefix such as "obs." passes too, which `state_retire_prefix` relies on.
    const size_t dot = key.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view head = key.substr(0, dot + 1);
    for (std::string_view prefix : kPublishPrefixes)
        if (head == prefix) return true;
    return false;
}

// True means the schema knows the key, not that anything changed.
bool publish_known(StateTree& t, std::string_view key, Json&& value) {
    if (key_kind(key).unknown()) return false;
    state_set(t, key, std::move(value));
    return true;
}

}  // namespace

namespace {

// Must be a power of two, since probing wraps with a mask. At most half the slots are used, so 64
// slots hold 32 keys and the 33rd doubles the table to 128.
constexpr size_t kMinSlots = 64;
// What an emptied set keeps at least; past four times this or four times
// what the last round used, it lets its buffers go.
constexpr size_t kKeptKeys = 256;
constexpr size_t kKeptBytes = 8192;

}  // namespace

StateKeySet::StateKeySet(std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys) insert(k);
}

// Linear probing from the hash's home slot. It ends because the half-full rule guarantees a free
// slot, and the table must not be empty. The text is compared only when the whole hash matches.
size_t StateKeySet::probe(std::string_view key, uint32_t hash) const {
    const size_t mask = table_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t at = table_[i];
        if (at == 0) return i;
        const Span& s = spans_[at - 1];
        if (s.hash == hash && view(s) == key) return i;
    }
}

// Refills the table from `spans_` alone. The keys there are distinct, so the first free slot will
// do without comparing text. It is const because `begin` needs it after sorting.
void StateKeySet::rebuild(size_t slots) const {
    table_.assign(slots, 0);
    const size_t mask = slots - 1;
    for (size_t k = 0; k < spans_.size(); ++k) {
        size_t i = spans_[k].hash & mask;
        while (table_[i] != 0) i = (i + 1) & mask;
        table_[i] = static_cast<uint32_t>(k + 1);
    }
}

bool StateKeySet::insert(std::string_view key, uint32_t hash) {
    // Growth comes before the probe: the first insert has no table yet, and a slot found earlier
    // would mean nothing after a rebuild.
    if ((spans_.size() + 1) * 2 > table_.size()) rebuild(std::max(kMinSlots, table_.size() * 2));
    const size_t slot = probe(key, hash);
    if (table_[slot] != 0) return false;
    // Keys that arrive in order keep the set sorted, so reading costs nothing.
    if (sorted_ && !spans_.empty() && !(view(spans_.back()) < key)) sorted_ = false;
    // The span holds an offset, not a pointer, so it survives the buffer's growth. It must be
    // taken before the append, while the buffer's size is still where this key will begin.
    spans_.push_back({static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(key.size()), hash});
    bytes_.append(key);
    table_[slot] = static_cast<uint32_t>(spans_.size());
    return true;
}

bool StateKeySet::contains(std::string_view key) const {
    return !table_.empty() && table_[probe(key, state_key_hash(key))] != 0;
}

// The yardstick is the round now ending, so a burst of 5000 keys keeps its buffers at its own
// clear. If the next round has ten keys, the limits fall to 1024 spans and 2048 slots, and the
// large buffers go.
void StateKeySet::clear() {
    const size_t keys = std::max(kKeptKeys, spans_.size());
    const size_t bytes = std::max(kKeptBytes, bytes_.size());
    if (spans_.capacity() > 4 * keys || bytes_.capacity() > 4 * bytes || table_.size() > 8 * keys) {
        *this = StateKeySet();
        return;
    }
    spans_.clear();
    bytes_.clear();
    // Only the contents are zeroed. The table keeps its size, so the next round need not grow it
    // again.
    std::fill(table_.begin(), table_.end(), 0);
    sorted_ = true;
}

StateKeySet::const_iterator StateKeySet::begin() const {
    if (!sorted_) {
        // In place: an end() taken before this call still holds.
        std::sort(spans_.begin(), spans_.end(), [this](const Span& a, const Span& b) { return view(a) < view(b); });
        // Sorting moved the spans, so the positions kept in the table are stale. The size is
        // unchanged, so this allocates nothing.
        rebuild(table_.size());
        sorted_ = true;
    }
    // The iterator points straight into both buffers, so an insert or a clear during a walk can
    // invalidate it.
    return {bytes_.data(), spans_.data()};
}

// Neither set holds duplicates, so equal sizes and every key of one found in the other mean
// equality, whatever order they were added in.
bool operator==(const StateKeySet& a, const StateKeySet& b) {
    if (a.size() != b.size()) return false;
    for (const auto& s : a.spans_)
        if (!b.contains(a.view(s))) return false;
    return true;
}

// Scalars are settled before the work list is made, so the common small values cost no allocation.
bool state_value_equal(const Json& a, const Json& b) {
    Form fa = form_of(a);
    if (fa != form_of(b)) return false;
    if (!is_container(fa)) return scalar_equal(a, b, fa);

    // Pairs still to compare, used as a stack. For {"a":[1,2]} and {"a":[1,3]} the two arrays are
    // pushed, then 1 with 1 and 2 with 3; the last pair is popped first and ends the comparison.
    std::vector<std::pair<const Json*, const Json*>> pending;
    pending.emplace_back(&a, &b);
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
        Form f = form_of(*x);
        if (f != form_of(*y)) return false;
        if (!is_container(f)) {
            if (!scalar_equal(*x, *y, f)) return false;
            continue;
        }
        // The loops below are bounded by `x` alone, so the sizes must match before `y` is read in
        // step with it.
        if (x->size() != y->size()) return false;
        if (f == Form::Array) {
            const auto& xs = x->get_ref<const Json::array_t&>();
            const auto& ys = y->get_ref<const Json::array_t&>();
            for (size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
        } else {
            const auto& xs = x->get_ref<const Json::object_t&>();
            const auto& ys = y->get_ref<const Json::object_t&>();
            for (auto i = xs.begin(), j = ys.begin(); i != xs.end(); ++i, ++j) {
                if (i->first != j->first) return false;
                pending.emplace_back(&i->second, &j->second);
            }
        }
    }
    return true;
}

// NaN is unequal even to itself, so kept as a float it would count as a change on every write. As
// null it compares equal the next time.
Json state_number(double v) { return std::isfinite(v) ? Json(v) : Json(); }

SharedState::SharedState() : tree_(state_new()) {}

// A guard calls `wake_` after it has released the lock, so replacing the function while other
// threads use the tree would race with that call.
void SharedState::on_change_while_asleep(std::function<void()> wake) {
    std::lock_guard hold(mutex_);
    wake_ = std::move(wake);
}

// The check and the mark share one hold. A change made before it is seen here, and one made after
// it finds the tick asleep when its guard ends, so no change slips between. The mutex is not
// recursive, hence the rule against calling this with the lock held.
bool SharedState::try_sleep(uint64_t seen_change_count, uint64_t seen_layout_rev, bool keys) {
    std::lock_guard hold(mutex_);
    // Meters do not move `change_count`, so their set has to be looked at directly.
    if (keys && (!tree_.changed.empty() || !tree_.changed_meters.empty())) return false;
    if (tree_.change_count != seen_change_count || tree_.layout_rev != seen_layout_rev) return false;
    // What `woken_under_lock` compares the tree with when a later guard ends.
    asleep_count_ = seen_change_count;
    asleep_layout_rev_ = seen_layout_rev;
    asleep_keys_ = keys;
    asleep_.store(true);
    return true;
}

StateTree state_new() {
    StateTree t;
    // Inserted directly, past `set_in`, so neither key enters `changed`. Neither is a saved key,
    // so the saved totals need no update.
    Access::insert(t.values, "engine.connected", false);
    Access::insert(t.values, "engine.state_protocol", false);
    return t;
}

StateHandle state_handle_new() { return std::make_shared<SharedState>(); }

void state_set(StateTree& t, std::string_view key, Json value) {
    set_in(t, t.changed, true, key, state_key_hash(key), std::move(value));
}

// The hash must be this key's own. With another, the lookup can miss the existing entry, and the
// insert then leaves the old value in place.
void state_set_hashed(StateTree& t, std::string_view key, uint32_t hash, Json value) {
    set_in(t, t.changed, true, key, hash, std::move(value));
}

// Since `change_count` stays put, a tick that went to sleep with `keys` false is not woken by
// meters.
void state_set_meter(StateTree& t, std::string_view key, Json value) {
    set_in(t, t.changed_meters, false, key, state_key_hash(key), std::move(value));
}

bool state_publish(StateTree& t, std::string_view key, Json value) {
    if (!is_integration_key(key)) return false;
    return publish_known(t, key, std::move(value));
}

// "obs." is itself one of the integration prefixes, so this is a narrower gate in front of the
// same schema check.
bool state_publish_obs(StateTree& t, std::string_view key, Json value) {
    if (!key.starts_with("obs.")) return false;
    return publish_known(t, key, std::move(value));
}

bool state_retire(StateTree& t, std::string_view key) {
    if (!is_integration_key(key)) return false;
    const uint32_t hash = state_key_hash(key);
    auto at = Access::find(t.values, key, hash);
    if (at == Access::map(t.values).end()) return false;
    // An entry that is already null is not marked again, but it still joins `retiring` and counts
    // as retired.
    store_at(t, t.changed, true, at, Json());
    t.retiring.insert(key, hash);
    return true;
}

size_t state_retire_prefix(StateTree& t, std::string_view prefix) {
    // The closing dot keeps the match to whole pieces: "obs.scene.a" would also take in
    // "obs.scene.ab".
    if (prefix.empty() || prefix.back() != '.' || !is_integration_key(prefix)) return 0;
    size_t n = 0;
    for (const std::string& key : state_keys_with_prefix(t, prefix)) n += state_retire(t, key) ? 1 : 0;
    return n;
}

size_t state_retired_drop(StateTree& t) {
    if (t.retiring.empty()) return 0;
    size_t n = 0;
    t.retiring.for_each_added([&](std::string_view key, uint32_t hash) {
        auto at = Access::find(t.values, key, hash);
        // A key written again since it was retired holds a value and stays. It is still forgotten
        // below, so a later null does not erase it unless it is retired anew.
        if (at == Access::map(t.values).end() || !at->second.is_null()) return;
        n += Access::erase(t.values, key, hash) ? 1 : 0;
    });
    // Comes after the walk, because the keys handed to the callback are views into this set.
    t.retiring.clear();
    return n;
}

bool is_saved_key(std::string_view key) noexcept { return key.starts_with("var.") || key.starts_with("text."); }

// For "var.a" holding 5 the member is "var.a":5 with its quotes, 9 bytes, and the comma makes 10.
// `saved_account` and `user_key_store` both measure with this, so the bound is checked in the same
// bytes as the running total.
size_t saved_entry_size(std::string_view key, const Json& value) {
    if (value.is_null() || !is_saved_key(key)) return 0;
    // Written as the saver writes it: the sizes add up to its text exactly.
    thread_local std::string scratch;
    scratch.clear();
    json_write_string(scratch, key);
    scratch += ':';
    // A long text or a list is counted piece by piece: written out whole
    // it would keep the thread's scratch that big for the rest of the run.
    if (value.is_structured() || (value.is_string() && value.get_ref<const std::string&>().size() > kJsonPiece)) {
        // The scratch holds the quoted key and the colon here; the one is the comma, and the
        // pieces add the value.
        size_t size = scratch.size() + 1;
        json_dump_pieces(value, [&](std::string_view piece) { size += piece.size(); });
        return size;
    }
    json_dump_append(scratch, value);
    return scratch.size() + 1;
}

// Folds a refused key and a passed bound into the same false; call `user_key_store` where the
// reason matters.
bool set_user_key(StateTree& t, std::string_view key, Json value) {
    auto stored = user_key_store(t, key, std::move(value));
    return stored && *stored;
}

Result<bool> user_key_store(StateTree& t, std::string_view key, Json value) {
    std::array<std::string_view, 3> p;
    size_t n = 0;
    for (size_t start = 0;;) {
        // Checked before the next piece is written, so a key of four pieces, such as
        // "tile.a.text.b", is refused without running past the array.
        if (n == p.size()) return false;
        size_t dot = key.find('.', start);
        p[n++] = key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    bool shape = (n == 2 && (p[0] == "text" || p[0] == "var")) ||
                 (n == 3 && p[0] == "tile" && (p[2] == "text" || p[2] == "state")) ||
                 (n == 3 && p[0] == "page" && p[2] == "shown");
    if (!shape || key_kind(key).unknown()) return false;
    // After the shape check, two pieces can only mean "text." or "var.", so tile and page keys are
    // still accepted once the saved values are closed.
    if (n == 2 && t.saved_values_closed) return false;
    // Null takes no room, so clearing a value skips the bounds and works even when the saved
    // values are full.
    if (is_saved_key(key) && !value.is_null()) {
        const Json* was = state_get(t, key);
        const size_t before = was ? saved_entry_size(key, *was) : 0;
        const size_t after = saved_entry_size(key, value);
        // The count as it would be after the change: one more when the key was absent or null, the
        // same when it replaces a value.
        const size_t count = t.saved_count + (before == 0 ? 1 : 0);
        // The file's text: its members, each with a comma but the last, in braces.
        const size_t text = t.saved_bytes - before + after + 1;
        // A change that takes nothing more is always let through.
        if (after > before && count > kSavedValuesMost)
            return fail(fmt::format("{} was not set: the saved variables would number more than {}, the most "
                                    "values.json holds",
                                    key, kSavedValuesMost));
        if (after > before && text > kSavedValuesTextMost)
            return fail(fmt::format("{} was not set: the saved variables would take more than {}, the most "
                                    "values.json holds",
                                    key, size_text(kSavedValuesTextMost)));
    }
    state_set(t, key, std::move(value));
    return true;
}

// The pointer is into the tree, so use it under the same hold. Adding other keys does not move the
// value, but a write to this key changes it in place and an erase ends it.
const Json* state_get(const StateTree& t, std::string_view key) {
    auto it = t.values.find(key);
    return it == t.values.end() ? nullptr : &it->second;
}

std::optional<bool> state_get_bool(const StateTree& t, std::string_view key) {
    const Json* v = state_get(t, key);
    // None covers both an absent key and a value of another type, which keeps them apart from a
    // stored false.
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// Takes the lock itself, so a thread that already holds a guard on this state must use
// `state_get_bool` instead.
bool state_is_true(SharedState& s, std::string_view key) {
    auto t = s.lock();
    return state_get_bool(*t, key).value_or(false);
}

void state_publish_locked(SharedState& s, std::string_view key, Json value) {
    auto t = s.lock();
    (void)state_publish(*t, key, std::move(value));
}

const Json* state_engine_topic(const StateTree& t, std::string_view topic) {
    auto it = t.engine_topics.find(topic);
    return it == t.engine_topics.end() ? nullptr : &it->second;
}

// The keys are copies, so the caller may change the tree while going through them. An empty prefix
// gives all keys.
std::vector<std::string> state_keys_with_prefix(const StateTree& t, std::string_view prefix) {
    std::vector<std::string> keys;
    for (auto it = t.values.lower_bound(prefix);
         it != t.values.end() && std::string_view(it->first).starts_with(prefix); ++it)
        keys.push_back(it->first);
    return keys;
}

Json state_to_json(const StateTree& t) {
    Json out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    // The source is already in key order, so the end is the right hint and each entry is added
    // without a search.
    for (const auto& [k, v] : t.values) obj.emplace_hint(obj.end(), k, v);
    return out;
}

Json state_to_json_live(const StateTree& t) {
    Json out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    for (const auto& [k, v] : t.values)
        if (std::string_view(k).starts_with("mixer.") || key_kind(k).meter())
            obj.emplace_hint(obj.end(), k, v);
    return out;
}

void state_set_tile_avail(StateTree& t, std::string_view tile_id, std::string_view avail,
                          std::string_view why) {
    state_set(t, fmt::format("tile.{}.avail", tile_id), Json(avail));
    state_set(t, fmt::format("tile.{}.why", tile_id), Json(why));
}

void state_set_front_app(StateTree& t, std::string_view name) {
    // A tree with no front app yet differs from any name, the empty one included, so the first
    // call moves `layout_rev`.
    if (t.front_app && *t.front_app == name) return;
    t.front_app = std::string(name);
    ++t.layout_rev;
}

void state_set_hw_count(StateTree& t) {
    constexpr uint64_t kMaxOutputs = 12;
    // The engine's total is believed only from 7 to 12, which leaves 1 to 6 hardware outputs after
    // the fixed 6: a total of 10 gives 4. Otherwise the published count is used, and failing that
    // the deck's.
    const bool engine_count = t.engine_outputs && *t.engine_outputs >= 7 && *t.engine_outputs <= 12;
    uint64_t hw = engine_count          ? *t.engine_outputs - 6
                  : t.published_hw_count ? *t.published_hw_count
                                         : t.deck_hw_outputs;
    // An unchanged count ends here, so outputs are nulled only when the count moves or is first
    // stored.
    if (const Json* cur = state_get(t, "mixer.hw_count"); cur && json_as_uint(*cur) == hw) return;
    state_set(t, "mixer.hw_count", Json(hw));
    ++t.layout_rev;

    const uint64_t total = engine_count ? *t.engine_outputs : hw + 6;
    if (total >= kMaxOutputs) return;
    // Outputs are numbered from 0, so 3 hardware outputs make a total of 9 and clear 9, 10 and 11.
    // The dot after the number keeps one output's keys apart from another whose number starts with
    // the same digits.
    for (uint64_t o = total; o < kMaxOutputs; ++o) null_prefix(t, fmt::format("mixer.out.{}.", o));

    // Route keys are "mixer.route.<channel>.<output>.<what>": visit each
    // channel piece once and null its gone outputs by range.
    constexpr std::string_view kRoute = "mixer.route.";
    auto it = t.values.lower_bound(kRoute);
    while (it != t.values.end() && std::string_view(it->first).starts_with(kRoute)) {
        size_t dot = it->first.find('.', kRoute.size());
        // A key with no further dot names no output, so it is stepped over.
        if (dot == std::string::npos) {
            ++it;
            continue;
        }
        // Keeps the dot: "mixer.route.3.9.x" gives "mixer.route.3.", to which the output number is
        // added.
        std::string channel = it->first.substr(0, dot + 1);
        for (uint64_t o = total; o < kMaxOutputs; ++o) null_prefix(t, fmt::format("{}{}.", channel, o));
        // Jumps past the channel's remaining keys to the next channel. The bound lies above the
        // current key, so the walk moves forward and ends.
        it = t.values.lower_bound(past_prefix(channel));
    }
}

void state_set_persona_number(StateTree& t, unsigned channel, std::string_view suffix, double value) {
    state_set(t, fmt::format("persona.ch.{}.{}", channel, suffix), state_number(value));
}

void state_set_persona_enabled(StateTree& t, unsigned channel, bool enabled,
                               std::optional<std::string_view> voice_id) {
    state_set(t, fmt::format("persona.ch.{}.enabled", channel), Json(enabled));
    // Without a voice id the stored one is left as it was, not cleared.
    if (voice_id) state_set(t, fmt::format("persona.ch.{}.voice_id", channel), Json(*voice_id));
}

std::optional<std::string> clean_name(std::string_view text) {
    std::string s = clean_text(text, 64);
    if (s.empty()) return std::nullopt;
    return s;
}

// A dot is refused, so a slug put into a dotted key stays a single piece. The ranges compare
// bytes, so the locale plays no part and non-ASCII letters fail.
bool is_slug(std::string_view text) noexcept {
    if (text.empty() || text.size() > 48) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace morvik
