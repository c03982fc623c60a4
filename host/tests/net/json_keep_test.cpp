#include "net/json_keep.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_peer.hpp"
#include "core/json_taking.hpp"

using namespace morvik;

namespace {

std::string dense_items(std::size_t n, const std::string& item) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ',';
        s += item;
    }
    return s + "]";
}

}  // namespace

// Only what the keep names is built: unnamed members go whatever they hold,
// named objects keep their own named members, an array's items are kept as
// the array is, and a member kept whole keeps everything below it.
TEST(JsonKeep, BuildsOnlyWhatIsNamed) {
    const auto keep = JsonKeep::from(Json::parse(R"({"type":true,"id":true,
        "event":{"data":{"entity_id":true,"new_state":{"state":true,"attributes":{"friendly_name":true}}}},
        "result":{"entity_id":true},
        "whole":true,"props":{"*":{"items":true},"name":true}})"));
    struct Case {
        const char* name;
        std::string text;
        const char* kept;
    };
    const Case cases[] = {
        {"unnamed members of any shape dropped",
         R"({"type":"event","note":)" + dense_items(1000, "{}") + R"(,"more":)" + dense_items(100, R"({"a":0})") +
             R"(,"n":)" + dense_items(100, "0") + R"(,"id":7})",
         R"({"id":7,"type":"event"})"},
        {"nested names",
         R"({"type":"event","event":{"event_type":"x","data":{"entity_id":"light.a","junk":[1,2,{"x":[]}],
            "new_state":{"state":"on","attributes":{"friendly_name":"A","note":"long","list":[{},{}]}}}}})",
         R"({"event":{"data":{"entity_id":"light.a","new_state":{"attributes":{"friendly_name":"A"},"state":"on"}}},"type":"event"})"},
        {"items of a list keep their named members",
         R"({"result":[{"entity_id":"a","attributes":[{},{}]},7,{"x":1},[{"entity_id":"b","y":2}]]})",
         R"({"result":[{"entity_id":"a"},7,{},[{"entity_id":"b"}]]})"},
        {"a member kept whole", R"({"whole":{"a":[{"b":{}}],"c":"d"},"x":{}})", R"({"whole":{"a":[{"b":{}}],"c":"d"}})"},
        {"a scalar where an object is named", R"({"event":"text","type":null})", R"({"event":"text","type":null})"},
        {"a message of another shape", R"([{"type":"x","note":[]},{"id":1}])", R"([{"type":"x"},{"id":1}])"},
        {"a scalar message", R"("just text")", R"("just text")"},
        {"members of any name", R"({"props":{"1":{"items":{"a":1},"note":[{}]},"2":false,"name":{"x":[]}}})",
         R"({"props":{"1":{"items":{"a":1}},"2":false,"name":{"x":[]}}})"},
    };
    for (const Case& c : cases) {
        std::optional<Json> got = json_parse_keeping(c.text, *keep);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->dump(), Json::parse(c.kept).dump()) << c.name;
    }
    // Kept whole, a value is what the ordinary reader makes of it.
    const std::string text = R"({"a":[1,-2,3.5,"x",{"b":null,"c":true}],"d":{}})";
    EXPECT_EQ(json_parse_keeping(text, *JsonKeep::whole_value()), json_try_parse(text));
}

// What is not JSON for the ordinary reader is not JSON here either, in the
// parts that are dropped too.
TEST(JsonKeep, RefusesWhatIsNotJson) {
    const auto keep = JsonKeep::from(Json::parse(R"({"type":true})"));
    const std::string deep = std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
    const std::string not_json[] = {
        R"({"type":"x"} trailing)",
        "\xEF\xBB\xBF{\"type\":\"x\"}",
        R"({"type":"x","note":[1,2,}])",
        R"({"type":"x","note":)" + deep + "}",
        R"({"type":"x")",
        "",
    };
    for (const std::string& t : not_json) EXPECT_FALSE(json_parse_keeping(t, *keep)) << t;
    const std::string at_limit = std::string(kJsonMaxDepth - 1, '[') + std::string(kJsonMaxDepth - 1, ']');
    EXPECT_TRUE(json_parse_keeping(R"({"type":"x","note":)" + at_limit + "}", *keep));
}

// A member kept whole is built whole only up to a bound: a peer's dense list
// there is refused with the message, never built to hundreds of megabytes.
TEST(JsonKeep, AMessageKeepsABoundedNumberOfValues) {
    const auto keep = JsonKeep::from(Json::parse(R"({"type":true,"data":true})"));
    // The object, "type", the list: three values besides the list's items.
    const std::size_t fits = kJsonKeptValuesMost - 3;
    for (const char* item : {"0", "{}"}) {
        SCOPED_TRACE(item);
        auto kept = json_parse_keeping(R"({"type":"x","data":)" + dense_items(fits, item) + "}", *keep);
        ASSERT_TRUE(kept);
        EXPECT_EQ((*kept)["data"].size(), fits);
        EXPECT_FALSE(json_parse_keeping(R"({"type":"x","data":)" + dense_items(fits + 1, item) + "}", *keep));
        // What is not kept is not counted.
        EXPECT_TRUE(json_parse_keeping(R"({"type":"x","note":)" + dense_items(fits + 1, item) + "}", *keep));
    }
}

// A parsed value weighs what its nodes take, not its text: a dense list of
// empty objects weighs many times its few bytes each.
TEST(JsonKeep, WeightCountsTheNodes) {
    const std::size_t n = 10000;
    const std::string objects = dense_items(n, "{}");
    const std::size_t weight = json_weight(*json_try_parse(objects));
    EXPECT_GT(weight, n * 64);
    EXPECT_GT(weight, objects.size() * 20);
    EXPECT_GT(json_weight(*json_try_parse(dense_items(n, "0"))), n * sizeof(Json));
    EXPECT_GT(json_weight(Json(std::string(100000, 'x'))), 100000u);
    EXPECT_LT(json_weight(Json(7)), 64u);
}

// An escape of half a surrogate pair without its other half (a text cut
// inside an emoji, as JavaScript and Python write it) reads as U+FFFD in
// every reader of outside input, wherever it stands: a member that is kept,
// one that is dropped, a member's name. A whole pair stays the character;
// an escaped backslash before "u" is no escape; the rest of the message is
// read as ever, and what was not JSON stays refused.
TEST(JsonKeep, ALoneSurrogateReadsAsTheReplacementCharacter) {
    const std::string R = "\xEF\xBF\xBD";            // U+FFFD
    const std::string party = "\xF0\x9F\x8E\x89";    // U+1F389, "\ud83c\udf89"
    struct Case {
        const char* escaped;  // the body of a JSON string
        std::string read;     // its text once read
    };
    const Case cases[] = {
        {R"(\ud83c)", R},
        {R"(Party \ud83c)", "Party " + R},
        {R"(\uD83C!)", R + "!"},
        {R"(\udf89 low alone)", R + " low alone"},
        {R"(\ud83c\udf89)", party},
        {R"(\ud83c\ud83c\udf89)", R + party},
        {R"(\ud83c\udf89\udf89)", party + R},
        {R"(\ud83c\u0041)", R + "A"},
        {R"(\ud83c\n)", R + "\n"},
        {R"(\\ud83c)", "\\ud83c"},
        {R"(\\\ud83c)", "\\" + R},
        {R"(\ufffd)", R},
    };
    const auto keep = JsonKeep::from(Json::parse(R"({"type":true,"name":true,"list":{"label":true}})"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        const std::string text = std::string(R"({"type":"x","name":")") + c.escaped + R"(","note":")" + c.escaped +
                                 R"(","list":[{"label":")" + c.escaped + R"("}],"n":7})";
        const Json want = {{"type", "x"}, {"name", c.read}, {"list", Json::array({{{"label", c.read}}})}};
        Json whole = want;
        whole["note"] = c.read;
        whole["n"] = 7;
        std::optional<Json> kept = json_parse_keeping(text, *keep);
        ASSERT_TRUE(kept);
        EXPECT_EQ(*kept, want);
        EXPECT_EQ(json_try_parse(text), std::optional<Json>(whole));
        EXPECT_EQ(json_parse_keeping(text, *JsonKeep::whole_value()), std::optional<Json>(whole));
        EXPECT_EQ(json_try_parse_taking(std::string(text)), std::optional<Json>(whole));
        // As a member's name too.
        const std::string named = std::string(R"({")") + c.escaped + R"(":1})";
        EXPECT_EQ(json_try_parse(named), std::optional<Json>(Json{{c.read, 1}}));
        EXPECT_EQ(json_parse_keeping(named, *JsonKeep::whole_value()), std::optional<Json>(Json{{c.read, 1}}));
    }
    // Beside a text long enough to be taken out of the message whole.
    const std::string big(std::size_t(1) << 20, 'L');
    const std::string text = R"({"a":")" + big + R"(","b":"\ud83c"})";
    EXPECT_EQ(json_try_parse_taking(std::string(text)), std::optional<Json>(Json{{"a", big}, {"b", R}}));
    // The mended text keeps its length, so a fault after it is reported where it is.
    EXPECT_EQ(json_parse(R"({"a":"\ud83c",})").error().message(), json_parse(R"({"a":"xxxxxx",})").error().message());
    const std::string not_json[] = {
        R"({"type":"\ud83c)",         // never closes
        R"({"type":"\ud83c\u00"})",   // a cut escape after it
        R"({"type":"\ud83c\x"})",     // an escape that is none
        R"({"type":"\ud83c"} tail)",  // trailing text
    };
    for (const std::string& t : not_json) {
        EXPECT_FALSE(json_parse_keeping(t, *keep)) << t;
        EXPECT_FALSE(json_try_parse(t)) << t;
    }
}

// A number past what a double holds (1e400, or 400 digits) reads as null in
// every reader of outside input, wherever it stands: a member that is kept,
// one that is dropped, an array's item. Only that member is lost: the rest
// of the message is read as ever. A number below a double's least reads as
// 0, the largest double stays itself, and the same text inside a string, or
// a number JSON does not allow, is left as it is.
TEST(JsonKeep, ANumberPastADoublesRangeCostsOnlyItsMember) {
    struct Case {
        std::string number;  // as written in the message
        Json read;           // its value once read
    };
    const std::string digits400 = "1" + std::string(400, '0');
    const Case cases[] = {
        {"1e400", nullptr},
        {"-1e400", nullptr},
        {"1E+309", nullptr},
        {"2e308", nullptr},
        {"1.8e308", nullptr},
        {"0.00001e314", nullptr},
        {"0.00001e313", 1e308},
        {digits400, nullptr},
        {"-" + digits400 + ".5", nullptr},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"0.1e309", 1e308},
        {"1e308", 1e308},
        {"1e-400", 0.0},
        {"123", 123u},
        {"-2.5", -2.5},
    };
    const auto keep = JsonKeep::from(Json::parse(R"({"type":true,"n":true,"list":{"v":true}})"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number.substr(0, 40));
        const std::string text = R"({"type":"x","n":)" + c.number + R"(,"unread":)" + c.number +
                                 R"(,"list":[{"v":)" + c.number + R"(},{"v":7}],"text":")" + c.number + R"("})";
        const Json want = {{"type", "x"}, {"n", c.read}, {"list", Json::array({{{"v", c.read}}, {{"v", 7}}})}};
        Json whole = want;
        whole["unread"] = c.read;
        whole["text"] = c.number;
        std::optional<Json> kept = json_parse_keeping(text, *keep);
        ASSERT_TRUE(kept);
        EXPECT_EQ(json_dump(*kept), json_dump(want));
        ASSERT_TRUE(json_try_parse(text));
        EXPECT_EQ(json_dump(*json_try_parse(text)), json_dump(whole));
        EXPECT_EQ(json_dump(json_try_parse_taking(std::string(text)).value_or(Json())), json_dump(whole));
        EXPECT_EQ(json_dump(json_parse_keeping("[" + c.number + "]", *JsonKeep::whole_value()).value_or(Json())),
                  json_dump(Json::array({c.read})));
    }
    // Beside escaped quotes, and beside a text long enough to be taken out
    // of the message whole.
    EXPECT_EQ(json_try_parse(R"({"a":"\"1e400\\","b":1e400})"),
              std::optional<Json>(Json{{"a", "\"1e400\\"}, {"b", nullptr}}));
    const std::string big(std::size_t(1) << 20, 'L');
    EXPECT_EQ(json_try_parse_taking(R"({"a":")" + big + R"(","b":1e999})"),
              std::optional<Json>(Json{{"a", big}, {"b", nullptr}}));
    // The mended text keeps its length, so a fault after it is reported where it is.
    EXPECT_EQ(json_parse(R"({"a":1e400,})").error().message(), json_parse(R"({"a":12345,})").error().message());
    const std::string not_json[] = {
        R"({"a":01e400})",   // a leading zero
        R"({"a":1.e400})",   // a point without digits
        R"({"a":1e400x})",   // trailing letters
        R"({"a":--1e400})",  // two signs
        R"({"a":1e400 1})",  // two values
    };
    for (const std::string& t : not_json) {
        EXPECT_FALSE(json_parse_keeping(t, *keep)) << t;
        EXPECT_FALSE(json_try_parse(t)) << t;
    }
}

// A handler of a peer's message reads a whole number written with a fraction
// or an exponent as that integer; a fraction, a value past the range or
// anything but a number is none. The host's own integers stay strict.
TEST(JsonKeep, WholeNumbersWrittenAsFractionsAreIntegers) {
    struct Case {
        const char* text;
        std::optional<uint64_t> as_uint;
        std::optional<int64_t> as_int;
    };
    const Case cases[] = {
        {"7", 7, 7},
        {"1.0", 1, 1},
        {"1e3", 1000, 1000},
        {"1.5E2", 150, 150},
        {"0.0", 0, 0},
        {"-0.0", 0, 0},
        {"-1", std::nullopt, -1},
        {"-2.0", std::nullopt, -2},
        {"1.5", std::nullopt, std::nullopt},
        {"1e-3", std::nullopt, std::nullopt},
        {"18446744073709551615", UINT64_MAX, std::nullopt},
        {"1.8446744073709552e19", std::nullopt, std::nullopt},  // 2^64
        {"9.2233720368547758e18", uint64_t(1) << 63, std::nullopt},
        {"-9.2233720368547758e18", std::nullopt, INT64_MIN},
        {"1e400", std::nullopt, std::nullopt},
        {R"("1")", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<Json> v = json_try_parse(c.text);
        ASSERT_TRUE(v);  // 1e400 too: it reads as null
        EXPECT_EQ(json_whole_uint(*v), c.as_uint);
        EXPECT_EQ(json_whole_int(*v), c.as_int);
    }
    EXPECT_EQ(json_as_uint(Json(1.0)), std::nullopt);
    EXPECT_EQ(json_as_int(Json(1.0)), std::nullopt);
}

namespace {

// What `keep` keeps of a value already read whole: the rule the keep reader
// follows while it reads.
Json whole_then_kept(const Json& v, const JsonKeep& keep) {
    if (v.is_object()) {
        Json out = Json::object();
        for (const auto& [name, child] : v.items())
            if (const JsonKeep* sub = keep.member(name)) out[name] = whole_then_kept(child, *sub);
        return out;
    }
    if (v.is_array()) {
        Json out = Json::array();
        for (std::size_t i = 0; i < v.size() && i < keep.most(); ++i) out.push_back(whole_then_kept(v[i], keep));
        return out;
    }
    return v;
}

std::string brackets_around(int levels, const std::string& inside) {
    return std::string(static_cast<std::size_t>(levels), '[') + inside + std::string(static_cast<std::size_t>(levels), ']');
}

}  // namespace

// What the keep reader drops is read past without being built, but it is
// checked as JSON all the same: a message is refused exactly when the whole
// reader refuses it (bad UTF-8, a control character, an escape or a number
// JSON does not know, a missing comma, nesting past the limit, trailing
// text), wherever the fault stands, and what is kept is what the whole
// reader reads, named members only.
TEST(JsonKeep, WhatIsDroppedIsCheckedAsTheWholeReaderChecksIt) {
    const std::vector<std::string> values = {
        R"("plain")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", R"("\u00e9\ud83d\ude00\n\t\"\\\/\b\f\r")",
        R"("\u0000")", R"("\ud800")", R"("\udc00x")", "0", "-0.5e+10", "1E3", "12345678901234567890123",
        "-9223372036854775809", "1e400", "[]", "{}", R"([1,[2,{"a":[]}]])", " [ 1 , 2 ]\t", "true", "false",
        "null", R"({"k\u0061":1,"ka":2})", R"({"a":1,"a":2})", brackets_around(127, "0"), brackets_around(128, "0"),
        // Not JSON:
        R"("open)", "\"a\x01z\"", "\"\xFF\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
        R"("\q")", R"("\u12g4")", R"("\u12")", "01", "1.", ".5", "-", "1e", "1e+", "+1", "tru", "nul", "True",
        "[1,]", "[1 2]", R"({"a" 1})", R"({"a":1,})", "{a:1}", R"({"a":1])", "[", "]", R"({"a":})", "NaN", "'x'",
        "", "[,1]", R"({,"a":1})"};
    const std::vector<JsonKeepPtr> keeps = {
        JsonKeep::from(Json::parse(R"({"type":true})")),
        JsonKeep::from(Json::parse(R"({"data":{"items":{"*":{"name":true}}}})")),
        JsonKeep::from(Json::parse(R"({"list":[{"a":true},2]})")),
        JsonKeep::whole_value(),
    };
    int refused = 0;
    for (const std::string& v : values) {
        const std::vector<std::string> messages = {
            R"({"type":1,"note":)" + v + "}",
            R"({"note":)" + v + R"(,"type":1})",
            R"({"data":{"items":{"x":{"name":)" + v + R"(,"other":)" + v + "}}}}",
            R"({"list":[)" + v + "," + v + "," + v + "]}",
            "[" + v + "]",
            v,
            "\xEF\xBB\xBF" + v,
            v + " x",
            v + std::string(" \0 x", 4),
        };
        for (const std::string& m : messages) {
            const std::optional<Json> whole = json_try_parse(m);
            refused += whole ? 0 : 1;
            for (const JsonKeepPtr& keep : keeps) {
                const std::optional<Json> kept = json_parse_keeping(m, *keep);
                ASSERT_EQ(kept.has_value(), whole.has_value()) << m;
                if (whole) {
                    EXPECT_EQ(*kept, whole_then_kept(*whole, *keep)) << m;
                }
            }
        }
    }
    // The table holds both kinds.
    EXPECT_GT(refused, 100);
}
