#pragma once
// The reader of raw HTTP/1.1 answers that every HTTP client of the host
// shares: the status line, the head's lines, a chunked body and
// Content-Length. The reader is bounded: a head over 64 KiB, a head line that
// does not end in CR LF, a bad chunk and a body shorter than its
// Content-Length are all refused, never read as a short success.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvik {

// The largest answer head read (the bytes before the first CR LF CR LF).
inline constexpr std::size_t kHttpHeadMax = 64 * 1024;

struct HttpAnswer {
    uint16_t status = 0;
    std::string body;
};

struct HttpAnswerWithHeaders {
    std::vector<std::pair<std::string, std::string>> headers;  // name in lower case, value trimmed
    uint16_t status = 0;
    std::string body;
};

// Why an answer could not be read.
enum class HttpReplyFault {
    not_http,    // no head end, a bad status line, a head line without CR LF
    head_too_long,
    bad_chunk,   // a chunked body that does not decode
    cut_short,   // fewer body bytes than its Content-Length announced
};

// The whole reading with its reason, for clients that word their own errors.
std::expected<HttpAnswerWithHeaders, HttpReplyFault> http_reply_read(std::string_view raw);

// Status and body, or nothing when `raw` is no readable HTTP answer.
std::optional<HttpAnswer> response_read(std::string_view raw);
// The same with the head's lines.
std::optional<HttpAnswerWithHeaders> response_parse(std::string_view raw);
// The first readable Content-Length of an answer head.
std::optional<uint64_t> content_length_of(std::string_view head);
// The bytes of a chunked body, or nothing when a chunk is malformed.
std::optional<std::string> chunked_decode(std::string_view data);

// Where the head of `raw` ends (the index of its first CR LF CR LF), or none.
std::optional<std::size_t> http_head_end(std::string_view raw);

}  // namespace morvik
