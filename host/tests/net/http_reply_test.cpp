/*
 * Checks on byte strings alone, with no socket, how a raw HTTP answer becomes a status, headers
 * and a body, or is refused. The table drives response_read, which yields either an answer or
 * nothing, while the separate tests ask http_reply_read for the reason of a refusal and try the
 * header, length and chunk steps by themselves. The expectations pin both the leniency (a plus
 * sign, odd spacing, any version word) and the limits, so loosening or tightening the parser shows
 * up here.
 */
#include <gtest/gtest.h>

#include "net/http_reply.hpp"

using namespace morvik;

namespace {

struct ReadCase {
    // Becomes the suffix of the test's name, so gtest needs it unique within the table and made of
    // letters, digits and underscores.
    const char* name;
    std::string raw;
    std::optional<uint16_t> status;  // none: no answer
    // Compared only when a status is expected; refused cases leave it empty.
    std::string body;
};

class ResponseRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ResponseRead, ReadsOrRefuses) {
    const auto& c = GetParam();
    auto got = response_read(c.raw);
    if (!c.status) {
        EXPECT_FALSE(got) << "status " << (got ? got->status : 0);
        return;
    }
    // Stops here on an empty result, since the lines below dereference it.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, *c.status);
    EXPECT_EQ(got->body, c.body);
}

// 24 bytes of status line and header name plus 70000 of padding put 70024 bytes before the blank
// line; the rest is well formed, so only the length can be the cause of refusal.
const std::string kBigHead = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\nbody";

// Content-Length 5 cuts "hello, world" to "hello", while 10 over a five-byte body refuses the
// answer; a 204 ignores its length because it has no body. In the last case the literal is split
// after \xff because a hex escape would otherwise take the following b as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseRead,
    ::testing::Values(
        ReadCase{"plain", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello", 200, "hello"},
        ReadCase{"status_with_plus", "HTTP/1.1 +404 Not Found\r\n\r\n", 404, ""},
        ReadCase{"version_not_examined", "FOO 201\r\n\r\nx", 201, "x"},
        ReadCase{"lone_plus_status", "HTTP/1.1 + OK\r\n\r\n", std::nullopt, ""},
        ReadCase{"status_too_big", "HTTP/1.1 65536 OK\r\n\r\n", std::nullopt, ""},
        ReadCase{"one_field", "HTTP/1.1\r\n\r\n", std::nullopt, ""},
        ReadCase{"no_head_end", "HTTP/1.1 200 OK\r\nA: b\r\n", std::nullopt, ""},
        ReadCase{"too_short", "\r\n\r", std::nullopt, ""},
        ReadCase{"length_cuts_body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, world", 200, "hello"},
        ReadCase{"body_shorter_than_length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", std::nullopt, ""},
        ReadCase{"bodiless_status_keeps_length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 204, ""},
        ReadCase{"chunked_spaced_capitals",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding : Chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX: y\r\n\r\n",
                 200, "hello world"},
        ReadCase{"chunked_bad_size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n0\r\n\r\n",
                 std::nullopt, ""},
        ReadCase{"chunk_without_line_end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
                 std::nullopt, ""},
        ReadCase{"bare_lf_head_line", "HTTP/1.1 200 OK\nContent-Length: 2\r\n\r\nhi", std::nullopt, ""},
        ReadCase{"lone_cr_in_head", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\nhi", std::nullopt, ""},
        ReadCase{"head_over_64k", kBigHead, std::nullopt, ""},
        ReadCase{"invalid_utf8_replaced", "HTTP/1.1 200 OK\r\n\r\na\xff" "b", 200, "a\xEF\xBF\xBD" "b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpReply, FaultsSayWhy) {
    EXPECT_EQ(http_reply_read("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc").error(), HttpReplyFault::cut_short);
    EXPECT_EQ(http_reply_read(kBigHead).error(), HttpReplyFault::head_too_long);
    // No blank line ever comes here, yet the fault is the length: the bound holds before the
    // head's end is found.
    EXPECT_EQ(http_reply_read(std::string(kHttpHeadMax + 10, 'a')).error(), HttpReplyFault::head_too_long);
    EXPECT_EQ(http_reply_read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n").error(),
              HttpReplyFault::bad_chunk);
    EXPECT_EQ(http_reply_read("nonsense\r\n\r\n").error(), HttpReplyFault::not_http);
    // A head of exactly the bound is still read.
    std::string at_bound = "HTTP/1.1 200 OK\r\nX: ";
    // The 20 bytes already there are subtracted, so exactly kHttpHeadMax bytes precede the blank
    // line, whose own four bytes do not count.
    at_bound += std::string(kHttpHeadMax - at_bound.size(), 'b') + "\r\n\r\nok";
    ASSERT_TRUE(http_reply_read(at_bound));
    EXPECT_EQ(http_reply_read(at_bound)->body, "ok");
}

TEST(HttpReply, ParseKeepsHeaderLinesInOrder) {
    auto got = response_parse("HTTP/1.1 200 OK\r\nContent-Type :  application/json \r\nno colon here\r\n"
                              "X-Thing: a:b\r\n\r\n{}");
    ASSERT_TRUE(got);
    using P = std::pair<std::string, std::string>;
    // Names are lowercased and trimmed, values trimmed, the line without a colon skipped, and
    // "X-Thing: a:b" split at its first colon only.
    EXPECT_EQ(got->headers, (std::vector<P>{{"content-type", "application/json"}, {"x-thing", "a:b"}}));
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "{}");
    EXPECT_FALSE(response_parse("HTTP/1.1 x\r\n\r\n"));
}

TEST(HttpReply, ContentLengthOfHead) {
    EXPECT_EQ(content_length_of("HTTP/1.1 200 OK\r\ncontent-LENGTH:  +12 \r\n"), 12u);
    // An unreadable value is passed over for a later readable one.
    EXPECT_EQ(content_length_of("HTTP/1.1 200 OK\r\nContent-Length: x\r\nContent-Length: 7"), 7u);
    // Twenty nines exceed 64 bits, and the result is none rather than a wrapped or clamped number.
    EXPECT_EQ(content_length_of("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n"), std::nullopt);
    // The whole header name has to match, not just its ending.
    EXPECT_EQ(content_length_of("HTTP/1.1 200 OK\r\nX-Content-Length: 3\r\n"), std::nullopt);
    EXPECT_EQ(content_length_of("HTTP/1.1 200 OK\r\nContent-Length: -3\r\n"), std::nullopt);
}

TEST(HttpReply, ChunkedDecode) {
    // Sizes are hexadecimal: A announces the ten digits that follow.
    EXPECT_EQ(chunked_decode("3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n"), "abc0123456789");
    // The data may end right after the zero chunk's line, without the closing blank line.
    EXPECT_EQ(chunked_decode("+3 ; name=v\r\nabc\r\n0\r\n"), "abc");
    EXPECT_EQ(chunked_decode("0\r\ntrailer: ignored\r\n"), "");
    EXPECT_EQ(chunked_decode("3\r\nab"), std::nullopt);               // short data
    EXPECT_EQ(chunked_decode("3\r\nabc"), std::nullopt);              // no line end after the data
    EXPECT_EQ(chunked_decode("3\r\nabc\r\n"), std::nullopt);          // no last chunk
    EXPECT_EQ(chunked_decode("\r\nabc\r\n0\r\n"), std::nullopt);      // empty size
    EXPECT_EQ(chunked_decode("-\r\n"), std::nullopt);
    EXPECT_EQ(chunked_decode("fffffffffffffffff\r\nx\r\n"), std::nullopt);  // overflows 64 bits
    // Sixteen f digits still fit in 64 bits, so the number itself reads; adding the line end's 2
    // bytes to it would wrap round to 1, which a bounds check has to withstand.
    EXPECT_EQ(chunked_decode("ffffffffffffffff\r\nx\r\n"), std::nullopt);   // far more than there is
}

}  // namespace
