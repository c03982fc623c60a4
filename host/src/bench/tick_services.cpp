#include "bench/tick_services.hpp"

#include <mutex>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "bench/deck_requests.hpp"
#include "core/blocking.hpp"
#include "core/fsutil.hpp"
#include "core/memory.hpp"
#include "core/log.hpp"
#include "core/vault.hpp"
#include "deck/saved_deck.hpp"
#include "pages/persona.hpp"
#include "pages/serve.hpp"
#include "hub/hub.hpp"
#include "deck/numbering.hpp"
#include "pc/system.hpp"
#include "surface/press_book.hpp"

namespace morvik {

bool any_surface_holding(IntegrationHub& hub) {
    return hub.session_table.with([](auto& table) {
        for (const auto& [n, entry] : table)
            if (entry.press_book && entry.press_book->with([](PressBook& b) { return !b.entries.empty(); }))
                return true;
        return false;
    });
}

void tile_avail_publish(StateTree& t, const ServedPages& served) {
    for (const auto& page : served.pages) {
        if (!page) continue;
        for (const auto& [id, why] : page->unavailable) state_set_tile_avail(t, id, why.code, why.text);
        for (const auto& [id, control] : page->controls) {
            if (page->unavailable.contains(id)) continue;
            const Json* avail = state_get(t, fmt::format("tile.{}.avail", id));
            if (avail && avail->is_string() && *avail != "starting" && *avail != "ready")
                state_set_tile_avail(t, id, "ready", "");
        }
    }
}

bool hw_outputs_sync(IntegrationHub& hub) {
    // `next_deck` is held for the whole hand-over; the others are taken
    // inside it one at a time.
    return hub.next_deck.with([&](NextSlot& slot) {
        if (!slot.deck) return false;
        if (any_surface_holding(hub)) return false;
        NextDeck next = std::move(*slot.deck);
        slot.deck.reset();
        const uint32_t outputs = deck_hw_outputs(*next.deck);
        hub.state->with([&](StateTree& t) {
            t.deck_hw_outputs = outputs;
            state_set_hw_count(t);
        });
        hub.live_deck.set(std::move(next.deck));
        if (next.served) hub.state->with([&](StateTree& t) { tile_avail_publish(t, *next.served); });
        hub.deck_channel->publish(std::move(next.compiled), std::move(next.served));
        return true;
    });
}

bool deck_hand_over(IntegrationHub& hub) {
    if (!hw_outputs_sync(hub)) return false;
    // The deck it replaced is let go as the sessions move on: the memory
    // goes back to the system, off the caller's thread.
    if (hub.pc && hub.pc->pool) hub.pc->pool->post([] { memory_return_freed(); });
    return true;
}

namespace {

// A deck the host saved on its own goes to the devices, or waits while
// changes are held.
void saved_deck_hand_on(IntegrationHub& hub, DeckRef deck, uint64_t seq) {
    if (!deck_keep_while_held(hub, deck, seq)) (void)deck_install_saved(hub, std::move(deck), seq);
}

}  // namespace

void deck_keys_carry(IntegrationHub& hub) {
    saved_deck_keys_carry(hub.saved_deck, [&hub](DeckRef deck, uint64_t seq) { saved_deck_hand_on(hub, std::move(deck), seq); });
}

void deck_numbering_migrate(IntegrationHub& hub) {
    const std::optional<uint32_t> engine = engine_hw_outputs(hub);
    if (!engine) return;
    saved_deck_renumber(hub.saved_deck, *engine,
                        [&hub](DeckRef deck, uint64_t seq) { saved_deck_hand_on(hub, std::move(deck), seq); });

    // The deck on its way (or the live one) and the save number it carries
    // are read under one hold: a save placed after this read has a later
    // number, so the renumbered copy never replaces it.
    std::optional<std::pair<DeckRef, uint64_t>> on_way =
        hub.next_deck.with([&](NextSlot& slot) -> std::optional<std::pair<DeckRef, uint64_t>> {
            if (slot.deck) return std::pair{slot.deck->deck, slot.newest};
            if (DeckRef live = hub.live_deck.copy()) return std::pair{std::move(live), slot.newest};
            return std::nullopt;
        });
    if (!on_way) return;
    if (deck_hw_outputs(*on_way->first) != *engine)
        (void)deck_install_saved(hub, std::move(on_way->first), on_way->second);
}

namespace {

// Every member of the picture the pages are served from; the catalog as
// the state tree compares values (1 is not 1.0).
bool persona_same(const PersonaSnapshot& a, const PersonaSnapshot& b) {
    const bool catalog_same =
        a.catalog.has_value() == b.catalog.has_value() && (!a.catalog || state_value_equal(*a.catalog, *b.catalog));
    return catalog_same && a.channel_names == b.channel_names && a.voice_ids == b.voice_ids &&
           a.output_icons == b.output_icons && a.only_mic == b.only_mic && a.only_mic_name == b.only_mic_name &&
           a.first_mic == b.first_mic && a.first_visible == b.first_visible &&
           a.hidden_channels == b.hidden_channels && a.hidden_outputs == b.hidden_outputs &&
           a.hw_output_count == b.hw_output_count && a.front_app == b.front_app &&
           a.engine_pending == b.engine_pending && a.engine_seen == b.engine_seen;
}

// The picture served pages were made against rides in their deleter, so
// any copy of the pointer can tell, and pages made elsewhere tell nothing.
struct ServedAgainst {
    PersonaSnapshot persona;
    void operator()(const ServedPages* pages) const { delete pages; }
};

}  // namespace

std::shared_ptr<const ServedPages> served_make(const Deck& deck, PersonaSnapshot persona) {
    auto* pages = new ServedPages(serve_pages(deck, persona));
    return std::shared_ptr<const ServedPages>(pages, ServedAgainst{std::move(persona)});
}

std::shared_ptr<const ServedPages> served_make(const std::shared_ptr<const Deck>& deck, PersonaSnapshot persona) {
    auto* pages = new ServedPages(serve_pages(deck, persona));
    return std::shared_ptr<const ServedPages>(pages, ServedAgainst{std::move(persona)});
}

bool served_against(const std::shared_ptr<const ServedPages>& served, const PersonaSnapshot& persona) {
    const ServedAgainst* made = served ? std::get_deleter<ServedAgainst>(served) : nullptr;
    return made && persona_same(made->persona, persona);
}

bool pages_refresh_if_changed(IntegrationHub& hub) {
    PersonaSnapshot persona = hub.state->with([](StateTree& t) { return persona_snapshot(t); });
    const DeckView feed = hub.deck_channel->read();
    std::shared_ptr<const ServedPages> fresh;
    const bool left = hub.next_deck.with([&](NextSlot& slot) {
        DeckRef deck;
        std::shared_ptr<const CompiledDeck> compiled;
        std::shared_ptr<const ServedPages> current;
        if (slot.deck) {
            deck = slot.deck->deck;
            compiled = slot.deck->compiled;
            current = slot.deck->served;
        } else {
            DeckRef live = hub.live_deck.copy();
            if (!live || !feed.compiled) return false;
            deck = std::move(live);
            compiled = feed.compiled;
            current = feed.served;
        }
        // A new deck brings its own pages, served moments ago: the layout
        // change its install makes does not serve them again for nothing.
        if (served_against(current, persona)) {
            fresh = std::move(current);
            return false;
        }
        auto made = served_make(deck, persona);
        if (current && state_value_equal(made->doc, current->doc)) {
            fresh = std::move(made);
            return false;
        }
        slot.deck = NextDeck{std::move(deck), std::move(compiled), std::move(made)};
        return true;
    });
    // Unchanged pages go nowhere, but the tiles' availability follows them.
    if (fresh) hub.state->with([&](StateTree& t) { tile_avail_publish(t, *fresh); });
    return left;
}

bool seen_marker_load(IntegrationHub& hub, const std::filesystem::path& path) {
    bool seen = false;
    // One read, under the marker's cap: a marker that is not a regular file
    // is named, one far too large to be one is kept aside unread, and where
    // it cannot be moved it stays unread and no save goes over it.
    VaultRead read = plain_file_read(path, {}, "host", kSeenMarkerFileMax);
    if (read.bytes) {
        if (auto doc = json_try_parse(*read.bytes); doc && doc->is_object()) {
            const Json* v = json_member(*doc, "seen");
            seen = v && v->is_boolean() && v->get<bool>();
        }
    }
    if (seen)
        hub.state->with([](StateTree& t) {
            if (!t.engine_seen) {
                t.engine_seen = true;
                ++t.layout_rev;
            }
        });
    hub.seen_marker.with([&](SeenMarker& m) {
        m.path = path;
        m.written = seen;
    });
    return seen;
}

bool seen_marker_save(IntegrationHub& hub) {
    std::optional<std::filesystem::path> path;
    const bool done = hub.seen_marker.with([&](SeenMarker& m) {
        if (!m.path || m.written) return m.written;
        path = m.path;
        return false;
    });
    if (done) return true;
    if (!path) return false;
    const bool snapshot = hub.state->with([](StateTree& t) { return t.snapshot_seen; });
    if (!snapshot) return true;  // nothing to write yet
    // A marker the start could neither read nor keep aside stays as it is.
    if (save_refusal(*path)) return true;
    const bool written = atomic_write(*path, kSeenMarkerText).has_value();
    hub.seen_marker.with([&](SeenMarker& m) {
        if (m.path == path) m.written = written;
    });
    return true;
}

TickChores bench_tick_chores(std::shared_ptr<IntegrationHub> hub) {
    TickChores chores;
    chores.seen_marker_save = [hub] { return seen_marker_save(*hub); };
    chores.hw_outputs_sync = [hub] { deck_hand_over(*hub); };
    chores.deck_numbering_migrate = [hub] { deck_numbering_migrate(*hub); };
    chores.pages_refresh_if_changed = [hub] { pages_refresh_if_changed(*hub); };
    // What a burst of changes let go (a peer's lists, retired keys) goes
    // back to the system once the burst is over.
    chores.busy = [] { memory_look_soon(); };
    return chores;
}

}  // namespace morvik
