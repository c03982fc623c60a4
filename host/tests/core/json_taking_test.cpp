#include "core/json_taking.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvik {
namespace {

const std::string kLong(std::size_t(1) << 20, 'L');  // long enough to be taken out

// What the plain reader makes of a text, and the type of every value, so a
// 1 read as 1.0 or a member read in the wrong place shows.
std::string read_as_plain(const std::string& text) {
    auto parsed = json_try_parse(text);
    return parsed ? json_dump(*parsed) + "|" + std::to_string(static_cast<int>(parsed->type())) : "(unreadable)";
}

std::string read_taking(std::string text) {
    auto parsed = json_try_parse_taking(std::move(text));
    EXPECT_TRUE(text.empty());
    return parsed ? json_dump(*parsed) + "|" + std::to_string(static_cast<int>(parsed->type())) : "(unreadable)";
}

// `inner` inside `levels` arrays.
std::string nested(std::size_t levels, const std::string& inner) {
    std::string out(levels, '[');
    out += inner;
    out.append(levels, ']');
    return out;
}

// Taking long values out of the text reads every message as the plain
// reader does: values, member names, escapes, bad UTF-8, repeated members
// and texts that are not JSON.
TEST(JsonTaking, ReadsEveryTextAsThePlainReaderDoes) {
    const std::string L = kLong;
    const std::vector<std::string> texts = {
        R"({"t":"deck_put","qid":1,"deck":{"label":")" + L + R"(","n":[1,-1,1.5,true,null]}})",
        R"(")" + L + R"(")",                                              // the whole message one text
        R"([")" + L + R"(" , ")" + L + "x" + R"(",{"a":")" + L + R"("},"short"])",  // several, the longest not first
        R"({")" + L + R"(" : 1, "b": ")" + L + R"("})",                    // a long member name stays in the text
        R"({"a":")" + L + R"(","a":"second"})",                              // the last of repeated members wins
        R"({"a":"second","a":")" + L + R"("})",
        R"({"a":")" + L + R"(\n"})",                                        // an escape: read by the reader
        R"({"a":")" + L + "\x01" + R"("})",                                 // a control character: refused
        R"({"a":")" + L + "\xC3\xA9" + R"("})",                             // UTF-8 kept as it is
        R"({"a":")" + L + "\xC3" + R"("})",                                 // cut UTF-8: refused
        R"({"a":")" + L + "\xED\xA0\x80" + R"("})",                         // a surrogate: refused
        R"({"a":")" + L + "\xF4\x90\x80\x80" + R"("})",                     // past U+10FFFF: refused
        R"({"a":")" + L + "\xC0\xAF" + R"("})",                             // an overlong form: refused
        R"({"a":")" + L + R"(" "b":1})",                                    // not JSON around a long value
        R"({"a":")" + L + R"("})" + "x",                                    // trailing text
        R"({"a":")" + L,                                                    // never closes
        "\xEF\xBB\xBF" R"({"a":")" + L + R"("})",                           // a byte order mark
        nested(130, R"(")" + L + R"(")"),                                   // too deep
        R"({"small":"text","n":7})",                                        // nothing long
    };
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(read_taking(texts[i]), read_as_plain(texts[i])) << "case " << i;
    EXPECT_NE(read_as_plain(texts[0]), "(unreadable)");
}

}  // namespace
}  // namespace morvik
