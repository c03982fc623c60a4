#pragma once
// The Mix It Up group: the commands in a row per kind, the command switch
// while connected, and four buttons per counter.
#include "library/document.hpp"

namespace morvik {

// The buttons of every command whose Type is `type`, byte for byte.
Json mixitup_type_items(const std::vector<MixitupCommand>& commands, std::string_view type);

GroupBody mixitup_group(const LibraryLateInputs& in);

}  // namespace morvik
