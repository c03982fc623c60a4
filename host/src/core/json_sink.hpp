#pragma once
// The compact JSON text written in pieces, for readers of a big value that
// only hash or search its text: a big value is never held written out whole.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvik {

// Receives a text in pieces, in order.
using JsonSink = std::function<void(std::string_view)>;
// Pieces of about this size.
inline constexpr std::size_t kJsonPiece = std::size_t(64) << 10;
// The text of `json_dump`, handed to `sink` in pieces of about `kJsonPiece`
// bytes (a long string too is cut into such pieces).
void json_dump_pieces(const Json& v, const JsonSink& sink);
// The text of `json_dump` appended to `out`, for writers that gather many
// values in one text.
void json_dump_append(std::string& out, const Json& v);
// `json_write_string` gathered in `out`, which is handed to `sink` and
// emptied each time it reaches `kJsonPiece` bytes; what is left in `out`
// stays for the caller.
void json_write_string_pieces(std::string& out, std::string_view s, const JsonSink& sink);

}  // namespace morvik
