#include "net/json_keep.hpp"

#include <gtest/gtest.h>

#include <string>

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
