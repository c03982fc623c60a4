#pragma once
// A hub over a fresh state tree with a deck read from one JSON text, for the
// background readers that look at the deck; `deck_swap` installs a new deck
// the way a save does (a new deck generation).
#include <string_view>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "deck/deck.hpp"
#include "hub/hub.hpp"
#include "state/state.hpp"

namespace morvik {

// A deck of one page whose one button has this label and these "down" actions.
inline Deck deck_of(std::string_view label, std::string_view actions_json = "[]",
                    std::string_view extra_members = "") {
    Json doc = Json::parse(std::string(R"({"schema":2,"deck_id":"d","name":"D",)") + std::string(extra_members) +
                           R"("pages":[{"page_id":"p","name":"P","tiles":[{"id":"t","kind":"button","label":)" +
                           Json(std::string(label)).dump() + R"(,"triggers":{"down":)" + std::string(actions_json) +
                           "}}]}]}");
    auto d = deck_read(std::move(doc));
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
    return d ? *d : Deck{};
}

inline HubHandle hub_with_deck(std::optional<Deck> deck) {
    auto hub = integration_hub_new(state_handle_new(), EngineContext{}, std::move(deck), {}, false);
    EXPECT_TRUE(hub.has_value());
    return *hub;
}

inline void deck_swap(IntegrationHub& hub, std::optional<Deck> deck) {
    hub.saved_deck.set(std::nullopt);
    hub.live_deck.set(deck ? std::make_shared<const Deck>(std::move(*deck)) : nullptr);
    hub.deck_channel->publish(nullptr, nullptr);
}

inline Json state_key(IntegrationHub& hub, std::string_view k) {
    return hub.state->with([&](StateTree& t) {
        const Json* v = state_get(t, k);
        return v ? *v : Json();
    });
}

}  // namespace morvik
