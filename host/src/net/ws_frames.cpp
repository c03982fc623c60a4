/*
 * Reads WebSocket frames out of a buffer of received bytes without consuming any: the caller drops
 * `used` bytes itself. Everything rests on `ws_frame_head`, which decodes a header or reports that
 * it is still incomplete. `ws_message_take` walks unmasked frames until a final one and joins
 * their payloads, while `ws_masked_text_take` accepts a single masked text frame. No state is kept
 * between calls, so after `more` the same bytes are parsed again from their start.
 */
#include "net/ws_frames.hpp"

#include "core/text.hpp"

namespace morvik {

std::optional<WsFrameHead> ws_frame_head(std::string_view bytes) noexcept {
    if (bytes.size() < 2) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    WsFrameHead h;
    h.fin = (b0 & 0x80) != 0;
    h.reserved = (b0 & 0x70) != 0;
    h.opcode = b0 & 0x0F;
    h.masked = (b1 & 0x80) != 0;
    const unsigned len7 = b1 & 0x7F;
    std::size_t at = 2;
    if (len7 < 126) {
        h.payload_size = len7;
    } else {
        const std::size_t width = len7 == 126 ? 2 : 8;
        if (bytes.size() < at + width) return std::nullopt;
        // Big-endian: length bytes 0x01 0x00 after a 126 give 256. The bytes 0x00 0x7D give 125,
        // which would have fitted the 7-bit field, so `minimal` becomes false.
        for (std::size_t k = 0; k < width; ++k)
            h.payload_size = (h.payload_size << 8) | static_cast<unsigned char>(bytes[at + k]);
        at += width;
        // The 64-bit form must also leave its top bit clear.
        h.minimal = width == 2 ? h.payload_size >= 126
                               : h.payload_size > 0xFFFF && (h.payload_size >> 63) == 0;
    }
    // The key's four bytes count as head, so a returned head means the key has arrived too.
    if (h.masked) at += 4;
    if (bytes.size() < at) return std::nullopt;
    h.head_size = at;
    return h;
}

std::optional<std::uint64_t> ws_frame_size(std::string_view bytes) noexcept {
    std::optional<WsFrameHead> h = ws_frame_head(bytes);
    if (!h) return std::nullopt;
    const std::uint64_t size = h->head_size + h->payload_size;
    // Unsigned addition wraps: a 10-byte head and a payload of UINT64_MAX would sum to 9. A sum
    // below one of its parts shows this, and the size is held at the maximum.
    return size < h->payload_size ? UINT64_MAX : size;
}

bool ws_frame_plain_data(const WsFrameHead& h, std::uint64_t limit) noexcept {
    const bool data = h.opcode == ws_op::continuation || h.opcode == ws_op::text || h.opcode == ws_op::binary;
    return data && !h.reserved && !h.masked && h.minimal && h.payload_size <= limit;
}

WsTake ws_message_take(std::string_view bytes, std::uint64_t limit) {
    WsTake out;
    std::size_t at = 0;
    std::uint64_t total = 0;
    bool first = true;
    // A message in one frame (the usual case) is copied once, straight out.
    std::string_view single;
    for (;;) {
        std::optional<WsFrameHead> h = ws_frame_head(bytes.substr(at));
        if (!h) {
            out.end = WsTake::End::more;
            out.data.clear();
            return out;
        }
        // `out` starts as `other` with `used` 0, so a bare return takes nothing. `data` may
        // already hold earlier fragments and counts only with `message`.
        if (!ws_frame_plain_data(*h, limit)) return out;
        // The first frame opens a message; the rest continue it.
        if (first == (h->opcode == ws_op::continuation)) return out;
        // `total` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10, a
        // frame of 6 leaves 4, and a following frame of 5 is refused from its head alone, before
        // its payload arrives.
        if (h->payload_size > limit - total) return out;
        if (first) out.text = h->opcode == ws_op::text;
        if (bytes.size() - at - h->head_size < h->payload_size) {
            out.end = WsTake::End::more;
            out.data.clear();
            return out;
        }
        std::string_view payload = bytes.substr(at + h->head_size, static_cast<std::size_t>(h->payload_size));
        if (first && h->fin) {
            single = payload;
        } else {
            out.data.append(payload);
        }
        total += h->payload_size;
        at += h->head_size + static_cast<std::size_t>(h->payload_size);
        first = false;
        if (h->fin) break;
    }
    // The pointer is tested, not the length: an empty one-frame message still points into `bytes`
    // and is recognised as single.
    std::string_view whole = single.data() ? single : std::string_view(out.data);
    if (out.text && !utf8_valid(whole)) {
        out.data.clear();
        return out;  // the full reader fails the connection for it
    }
    if (single.data()) out.data.assign(single);
    out.end = WsTake::End::message;
    out.used = at;
    return out;
}

WsMaskedTake ws_masked_text_take(std::string_view bytes, std::uint64_t limit, std::string& text, std::size_t& used) {
    std::optional<WsFrameHead> h = ws_frame_head(bytes);
    if (!h) {
        // Only the first byte can tell already that the frame is not ours.
        if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) != (0x80 | ws_op::text)) return WsMaskedTake::other;
        return WsMaskedTake::more;
    }
    if (!h->fin || h->reserved || h->opcode != ws_op::text || !h->masked || !h->minimal || h->payload_size > limit)
        return WsMaskedTake::other;
    const std::size_t n = static_cast<std::size_t>(h->payload_size);
    if (bytes.size() - h->head_size < n) return WsMaskedTake::more;
    unsigned char key[4];
    // The key is the last four bytes of the head, whatever the width of the length field.
    for (int k = 0; k < 4; ++k) key[k] = static_cast<unsigned char>(bytes[h->head_size - 4 + k]);
    const char* from = bytes.data() + h->head_size;
    // GCC 12 hands the callback the capacity, not `n`: only `n` is used.
    text.resize_and_overwrite(n, [&](char* to, std::size_t) {
        for (std::size_t i = 0; i < n; ++i)
            to[i] = static_cast<char>(static_cast<unsigned char>(from[i]) ^ key[i & 3]);
        return n;
    });
    if (!utf8_valid(text)) {
        text.clear();
        return WsMaskedTake::other;  // the full reader fails the connection for it
    }
    // Set only on success; with `more` or `other` the caller's `used` keeps its old value.
    used = h->head_size + n;
    return WsMaskedTake::message;
}

}  // namespace morvik
