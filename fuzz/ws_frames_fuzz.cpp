// The batched WebSocket reader's frame taker on arbitrary bytes, as any
// server (or anything posing as one) may send them. Besides not crashing:
// what it takes lies inside the bytes, keeps to the limit and, for text, is
// UTF-8; bytes after a whole message never change what is taken; a message
// is never taken from a prefix that was still short of it.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "net/ws_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    if (size == 0) return 0;
    // The first byte picks the limit: small ones reach it, 0xFF is the usual 16 MiB.
    const std::uint64_t limit = data[0] == 0xFF ? std::uint64_t(16) << 20 : data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    WsTake t = ws_message_take(bytes, limit);
    if (t.end != WsTake::End::message) {
        if (t.used != 0) fuzz::fail("bytes used without a message");
        return 0;
    }
    if (t.used == 0 || t.used > bytes.size()) fuzz::fail("a message outside the bytes");
    if (t.data.size() > limit) fuzz::fail("a message over the limit");
    if (t.data.size() + 2 > t.used) fuzz::fail("a message longer than its frames");
    if (t.text && !utf8_valid(t.data)) fuzz::fail("text that is not UTF-8");
    auto head = ws_frame_head(bytes);
    if (!head || !ws_frame_plain_data(*head, limit)) fuzz::fail("a message from a frame left to the full reader");

    std::string longer(bytes);
    longer += "\x89\x00 tail";
    WsTake again = ws_message_take(longer, limit);
    if (again.end != WsTake::End::message || again.used != t.used || again.data != t.data || again.text != t.text)
        fuzz::fail("bytes after the message changed it");
    WsTake shorter = ws_message_take(bytes.substr(0, t.used - 1), limit);
    if (shorter.end != WsTake::End::more) fuzz::fail("a message cut short did not ask for more");
    return 0;
}
