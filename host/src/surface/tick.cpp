#include "surface/tick.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "deck/label.hpp"
#include "hub/hub.hpp"
#include "pages/compile.hpp"
#include "surface/patch.hpp"
#include "surface/session_table.hpp"

namespace morvik {

namespace asio = boost::asio;

std::vector<TickPage> subscriber_list_clone(const DeckView& view) {
    std::vector<TickPage> pages;
    if (view.compiled) pages.push_back({view.compiled, PageRef{true, 0}});
    if (view.served) {
        pages.reserve(pages.size() + view.served->pages.size());
        for (std::size_t i = 0; i < view.served->pages.size(); ++i)
            if (view.served->pages[i]) pages.push_back({view.served->pages[i], PageRef{false, i}});
    }
    return pages;
}

StateTicker::StateTicker(std::shared_ptr<IntegrationHub> hub, TickChores chores)
    : hub_(std::move(hub)), chores_(std::move(chores)) {}

void StateTicker::watch_follow(const std::vector<TickPage>& pages) {
    // The weak hold keeps each page's control block, so an owner compared
    // here can never be a new page at an old address.
    const bool same = pages.size() == watch_pages_.size() &&
                      std::equal(pages.begin(), pages.end(), watch_pages_.begin(), [](const TickPage& tp, const auto& page) {
                          return !tp.page.owner_before(page) && !page.owner_before(tp.page);
                      });
    if (same) return;
    watch_pages_.clear();
    std::vector<const CompiledPage*> list;
    for (const TickPage& tp : pages) {
        watch_pages_.push_back(tp.page);
        list.push_back(tp.page.get());
    }
    watch_.build(list);
}

// Copies the value of each changed key that some page watches and empties
// the set; every changed key is remembered for the labels. A key taken twice
// in one tick keeps its newest value in its first place. Retired keys leave
// the tree here: their null has just been taken.
void StateTicker::take_changes(StateTree& tree) {
    tree.changed.for_each_added([&](std::string_view key, std::uint32_t hash) {
        const bool first = drained_.insert(key, hash);
        const auto watchers = watch_.find(key, hash);
        if (watchers.empty()) return;
        auto it = tree.values.find(key, hash);
        if (it == tree.values.end()) return;
        if (!first) {
            for (auto& e : changes_)
                if (e.watchers.data() == watchers.data()) {
                    e.value = it->second;
                    return;
                }
        }
        changes_.push_back({watchers, it->second});
    });
    tree.changed.clear();
    state_retired_drop(tree);
}

namespace {

// While no page is served the changed keys wait for the first page, so the
// set would hold every key a peer ever named, retired ones too, for as long
// as no deck comes. A key no longer in the tree has nothing to send (the
// first pages render their labels in full), so it leaves the set once the
// set is well past the tree's size.
void changed_keep_present(StateTree& t) {
    if (t.changed.size() <= 2 * t.values.size() + 1024) return;
    StateKeySet kept;
    t.changed.for_each_added([&](std::string_view key, std::uint32_t hash) {
        if (t.values.find(key, hash) != t.values.end()) kept.insert(key, hash);
    });
    t.changed = std::move(kept);
}

}  // namespace

void StateTicker::beat() {
    IntegrationHub& hub = *hub_;
    SharedState& state = *hub.state;

    const std::uint64_t change_count = state.with([](StateTree& t) { return t.change_count; });
    if (change_count != beat_change_count_ && chores_.busy) chores_.busy();
    beat_change_count_ = change_count;
    if (change_count != seen_change_count_ && chores_.seen_marker_save && chores_.seen_marker_save())
        seen_change_count_ = change_count;
    if (chores_.hw_outputs_sync) chores_.hw_outputs_sync();

    // A new layout (the engine's outputs) may move the stored deck to the
    // engine's numbering and changes the served pages, whether or not any
    // page is served yet.
    auto layout_check = [&](std::uint64_t rev) {
        if (rev == layout_rev_) return;
        layout_rev_ = rev;
        if (chores_.deck_numbering_migrate) chores_.deck_numbering_migrate();
        if (chores_.pages_refresh_if_changed) chores_.pages_refresh_if_changed();
    };

    const DeckView view = hub.deck_channel->read();
    const std::vector<TickPage> pages = subscriber_list_clone(view);
    beat_had_pages_ = !pages.empty();
    // With no deck the changes wait for the first tick that has pages.
    if (pages.empty()) {
        // No surface shows a key, so retired keys need not wait for one.
        layout_check(state.with([](StateTree& t) {
            state_retired_drop(t);
            changed_keep_present(t);
            return t.layout_rev;
        }));
        hub.tick_generation.store(view.deck_generation);
        return;
    }
    hash_beat_ = (hash_beat_ + 1) % kHashEvery;
    meter_beat_ = (meter_beat_ + 1) % kMeterEvery;
    const bool meter_tick = meter_beat_ == 0;

    drained_.clear();
    changes_.clear();
    meters_.clear();
    label_writes_.clear();
    watch_follow(pages);

    // Take what changed and copy it; nothing more under the lock.
    {
        auto tree = state.lock();
        take_changes(*tree);
        if (meter_tick) {
            tree->changed_meters.for_each_added([&](std::string_view key, std::uint32_t hash) {
                const auto watchers = watch_.find(key, hash);
                if (watchers.empty()) return;
                if (auto it = tree->values.find(key, hash); it != tree->values.end())
                    meters_.push_back({watchers, it->second});
            });
            tree->changed_meters.clear();
        }
    }

    // Labels: every one when the deck is new to the tick, else those whose
    // keys (or whose own text key) changed, here or while the last tick
    // rendered. Rendering takes the lock for each look-up only.
    const bool all_labels = rendered_generation_ != view.deck_generation;
    rendered_generation_ = view.deck_generation;
    auto changed = [this](std::string_view key) { return drained_.contains(key) || late_.contains(key); };
    for (const TickPage& tp : pages) {
        for (const auto& [tile_id, pieces] : tp.page->labels) {
            std::string text_key = "tile." + tile_id + ".text";
            bool dirty = all_labels || changed(text_key);
            for (std::size_t i = 0; !dirty && i < pieces.size(); ++i)
                dirty = pieces[i].placeholder && changed(pieces[i].text);
            if (!dirty) continue;
            label_writes_.emplace_back(std::move(text_key), Json(label_render_shared(pieces, state)));
        }
    }
    late_.clear();

    // Store the texts (only a different text marks a change) and take the
    // changes they made, so a new label text goes out in this same tick.
    std::uint64_t layout_rev;
    std::vector<std::uint32_t> hashes;
    {
        auto tree = state.lock();
        // A key that changed while the labels rendered may have been read
        // before its change: its labels are drawn again by the next tick.
        // The texts stored here are this tick's own and need no second look.
        for (std::string_view key : tree->changed) late_.insert(key);
        for (auto& [key, text] : label_writes_) (void)set_user_key(*tree, key, std::move(text));
        if (!tree->changed.empty()) take_changes(*tree);
        layout_rev = tree->layout_rev;
        if (hash_beat_ == 0) {
            hashes.reserve(pages.size());
            for (const TickPage& tp : pages) hashes.push_back(slot_hash(*tp.page, *tree));
        }
    }

    // Each page's share of the changes, built once and shared by every
    // session of that page. One new number per tick, for every page with
    // watched changes.
    struct PageOut {
        std::shared_ptr<SlotValueList> changes;
        std::shared_ptr<SlotValueList> meters;
        std::uint64_t seq = 0;
    };
    std::vector<PageOut> out(pages.size());
    // Each change goes to the pages that watch it, looked up once for all
    // of them; its value is moved into the last.
    auto pick = [this, &out, &pages](std::vector<Entry>& from, std::shared_ptr<SlotValueList> PageOut::*list) {
        page_counts_.assign(pages.size(), 0);
        for (const Entry& e : from)
            for (const SlotWatch::Watcher& w : e.watchers) ++page_counts_[w.page];
        for (std::size_t i = 0; i < pages.size(); ++i)
            if (page_counts_[i] != 0) {
                out[i].*list = std::make_shared<SlotValueList>();
                (out[i].*list)->reserve(page_counts_[i]);
            }
        for (Entry& e : from) {
            const std::size_t last = e.watchers.size() - 1;
            for (std::size_t k = 0; k < last; ++k) (out[e.watchers[k].page].*list)->emplace_back(e.watchers[k].slot, e.value);
            (out[e.watchers[last].page].*list)->emplace_back(e.watchers[last].slot, std::move(e.value));
        }
    };
    pick(changes_, &PageOut::changes);
    pick(meters_, &PageOut::meters);
    std::uint64_t tick_seq = 0;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const CompiledPage& page = *pages[i].page;
        if (out[i].changes) {
            if (tick_seq == 0) tick_seq = hub.patch_seq.fetch_add(1) + 1;
            page.seq.store(tick_seq);
            out[i].seq = tick_seq;
        } else {
            out[i].seq = page.seq.load();
        }
    }
    // The pages hold the values now: a long text is not kept again until
    // the next tick.
    changes_.clear();
    meters_.clear();

    layout_check(layout_rev);

    // The sessions are woken once, after the tick's last message: each
    // context is handed its sessions in one go.
    bool meters_sent = false;
    bool sent = false;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const PageRef ref = pages[i].ref;
        if (out[i].changes) {
            // The patch of every session of this page that holds no fader,
            // made here once rather than by the first of them.
            auto text = std::make_shared<const std::string>(
                patch_text_direct(out[i].seq, *out[i].changes, ref.deck_strip ? nullptr : &pages[i].page->page_id));
            if (text->size() > kPatchTextOnlyBytes && !patch_touchable(*pages[i].page, *out[i].changes))
                out[i].changes.reset();
            hub.surface_broadcast.send(
                BroadcastChanges{view.deck_generation, ref, out[i].seq, std::move(out[i].changes), std::move(text)},
                false);
            sent = true;
        }
        if (out[i].meters) {
            hub.surface_broadcast.send(
                BroadcastMeters{view.deck_generation, ref, meter_seq_, std::move(out[i].meters)}, false);
            meters_sent = sent = true;
        }
        if (!hashes.empty()) {
            hub.surface_broadcast.send(BroadcastHash{view.deck_generation, ref, out[i].seq, hashes[i]}, false);
            sent = true;
        }
    }
    if (sent) hub.tick_fan_out->wake(hub.surface_broadcast);
    if (meters_sent) ++meter_seq_;
    hub.tick_generation.store(view.deck_generation);
}

bool StateTicker::may_sleep() {
    IntegrationHub& hub = *hub_;
    if (!hub.session_table.with([](auto& table) { return table.empty(); })) return false;
    if (hub.next_deck.with([](NextSlot& slot) { return slot.deck.has_value(); })) return false;
    return hub.state->try_sleep(beat_change_count_, layout_rev_, beat_had_pages_);
}

asio::awaitable<void> state_tick(std::shared_ptr<IntegrationHub> hub, TickChores chores) {
    std::shared_ptr<Signal> wake = hub->tick_wake;
    std::shared_ptr<SharedState> state = hub->state;
    std::shared_ptr<StateTakeSchedule> takes = hub->take_schedule;
    state->on_change_while_asleep([wake] { wake->notify(); });
    StateTicker ticker(std::move(hub), std::move(chores));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // A beat already past (a tick ran long) fires at once.
        timer.expires_at(next);
        if (takes) takes->planned(next);
        auto wait_op = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto [ec] = co_await std::move(wait_op);
        if (ec) co_return;
        ticker.beat();
        next += kTickPeriod;
        if (ticker.may_sleep()) {
            if (takes) takes->none();
            co_await wake->wait();
            state->wake_up();
            // At once after a quiet spell; changes that keep coming (an
            // application's events, a thousand a second) are taken together
            // at the tick's own pace rather than one wake-up each.
            next = std::max(next, std::chrono::steady_clock::now());
        }
    }
}

}  // namespace morvik