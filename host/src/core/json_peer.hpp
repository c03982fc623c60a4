#pragma once
// Reading what outside applications write in JSON, which the host's own
// documents never hold: an escape of half a surrogate pair without its other
// half, a number past what a double holds, and whole numbers written with a
// fraction or an exponent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvik {

// Every reader of core/json and the connections' keep reader take an escape
// of half a surrogate pair that has no other half ("\ud83c" not followed by
// a low half, or a low half alone) as U+FFFD: JavaScript and Python write
// exactly that for a text cut inside an emoji, and one such character must
// not cost a whole message. A whole pair stays its character. Likewise a
// number past a double's range (1e400, in any member, even one nobody
// reads) costs only its member, which reads as null: the rest of the
// message applies. These mend a text before a reader sees it: each lone
// escape becomes "\ufffd", each such number "null" padded with blanks, of the
// same length (so a reader's line and column stay true). True when the text
// had one; otherwise nothing is written or copied.
bool json_mend_peer_text(std::string& text);
// The mended copy of `text`, or none when it needs no mending.
std::optional<std::string> json_peer_text_mended(std::string_view text);

// How a handler of an outside application's messages reads an integer: an
// integer, or a number written with a fraction or an exponent ("1.0", "1e3")
// whose value is that integer (peers written in JavaScript or Python send
// either). A fraction (1.5) or a value out of range is none, as for
// json_as_uint / json_as_int, which keep refusing "7.0" where the host's own
// documents ask for an integer.
std::optional<uint64_t> json_whole_uint(const Json& v);
std::optional<int64_t> json_whole_int(const Json& v);

}  // namespace morvik
