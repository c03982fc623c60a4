#include "pages/deck_view.hpp"

namespace morvik {

std::uint64_t DeckViewWatch::publish(std::shared_ptr<const CompiledDeck> compiled,
                                     std::shared_ptr<const ServedPages> served) {
    const std::uint64_t generation = sender_.current().deck_generation + 1;
    sender_.send(DeckView{generation, std::move(compiled), std::move(served)});
    return generation;
}

}  // namespace morvik
