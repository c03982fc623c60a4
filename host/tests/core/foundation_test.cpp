#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <thread>

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "core/json_sink.hpp"
#include "core/log.hpp"
#include "support/tempdir.hpp"
#include "core/text.hpp"

using namespace morvik;

TEST(ErrorReport, MessageAlone) { EXPECT_EQ(Error("boom").report(), "Error: boom\n"); }

TEST(ErrorReport, OneCauseIndentsFourSpaces) {
    Error e = Error("connection refused").context("cannot reach the host");
    EXPECT_EQ(e.report(), "Error: cannot reach the host\n\nCaused by:\n    connection refused\n");
}

// The report is written to the log: a line break in any of its texts (a
// path holding one) is escaped, so it cannot start a line of its own.
TEST(ErrorReport, SeveralCausesAreNumberedAndLineBreaksAreEscaped) {
    Error e = Error("inner\n[host] second line").context("middle").context("outer");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"middle", "inner\n[host] second line"}));
    EXPECT_EQ(e.report(),
              "Error: outer\n\nCaused by:\n"
              "    0: middle\n"
              "    1: inner\\n[host] second line\n");
    EXPECT_EQ(Error("x").context("at /data\n[host] listening").report(),
              "Error: at /data\\n[host] listening\n\nCaused by:\n    x\n");
}

TEST(ErrorContext, FileSystemBuildersNameThePathOverTheSystemError) {
    auto ec = std::make_error_code(std::errc::permission_denied);
    Error e = ctx_cannot_write(std::filesystem::path("/x/y.tmp"), ec);
    EXPECT_EQ(e.message(), "cannot write /x/y.tmp");
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_THAT(e.causes()[0], testing::HasSubstr("ermission denied"));

    Result<int> ok = 5;
    EXPECT_EQ(*ctx_cannot_read(ok, "/a"), 5);
    Result<int> bad = std::unexpected(Error("gone"));
    auto r = ctx_could_not_make(bad, "/exports");
    EXPECT_EQ(r.error().message(), "could not make /exports");
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{"gone"});
}

// A path is bytes: what is not UTF-8 is shown by each byte's value, so a
// line that names it stays text; valid text, spaces and accents stay as
// they are.
TEST(ErrorContext, PathsShowBytesThatAreNotUtf8ByTheirValue) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/d\xc3\xa9j\xc3\xa0 vu/data", "/home/d\xc3\xa9j\xc3\xa0 vu/data"},
        {"/tmp/d\xffta", "/tmp/d\\x{ff}ta"},
        {"/tmp/cut\xe2\x82/x", "/tmp/cut\\x{e2}\\x{82}/x"},
        {"/tmp/\xc0\xaf" "end", "/tmp/\\x{c0}\\x{af}end"},
    };
    for (const auto& [raw, shown] : cases) {
        EXPECT_EQ(display_path(raw), shown);
        EXPECT_EQ(ctx_cannot_write(std::filesystem::path(raw), std::make_error_code(std::errc::io_error)).message(),
                  "cannot write " + shown);
    }
}

TEST(Json, NestingPastTheLimitIsNotJson) {
    std::string ok = std::string(128, '[') + std::string(128, ']');
    std::string deep = std::string(129, '[') + std::string(129, ']');
    std::string very_deep = std::string(100000, '[');
    EXPECT_TRUE(json_parse(ok).has_value());
    auto r = json_parse(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), testing::HasSubstr("recursion limit exceeded"));
    EXPECT_FALSE(json_parse(very_deep).has_value());
    // Brackets inside strings do not count.
    EXPECT_TRUE(json_parse("\"" + std::string(1000, '[') + "\"").has_value());
    EXPECT_TRUE(json_parse(R"({"a":"\"[[[["})").has_value());
}

TEST(Json, RefusesByteOrderMarkAndTrailingText) {
    EXPECT_FALSE(json_parse("\xEF\xBB\xBF{}").has_value());
    EXPECT_FALSE(json_parse("{} x").has_value());
    EXPECT_FALSE(json_parse("").has_value());
    EXPECT_TRUE(json_parse(" {} ").has_value());
}

// Long texts are taken out of the reader's buffer rather than copied: the
// value, and each text after a long one, must read as the library reads them.
TEST(Json, LongTextsReadAsTheLibraryReadsThem) {
    const std::string a(5000, 'a'), b(70000, 'b'), c(4096, 'c');
    const std::vector<std::string> texts = {
        "\"" + a + "\"",
        "[\"" + a + "\",\"x\",\"" + b + "\",\"" + c + "\",\"short text over fifteen\"]",
        R"({"k":")" + a + R"(","n":[1,-2,2.5,true,null],"z":")" + b + R"("})",
        // Repeated members: the last one stands, long or short.
        R"({"k":")" + a + R"(","k":"y","m":"y","m":")" + b + R"("})",
        R"({")" + a + R"(":")" + b + R"(",")" + c + R"(":{"deep":[")" + a + R"("]}})",
        "[\"" + a + "\\n\\u00e9\"]",
    };
    for (const std::string& text : texts) {
        auto mine = json_parse(text);
        ASSERT_TRUE(mine.has_value()) << text.substr(0, 40);
        EXPECT_EQ(*mine, Json::parse(text)) << text.substr(0, 40);
    }
    // Faults after a long text keep the reader's own message.
    for (const std::string& bad : {"[\"" + a + "\",]", "{\"" + a + "\":1} x", "[\"" + a + "\""}) {
        auto mine = json_parse(bad);
        ASSERT_FALSE(mine.has_value());
        std::string theirs;
        try {
            Json ignored = Json::parse(bad);
        } catch (const Json::exception& e) {
            theirs = e.what();
        }
        EXPECT_TRUE(theirs.ends_with(mine.error().message())) << mine.error().message();
    }
}

TEST(Json, DumpNeverThrowsOnInvalidUtf8) {
    Json v = {{"k", std::string("a\xFF" "b")}};
    std::string out;
    EXPECT_NO_THROW(out = json_dump(v));
    EXPECT_EQ(out, "{\"k\":\"a\xEF\xBF\xBD" "b\"}");
    EXPECT_NO_THROW(json_pretty(v));
}

TEST(Json, PiecesMakeTheDumpAndCutLongTexts) {
    // Escapes, characters of two to four bytes and broken sequences, so the
    // cuts fall next to each of them as the text is shifted.
    std::string text;
    while (text.size() < 16 * kJsonPiece) text += "ab\"\\\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5\xFF\xE2\x82x";
    for (std::size_t shift : {0, 1, 2, 3, 5, 7, 11}) {
        SCOPED_TRACE(shift);
        const Json v = {{"a", std::string(shift, 'x') + text},
                        {"list", Json::array({1, -2, 2.5, nullptr, true, text.substr(shift)})},
                        {"z", ""}};
        std::string joined;
        std::size_t biggest = 0;
        json_dump_pieces(v, [&](std::string_view piece) {
            joined += piece;
            biggest = std::max(biggest, piece.size());
        });
        const std::string whole = json_dump(v);
        EXPECT_EQ(joined, whole);
        EXPECT_LE(biggest, 4 * kJsonPiece);  // of a text of some 40 pieces
    }
}

TEST(Json, NumberForms) {
    auto v = *json_parse(R"({"u":7,"s":-1,"f":7.0,"big":18446744073709551615})");
    EXPECT_TRUE(json_is_uint(v["u"]));
    EXPECT_FALSE(json_is_uint(v["s"]));
    EXPECT_FALSE(json_is_uint(v["f"]));
    EXPECT_TRUE(json_is_uint(Json(int64_t{3})));
    EXPECT_EQ(json_as_int(v["s"]), -1);
    EXPECT_EQ(json_as_int(v["big"]), std::nullopt);
    EXPECT_EQ(json_as_number(v["f"]), 7.0);
    EXPECT_EQ(json_as_number(Json("7")), std::nullopt);
    EXPECT_EQ(json_value_depth(*json_parse("[[1],{\"a\":[]}]")), 3);
    EXPECT_EQ(json_dump(*json_parse(R"({"b":1,"a":[1,2]})")), R"({"a":[1,2],"b":1})");
}

TEST(Json, FloatsAreWrittenInTheirShortestFormThatReadsBack) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.155734280072563, "0.155734280072563"},  // not 0.15573428007256301
        {0.1, "0.1"},
        {1e-5, "1e-5"},                            // not 1e-05
        {1.5e-7, "1.5e-7"},
        {1e20, "1e20"},
        {1.5e300, "1.5e300"},
        {5e-324, "5e-324"},
        {1.0, "1.0"},                              // a whole number keeps its fraction
        {-0.0, "-0.0"},
        {123456789.0, "123456789.0"},
        {0.78, "0.78"},
        {-2.5, "-2.5"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_dump(Json(c.value)), c.text);
        EXPECT_EQ(json_dump(OrderedJson(c.value)), c.text);
        if (std::isfinite(c.value)) {
            auto back = json_parse(c.text);
            ASSERT_TRUE(back);
            ASSERT_TRUE(back->is_number_float());
            EXPECT_EQ(back->get<double>(), c.value);
        }
    }
    // Inside documents, compact and pretty alike; integers stay integers.
    Json doc = {{"value", 0.155734280072563}, {"channel", 3}, {"gain", -1}, {"list", {1e-5, 2.0}}};
    EXPECT_EQ(json_dump(doc), R"({"channel":3,"gain":-1,"list":[1e-5,2.0],"value":0.155734280072563})");
    EXPECT_EQ(json_pretty(doc),
              "{\n  \"channel\": 3,\n  \"gain\": -1,\n  \"list\": [\n    1e-5,\n    2.0\n  ],\n"
              "  \"value\": 0.155734280072563\n}");
    EXPECT_EQ(json_pretty(Json::object()), "{}");
    EXPECT_EQ(json_pretty(Json{{"a", Json::array()}}), "{\n  \"a\": []\n}");
}

TEST(Unicode, OneReplacementRuleForBrokenSequences) {
    // One U+FFFD for a byte that cannot start a sequence, and one for the
    // longest start of a sequence that is broken off.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"a\xFF" "b", "a" + R + "b"},
        {"\xE2\x82", R},                          // cut off by the end
        {"\xE2\x82" "A", R + "A"},                // cut off by a letter
        {"\xF0\x9F\x98", R},
        {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", R + R},                      // overlong: neither byte can start
        {"\xED\xA0\x80", R + R + R},              // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},      // past U+10FFFF
        {"\xE0\x80\x80", R + R + R},              // overlong three-byte form
        {"\x80\x80", R + R},
        {R + "ok", R + "ok"},                     // a real U+FFFD stays one
        {R, R},
        {"\xC3\xA9" + R + "\xE2\x82\xAC", "\xC3\xA9" + R + "\xE2\x82\xAC"},
        {R + "\xFF", R + R},                     // a real one, then a broken byte
        {"\xFF" + R, R + R},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        EXPECT_EQ(utf8_valid(c.in), c.in == c.out);
        EXPECT_EQ(json_dump(Json(c.in)), "\"" + c.out + "\"");
        EXPECT_EQ(json_dump(OrderedJson(c.in)), "\"" + c.out + "\"");
    }
}

TEST(Unicode, FullCaseMappingAndSpace) {
    struct Case { std::string in, lower, upper; };
    for (const auto& c : std::vector<Case>{{"Straße", "straße", "STRASSE"},
                                           {"ÉCOLE", "école", "ÉCOLE"},
                                           {"İ", "i\xCC\x87", "İ"},
                                           {"ABC xyz", "abc xyz", "ABC XYZ"}}) {
        EXPECT_EQ(unicode_lower(c.in), c.lower) << c.in;
        EXPECT_EQ(unicode_upper(c.in), c.upper) << c.in;
    }
    EXPECT_EQ(trim_space("\xE2\x80\x83 \tab c\xC2\xA0\n"), "ab c");  // em space, NBSP
    EXPECT_EQ(trim_space("   "), "");
    // The end is trimmed alike whether the last byte is plain or not: ASCII
    // spaces and controls that are spaces go, other controls and a broken
    // sequence before a plain last character stay.
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"a\x0B", "a"}, {"a\x1F", "a\x1F"}, {"a\xC2\xA0", "a"}, {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},
             {"a\xE2\x80", "a\xE2\x80"}, {"\xE2\x80" "b", "\xE2\x80" "b"}, {"x", "x"}, {"", ""}})
        EXPECT_EQ(trim_space_end(in), out) << in;
    EXPECT_EQ(char_count("né😀"), 3u);
    EXPECT_EQ(take_chars("né😀x", 3), "né😀");
    EXPECT_EQ(drop_controls("a\x01" "b\xC2\x85" "c\x7F"), "abc");
    EXPECT_FALSE(utf8_valid("\xC0\xAF"));
    EXPECT_TRUE(utf8_valid("\xEF\xBF\xBD ok"));
}

TEST(SharedText, JsonStr) {
    Json v = {{"a", "  abc \t"}, {"n", 5}};
    EXPECT_EQ(json_str(v, "a"), "abc");
    EXPECT_EQ(json_str(v, "n"), "");
    EXPECT_EQ(json_str(v, "missing"), "");
    EXPECT_EQ(json_str(Json::array({1}), "a"), "");
}

TEST(SharedText, CleanTextAndPlainText) {
    EXPECT_EQ(clean_text("a\tb\nc", 100), "abc");
    EXPECT_EQ(clean_text("a\x01" "bcd", 3), "abc");
    EXPECT_EQ(clean_text(" ab  ", 3), "ab");
    EXPECT_EQ(clean_text("  ab  ", 3), "a");  // the cut counts the leading spaces
    EXPECT_EQ(clean_text("ééé", 2), "éé");
    EXPECT_EQ(json_clean_text(Json(1.5)), "1.5");
    EXPECT_EQ(json_clean_text(Json::array({1, 2})), "[1,2]");
    EXPECT_EQ(json_clean_text(Json(nullptr)), "");
    EXPECT_EQ(json_clean_text(Json(true)), "true");
    EXPECT_EQ(json_clean_text(Json(std::string(300, 'x'))), std::string(200, 'x'));

    EXPECT_FALSE(text_is_plain("", 5));
    EXPECT_TRUE(text_is_plain("abcde", 5));
    EXPECT_FALSE(text_is_plain("abcdef", 5));
    EXPECT_FALSE(text_is_plain("a\nb", 5));
    EXPECT_TRUE(text_is_plain(" a b ", 5));
}

TEST(SharedText, UrlEncodeAndQueryJoin) {
    EXPECT_EQ(url_encode(" /?=&~.-_"), "%20%2F%3F%3D%26~.-_");
    EXPECT_EQ(url_encode("é"), "%C3%A9");
    EXPECT_EQ(url_encode(""), "");
    EXPECT_EQ(query_join({{"a b", "c&d"}, {"x", "1 2"}}), "a%20b=c%26d&x=1%202");
    EXPECT_EQ(query_join({}), "");
}

TEST(SharedText, RandomHex) {
    EXPECT_EQ(random_hex(0), "");
    std::string a = random_hex(32), b = random_hex(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(LogLine, CutsLongTextsAfter200Characters) {
    EXPECT_EQ(log_cut(std::string(200, 'x')), std::string(200, 'x'));
    EXPECT_EQ(log_cut(std::string(4 << 20, 'x')), std::string(200, 'x') + "\u2026");
    // Characters, not bytes, and escaped as ever.
    std::string accents;
    for (int i = 0; i < 201; ++i) accents += "\u00e9";
    std::string want;
    for (int i = 0; i < 200; ++i) want += "\u00e9";
    EXPECT_EQ(log_cut(accents), want + "\u2026");
    EXPECT_EQ(log_cut("a\nb"), "a\\nb");
}

TEST(Json, ParsedBytesEstimatesTheValueTree) {
    EXPECT_LT(json_parsed_bytes(R"({"t":"ping","qid":1})"), 1024u);
    // A million small numbers: a 16-byte slot each, with the vector's room.
    std::string numbers = "[0";
    for (int i = 1; i < 1'000'000; ++i) numbers += ",0";
    numbers += "]";
    const std::size_t n = json_parsed_bytes(numbers);
    EXPECT_GT(n, 16u * 1'000'000);
    EXPECT_LT(n, 64u * 1'000'000);
    // Members cost a tree node and their name; long texts their characters.
    EXPECT_GT(json_parsed_bytes(R"({"a":1,"b":2,"c":3})"), 3 * 64u);
    EXPECT_GT(json_parsed_bytes("\"" + std::string(1000, 'x') + "\""), 1000u);
    // Counting stops once past the limit.
    EXPECT_LT(json_parsed_bytes(numbers, 1000), 1100u);
}

// The count made from the reader's own events: the scan must come to the
// same figure, telling names from values and reading escapes as the reader.
TEST(Json, ParsedBytesScanAgreesWithTheReader) {
    struct ReaderCount : nlohmann::json_sax<Json> {
        std::size_t bytes = sizeof(Json);
        std::vector<bool> in_array;
        static std::size_t block(std::size_t n) { return (n + 8 + 15) / 16 * 16; }
        static std::size_t text(std::size_t n) { return n > 15 ? block(n + 1) : 0; }
        bool add(std::size_t n) {
            bytes += n + (!in_array.empty() && in_array.back() ? 2 * sizeof(Json) : 0);
            return true;
        }
        bool null() override { return add(0); }
        bool boolean(bool) override { return add(0); }
        bool number_integer(number_integer_t) override { return add(0); }
        bool number_unsigned(number_unsigned_t) override { return add(0); }
        bool number_float(number_float_t, const string_t&) override { return add(0); }
        bool string(string_t& s) override { return add(block(sizeof(std::string)) + text(s.size())); }
        bool binary(binary_t&) override { return false; }
        bool start_object(std::size_t) override {
            add(block(sizeof(Json::object_t)));
            in_array.push_back(false);
            return true;
        }
        bool key(string_t& k) override {
            bytes += block(32 + sizeof(std::string) + sizeof(Json)) + text(k.size());
            return true;
        }
        bool end_object() override {
            in_array.pop_back();
            return true;
        }
        bool start_array(std::size_t) override {
            add(block(sizeof(Json::array_t)));
            in_array.push_back(true);
            return true;
        }
        bool end_array() override {
            in_array.pop_back();
            return true;
        }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    };
    const std::string long_name(40, 'k');
    const std::vector<std::string> texts = {
        R"({"a":"b","c":["d",{"e":"f"}],"g":{}})",
        R"([{"x":1},{"y":[]},"z",[["q"]]])",
        "{\"" + long_name + "\":\"" + long_name + "\",\"n\":[\"" + long_name + "\",\"" + long_name + "\"]}",
        // Escapes: one byte each, 1-3 for \u, four for a surrogate pair.
        R"(["\u00e9\u20ac\ud83d\ude00\n\"\\ and more than fifteen bytes", "\u0041\u0042\u0043\u0044\u0045\u0046\u0047\u0048"])",
        R"({"k,]}:\"": "v,]}:\" with brackets [{ inside", "e" : [ 1 , -2.5e3 , true , null , {} ] })",
        R"("just one text that is long enough")",
        "17",
    };
    for (const std::string& text : texts) {
        ReaderCount reader;
        ASSERT_TRUE(Json::sax_parse(text, &reader)) << text;
        EXPECT_EQ(json_parsed_bytes(text), reader.bytes) << text;
    }
}

TEST(LogLine, EscapesControlCharacters) {
    EXPECT_EQ(log_escape("a\nb\x01" "c\xC2\x85"), "a\\nb\\u{1}c\\u{85}");
    // The line and paragraph separators break a line in many viewers; their
    // neighbours (U+2027, U+202A) and a separator's bytes cut short stay.
    EXPECT_EQ(log_escape("a\u2028b\u2029c"), "a\\u{2028}b\\u{2029}c");
    EXPECT_EQ(log_escape("\u2027\u202A"), "\u2027\u202A");
    EXPECT_EQ(log_escape("x\xE2\x80"), "x\xE2\x80");
    EXPECT_EQ(log_cut("\u2028"), "\\u{2028}");
    std::vector<std::string> lines;
    log_set_sink([](std::string_view l, void* u) { static_cast<std::vector<std::string>*>(u)->emplace_back(l); },
                 &lines);
    logf("vault", "{} is encrypted now", "/x/obs.json");
    log_set_sink(nullptr, nullptr);
    EXPECT_EQ(lines, std::vector<std::string>{"[vault] /x/obs.json is encrypted now"});
}

// A spell: its first line is logged, the rest counted, and the count told at
// its end; with a longest length, the first line past it ends the spell and
// begins the next.
TEST(LogSpell, CountsASpellAndEndsItAtItsLongestLength) {
    using namespace std::chrono_literals;
    const auto t0 = LogSpell::Clock::time_point{} + 1000s;
    LogSpell open;
    EXPECT_TRUE(open.seen(t0).first);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(open.seen(t0 + 1h).first);  // no length: one spell
    EXPECT_EQ(open.end(), 5u);
    EXPECT_EQ(open.end(), 0u);
    EXPECT_TRUE(open.seen(t0).first);  // after an end, a new spell

    LogSpell timed(kPeerSpellLongest);
    EXPECT_EQ(kPeerSpellLongest, 60s);
    auto seen = timed.seen(t0);
    EXPECT_TRUE(seen.first);
    EXPECT_EQ(seen.ended, 0u);
    seen = timed.seen(t0 + 59s);
    EXPECT_FALSE(seen.first);
    EXPECT_EQ(seen.ended, 0u);
    seen = timed.seen(t0 + 60s);
    EXPECT_TRUE(seen.first);
    EXPECT_EQ(seen.ended, 2u);
    EXPECT_EQ(timed.end(), 1u);
}

TEST(LogSpell, PeerLinesTellTheirCountOnlyWhenSomeWereLeftOut) {
    using namespace std::chrono_literals;
    std::vector<std::string> lines;
    log_set_sink([](std::string_view l, void* u) { static_cast<std::vector<std::string>*>(u)->emplace_back(l); },
                 &lines);
    const auto t0 = LogSpell::Clock::time_point{} + 1000s;
    PeerLineSpell once("surface", "down on unknown control");
    EXPECT_TRUE(once.due(t0));
    once.end();  // a spell of one line: nothing more to say
    EXPECT_TRUE(lines.empty());
    PeerLineSpell many("surface", "down on unknown control");
    EXPECT_TRUE(many.due(t0));
    EXPECT_FALSE(many.due(t0 + 1s));
    EXPECT_FALSE(many.due(t0 + 2s));
    EXPECT_TRUE(many.due(t0 + 61s));  // the spell is told as the next begins
    EXPECT_FALSE(many.due(t0 + 62s));
    many.end();
    log_set_sink(nullptr, nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[surface] down on unknown control 3 times (only the first was logged)",
                         "[surface] down on unknown control 2 times (only the first was logged)"}));
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
    TempDir dir;
    auto target = dir.path() / "f.json";
    ASSERT_TRUE(atomic_write(target, "old").has_value());
    ASSERT_TRUE(atomic_write(target, "new", 0600).has_value());
    EXPECT_EQ(*read_file(target), "new");
    EXPECT_FALSE(std::filesystem::exists(tmp_path_for(target)));
    EXPECT_EQ(read_file(dir.path() / "none").error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(AtomicWrite, FailureLeavesTheOldFileIntact) {
    TempDir dir;
    auto target = dir.path() / "f.json";
    ASSERT_TRUE(atomic_write(target, "old").has_value());
    // A folder where the temporary file must go makes the write fail.
    std::filesystem::create_directory(tmp_path_for(target));
    auto r = atomic_write(target, "new");
    ASSERT_FALSE(r.has_value());
    // The file the user knows is named, never the temporary one.
    EXPECT_EQ(r.error().message(), "cannot write " + target.string());
    EXPECT_EQ(*read_file(target), "old");
}

TEST(AtomicWrite, TheTemporaryFileIsMadeNewAndNeverThroughALink) {
    TempDir dir;
    auto target = dir.path() / "f.json";
    auto victim = dir.path() / "victim";
    ASSERT_TRUE(atomic_write(victim, "precious").has_value());
    // A link where the temporary file goes: removed, never written through.
    std::filesystem::create_symlink(victim, tmp_path_for(target));
    ASSERT_TRUE(atomic_write(target, "new").has_value());
    EXPECT_EQ(*read_file(victim), "precious");
    EXPECT_EQ(*read_file(target), "new");
    EXPECT_FALSE(std::filesystem::is_symlink(target));

    // What cannot be removed there is not written over either.
    std::filesystem::create_directory(tmp_path_for(target));
    auto made = write_new_file(tmp_path_for(target), "x");
    ASSERT_FALSE(made);
    EXPECT_FALSE(made.error().created);
    EXPECT_EQ(made.error().ec, std::errc::file_exists);
}

TEST(AtomicWrite, WritesFromSeveralThreadsNeverShareATemporaryFile) {
    TempDir dir;
    auto target = dir.path() / "f.json";
    std::vector<std::string> bodies;
    for (int t = 0; t < 4; ++t) bodies.emplace_back(size_t{20000}, static_cast<char>('a' + t));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                if (!atomic_write(target, bodies[t])) ++failures;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // The file is always one writer's whole text.
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), *read_file(target)), bodies.end());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(CreateDirs, MakesMissingParentsWithMode) {
    TempDir dir;
    auto deep = dir.path() / "a" / "b" / "c";
    ASSERT_TRUE(create_dirs(deep, 0700).has_value());
    struct stat st{};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(create_dirs(deep).has_value());
}

// A file read again and again from outside is taken only as a small regular
// file: a FIFO with no writer, a device or a folder answers at once, and the
// size is judged before a byte is read.
TEST(ReadSmallFile, OnlyRegularFilesUpToTheLimit) {
    using Kind = SmallReadFailure::Kind;
    TempDir dir;
    const auto p = [&](const char* name) { return dir.path() / name; };
    std::ofstream(p("eight")) << "12345678";
    ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(p("folder"));
    // Sparse: judged by its size, never read.
    { std::ofstream(p("huge")) << ""; }
    std::filesystem::resize_file(p("huge"), std::uintmax_t(1) << 32);
    struct Case {
        std::filesystem::path path;
        std::size_t most;
        std::optional<std::string> bytes;
        Kind kind;
    };
    const Case cases[] = {
        {p("eight"), 8, "12345678", Kind::system},
        {p("eight"), 7, std::nullopt, Kind::too_large},
        {p("huge"), 1 << 20, std::nullopt, Kind::too_large},
        {p("fifo"), 1 << 20, std::nullopt, Kind::not_regular},
        {p("folder"), 1 << 20, std::nullopt, Kind::not_regular},
        {"/dev/zero", 1 << 20, std::nullopt, Kind::not_regular},
        {p("missing"), 1 << 20, std::nullopt, Kind::system},
    };
    for (const Case& c : cases) {
        auto got = read_small_file(c.path, c.most);
        if (c.bytes) {
            ASSERT_TRUE(got) << c.path;
            EXPECT_EQ(*got, *c.bytes);
            continue;
        }
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error().kind, c.kind) << c.path;
    }
    EXPECT_EQ(read_small_file(p("missing"), 1).error().ec, std::errc::no_such_file_or_directory);
}
