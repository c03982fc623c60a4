#pragma once
// Moving a deck between hardware-output counts. The engine numbers its
// outputs from 0: first the hardware outputs, then six more; when the count
// of hardware outputs changes, every number after them moves, so a deck
// written for the old count is rewritten for the new one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "deck/deck.hpp"
#include "core/json.hpp"

namespace morvik {

// An output's new number (99 when it has no place in the new numbering).
uint64_t renumber_output(uint64_t n, uint32_t old_count, uint32_t new_count);

// The count a deck was written for: its "hw_outputs" when a JSON integer
// from 1 to 6, otherwise 3.
uint32_t deck_hw_count(const Deck& deck);

// The deck moved to `new_count`, or the deck as given when nothing needs
// moving or the move fails.
Deck deck_renumber_outputs(Deck deck, uint32_t new_count);

// Rewrites output numbers everywhere inside `doc`: the "out" of output
// verbs, "hide_outputs" lists, and state keys inside any text.
void renumber_outputs(Json& doc, uint32_t old_count, uint32_t new_count);

// One text with its "mixer.out.N." and "mixer.route.C.N." keys moved; none
// when no number changes value (the text stays byte for byte).
std::optional<std::string> renumber_text(std::string_view text, uint32_t old_count, uint32_t new_count);

}  // namespace morvik
