#include "hub/hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "deck/deck_file.hpp"
#include "deck/feedback.hpp"
#include "pages/persona.hpp"
#include "pages/serve.hpp"
#include "deck/numbering.hpp"
#include "pages/compile.hpp"

namespace morvik {

std::shared_ptr<const CompiledCondition> ConditionCache::get(std::string_view text) {
    {
        std::lock_guard lk(mu_);
        if (auto it = map_.find(text); it != map_.end()) return it->second;
    }
    // Compiled outside the lock: two first uses of one text may both compile,
    // and the first stored wins.
    auto c = std::make_shared<CompiledCondition>();
    SlotListResolver resolver(c->keys);
    auto code = expr_compile(text, resolver);
    if (code) {
        c->ok = true;
        c->code = std::move(*code);
    } else {
        c->error = std::move(code.error());
        c->keys.clear();
    }
    std::lock_guard lk(mu_);
    if (map_.size() >= kMaxEntries) map_.clear();
    auto [it, fresh] = map_.try_emplace(std::string(text), std::move(c));
    return it->second;
}

size_t ConditionCache::size() {
    std::lock_guard lk(mu_);
    return map_.size();
}

namespace {

struct Installed {
    std::mutex mu;
    std::vector<HubIntegration> list;
};

Installed& installed() {
    static Installed it;
    return it;
}

std::vector<HubIntegration> installed_copy() {
    Installed& it = installed();
    std::lock_guard lk(it.mu);
    return it.list;
}

}  // namespace

std::shared_ptr<Signal> close_signal_of(WorkGate& gate) {
    auto closed = std::make_shared<Signal>();
    gate.on_close([closed] { closed->notify_all(); });
    return closed;
}

std::shared_ptr<Signal> leave_signal_of(WorkGate& gate) {
    auto left = std::make_shared<Signal>();
    gate.on_leave([left] { left->notify_all(); });
    return left;
}

boost::asio::awaitable<bool> ended_unless_stop_leaves(IntegrationHub& hub, Signal& ended) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (hub.taking.left()) co_return false;
    std::shared_ptr<Signal> left = hub.taking_left;
    auto woken = ended.wait();
    auto leaving = left->wait();
    auto either = std::move(woken) || std::move(leaving);
    auto got = co_await std::move(either);
    if (got.index() == 0) co_return true;
    // One that parked just as the stop left may have missed the wake of
    // every waiter: each one woken passes it on.
    left->notify_all();
    co_return false;
}

boost::asio::awaitable<bool> sleep_unless_stopping(IntegrationHub& hub, std::chrono::steady_clock::duration d) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (hub.taking.closed()) co_return false;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, d);
    std::shared_ptr<Signal> closed = hub.taking_closed;
    auto woken = closed->wait();
    auto timed = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto either = std::move(woken) || std::move(timed);
    auto got = co_await std::move(either);
    // One that parked just as the gate closed may have missed the wake of
    // every waiter: each one woken passes it on.
    if (got.index() == 0) closed->notify_all();
    co_return !hub.taking.closed();
}

void hub_integrations_install(std::vector<HubIntegration> list) {
    Installed& it = installed();
    std::lock_guard lk(it.mu);
    it.list = std::move(list);
}

HubHandle hub_with_tables(StateHandle state, EngineContext engine, std::filesystem::path data_folder,
                          bool dry_run) {
    auto hub = std::make_shared<IntegrationHub>();
    hub->state = std::move(state);
    hub->engine = std::move(engine);
    if (!hub->engine.state) hub->engine.state = hub->state;
    hub->engine.dry_run = dry_run;
    hub->data_folder = std::move(data_folder);
    hub->dry_run = dry_run;
    for (const HubIntegration& i : installed_copy())
        if (i.make) i.make(*hub);
    return hub;
}

uint32_t deck_hw_outputs(const Deck& deck) { return deck_hw_count(deck); }

Result<HubHandle> integration_hub_new(StateHandle state, EngineContext engine, std::optional<Deck> deck,
                                      std::filesystem::path data_folder, bool dry_run) {
    // Every deck compiles: tiles that break a rule stay with their tiles.
    DeckRef shared = deck ? std::make_shared<const Deck>(std::move(*deck)) : nullptr;
    std::shared_ptr<const CompiledDeck> compiled = shared ? compile_deck(shared) : nullptr;
    PersonaSnapshot persona = state->with([](StateTree& t) { return persona_snapshot(t); });
    std::shared_ptr<const ServedPages> served;
    if (shared) served = std::make_shared<const ServedPages>(serve_pages(shared, persona));
    HubHandle hub = hub_with_tables(std::move(state), std::move(engine), std::move(data_folder), dry_run);
    if (shared) {
        hub->saved_deck.set(SavedDeck{shared, deck_digest(*shared)});
        uint32_t outputs = deck_hw_outputs(*shared);
        hub->state->with([&](StateTree& t) {
            t.deck_hw_outputs = outputs;
            state_set_hw_count(t);
        });
    }
    hub->deck_channel = std::make_unique<DeckViewWatch>(DeckView{0, std::move(compiled), std::move(served)});
    hub->live_deck.set(std::move(shared));
    return hub;
}

namespace {

// Whether the deck's compact text contains `text`, searched piece by piece
// as it is written: a deck with a big label is never held as one text. The
// last bytes of each piece are kept, so a match across two pieces is found.
bool deck_text_contains(const Deck& deck, std::string_view text) {
    if (text.empty()) return true;
    bool found = false;
    std::string carry;  // at most text.size() - 1 bytes before the next piece
    const Status written = deck_write_compact(deck, [&](std::string_view piece) {
        if (found || piece.empty()) return;
        // A match that starts in `carry` ends within the first bytes of `piece`.
        std::string seam = carry;
        seam.append(piece.substr(0, std::min(piece.size(), text.size() - 1)));
        found = seam.find(text) != std::string::npos || piece.find(text) != std::string_view::npos;
        const std::size_t keep = text.size() - 1;
        if (piece.size() >= keep) {
            carry.assign(piece.substr(piece.size() - keep));
        } else {
            carry.append(piece);
            if (carry.size() > keep) carry.erase(0, carry.size() - keep);
        }
    });
    return written && found;
}

}  // namespace

DeckRef live_deck_snapshot(IntegrationHub& hub) { return hub.live_deck.copy(); }

DeckRef deck_snapshot(IntegrationHub& hub) {
    return hub.saved_deck.with([&](std::optional<SavedDeck>& bench) -> DeckRef {
        if (bench) return bench->deck;
        return live_deck_snapshot(hub);  // saved_deck before live_deck
    });
}

Json deck_member_snapshot(IntegrationHub& hub, std::string_view name) {
    auto member_of = [name](const Deck& deck) {
        auto it = deck.extra.find(name);
        return it == deck.extra.end() ? Json() : it->second;
    };
    return hub.saved_deck.with([&](std::optional<SavedDeck>& bench) -> Json {
        if (bench) return member_of(*bench->deck);
        // saved_deck before live_deck
        return hub.live_deck.with([&](DeckRef& live) { return live ? member_of(*live) : Json(); });
    });
}

bool deck_mentions(IntegrationHub& hub, std::string_view text) {
    const uint64_t generation = hub.deck_channel->read().deck_generation;
    return hub.mentions_cache.with([&](auto& cache) {
        auto it = cache.find(text);
        if (it != cache.end() && it->second.first == generation) return it->second.second;
        DeckRef deck = deck_snapshot(hub);  // mentions_cache before saved_deck
        const bool answer = deck && deck_text_contains(*deck, text);
        cache.insert_or_assign(std::string(text), std::pair<uint64_t, bool>{generation, answer});
        return answer;
    });
}

std::vector<std::string_view> integrations_set_up(IntegrationHub& hub) {
    // An integration that is not in this build has no settings.
    std::vector<std::string_view> out;
    for (const HubIntegration& i : installed_copy())
        if (i.set_up && i.set_up(hub)) out.push_back(i.id);
    return out;
}

uint64_t run_token_of(IntegrationHub& hub, std::string_view button) {
    return hub.run_generations.with([&](auto& m) -> uint64_t {
        auto it = m.find(button);
        return it == m.end() ? 0 : it->second;
    });
}

void run_token_bump(IntegrationHub& hub, std::string_view button) {
    hub.run_generations.with([&](auto& m) {
        auto it = m.find(button);
        if (it == m.end()) it = m.emplace(std::string(button), 0).first;
        ++it->second;
    });
}

bool hold_count_active(IntegrationHub& hub, std::string_view control) {
    return hub.hold_counts.with([&](auto& m) {
        auto it = m.find(control);
        return it != m.end() && it->second > 0;
    });
}

}  // namespace morvik
