/*
 * Feeds byte strings, with no socket involved, to ws_message_take and ws_frame_head and checks how
 * received WebSocket frames are judged. A take ends in one of three ways: `message`, with the data
 * and the number of bytes used; `more`, when the bytes stop too early; or `other`, when the full
 * reader has to deal with them. In the last two `used` is 0, so nothing counts as consumed.
 * ws_frame_of and its short forms build the frames, and FrameOpts bends them out of shape for the
 * refusals.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "net/ws_frames.hpp"

using namespace morvik;

namespace {

struct FrameOpts {
    bool fin = true;
    int width = 0;  // 0: shortest length form; 2 or 8: that extended form
    bool masked = false;
    unsigned char reserved = 0;  // bits 0x70
    std::uint64_t written = UINT64_MAX;  // a length written other than the payload's
};

// A frame as a server might send it, well formed or not.
std::string ws_frame_of(unsigned char opcode, const std::string& payload, FrameOpts o = {}) {
    std::string f;
    // FIN is the top bit, the reserved bits come next and the opcode fills the low four, so a
    // whole text frame starts with 0x81.
    f += static_cast<char>((o.fin ? 0x80 : 0) | o.reserved | opcode);
    const std::uint64_t n = o.written == UINT64_MAX ? payload.size() : o.written;
    // Unless a form is forced, the shortest one is used: up to 125 fits in the second byte, 126 to
    // 65,535 takes two more bytes, and anything longer takes eight.
    const int width = o.width ? o.width : (n < 126 ? 1 : n <= 0xFFFF ? 2 : 8);
    const char mask_bit = o.masked ? static_cast<char>(0x80) : 0;
    if (width == 1) {
        f += static_cast<char>(mask_bit | n);
    } else {
        f += static_cast<char>(mask_bit | (width == 2 ? 126 : 127));
        // The length goes out highest byte first: 300 in the two-byte form is 7E 01 2C, as 300 is
        // 1 x 256 + 44.
        for (int k = width - 1; k >= 0; --k) f += static_cast<char>((n >> (8 * k)) & 0xFF);
    }
    if (o.masked) f += std::string(4, '\0');  // a zero key leaves the payload as it is
    return f + payload;
}

std::string text(const std::string& p, FrameOpts o = {}) { return ws_frame_of(ws_op::text, p, o); }
// FIN stays clear, so this opens a message that a later cont() has to finish.
std::string more(unsigned char opcode, const std::string& p) { return ws_frame_of(opcode, p, {.fin = false}); }
std::string cont(const std::string& p, bool fin = true) { return ws_frame_of(ws_op::continuation, p, {.fin = fin}); }

// 16 MiB, far above the longest payload built here (70,000 bytes), so no payload that is really
// present runs into it.
constexpr std::uint64_t kLimit = 16u << 20;

}  // namespace

TEST(WsFrames, WholeMessagesAreTaken) {
    // The sizes 300 and 70,000 are chosen to reach the two-byte and the eight-byte length forms.
    const std::string mid(300, 'm');
    const std::string big(70000, 'b');
    struct Case {
        const char* name;
        std::string bytes;
        bool text;
        std::string want;
    } cases[] = {
        {"short text", text("hello"), true, "hello"},
        {"empty text", text(""), true, ""},
        {"binary, not UTF-8", ws_frame_of(ws_op::binary, std::string("\xff\x00\xfe", 3)), false, std::string("\xff\x00\xfe", 3)},
        {"two-byte length", text(mid), true, mid},
        {"eight-byte length", text(big), true, big},
        {"UTF-8 text", text("caf\xc3\xa9 \xf0\x9f\x8e\xa4"), true, "caf\xc3\xa9 \xf0\x9f\x8e\xa4"},
        {"fragments", more(ws_op::text, "ab") + cont("cd", false) + cont("ef"), true, "abcdef"},
        {"binary fragments", more(ws_op::binary, "x") + cont("y"), false, "xy"},
        {"empty fragments", more(ws_op::text, "") + cont(""), true, ""},
        // A character may be cut between fragments: judged as a whole.
        {"character across fragments", more(ws_op::text, "\xc3") + cont("\xa9"), true, "\xc3\xa9"},
    };
    for (const auto& c : cases) {
        // A whole second message follows each case, so a take that ran on too far would show in
        // `used` or in the data.
        const std::string next = text("next");
        WsTake t = ws_message_take(c.bytes + next, kLimit);
        ASSERT_EQ(t.end, WsTake::End::message) << c.name;
        EXPECT_EQ(t.used, c.bytes.size()) << c.name;  // the next message stays
        EXPECT_EQ(t.text, c.text) << c.name;
        EXPECT_EQ(t.data, c.want) << c.name;
    }
}

// The payloads of all fragments are added up and their headers are not counted: "ab" and "cd" make
// 4 and pass, "ab" and "cde" make 5 and do not.
TEST(WsFrames, LimitCountsTheWholeMessage) {
    EXPECT_EQ(ws_message_take(text("abcd"), 4).end, WsTake::End::message);
    EXPECT_EQ(ws_message_take(text("abcde"), 4).end, WsTake::End::other);
    EXPECT_EQ(ws_message_take(more(ws_op::text, "ab") + cont("cd"), 4).end, WsTake::End::message);
    EXPECT_EQ(ws_message_take(more(ws_op::text, "ab") + cont("cde"), 4).end, WsTake::End::other);
    // Refused as soon as the header shows it, before the payload is there.
    EXPECT_EQ(ws_message_take(text("abcde").substr(0, 3), 4).end, WsTake::End::other);
}

// Whatever the fast path leaves is left whole, for the full reader to answer
// (pings, closes) or refuse (faults) as it always did.
TEST(WsFrames, ControlFramesAndFaultsAreLeftToTheFullReader) {
    // In the UTF-8 cases ED A0 80 spells the surrogate U+D800 and C0 AF is a two-byte spelling of
    // "/", both forbidden. A lone C3 at the end is a fault here because FIN is set and no later
    // fragment can complete the character.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"ping", ws_frame_of(ws_op::ping, "p")},
        {"pong", ws_frame_of(ws_op::pong, "p")},
        {"close", ws_frame_of(ws_op::close, "\x03\xe8")},
        {"ping between fragments", more(ws_op::text, "a") + ws_frame_of(ws_op::ping, "") + cont("b")},
        {"close between fragments", more(ws_op::text, "a") + ws_frame_of(ws_op::close, "") + cont("b")},
        {"continuation with no start", cont("a")},
        {"new message inside a fragmented one", more(ws_op::text, "a") + text("b")},
        {"reserved bit", text("a", {.reserved = 0x40})},
        {"reserved bits on a continuation", more(ws_op::text, "a") + ws_frame_of(ws_op::continuation, "b", {.reserved = 0x10})},
        {"masked by the server", text("a", {.masked = true})},
        {"reserved data opcode", ws_frame_of(0x3, "a")},
        {"reserved control opcode", ws_frame_of(0xB, "a")},
        {"two-byte form for a short length", text("abc", {.width = 2})},
        {"eight-byte form for a two-byte length", text(std::string(300, 'a'), {.width = 8})},
        {"eight-byte length with its top bit set", text("", {.width = 8, .written = 1ull << 63})},
        {"invalid UTF-8 text", text("ab\xff")},
        {"surrogate in text", text("\xed\xa0\x80")},
        {"overlong form in text", text("\xc0\xaf")},
        {"cut character at the end", text("ab\xc3")},
        {"invalid UTF-8 across fragments", more(ws_op::text, "a") + cont("\xfe")},
    };
    for (const auto& c : cases) {
        // The message behind each case is whole and well formed, yet it must not be taken, as
        // skipping ahead to it would lose or reorder what stands before it. That holds even where
        // the case begins with a good fragment.
        WsTake t = ws_message_take(c.bytes + text("after"), kLimit);
        EXPECT_EQ(t.end, WsTake::End::other) << c.name;
        EXPECT_EQ(t.used, 0u) << c.name;
    }
}

TEST(WsFrames, PartMessagesAskForMore) {
    const std::string big = text(std::string(70000, 'b'));
    const std::string parts = more(ws_op::text, "ab") + cont("cd", false) + cont("ef");
    // The 70,000-byte frame has a 10-byte header, cut here to 9. The three fragments in `parts`
    // are 4 bytes each, 12 in all: dropping 4 leaves the first two, and dropping 3 leaves those
    // plus a single byte of the last header.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"nothing", ""},
        {"one byte of a header", text("abc").substr(0, 1)},
        {"two-byte length cut", text(std::string(300, 'a')).substr(0, 3)},
        {"eight-byte length cut", big.substr(0, 9)},
        {"payload cut", big.substr(0, big.size() - 1)},
        {"fragments without the final one", parts.substr(0, parts.size() - 4)},
        {"final fragment's header cut", parts.substr(0, parts.size() - 3)},
    };
    for (const auto& c : cases) {
        WsTake t = ws_message_take(c.bytes, kLimit);
        EXPECT_EQ(t.end, WsTake::End::more) << c.name;
        // With nothing used, the same bytes can be offered again once more have arrived behind
        // them.
        EXPECT_EQ(t.used, 0u) << c.name;
    }
}

TEST(WsFrames, HeadReadsEveryLengthForm) {
    // The sizes 125 and 126, and 65,535 and 65,536, sit on either side of the borders between
    // length forms. A mask adds its 4 key bytes to the header: 2 + 4 = 6, or 4 + 4 = 8. The 1 <<
    // 40 case carries no payload at all, so the header alone is enough to read. A length of 3 in
    // the two-byte form still reads but is not minimal, and ws_message_take leaves such a frame to
    // the full reader.
    struct Case {
        std::string bytes;
        std::size_t head;
        std::uint64_t payload;
        bool minimal;
    } cases[] = {
        {text("abc"), 2, 3, true},
        {text(std::string(125, 'a')), 2, 125, true},
        {text(std::string(126, 'a')), 4, 126, true},
        {text(std::string(65535, 'a')), 4, 65535, true},
        {text(std::string(65536, 'a')), 10, 65536, true},
        {text("abc", {.masked = true}), 6, 3, true},
        {text(std::string(126, 'a'), {.masked = true}), 8, 126, true},
        {text("", {.width = 8, .written = 1ull << 40}), 10, 1ull << 40, true},
        {text("abc", {.width = 2}), 4, 3, false},
    };
    for (const auto& c : cases) {
        auto h = ws_frame_head(c.bytes);
        ASSERT_TRUE(h) << c.payload;
        EXPECT_EQ(h->head_size, c.head) << c.payload;
        EXPECT_EQ(h->payload_size, c.payload) << c.payload;
        EXPECT_EQ(h->minimal, c.minimal) << c.payload;
        // One byte short of the header is no header yet.
        EXPECT_FALSE(ws_frame_head(std::string_view(c.bytes).substr(0, c.head - 1))) << c.payload;
    }
}
