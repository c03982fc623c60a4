/*
 * Checks the text of a result frame, a JSON object whose keys run c, g, ok, t, text, ts. Some
 * tests parse the frame back to show that values survive; others compare raw bytes, which also
 * pins key order, spacing and escaping. result_frame_opt derives ok and text from an optional
 * failure, while result_frame is handed both.
 */
#include "surface/result_frame.hpp"

#include <gtest/gtest.h>

namespace morvik {
namespace {

TEST(ResultFrame, OptWithoutFailureIsNullOkAndEmptyText) {
    EXPECT_EQ(result_frame_opt("t1", Json(17), "press", std::nullopt),
              R"({"c":"t1","g":"press","ok":null,"t":"result","text":"","ts":17})");
}

TEST(ResultFrame, OptWithFailureKeepsTheTextWhole) {
    std::string long_text(5000, 'x');
    // The length would expose a cut, and the trailing spaces a trim.
    long_text += "  ";
    Json f = Json::parse(result_frame_opt("t1", Json(1), "hold", long_text));
    EXPECT_EQ(f["ok"], false);
    EXPECT_EQ(f["text"], long_text);
    EXPECT_EQ(f["g"], "hold");
}

TEST(ResultFrame, StampComesBackAsGiven) {
    // The stamp can be any JSON value, so objects, arrays and null must return unchanged, not only
    // numbers.
    for (const Json& ts : {Json::parse(R"({"b":[1,2],"a":"x"})"), Json::parse("[1,\"two\",null]"), Json(nullptr),
                           Json("abc"), Json(true), Json(-3.5)}) {
        Json f = Json::parse(result_frame("c", ts, "press", true, ""));
        EXPECT_EQ(f["ts"], ts) << ts.dump();
        EXPECT_EQ(f["ok"], true);
    }
}

TEST(ResultFrame, EscapesQuotesBackslashesAndControlCharacters) {
    std::string id = "a\"b\\c\n\x01";
    std::string text = "say \"hi\"\t\\";
    std::string out = result_frame(id, Json(nullptr), "hold_release", false, text);
    EXPECT_EQ(out.find('\n'), std::string::npos);
    Json f = Json::parse(out);
    EXPECT_EQ(f["c"], id);
    EXPECT_EQ(f["text"], text);
    EXPECT_EQ(out.substr(0, 5), R"({"c":)");
}

// The frame is written by hand; it must be byte for byte what the general
// writer makes of the same object, broken UTF-8 and odd stamps included.
TEST(ResultFrame, SameBytesAsTheGeneralWriter) {
    struct Case {
        std::string control, gesture, text;
        Json ts, ok;
    };
    // Edge inputs: \xff\xfe is never valid UTF-8, \xe2\x82 is a three-byte character missing its
    // last byte, UINT64_MAX does not fit a signed integer, and the last ok is a number, not a
    // bool.
    const Case cases[] = {
        {"t1", "press", "", Json(17u), nullptr},
        {"t\"2", "hold", "x\x01\x7f\xc3\xa9", Json(-4), false},
        {"bad\xff\xfe", "press", "half \xe2\x82", Json(0.25), true},
        {"", "hold_release", "\u2028 line", Json::parse(R"({"z":[1,{"a":null}],"a":"\u00e9"})"), false},
        {"c", "press", "big", Json(UINT64_MAX), nullptr},
        {"c", "press", "", Json(nullptr), Json(3)},
    };
    for (const Case& c : cases) {
        Json whole = {{"t", "result"}, {"c", c.control}, {"ts", c.ts}, {"g", c.gesture}, {"ok", c.ok}, {"text", c.text}};
        // Comparing text catches differences in escaping or number format that parsing both sides
        // would hide.
        EXPECT_EQ(result_frame(c.control, c.ts, c.gesture, c.ok, c.text), json_dump(whole)) << json_dump(whole);
    }
}

}  // namespace
}  // namespace morvik
