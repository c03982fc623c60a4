/*
 * Exercises the expression lexer and compiler through their public functions, comparing tokens,
 * bytecode and error texts exactly. ListResolver plays the key schema: it knows a fixed set of
 * keys and numbers them with slot_list_intern, so a fresh one starts at slot 0 and the expected
 * bytes follow from the order of keys in the text. Later tests reuse or prefill one resolver to
 * watch the numbering itself, and the last one pushes nesting past its limit.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir/bytecode.hpp"
#include "ir/expr.hpp"
#include "program_bytes.hpp"

namespace morvik {
namespace {

using test::Bytes;
using test::cat;
const auto f32 = test::pushf;
using TK = FeedbackToken::Kind;

// A key schema of a few keys, numbered by a plain key list.
class ListResolver : public FeedbackKeyResolver {
public:
    // std::less<> allows lookup by string_view without building a string. The tests lean on the
    // kinds: "nope" and "True" are absent, and media.title is the one Text key.
    std::map<std::string, FeedbackKeyKind, std::less<>> kinds = {
        {"a", FeedbackKeyKind::Number},       {"n", FeedbackKeyKind::Number},
        {"x", FeedbackKeyKind::Number},       {"A", FeedbackKeyKind::Bool},
        {"B", FeedbackKeyKind::Bool},         {"C", FeedbackKeyKind::Bool},
        {"obs.connected", FeedbackKeyKind::Bool}, {"mixer.ch.3.muted", FeedbackKeyKind::Bool},
        {"stats.cpu", FeedbackKeyKind::Number},  {"media.title", FeedbackKeyKind::Text},
    };
    // Position is the slot number; the slot tests read this list and also fill it in advance.
    std::vector<std::string> keys;

    FeedbackKeyKind key_kind(std::string_view key) const override {
        auto it = kinds.find(key);
        return it == kinds.end() ? FeedbackKeyKind::NotAKey : it->second;
    }
    std::optional<std::uint16_t> key_slot(std::string_view key) override {
        return slot_list_intern(keys, key);
    }
};


// Each call gets its own resolver, so no case sees keys from another. A text that compiles gives
// "(compiled)", which lets the same check serve for success and failure.
std::string compile_error(std::string_view text) {
    ListResolver r;
    auto out = expr_compile(text, r);
    return out ? "(compiled)" : out.error();
}

// The text need not be a valid expression, since expr_lex knows no grammar; it runs through both
// spellings of the logical operators and the one- and two-character comparisons side by side.
TEST(ExprLex, Tokens) {
    auto t = expr_lex("!(a!=1)&&b||c and d or not e <= -2.5 >= 3. < > == true false AND x_1.y");
    ASSERT_TRUE(t) << t.error();
    std::vector<TK> kinds;
    for (const auto& tok : *t) kinds.push_back(tok.kind);
    EXPECT_EQ(kinds, (std::vector<TK>{TK::Not, TK::LParen, TK::Key, TK::Ne, TK::Num, TK::RParen, TK::And,
                                      TK::Key, TK::Or, TK::Key, TK::And, TK::Key, TK::Or, TK::Not, TK::Key,
                                      TK::Le, TK::Num, TK::Ge, TK::Num, TK::Lt, TK::Gt, TK::EqEq, TK::True,
                                      TK::False, TK::Key, TK::Key}));
    EXPECT_EQ((*t)[16].num, -2.5);
    // A trailing point is accepted: "3." has its one digit.
    EXPECT_EQ((*t)[18].num, 3.0);
    EXPECT_EQ((*t)[24].key, "AND");
    EXPECT_EQ((*t)[25].key, "x_1.y");

    // No exponent: 1e5 is a number and a key; the minus belongs to the number.
    auto e = expr_lex("1e5 x -1 -.5");
    ASSERT_TRUE(e);
    // The five are 1, e5, x, -1 and -.5; a number needs no digit before its point once a minus has
    // started it.
    ASSERT_EQ(e->size(), 5u);
    EXPECT_EQ((*e)[1], (FeedbackToken{TK::Key, 0.0, "e5"}));
    EXPECT_EQ((*e)[3], (FeedbackToken{TK::Num, -1.0, ""}));
    EXPECT_EQ((*e)[4], (FeedbackToken{TK::Num, -0.5, ""}));
    // Numbers beyond the double range read as a decimal reader rounds them.
    auto big = expr_lex(std::string(400, '9') + " -" + std::string(400, '9') + " 0." + std::string(400, '0') + "1");
    ASSERT_TRUE(big);
    EXPECT_EQ((*big)[0].num, std::numeric_limits<double>::infinity());
    EXPECT_EQ((*big)[1].num, -std::numeric_limits<double>::infinity());
    // The only nonzero digit stands after the point, so out of range here means too small and
    // gives zero.
    EXPECT_EQ((*big)[2].num, 0.0);
}

TEST(ExprCompile, EveryErrorTextExactly) {
    // Starts with the closing quote of the key name, so a case puts just the opening quote and the
    // name before it.
    const std::string not_key =
        "' is not a state key (see PROTOCOL.md section 2.2) -- a bare word or a misspelled name here is "
        "usually a typo'd operand";
    struct Case { std::string text, error; };
    // Lexer failures win over parser ones: "zz=1" complains of the '=' and not of the unknown key.
    // In "(a == 1 n" the inner expression ends before n, so the missing ')' is reported rather
    // than trailing tokens. A truncated or invalid UTF-8 sequence shows as U+FFFD, a whole one as
    // itself.
    std::vector<Case> cases = {
        {"", "empty feedback expression"},
        {"   ", "empty feedback expression"},
        {"\t", "empty feedback expression"},
        {"a=1", "single '=' in feedback expression (use '==')"},
        {"zz=1", "single '=' in feedback expression (use '==')"},
        {"A & B", "single '&' (use '&&' or 'and')"},
        {"A | B", "single '|' (use '||' or 'or')"},
        {"A\n", "unexpected character '\n' in feedback expression"},
        {"A\r", "unexpected character '\r' in feedback expression"},
        {".5", "unexpected character '.' in feedback expression"},
        {"a == \"x\"", "unexpected character '\"' in feedback expression"},
        {"a, b", "unexpected character ',' in feedback expression"},
        {"\xC3\xA9t\xC3\xA9", "unexpected character '\xC3\xA9' in feedback expression"},
        {"a > \xE2\x82\xAC", "unexpected character '\xE2\x82\xAC' in feedback expression"},
        {"a > \xFF", "unexpected character '\xEF\xBF\xBD' in feedback expression"},
        {"a > \xE2\x82", "unexpected character '\xEF\xBF\xBD' in feedback expression"},
        {"1.2.3", "bad number '1.2.3'"},
        {"-", "bad number '-'"},
        {"a > -", "bad number '-'"},
        {"a > --1", "bad number '-'"},
        {"x -1", "trailing tokens in feedback expression"},
        // A minus sign starts a number even when a space follows it.
        {"x - 1", "bad number '-'"},
        {"a b", "trailing tokens in feedback expression"},
        {"a < n < x", "trailing tokens in feedback expression"},
        {"1 2", "trailing tokens in feedback expression"},
        {"(a == 1", "missing ')'"},
        {"(a == 1 n", "missing ')'"},
        {"a == )", "unexpected token Some(RParen) in feedback expression"},
        {"a ==", "unexpected token None in feedback expression"},
        {"and a", "unexpected token Some(And) in feedback expression"},
        {"A or or B", "unexpected token Some(Or) in feedback expression"},
        {"not", "unexpected token None in feedback expression"},
        {"a < <= 1", "unexpected token Some(Le) in feedback expression"},
        {"()", "unexpected token Some(RParen) in feedback expression"},
        {"True", "'True" + not_key},
        {"obs.conected", "'obs.conected" + not_key},
        {"media.title == 1",
         "'media.title' holds a string, and v1 feedback has no string operations (LOADS is reserved, "
         "unimplemented). For voice indicators bind to persona.ch.<n>.live instead"},
        // A lexer error comes before any parsing.
        {"((( a & b", "single '&' (use '&&' or 'and')"},
    };
    for (const auto& c : cases) EXPECT_EQ(compile_error(c.text), c.error) << "text: " << c.text;
}

// "A or B and C" reads: 2 0 0, 2 1 0 and 2 2 0 load the Bool keys in slots 0 to 2, then 10 is and,
// 11 is or, and 0 ends. Number keys load with 1, and 5 pushes the bool given in the next byte; f32
// supplies the bytes of a number push.
TEST(ExprCompile, ByteFormat) {
    const Bytes not_op{12}, and_op{10}, or_op{11}, end{0};
    struct Case { std::string text; Bytes bytes; };
    std::vector<Case> cases = {
        {"A and not B", {2, 0, 0, 2, 1, 0, 12, 10, 0}},
        {"not A and B", {2, 0, 0, 12, 2, 1, 0, 10, 0}},
        {"A or B and C", {2, 0, 0, 2, 1, 0, 2, 2, 0, 10, 11, 0}},
        {"A || B && !C", {2, 0, 0, 2, 1, 0, 2, 2, 0, 12, 10, 11, 0}},
        {"A or B or C", {2, 0, 0, 2, 1, 0, 11, 2, 2, 0, 11, 0}},
        {"n > 1 and n < 5", cat({{1, 0, 0}, f32(1), {9}, {1, 0, 0}, f32(5), {6, 10, 0}})},
        {"1 == 1", cat({f32(1), f32(1), {13, 0}})},
        {"x>-1", cat({{1, 0, 0}, f32(-1), {9, 0}})},
        {"a <= 2 or a >= 3 or a != 0", cat({{1, 0, 0}, f32(2), {7}, {1, 0, 0}, f32(3), {8, 11},
                                            {1, 0, 0}, f32(0), {14, 11, 0}})},
        {"true == false", {5, 1, 5, 0, 13, 0}},
        {"not a == 1", cat({{1, 0, 0, 12}, f32(1), {13, 0}})},
        {"not (a == 1)", cat({{1, 0, 0}, f32(1), {13, 12, 0}})},
        {"obs.connected and mixer.ch.3.muted", {2, 0, 0, 2, 1, 0, 10, 0}},
        {"x == 0.1", cat({{1, 0, 0}, f32(0.1f), {13, 0}})},
        {"x == 16777216", cat({{1, 0, 0}, f32(16777216.0f), {13, 0}})},
    };
    for (const auto& c : cases) {
        // A new resolver per case, or the slots in the expected bytes would depend on the cases
        // before.
        ListResolver r;
        auto out = expr_compile(c.text, r);
        ASSERT_TRUE(out) << c.text << ": " << out.error();
        EXPECT_EQ(*out, c.bytes) << c.text;
    }
}

TEST(ExprCompile, NumbersNarrowToFloatWithoutOverflow) {
    // Rounding to the nearest float, and to infinity only past the midpoint
    // between the largest float and 2^128.
    struct Case { std::string text; float value; };
    const float inf = std::numeric_limits<float>::infinity();
    const float fmax = std::numeric_limits<float>::max();
    // The third value lies above the largest float yet below the midpoint, so it comes back to the
    // largest float; the fifth is the midpoint itself and goes to infinity. The 400 nines are
    // already infinite as a double, unlike 1 with 50 zeros.
    std::vector<Case> cases = {
        {"1" + std::string(50, '0'), inf},
        {"-1" + std::string(50, '0'), -inf},
        {"340282356000000000000000000000000000000", fmax},
        {"-340282350000000000000000000000000000000", -fmax},
        {"340282356779733661637539395458142568448", inf},
        {std::string(400, '9'), inf},
    };
    for (const auto& c : cases) {
        ListResolver r;
        auto out = expr_compile(c.text, r);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, cat({f32(c.value), {0}})) << c.text;
    }
}

TEST(ExprCompile, SlotsFirstUseAndKeysOfFailedTextsStay) {
    ListResolver r;
    ASSERT_TRUE(expr_compile("n > 1 and A and n < 5 or B", r));
    // n is used twice but numbered once, at its first use.
    EXPECT_EQ(r.keys, (std::vector<std::string>{"n", "A", "B"}));
    EXPECT_FALSE(expr_compile("C and nope", r));
    // C took slot 3 before nope was refused, and nothing takes it back.
    EXPECT_EQ(r.keys, (std::vector<std::string>{"n", "A", "B", "C"}));

    SlotTable table;
    EXPECT_EQ(slot_table_intern(table, "p"), 0);
    EXPECT_EQ(slot_table_intern(table, "q"), 1);
    EXPECT_EQ(slot_table_intern(table, "p"), 0);
    EXPECT_EQ(table.keys, (std::vector<std::string>{"p", "q"}));
}

// A resolver whose numbering is already full: the compile must fail rather
// than wrap round onto slot 0.
TEST(ExprCompile, SlotNumberingFullIsAnError) {
    ListResolver r;
    for (std::size_t i = 0; i < kFeedbackMaxSlots; ++i) r.keys.push_back("k" + std::to_string(i));
    EXPECT_EQ(slot_list_intern(r.keys, "k65535"), 65535);
    EXPECT_EQ(slot_list_intern(r.keys, "a"), std::nullopt);
    EXPECT_EQ(r.keys.size(), kFeedbackMaxSlots);
    // The same text compiles with an empty numbering, so the failure below comes from the full one
    // alone.
    EXPECT_EQ(compile_error("a > 1"), "(compiled)");
    auto out = expr_compile("a > 1", r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "too many state keys: 'a' does not fit in the 65536 slots of a feedback numbering");

    SlotTable table;
    for (std::size_t i = 0; i < kFeedbackMaxSlots; ++i)
        ASSERT_EQ(slot_table_intern(table, "k" + std::to_string(i)), i);
    // Known keys are still found when the table is full; only new ones are refused.
    EXPECT_EQ(slot_table_intern(table, "k1"), 1);
    EXPECT_EQ(slot_table_intern(table, "one.more"), std::nullopt);
    EXPECT_EQ(table.keys.size(), kFeedbackMaxSlots);
}

TEST(ExprCompile, DeepNestingIsRefusedNotACrash) {
    auto deep = [](int n) {
        return std::string(n, '(') + "A" + std::string(n, ')');
    };
    std::string nots;
    for (int i = 0; i < 100000; ++i) nots += "not ";
    // The limit itself is accepted and one more is not, as the compiler tests ++depth_ >
    // kFeedbackMaxDepth.
    EXPECT_EQ(compile_error(deep(kFeedbackMaxDepth)), "(compiled)");
    EXPECT_EQ(compile_error(deep(kFeedbackMaxDepth + 1)), "feedback expression nested too deeply");
    EXPECT_EQ(compile_error(deep(100000)), "feedback expression nested too deeply");
    // Each "not" recurses through unary(), which counts on the same depth_ as parentheses.
    EXPECT_EQ(compile_error(nots + "A"), "feedback expression nested too deeply");
}

}  // namespace
}  // namespace morvik
