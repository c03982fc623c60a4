// Raw bytes as a surface puts them on the surface port after its handshake,
// through what they reach first: the taker of whole masked text frames, then
// for each message the session's reading of it (the flat frame reader, the
// general reader, and for a big message the parsed-form count and the reader
// that takes its buffer). Frames the taker leaves alone are read the way the
// WebSocket layer reads them (fragments joined, control frames between them,
// a bad frame ends the stream).
//
// Besides not crashing: a taken frame is exactly one whole, final, masked
// text frame within the limit, unmasked right, and UTF-8; a frame cut short
// asks for more; the flat reader and the buffer-taking reader give what the
// general reader gives, number forms included; the session's reading of a
// message is the general reader's; and the count stops on the right side of
// any bound it is given.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_taking.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "net/ws_frames.hpp"
#include "surface/connection.hpp"
#include "surface/flat_frame.hpp"

namespace {

using namespace morvik;

// The same value with the same number forms: nlohmann's == takes 1, 1u and
// 1.0 as equal.
bool same(const Json& a, const Json& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (i.key() != j.key() || !same(*i, *j)) return false;
        return true;
    }
    if (a.is_array()) {
        for (std::size_t k = 0; k < a.size(); ++k)
            if (!same(a[k], b[k])) return false;
        return true;
    }
    return a == b;
}

// One text message as the session meets it.
void message(const std::string& text) {
    const std::optional<Json> general = json_try_parse(text);

    bool flat_read = false;
    if (text.size() <= kFlatFrameMax) {
        if (auto flat = flat_frame_parse(text)) {
            flat_read = true;
            if (!flat->is_object()) fuzz::fail("the flat reader gave no object");
            if (!general || !same(*flat, *general)) fuzz::fail("the flat reader disagrees with the general one");
        }
    }
    std::optional<Json> taken = json_try_parse_taking(std::string(text));
    if (taken.has_value() != general.has_value() || (taken && !same(*taken, *general)))
        fuzz::fail("the buffer-taking reader disagrees with the general one");

    // The count the session weighs a big message by stops once past its
    // bound: at or below it means the whole count is.
    const std::size_t whole = json_parsed_bytes(text);
    for (std::size_t bound : {std::size_t(0), whole / 2, whole ? whole - 1 : 0, whole, text.size()}) {
        const std::size_t counted = json_parsed_bytes(text, bound);
        if (whole <= bound ? counted != whole : counted <= bound) fuzz::fail("the count stopped on the wrong side");
    }

    // The session's own reading, as a small message and as a big one.
    for (bool big : {false, true}) {
        std::string copy = text;
        std::optional<Json> read = surface_frame_parse(std::move(copy), big);
        if (read.has_value() != general.has_value() || (read && !same(*read, *general)))
            fuzz::fail("the session reads a message otherwise than the general reader");
        if (big && !flat_read && whole <= kJsonParsedMax && !copy.empty())
            fuzz::fail("a big message's text was kept");
    }
}

// The taker on the bytes at `rest`: checks what it took against a reading
// of the frame done here.
std::optional<std::size_t> take(std::string_view rest, std::uint64_t limit, std::string& text) {
    std::size_t used = 0;
    const WsMaskedTake got = ws_masked_text_take(rest, limit, text, used);
    if (got != WsMaskedTake::message) {
        if (got == WsMaskedTake::more) {
            // Only a frame of the taker's kind, cut short, asks for more.
            auto h = ws_frame_head(rest);
            if (h && (!h->fin || h->reserved || h->opcode != ws_op::text || !h->masked || !h->minimal ||
                      h->payload_size > limit || rest.size() >= h->head_size + h->payload_size))
                fuzz::fail("asked for more on a frame that is not the taker's, or is whole");
        }
        return std::nullopt;
    }
    auto h = ws_frame_head(rest);
    if (!h || !h->fin || h->reserved || h->opcode != ws_op::text || !h->masked || !h->minimal)
        fuzz::fail("took a frame that is not a final masked text frame");
    if (used == 0 || used > rest.size() || used != h->head_size + h->payload_size || text.size() != h->payload_size)
        fuzz::fail("took other bytes than the frame's");
    if (text.size() > limit) fuzz::fail("took a frame over the limit");
    if (!utf8_valid(text)) fuzz::fail("took text that is not UTF-8");
    const char* key = rest.data() + h->head_size - 4;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (static_cast<char>(rest[h->head_size + i] ^ key[i % 4]) != text[i]) fuzz::fail("unmasked wrong");
    std::string cut;
    std::size_t cut_used = 0;
    if (ws_masked_text_take(rest.substr(0, used - 1), limit, cut, cut_used) != WsMaskedTake::more)
        fuzz::fail("a frame cut short did not ask for more");
    return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // A surface on this PC; a phone's smaller cap is above the taker's limit too.
    const std::uint64_t limit = std::min<std::uint64_t>(kSurfaceMessageMax, kTakenTextMax);

    std::size_t at = 0;
    std::string joined;         // a fragmented message read so far
    bool joining = false, joined_text = false;
    while (at < bytes.size()) {
        const std::string_view rest = bytes.substr(at);
        std::string text;
        if (!joining) {
            if (auto used = take(rest, limit, text)) {
                message(text);
                at += *used;
                continue;
            }
        }
        // The WebSocket layer's turn: a whole frame, masked, well formed.
        auto h = ws_frame_head(rest);
        if (!h || rest.size() - h->head_size < h->payload_size) break;
        if (!h->masked || h->reserved || !h->minimal) break;
        const std::string_view body = rest.substr(h->head_size, static_cast<std::size_t>(h->payload_size));
        at += h->head_size + body.size();
        std::string plain(body);
        const char* key = rest.data() + h->head_size - 4;
        for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(plain[i] ^ key[i % 4]);
        if (!joining && h->fin && h->opcode == ws_op::text && body.size() <= limit && utf8_valid(plain))
            fuzz::fail("left a whole small text frame to the layer");
        if (h->opcode >= ws_op::close) {
            if (!h->fin || plain.size() > 125 || h->opcode == ws_op::close) break;
            continue;  // a ping or pong, answered by the layer
        }
        if (h->opcode == ws_op::continuation ? !joining : joining) break;
        if (h->opcode != ws_op::continuation) joined_text = h->opcode == ws_op::text;
        joined += plain;
        joining = !h->fin;
        if (joined.size() > kSurfaceMessageMax) break;
        if (joining) continue;
        if (joined_text) {
            if (!utf8_valid(joined)) break;
            message(joined);
        }
        joined.clear();
    }
    return 0;
}
