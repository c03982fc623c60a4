#pragma once
// The authentication string of obs-websocket 5, which OBS Studio and
// Streamer.bot ask for when a password is set:
//   secret = base64(sha256(password + salt))
//   answer = base64(sha256(secret + challenge))
// Standard base64 with "=" padding, so the answer is always 44 characters.
// Use: put `ws_auth_response(password, salt, challenge)` in Identify's
// "authentication" (or the peer's equivalent) when Hello carries a salt and a
// challenge.
#include <string>
#include <string_view>

namespace morvik {

std::string ws_auth_response(std::string_view password, std::string_view salt, std::string_view challenge);

}  // namespace morvik
