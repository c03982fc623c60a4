// The answer reader on arbitrary bytes, as a server (or anything posing as
// one) may send them. Besides not crashing: the three readers agree, a read
// answer's head is within bounds and its body is UTF-8, and chunk decoding
// never gives more bytes than it was given.
#include <cstdint>
#include <string_view>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "net/http_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);

    auto full = http_reply_read(raw);
    auto plain = response_read(raw);
    auto parsed = response_parse(raw);
    if (plain.has_value() != full.has_value() || parsed.has_value() != full.has_value())
        fuzz::fail("readers disagree on", "whether the answer reads");
    if (full) {
        if (plain->status != full->status || plain->body != full->body) fuzz::fail("status or body differ");
        if (parsed->headers != full->headers) fuzz::fail("header lists differ");
        auto end = http_head_end(raw);
        if (!end || *end > kHttpHeadMax) fuzz::fail("an answer read past the head bound");
        if (!utf8_valid(full->body)) fuzz::fail("body is not UTF-8");
        for (const auto& [name, value] : full->headers)
            if (name.find('\n') != std::string::npos || value.find('\n') != std::string::npos)
                fuzz::fail("a header holds a line break");
    }
    if (auto decoded = chunked_decode(raw); decoded && decoded->size() > raw.size())
        fuzz::fail("chunked decoding grew the data");
    (void)content_length_of(raw);
    return 0;
}
