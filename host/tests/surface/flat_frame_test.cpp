#include "surface/flat_frame.hpp"

#include <gtest/gtest.h>

namespace morvik {
namespace {

// Same value and, member by member, the same number forms.
void expect_same(const Json& got, const Json& want, const std::string& text) {
    ASSERT_EQ(got.type(), want.type()) << text;
    ASSERT_EQ(json_dump(got), json_dump(want)) << text;
    for (auto it = want.begin(); it != want.end(); ++it)
        EXPECT_EQ(got.at(it.key()).type(), it.value().type()) << text << " at " << it.key();
}

TEST(FlatFrame, ReadsWhatTheGeneralReaderReads) {
    const char* texts[] = {
        R"({"t":"down","c":"t3","ts":1234})",
        R"({"t":"up","c":"t3"})",
        " {\n\t\"t\" : \"abs\" ,\r\"slot\":7,\"v\":-12 } ",
        "{}",
        R"({"a":1,"a":"two"})",
        R"({"z":-0,"y":0,"x":999999999999999999,"w":-999999999999999999})",
        R"({"n":null,"t":true,"f":false,"e":""})",
    };
    for (const char* text : texts) {
        auto quick = flat_frame_parse(text);
        auto general = json_try_parse(text);
        ASSERT_TRUE(quick) << text;
        ASSERT_TRUE(general) << text;
        expect_same(*quick, *general, text);
    }
}

// Whatever it does not take is left whole to the general reader, which
// reads some of it and refuses the rest.
TEST(FlatFrame, LeavesEverythingElseToTheGeneralReader) {
    const char* texts[] = {
        R"({"c":{"x":1}})",                 // nesting
        R"({"c":[1]})",
        R"({"c":"a\"b"})",                  // an escape
        "{\"c\":\"\xc3\xa9\"}",             // past ASCII
        "{\"c\":\"\x01\"}",                 // a control byte
        R"({"v":0.5})",                     // a fraction
        R"({"v":1e3})",
        R"({"v":01})",                      // a leading zero
        R"({"v":1234567890123456789})",     // 19 digits
        R"({"v":-})",
        "\xef\xbb\xbf{}",                   // a byte order mark
        R"({"a":1} x)",                     // trailing text
        R"({"a":1,})",                      // a trailing comma
        R"({"a":1)",
        R"(["down"])",
        R"({"a":tru})",
        "",
    };
    for (const char* text : texts) EXPECT_FALSE(flat_frame_parse(text)) << text;
}

}  // namespace
}  // namespace morvik
