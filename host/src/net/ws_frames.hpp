#pragma once
// WebSocket frames as a server sends them (unmasked), read straight from a
// buffer of received bytes. The batched reader takes a stream of small data
// messages with these and no per-message trip through the WebSocket layer;
// whatever they do not take (control frames, anything unusual, anything
// wrong) is left where it is for the full reader, which answers pings,
// completes closes and fails bad streams with the right close code.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

struct WsFrameHead {
    bool fin = false;
    bool reserved = false;  // any of the three reserved bits set
    std::uint8_t opcode = 0;
    bool masked = false;
    std::size_t head_size = 0;      // 2 to 14 bytes, the mask key included
    std::uint64_t payload_size = 0;
    bool minimal = true;  // the length is written in its shortest form
};

namespace ws_op {
inline constexpr std::uint8_t continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA;
}

// The header at the start of `bytes`; none while part of it has yet to come.
std::optional<WsFrameHead> ws_frame_head(std::string_view bytes) noexcept;

// The whole length of the frame at the start of `bytes`, its head included
// (at most UINT64_MAX); none while part of its head has yet to come.
std::optional<std::uint64_t> ws_frame_size(std::string_view bytes) noexcept;

// Whether a frame with this header is a data frame the batched reader takes
// itself within a message of at most `limit` bytes: no reserved bit, not
// masked, a data opcode, the length in its shortest form. Control frames,
// whatever their shape, are left to the full reader.
bool ws_frame_plain_data(const WsFrameHead& h, std::uint64_t limit) noexcept;

struct WsTake {
    enum class End {
        message,  // a whole message: `used` bytes give `text`/`data`
        more,     // a plain message so far that needs more bytes
        other,    // the next frame is for the full reader
    };
    End end = End::other;
    std::size_t used = 0;
    bool text = true;
    std::string data;
};

// The whole data message at the start of `bytes`: one final frame, or a
// first frame and its continuations up to a final one with nothing between
// them, of at most `limit` bytes and, for text, valid UTF-8. A ping, close
// or pong (even between fragments) and every fault give `other`, nothing
// taken, so the full reader meets the same bytes and answers as it would.
WsTake ws_message_take(std::string_view bytes, std::uint64_t limit);

// What the server side takes straight from the bytes a surface sent, before
// the WebSocket layer sees them: one whole, final, masked text frame of at
// most `limit` bytes, with no reserved bit, its length in its shortest form
// and valid UTF-8. `message`: `text` holds it unmasked and `used` bytes are
// done with. `more`: such a frame has begun and its rest has yet to come.
// `other`: anything else (a control frame, a fragment, a binary or unmasked
// frame, a bad one): nothing is taken and the full reader meets the same
// bytes, answering and failing exactly as it would have.
enum class WsMaskedTake { message, more, other };
WsMaskedTake ws_masked_text_take(std::string_view bytes, std::uint64_t limit, std::string& text, std::size_t& used);

}  // namespace morvik
