/*
 * Checks two helpers over parsed JSON: one follows a dotted path to a value inside a document, the
 * other turns a single value into a short text. Each runs a table of cases where nullopt means no
 * result.
 */
#include <gtest/gtest.h>

#include "core/json_path.hpp"

using namespace morvik;

TEST(JsonPath, WalksMembersAndIndexes) {
    Json v = Json::parse(R"({"data":{"list":[{"t":1},{"t":2}],"x.y":3},"":4})");
    struct Case {
        const char* path;
        std::optional<Json> want;
    };
    // Blank steps are skipped, so an empty path gives the whole document and not the member named
    // "". A dot splits even where a member's own name holds one: "data.x.y" looks for x and misses
    // "x.y".
    for (const Case& c : std::vector<Case>{{"data.list.1.t", Json(2)},
                                           {" data . list . +0 . t ", Json(1)},
                                           {"..data..list.1.t.", Json(2)},
                                           {"", v},
                                           {"data.list.2", std::nullopt},
                                           {"data.list.-1", std::nullopt},
                                           {"data.list.+", std::nullopt},
                                           {"data.list.99999999999999999999", std::nullopt},
                                           {"data.x.y", std::nullopt},
                                           {"data.list.t", std::nullopt},
                                           {"data.list.0.t.deeper", std::nullopt}}) {
        const Json* got = json_path_get(v, c.path);
        if (!c.want) {
            EXPECT_EQ(got, nullptr) << c.path;
        } else {
            ASSERT_NE(got, nullptr) << c.path;
            EXPECT_EQ(*got, *c.want) << c.path;
        }
    }
}

TEST(JsonPath, ValueTexts) {
    struct Case {
        Json v;
        std::optional<std::string> want;
    };
    // Fractions are rounded to two decimals and trailing zeros dropped: 1.239 gives 1.24, 3.0
    // gives 3. The largest uint64 reads as 2^64, its nearest double.
    for (const Case& c : std::vector<Case>{
             {Json(true), "On"},
             {Json(false), "Off"},
             {Json(-12), "-12"},
             {Json(uint64_t(7)), "7"},
             {Json(2.5), "2.5"},
             {Json(3.0), "3"},
             {Json(0.004), "0"},
             {Json(1.239), "1.24"},
             {Json(uint64_t(18446744073709551615ull)), "18446744073709551616"},
             {Json("first line\r\nsecond"), "first line"},
             {Json(" a\tb "), "ab"},
             {Json(std::string(70, 'x')), std::string(64, 'x')},
             {Json(), std::nullopt},
             {Json::array(), std::nullopt},
             {Json::object(), std::nullopt},
         }) {
        EXPECT_EQ(json_value_text(c.v), c.want) << c.v.dump();
    }
}
