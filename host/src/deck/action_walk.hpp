#pragma once
// The steps of a deck wherever they sit: every object of the deck's JSON form
// whose "action" member is a text, met in the order a depth-first walk of
// `deck_to_value` (members by name) meets them. The deck walk reads the
// records themselves, so a task that only looks for steps never writes a
// copy of the whole deck (a long label included) to search it.
#include <functional>
#include <string>

#include "core/json.hpp"
#include "deck/deck.hpp"

namespace morvik {

// One step: its "action" text and its "settings" member (nullptr when the
// object has none).
using ActionVisit = std::function<void(const std::string& action, const Json* settings)>;

// Every such object of a JSON value, in document order.
void json_actions_walk(const Json& value, const ActionVisit& visit);

// Every such object of the deck's JSON form, in the same order as
// `json_actions_walk(*deck_to_value(deck))`. When that form cannot be made
// (a held value nested too deep) nothing is visited and the answer is false.
bool deck_actions_walk(const Deck& deck, const ActionVisit& visit);

}  // namespace morvik
