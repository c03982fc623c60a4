#include "bench/deck_requests.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/vault.hpp"
#include "deck/deck_keys.hpp"
#include "deck/deck_store.hpp"
#include "pages/persona.hpp"
#include "pages/serve.hpp"
#include "router/automation.hpp"
#include "hub/hub.hpp"
#include "deck/numbering.hpp"
#include "pages/compile.hpp"
#include "bench/tick_services.hpp"

namespace morvik {

std::optional<uint32_t> engine_hw_outputs(const StateTree& t) {
    if (t.engine_outputs && *t.engine_outputs >= 7 && *t.engine_outputs <= 12)
        return static_cast<uint32_t>(*t.engine_outputs - 6);
    if (t.published_hw_count) return *t.published_hw_count;
    return std::nullopt;
}

std::optional<uint32_t> engine_hw_outputs(IntegrationHub& hub) {
    return hub.state->with([](StateTree& t) { return engine_hw_outputs(t); });
}

namespace {

struct DeckPages {
    std::shared_ptr<const CompiledDeck> compiled;
    std::shared_ptr<const ServedPages> served;
};

Result<DeckPages> deck_pages_make(IntegrationHub& hub, const DeckRef& deck) {
    std::shared_ptr<const CompiledDeck> compiled;
    std::shared_ptr<const ServedPages> served;
    try {
        compiled = compile_deck(deck);
        if (!compiled) return fail("the deck strip could not be built");
        PersonaSnapshot persona = hub.state->with([](StateTree& t) { return persona_snapshot(t); });
        served = served_make(*deck, std::move(persona));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return DeckPages{std::move(compiled), std::move(served)};
}

}  // namespace

Result<PreparedDeck> deck_prepare(IntegrationHub& hub, Deck deck) {
    auto shared = std::make_shared<Deck>(std::move(deck));
    auto pages = deck_pages_make(hub, shared);
    if (!pages) return fail(std::move(pages.error()));
    return PreparedDeck{std::move(shared), std::move(pages->compiled), std::move(pages->served)};
}

Json refused_list(IntegrationHub& hub, const Deck& deck, const ServedPages& served) {
    Json refused = served_texts_map(served);
    for (auto& [id, why] : automations_read(deck, hub.conditions).problems) refused[id] = why;
    return refused;
}

namespace {

// Hands a prepared deck to the tick: it replaces what waits in `next_deck`
// unless a deck of a later save is already there (or was handed over).
void next_deck_place(IntegrationHub& hub, NextDeck next, uint64_t seq) {
    hub.next_deck.with([&](NextSlot& slot) {
        if (seq < slot.newest) return;
        slot.newest = seq;
        slot.deck = std::move(next);
    });
    hub.tick_wake->notify();  // the tick installs it
}

// The sequence of whatever `next_deck` holds or last held: a deck derived
// from it (installed again in a new numbering) keeps its place.
uint64_t next_deck_newest(IntegrationHub& hub) {
    return hub.next_deck.with([](NextSlot& slot) { return slot.newest; });
}

Status install_with_seq(IntegrationHub& hub, DeckRef deck, uint64_t seq) {
    if (auto n = engine_hw_outputs(hub); n && deck_hw_outputs(*deck) != *n)
        deck = std::make_shared<const Deck>(deck_renumber_outputs(*deck, *n));
    auto pages = deck_pages_make(hub, deck);
    if (!pages) {
        logf("host", "the deck that waited could not be compiled: {}", error_chain_text(pages.error()));
        return fail(std::move(pages.error()));
    }
    next_deck_place(hub, NextDeck{std::move(deck), std::move(pages->compiled), std::move(pages->served)}, seq);
    return {};
}

}  // namespace

Status deck_install(IntegrationHub& hub, Deck deck) {
    return install_with_seq(hub, std::make_shared<const Deck>(std::move(deck)), next_deck_newest(hub));
}

Status deck_install_saved(IntegrationHub& hub, Deck deck, uint64_t seq) {
    return install_with_seq(hub, std::make_shared<const Deck>(std::move(deck)), seq);
}

Status deck_install_saved(IntegrationHub& hub, DeckRef deck, uint64_t seq) {
    return install_with_seq(hub, std::move(deck), seq);
}

bool deck_keep_while_held(IntegrationHub& hub, const DeckRef& deck, uint64_t seq) {
    return hub.hold_changes.with([&](HoldChanges& h) {
        if (!h.on) return false;
        if (seq >= h.waiting_seq) {
            h.waiting = deck;
            h.waiting_seq = seq;
        }
        return true;
    });
}

namespace {

// The start's note as the Bench reads it: "note", the sentence, and
// "start", its parts (null where the start had none).
void start_note_add(IntegrationHub& hub, Json& reply) {
    const std::optional<DeckStartNote> note = hub.saved_deck.start_note();
    if (!note) return;
    auto path = [](const std::optional<std::filesystem::path>& p) { return p ? Json(display_path(*p)) : Json(); };
    reply["note"] = note->text;
    reply["start"] = Json{{"problem", note->problem},
                          {"kept_as", path(note->kept_as)},
                          {"backup", path(note->backup)},
                          {"backup_made", note->backup ? Json(note->backup_made) : Json()},
                          {"saved", note->backup && !note->saved.empty() ? Json(note->saved) : Json()}};
}

}  // namespace

Json deck_get_reply(IntegrationHub& hub) {
    Json reply = hub.saved_deck.with([&](std::optional<SavedDeck>& saved) -> Json {
        const std::optional<uint32_t> engine = engine_hw_outputs(hub);  // saved_deck before the state tree
        const bool store = hub.saved_deck.store().has_value();
        if (!saved)
            return Json{{"t", "deck_doc"}, {"rev", nullptr}, {"editable", store}, {"deck", nullptr},
                        {"refused", Json::object()}};
        Json reply = {{"t", "deck_doc"}, {"rev", saved->rev}};
        if (engine && deck_hw_outputs(*saved->deck) > *engine) {
            auto doc = deck_to_value(deck_renumber_outputs(*saved->deck, *engine));
            reply["deck"] = doc ? std::move(*doc) : Json(nullptr);
            reply["editable"] = false;
            reply["read_only"] = kMorvikOlderText;
        } else {
            auto doc = deck_to_value(*saved->deck);
            reply["deck"] = doc ? std::move(*doc) : Json(nullptr);
            reply["editable"] = store;
        }
        PersonaSnapshot persona = hub.state->with([](StateTree& t) { return persona_snapshot(t); });
        reply["refused"] = refused_list(hub, *saved->deck, serve_pages(*saved->deck, persona));
        return reply;
    });
    start_note_add(hub, reply);
    return reply;
}

namespace {

Json conflict_reply(const std::optional<std::string>& rev_now) {
    return Json{{"t", "deck_conflict"}, {"rev", rev_now ? Json(*rev_now) : Json(nullptr)}};
}

Json deck_put_read(IntegrationHub& hub, const Json& request, Result<Deck> read);

}  // namespace

Json deck_put(IntegrationHub& hub, const Json& request) {
    if (!hub.saved_deck.store()) return error_reply(kDeckFileOnlyText);
    const Json* doc = request.is_object() ? json_member(request, "deck") : nullptr;
    if (!doc || !doc->is_object()) return error_reply(kDeckNeededText);
    return deck_put_read(hub, request, deck_read(*doc));
}

Json deck_put(IntegrationHub& hub, Json&& request) {
    if (!hub.saved_deck.store()) return error_reply(kDeckFileOnlyText);
    Json* doc = request.is_object() ? &request : nullptr;
    auto member = doc ? request.find("deck") : request.end();
    if (!doc || member == request.end() || !member->is_object()) return error_reply(kDeckNeededText);
    // The reader consumes the document; the rest of the request stays.
    Json taken = std::move(*member);
    return deck_put_read(hub, request, deck_read(std::move(taken)));
}

namespace {

Json deck_put_read(IntegrationHub& hub, const Json& request, Result<Deck> read) {
    if (!read) return error_reply(fmt::format("That deck could not be read: {}", error_chain_text(read.error())));
    Deck deck = std::move(*read);
    // Keys bound on another PC, or before this PC's memory changed, move to
    // this PC's keys for the items they were made for.
    (void)deck_keys_settle(deck);

    if (const std::optional<uint32_t> n = engine_hw_outputs(hub)) {
        const bool saved_wider = hub.saved_deck.with(
            [&](std::optional<SavedDeck>& saved) { return saved && deck_hw_outputs(*saved->deck) > *n; });
        const uint32_t mine = deck_hw_outputs(deck);
        if (saved_wider || mine > *n) return error_reply(kMorvikOlderText);
        if (mine < *n) deck = deck_renumber_outputs(std::move(deck), *n);
    }

    const std::optional<std::string> base = bench::json_str_opt(request, "base_rev");
    // A save made from an older revision is answered before the compile: a
    // big deck is not compiled only to be refused. The check is made again
    // with the save, under the same hold.
    if (auto early = hub.saved_deck.with([&](std::optional<SavedDeck>& saved) -> std::optional<Json> {
            if (saved_deck_base_accepted(saved, base)) return std::nullopt;
            return conflict_reply(saved ? std::optional<std::string>(saved->rev) : std::nullopt);
        }))
        return std::move(*early);

    auto prepared = deck_prepare(hub, std::move(deck));
    if (!prepared)
        return error_reply(fmt::format("That deck could not be compiled: {}", error_chain_text(prepared.error())));

    // The check, the file write and the swap under one hold: saves are made
    // one after another, each numbered, and one made from an older revision
    // than the one just saved gets the conflict.
    DeckSaveResult saved =
        hub.saved_deck.save(std::move(prepared->deck), DeckSaveRequest{DeckSaveBy::user, base, {}, true});
    if (saved.conflict) return conflict_reply(saved.rev_now);
    if (saved.error) {
        // A deck written to its file but not made the open deck was saved
        // all the same: the answer says which deck is open.
        const std::string_view what =
            deck_save_not_opened(*saved.error) ? std::string_view(saved.open_now) : "The deck could not be saved";
        return error_reply(fmt::format("{}: {}", what, error_chain_text(*saved.error)));
    }
    const std::string& rev = saved.rev;
    const uint64_t seq = saved.seq;
    // The saved deck, shared from here on by the Bench's, the waiting and
    // the next deck.
    DeckRef shared = saved.deck;
    // The edit may have been settled before the host's own save it replaced
    // carried newer records: the saved deck is settled again once it is
    // handed on (and saved by the host when that changed it).
    struct SettleAgain {
        IntegrationHub& hub;
        bool on;
        ~SettleAgain() {
            if (on) deck_keys_carry(hub);
        }
    } settle_again{hub, saved.over_own};

    Json refused = refused_list(hub, *shared, *prepared->served);
    if (deck_keep_while_held(hub, shared, seq))
        return Json{{"t", "deck_saved"}, {"rev", rev}, {"waiting", false}, {"held", true}, {"refused", std::move(refused)}};
    next_deck_place(hub, NextDeck{std::move(shared), std::move(prepared->compiled), std::move(prepared->served)}, seq);
    // Answered once the saved deck is the one presses use (or a later save's
    // is), unless a control held down on a surface keeps it waiting.
    const bool waiting =
        !deck_hand_over(hub) && hub.next_deck.with([](NextSlot& slot) { return slot.deck.has_value(); });
    return Json{{"t", "deck_saved"}, {"rev", rev}, {"waiting", waiting}, {"refused", std::move(refused)}};
}

}  // namespace

Json hold_changes_reply(IntegrationHub& hub) {
    return hub.hold_changes.with(
        [](HoldChanges& h) { return Json{{"t", "show"}, {"on", h.on}, {"waiting", h.waiting != nullptr}}; });
}

namespace {

struct TakenDeck {
    DeckRef deck;
    uint64_t seq = 0;
};

std::optional<TakenDeck> take_waiting(HoldChanges& h) {
    if (!h.waiting) return std::nullopt;
    TakenDeck taken{std::move(h.waiting), h.waiting_seq};
    h.waiting = nullptr;
    return taken;
}

}  // namespace

Json hold_changes_set(IntegrationHub& hub, bool on) {
    std::optional<TakenDeck> taken = hub.hold_changes.with([&](HoldChanges& h) {
        h.on = on;
        return on ? std::nullopt : take_waiting(h);
    });
    if (taken) (void)deck_install_saved(hub, std::move(taken->deck), taken->seq);
    logf("host", "holding changes {}", on ? "on: devices keep the deck they have" : "off: devices get the changes");
    return hold_changes_reply(hub);
}

Json hold_changes_send(IntegrationHub& hub) {
    std::optional<TakenDeck> taken = hub.hold_changes.with([](HoldChanges& h) { return take_waiting(h); });
    if (taken) {
        // A deck that does not compile stays waiting, and the Bench is told
        // why, rather than being told it was sent.
        if (auto installed = deck_install_saved(hub, taken->deck, taken->seq); !installed) {
            hub.hold_changes.with([&](HoldChanges& h) {
                if (h.on && !h.waiting && taken->seq >= h.waiting_seq) {
                    h.waiting = std::move(taken->deck);
                    h.waiting_seq = taken->seq;
                }
            });
            return error_reply(
                fmt::format("That deck could not be compiled: {}", error_chain_text(installed.error())));
        }
    }
    return hold_changes_reply(hub);
}

namespace {

Json deck_get_branch(IntegrationHub& hub, const Json&) { return deck_get_reply(hub); }
Json show_set_branch(IntegrationHub& hub, const Json& request) { return hold_changes_set(hub, bench::json_flag(request, "on")); }
Json show_send_branch(IntegrationHub& hub, const Json&) { return hold_changes_send(hub); }

constexpr std::array<BenchBranch, 4> kDeckBranches = {{
    {"deck_get", deck_get_branch, nullptr, nullptr, true},
    {"deck_put", nullptr, nullptr, deck_put, true},
    {"show_set", show_set_branch, nullptr, nullptr, true},
    {"show_send", show_send_branch, nullptr, nullptr, true},
}};

}  // namespace

std::span<const BenchBranch> deck_request_branches() { return kDeckBranches; }

}  // namespace morvik
