/*
 * A publish puts the new view into the watch before it wakes the waiting threads, so a thread that
 * wakes already finds the new generation.
 */
#include "pages/deck_view.hpp"

namespace morvik {

std::uint64_t DeckViewWatch::publish(std::shared_ptr<const CompiledDeck> compiled,
                                     std::shared_ptr<const ServedPages> served) {
    // Reading the number and sending it are separate steps, which is why publishes must not
    // overlap.
    const std::uint64_t generation = sender_.current().deck_generation + 1;
    sender_.send(DeckView{generation, std::move(compiled), std::move(served)});
    {
        std::lock_guard lk(wake_mu_);
    }
    wake_.notify_all();
    return generation;
}

std::uint64_t DeckViewWatch::wait_past(std::uint64_t seen, std::chrono::steady_clock::duration limit,
                                       std::stop_token stop) const {
    std::unique_lock lk(wake_mu_);
    std::uint64_t now = seen;
    wake_.wait_for(lk, stop, limit, [&] {
        now = sender_.current().deck_generation;
        return now != seen;
    });
    return now;
}

}  // namespace morvik
