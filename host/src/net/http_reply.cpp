/*
 * Reads a complete raw HTTP answer held in memory. The head is found and checked on the raw bytes,
 * then mended to UTF-8 and split into lines; the body is dechunked, measured against
 * Content-Length and only then mended. http_reply_read does the whole work and names the fault,
 * while response_read and response_parse drop the reason.
 */
#include "net/http_reply.hpp"

#include <limits>

#include "core/text.hpp"

namespace morvik {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Lines split at LF, one CR dropped before each.
std::vector<std::string_view> head_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        // The rest after the last LF is added even when empty, so the list has at least one line
        // and front() is valid on it.
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return out;
}

// Every line of the head ends in CR LF: no bare LF and no CR that starts no line end.
bool head_lines_crlf(std::string_view head) {
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
        // The head comes without its closing CR LF CR LF, so a CR as its last byte is a stray one:
        // "a\r\r\n\r\n" leaves "a\r" and is refused.
        if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return false;
    }
    return true;
}

int digit_value(char c, unsigned base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v;
}

// Digits of `base` with an optional leading "+"; nothing on any other
// character, no digits or an overflow.
std::optional<uint64_t> parse_unsigned(std::string_view s, unsigned base) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        // Tests v * base + d against the limit without computing it. In base 10, after
        // 1844674407370955161 a digit 5 gives exactly the largest value, while a 6 is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) return std::nullopt;
        v = v * base + static_cast<uint64_t>(d);
    }
    return v;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The status code of a status line: its second field.
std::optional<uint16_t> status_of(std::string_view line) {
    size_t i = 0;
    // Takes the next run of non-blank characters, empty at the end of the line. Each call goes on
    // where the last stopped: "HTTP/1.1 200 OK" gives "HTTP/1.1", then "200".
    auto field = [&]() -> std::string_view {
        while (i < line.size() && is_blank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        return line.substr(start, i - start);
    };
    std::string_view version = field();
    std::string_view code = field();
    if (version.empty() || code.empty()) return std::nullopt;
    auto v = parse_unsigned(code, 10);
    // Keeps the cast below from cutting a larger number down to a plausible status.
    if (!v || *v > 65535) return std::nullopt;
    return static_cast<uint16_t>(*v);
}

// Answers that carry no body whatever their head says.
bool bodiless_status(uint16_t status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

std::optional<std::size_t> http_head_end(std::string_view raw) {
    size_t at = raw.find(kHeadEnd);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::optional<uint64_t> content_length_of(std::string_view head) {
    // The lines are views into this copy, so it has to outlive the loop.
    std::string text = utf8_lossy(head);
    for (std::string_view line : head_lines(text)) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!ascii_iequal(trim_space(line.substr(0, colon)), "content-length")) continue;
        // A value that is no number is passed over: "abc" in one Content-Length line and 5 in the
        // next give 5.
        if (auto n = parse_unsigned(trim_space(line.substr(colon + 1)), 10)) return n;
    }
    return std::nullopt;
}

// Each round takes one size line and its data off the front: "4\r\nabcd\r\n0\r\n" gives "abcd".
// Input that stops before the zero chunk is refused, so a cut body does not pass as a whole one.
std::optional<std::string> chunked_decode(std::string_view data) {
    std::string out;
    for (;;) {
        size_t eol = data.find("\r\n");
        if (data.size() < 2 || eol == std::string_view::npos) return std::nullopt;
        std::string line = utf8_lossy(data.substr(0, eol));
        // Anything after a semicolon is a chunk extension and is ignored.
        std::string_view size_text = std::string_view(line).substr(0, line.find(';'));
        auto size = parse_unsigned(trim_space(size_text), 16);
        if (!size) return std::nullopt;
        if (*size == 0) return out;  // trailer lines are not read
        data.remove_prefix(eol + 2);
        // Compared before the cut, because substr() would quietly return fewer bytes and
        // remove_prefix() must not go past the end.
        if (data.size() < *size) return std::nullopt;
        out.append(data.substr(0, *size));
        data.remove_prefix(*size);
        // The chunk's data ends its line: a chunk without its CR LF is malformed.
        if (!data.starts_with("\r\n")) return std::nullopt;
        data.remove_prefix(2);
    }
}

std::expected<HttpAnswerWithHeaders, HttpReplyFault> http_reply_read(std::string_view raw) {
    auto end = http_head_end(raw);
    // Without a head end, the size tells the two faults apart: more than the limit is a head too
    // long, anything less is no full HTTP head.
    if (!end) return std::unexpected(raw.size() > kHttpHeadMax ? HttpReplyFault::head_too_long : HttpReplyFault::not_http);
    if (*end > kHttpHeadMax) return std::unexpected(HttpReplyFault::head_too_long);
    std::string_view head_bytes = raw.substr(0, *end);
    // Checked before the split, since head_lines also accepts a bare LF and would hide the
    // difference.
    if (!head_lines_crlf(head_bytes)) return std::unexpected(HttpReplyFault::not_http);
    // `lines` views this string; headers are copied out of it because the answer outlives it.
    std::string head = utf8_lossy(head_bytes);
    auto lines = head_lines(head);

    HttpAnswerWithHeaders answer;
    auto status = status_of(lines.front());
    if (!status) return std::unexpected(HttpReplyFault::not_http);
    answer.status = *status;

    bool chunked = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        size_t colon = line.find(':');
        // Repeated names stay as separate entries in the order received.
        if (colon != std::string_view::npos)
            answer.headers.emplace_back(ascii_lower(trim_space(line.substr(0, colon))),
                                        std::string(trim_space(line.substr(colon + 1))));
        // One matching line is enough, and later lines do not undo it. Case and spaces do not
        // matter: "Transfer-Encoding: Chunked" is squeezed to the text compared below.
        if (!chunked) {
            std::string squeezed;
            for (char c : ascii_lower(line))
                if (c != ' ') squeezed += c;
            chunked = squeezed == "transfer-encoding:chunked";
        }
    }

    std::string_view body_bytes = raw.substr(*end + kHeadEnd.size());
    std::string body;
    if (chunked) {
        auto decoded = chunked_decode(body_bytes);
        if (!decoded) return std::unexpected(HttpReplyFault::bad_chunk);
        body = std::move(*decoded);
    } else {
        body.assign(body_bytes);
    }
    if (auto length = content_length_of(head_bytes)) {
        // Bytes past the announced length are dropped. Too few are a fault, except for a chunked
        // body, whose end the zero chunk has shown, and for statuses without a body: a 304 may
        // announce 500 bytes and send none.
        if (*length < body.size()) body.resize(static_cast<size_t>(*length));
        else if (*length > body.size() && !chunked && !bodiless_status(answer.status))
            return std::unexpected(HttpReplyFault::cut_short);
    }
    // Mended last, because replacing bad bytes can change the byte count that Content-Length is
    // compared with.
    answer.body = utf8_lossy(body);
    return answer;
}

std::optional<HttpAnswer> response_read(std::string_view raw) {
    auto r = http_reply_read(raw);
    if (!r) return std::nullopt;
    return HttpAnswer{r->status, std::move(r->body)};
}

std::optional<HttpAnswerWithHeaders> response_parse(std::string_view raw) {
    auto r = http_reply_read(raw);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace morvik
