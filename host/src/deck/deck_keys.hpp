#pragma once
// What a deck's bindings to outside items mean travels with the deck. A tile
// binds keys such as "obs.scene.intro.name", and which name "intro" stands
// for is a record of the key memory of the PC it was made on. The deck keeps
// the records of every slug it binds in its own member "key_holders" (a list
// of [kind, slug, holder], as "keys.json" holds them), so its file, its
// export and its backups tell any PC, and any later start, what each binding
// was made for, whatever became of that PC's memory.
#include <string_view>

#include "deck/deck.hpp"

namespace morvik {

inline constexpr std::string_view kDeckKeyHolders = "key_holders";

struct DeckKeysSettled {
    bool changed = false;    // the deck differs from what was given
    std::size_t moved = 0;   // texts whose keys were moved
    // Records of slugs it binds that the deck did not carry: what makes its
    // file tell more once saved. Texts moved to this PC's keys for names the
    // deck already told of tell nothing new.
    std::size_t recorded = 0;
};

// Settles the deck with this PC's key memory. For each slug the deck binds
// (plainly, or tagged for another name of that slug), what the deck tells
// decides first: its own record, else a tile's action naming an item of that
// slug (a library tile names its item in its settings), else its tagged
// bindings, whose tags name names that did not hold the slug where the deck
// was made (its plain bindings are then read as made for the name that is
// the slug itself, unless that name is one of them: a guess, since any other
// name of the slug may have held it there). A slug this PC holds no record
// of takes what the deck shows, never a guess, which leaves the slug to this
// PC's lists; where this PC's record names another holder,
// the deck's bindings move to this PC's keys for the names they were made
// for. A slug the deck binds only tagged, that nothing tells the holder of,
// is remembered as held by none, so no list decides it later. Then
// "key_holders" holds this PC's records for the slugs the deck binds.
DeckKeysSettled deck_keys_settle(Deck& deck);

}  // namespace morvik
