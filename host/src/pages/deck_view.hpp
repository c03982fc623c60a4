#pragma once
// The published deck view: one watch for the whole host. The hub holds it and
// publishes each installed or refreshed deck; every session follows it with a
// receiver of its own, and the tick and the press tasks read the newest view.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/async.hpp"
#include "pages/served.hpp"

namespace morvik {

using DeckViewReceiver = WatchReceiver<DeckView>;

class DeckViewWatch {
public:
    // The view before any deck: no compiled deck, no served pages.
    DeckViewWatch() : sender_(make_watch(DeckView{})) {}
    // The view of the deck given at start, held (with its generation as
    // given) until the first publish.
    explicit DeckViewWatch(DeckView first) : sender_(make_watch(std::move(first))) {}

    // A copy of the view held now (the generation and two shared references).
    DeckView read() const { return sender_.current(); }

    // Publishes the compiled deck and served pages of one deck document as the
    // next generation, waking every follower; returns that generation.
    // Callers publish one at a time (under the hub's current-deck lock).
    std::uint64_t publish(std::shared_ptr<const CompiledDeck> compiled, std::shared_ptr<const ServedPages> served);

    // A follower that has seen the view held now; `readable`, when given, is
    // notified on every publish.
    DeckViewReceiver subscribe(std::shared_ptr<Signal> readable = nullptr) const {
        return sender_.subscribe(std::move(readable));
    }

    // For plain threads: blocks until a generation other than `seen` is held,
    // `limit` has passed or `stop` is asked; gives the generation held then.
    std::uint64_t wait_past(std::uint64_t seen, std::chrono::steady_clock::duration limit,
                            std::stop_token stop = {}) const;

private:
    WatchSender<DeckView> sender_;
    mutable std::mutex wake_mu_;  // taken after a publish, so a waiter between its check and its sleep is not missed
    mutable std::condition_variable_any wake_;
};

}  // namespace morvik
