/*
 * Tracks connected surfaces in tables on the hub and builds JSON frames the host sends them. A
 * session enters with session_add, reports page changes through page_shown_update under the number
 * it got, and leaves with session_remove, which also clears its page. Whether a control is held is
 * answered from the press books the sessions share with the table. The helpers that return frame
 * text give none when there is nothing to send.
 */
#include "surface/session_table.hpp"

#include <set>

#include <fmt/format.h>

#include "deck/deck.hpp"
#include "ir/signature.hpp"
#include "pages/served.hpp"
#include "hub/hub.hpp"
#include "state/state.hpp"
#include "pages/compile.hpp"
#include "surface/press_book.hpp"

namespace morvik {

std::uint64_t session_add(IntegrationHub& hub, std::shared_ptr<Guarded<PressBook>> press_book,
                          std::shared_ptr<std::atomic<bool>> fader_touched) {
    const std::uint64_t n = hub.session_counter.fetch_add(1);
    hub.session_table.with([&](auto& table) {
        table[n] = SessionEntry{std::move(press_book), std::move(fader_touched)};
    });
    hub.tick_wake->notify();  // a surface listens: the tick beats again
    return n;
}

void session_remove(IntegrationHub& hub, std::uint64_t session) {
    hub.session_table.with([&](auto& table) { table.erase(session); });
    // Without this the page would still count as shown by a session that is gone, and its key
    // would stay true.
    page_shown_update(hub, session, std::nullopt);
}

namespace {
std::set<std::string> shown_set(const std::map<std::uint64_t, std::string>& m) {
    std::set<std::string> out;
    for (const auto& [s, page] : m) out.insert(page);
    return out;
}
}  // namespace

// The keys follow the set of pages shown by all sessions together. With sessions 1 and 2 on "a",
// moving 1 to "b" writes only page.b.shown = true; when 2 leaves as well, "a" drops out of the set
// and page.a.shown turns false.
void page_shown_update(IntegrationHub& hub, std::uint64_t session, std::optional<std::string> page_id) {
    std::vector<std::string> now_hidden, now_shown;
    // The state tree is written under the shown-page table's lock (taken
    // first, the state lock inside it), so two sessions moving at once write
    // their keys in the order their table changes were made.
    hub.page_shown.with([&](auto& shown) {
        auto before = shown_set(shown);
        if (page_id)
            shown[session] = std::move(*page_id);
        else
            shown.erase(session);
        auto after = shown_set(shown);
        for (const auto& p : before)
            if (!after.contains(p)) now_hidden.push_back(p);
        for (const auto& p : after)
            if (!before.contains(p)) now_shown.push_back(p);
        // A change that leaves the set as it was, such as a second surface starting on a page
        // already shown, ends here without taking the state lock.
        if (now_hidden.empty() && now_shown.empty()) return;
        auto tree = hub.state->lock();
        for (const auto& p : now_hidden) set_user_key(*tree, fmt::format("page.{}.shown", p), false);
        for (const auto& p : now_shown) set_user_key(*tree, fmt::format("page.{}.shown", p), true);
    });
}

bool surfaces_busy(IntegrationHub& hub) {
    return hub.session_table.with([](auto& table) {
        for (const auto& [n, entry] : table) {
            // A null flag or press book counts as idle. Each book is opened while the table is
            // held, so code holding a book must not ask for the table, or the two could wait on
            // each other.
            if (entry.fader_touched && entry.fader_touched->load()) return true;
            if (entry.press_book && entry.press_book->with([](PressBook& b) { return !b.entries.empty(); }))
                return true;
        }
        return false;
    });
}

bool control_held_anywhere(IntegrationHub& hub, std::string_view control) {
    return hub.session_table.with([&](auto& table) {
        for (const auto& [n, entry] : table) {
            if (entry.press_book &&
                entry.press_book->with([&](PressBook& b) { return b.entries.find(control) != b.entries.end(); }))
                return true;
        }
        return false;
    });
}

bool deck_install_under_way(IntegrationHub& hub) {
    const bool waiting = hub.next_deck.with([](NextSlot& slot) { return slot.deck.has_value(); });
    if (waiting) {
        // Only press book entries count here; a touched fader, which surfaces_busy includes,
        // doesn't change the answer.
        const bool holding = hub.session_table.with([](auto& table) {
            for (const auto& [n, entry] : table)
                if (entry.press_book && entry.press_book->with([](PressBook& b) { return !b.entries.empty(); }))
                    return true;
            return false;
        });
        return !holding;
    }
    // With no deck waiting, the generations decide: a tick at 4 and a channel at 5 means the
    // install is still under way.
    return hub.tick_generation.load() != hub.deck_channel->read().deck_generation;
}

std::shared_ptr<const CompiledPage> surface_deck_for(const DeckView& view, bool shows_pages,
                                                     std::optional<std::size_t> index) {
    if (!shows_pages) return view.compiled;
    // With three pages served, index 2 gives the last page and 3 gives null, as do a missing index
    // and a view with nothing served.
    if (!index || !view.served || *index >= view.served->pages.size()) return nullptr;
    return view.served->pages[*index];
}

Json hello_frame(bool pairing_offer) {
    Json f = {{"t", "hello"}, {"proto", 1}};
    if (pairing_offer) {
        f["caps"] = Json::array({"pair"});
    } else {
        f["caps"] = Json::array();
        f["host"] = {{"app", "morvik-surface"}, {"ver", "1.0.3"}};
    }
    return f;
}

std::string_view no_deck_text(const SavedDeckRoom& room) {
    return room.start_note() ? kDeckNotOpenedText : kNoDeckText;
}

Json notice_frame(std::string_view code, std::string_view text, bool stop) {
    return {{"t", "notice"}, {"code", code}, {"text", text}, {"stop", stop}};
}

Json page_id_of(Json frame, const CompiledPage& page, bool shows_pages) {
    if (shows_pages) frame["page_id"] = page.page_id;
    return frame;
}

std::optional<std::string> patch_text(std::optional<Json> frame, const CompiledPage* page, bool shows_pages) {
    if (!frame || !page) return std::nullopt;
    return json_dump(page_id_of(std::move(*frame), *page, shows_pages));
}

std::optional<std::string> keyframe_text(const CompiledPage* page, std::uint64_t seq, std::uint32_t hash,
                                         bool shows_pages) {
    return patch_text(Json{{"t", "keyframe"}, {"seq", seq}, {"hash", signature_hex(hash)}}, page, shows_pages);
}

std::optional<std::string> goto_text(const std::optional<std::string>& page_id) {
    if (!page_id) return std::nullopt;
    return json_dump(Json{{"t", "goto"}, {"page_id", *page_id}, {"tile_id", nullptr}, {"c", nullptr}, {"ts", nullptr}});
}

std::optional<std::string> goto_with_history(bool move, PageHistory& history,
                                             const std::optional<std::string>& current, std::uint64_t number,
                                             const std::string& target) {
    if (!move) return std::nullopt;
    std::optional<std::string> back;
    // The return page survives a chain of host moves: sent from A to B, it is A; sent on from B to
    // C, it is still A, because the surface is where the host put it. Had the surface gone to D in
    // between, it would be D.
    if (!history.sent_page || !current || *current != *history.sent_page)
        back = current;
    else
        back = history.return_page;
    history = PageHistory{target, number, std::move(back)};
    return goto_text(target);
}

std::optional<Json> down_ts(const Json& down, bool shows_pages) {
    if (!shows_pages) return std::nullopt;
    if (const Json* ts = json_member(down, "ts")) return *ts;
    return Json(nullptr);
}

std::optional<LibraryDeckContext> library_deck_context(const Deck* deck) {
    if (!deck) return std::nullopt;
    LibraryDeckContext ctx;
    ctx.persona_settings = nullptr;
    bool persona_found = false;
    for (const auto& page : deck->pages) {
        ctx.pages.emplace_back(page.page_id, page.name);
        // The flag, not the settings, marks the first persona page as found, so a later one can't
        // take over even if the first has null settings.
        if (!persona_found && page.kind == "persona") {
            ctx.persona_settings = page.settings;
            persona_found = true;
        }
    }
    return ctx;
}

}  // namespace morvik
