/*
 * Tests feedback bytecode at three levels: hand-written bytes run by the VM, expressions compiled,
 * checked and then run, and bytes given to the checker alone. VmRun supplies slot values and
 * records which slots a program asks for, while result() turns a run into one string so that
 * tables can hold outcomes and errors side by side. The three-valued logic functions are also
 * called directly, because the VM's final bool cannot tell missing from false.
 */
#include <bit>
#include <cmath>
#include <limits>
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
using test::pushf;
using V = FeedbackValue;
const double kNaN = std::numeric_limits<double>::quiet_NaN();


// Runs with slot i answering values[i] (missing beyond), counting the loads.
struct VmRun {
    std::vector<V> values;
    std::vector<std::uint16_t> loaded;
    // The lambda holds a pointer to this object, so the loads add up in `loaded` over repeated
    // runs of the same VmRun.
    std::expected<bool, std::string> operator()(const Bytes& bytes) {
        auto load = [this](std::uint16_t slot) {
            loaded.push_back(slot);
            return slot < values.size() ? values[slot] : V::missing();
        };
        return expr_vm(bytes, load);
    }
};

// Gives the error text when the run fails, otherwise "true" or "false". The VmRun is a temporary,
// so a test that needs the recorded loads must make its own.
std::string result(const Bytes& bytes, std::vector<V> values = {}) {
    auto r = VmRun{std::move(values), {}}(bytes);
    if (!r) return r.error();
    return *r ? "true" : "false";
}

TEST(FeedbackVm, Results) {
    // These fragments carry no END, so cat() can join them in front of an operator; an END inside
    // one would stop the program there.
    const Bytes T{5, 1}, F{5, 0}, M{1, 9, 0};  // M loads a slot with no value
    struct Case { Bytes bytes; std::string want; };
    // The final NOT is what exposes a missing result. If M AND T gave false, NOT would turn it
    // into "true"; the expected "false" shows that the value stayed missing. In the same way, NaN
    // counts as true when read as a condition, so NOT of it is "false".
    std::vector<Case> cases = {
        {{}, "false"},
        {{0}, "false"},
        {{5, 1, 0}, "true"},
        {{5, 7}, "true"},  // no END: the end of the bytes stops too
        {cat({pushf(0.0f), {0}}), "false"},
        {cat({pushf(-0.0f), {0}}), "false"},
        {cat({pushf(std::numeric_limits<float>::quiet_NaN()), {0}}), "true"},
        {cat({pushf(2.5f), {0}}), "true"},
        {{5, 1, 5, 0, 0}, "false"},  // only the top counts
        {cat({pushf(0.0f), {12, 0}}), "true"},
        {cat({pushf(-0.0f), {12, 0}}), "true"},
        {cat({pushf(5.0f), {12, 0}}), "false"},
        {cat({pushf(std::numeric_limits<float>::quiet_NaN()), {12, 0}}), "false"},
        {cat({T, {12}}), "false"},
        // Three-valued AND and OR; a missing result reads as false, and NOT keeps it missing.
        {cat({M, F, {10}}), "false"},
        {cat({M, T, {10}}), "false"},
        {cat({M, T, {10, 12}}), "false"},
        {cat({M, T, {11}}), "true"},
        {cat({F, M, {11}}), "false"},
        {cat({F, M, {11, 12}}), "false"},
        {cat({T, T, {10}}), "true"},
        {cat({F, F, {11}}), "false"},
        {cat({pushf(3.0f), T, {10}}), "true"},
        // Comparisons: bools are 1.0 / 0.0, missing stays missing, NaN is IEEE.
        {cat({T, pushf(1.0f), {13}}), "true"},
        {cat({F, pushf(1.0f), {6}}), "true"},
        {cat({M, pushf(1.0f), {13}}), "false"},
        {cat({M, pushf(1.0f), {13, 12}}), "false"},
        {cat({pushf(2.0f), pushf(2.0f), {7}}), "true"},
        {cat({pushf(2.0f), pushf(3.0f), {8}}), "false"},
        {cat({pushf(3.0f), pushf(2.0f), {9}}), "true"},
        {cat({pushf(3.0f), pushf(2.0f), {14}}), "true"},
        {cat({pushf(std::numeric_limits<float>::quiet_NaN()), pushf(1.0f), {13}}), "false"},
        {cat({pushf(std::numeric_limits<float>::quiet_NaN()), pushf(1.0f), {14}}), "true"},
        {cat({pushf(std::numeric_limits<float>::quiet_NaN()), pushf(1.0f), {8}}), "false"},
        // END stops before anything after it, even an unknown opcode.
        {{5, 1, 0, 3}, "true"},
        {{0, 255}, "false"},
        // Errors.
        {{10}, "stack underflow"},
        {{5, 1, 13}, "stack underflow"},
        {{12}, "stack underflow"},
        {{3}, "unknown opcode 3"},
        {{255}, "unknown opcode 255"},
        {{5, 1, 15}, "unknown opcode 15"},
        {{4, 0, 0}, "truncated bytecode (PUSHF operand)"},
        {{5}, "truncated bytecode (PUSHB operand)"},
        {{1, 0}, "truncated bytecode (LOADF operand)"},
        {{2}, "truncated bytecode (LOADB operand)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(result(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
    }
}

TEST(FeedbackVm, LoadsTakeOnlyTheirKindAndRunInProgramOrder) {
    // One opcode byte, the slot as two little-endian bytes, then END: both read slot 0, the first
    // as a number and the second as a bool.
    const Bytes loadf0{1, 0, 0, 0}, loadb0{2, 0, 0, 0};
    EXPECT_EQ(result(loadf0, {V::of_number(2)}), "true");
    EXPECT_EQ(result(loadf0, {V::of_bool(true)}), "false");  // a bool where a number is read: missing
    EXPECT_EQ(result({1, 0, 0, 12, 0}, {V::of_bool(true)}), "false");
    EXPECT_EQ(result(loadb0, {V::of_bool(true)}), "true");
    EXPECT_EQ(result(loadb0, {V::of_number(1)}), "false");

    // Kept in a named variable because the recorded loads are compared after the run.
    VmRun run{{V::of_number(1), V::of_number(2), V::of_number(3)}, {}};
    // slot 258 (little-endian 02 01) then slot 1 then slot 0; beyond the list is missing.
    auto r = run({1, 2, 1, 1, 1, 0, 10, 1, 0, 0, 10, 0, 1, 7, 7});
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    // Both later loads still happen although the first operand is already missing, so AND does not
    // cut evaluation short. The load of slot 1799 (7, 7) after END never runs.
    EXPECT_EQ(run.loaded, (std::vector<std::uint16_t>{258, 1, 0}));
}

TEST(FeedbackVm, LongProgramsUseAGrowingStack) {
    Bytes many;
    // Each round adds one PUSHB true, so 5000 values are on the stack when the bytes run out.
    for (int i = 0; i < 5000; ++i) many.insert(many.end(), {5, 1});
    EXPECT_EQ(result(many), "true");
    // Each AND takes two values and leaves one, so 4999 of them bring 5000 down to a single
    // result; one more would underflow.
    for (int i = 0; i < 4999; ++i) many.push_back(10);
    many.push_back(0);
    EXPECT_EQ(result(many), "true");
}

TEST(FeedbackVm, CompiledExpressionsEndToEnd) {
    class Resolver : public FeedbackKeyResolver {
    public:
        std::vector<std::string> keys;
        FeedbackKeyKind key_kind(std::string_view key) const override {
            // The kind comes from the first letter alone, so bool keys in the cases below must
            // start with "b" and number keys must not.
            return key.starts_with("b") ? FeedbackKeyKind::Bool : FeedbackKeyKind::Number;
        }
        std::optional<std::uint16_t> key_slot(std::string_view key) override {
            // A key used twice keeps its slot: "n > 1 and n < 5" needs one value, not two. New
            // keys take slots in order of first use, which is the order of each case's values.
            return slot_list_intern(keys, key);
        }
    };
    struct Case { std::string text; std::vector<V> values; bool want; };
    std::vector<Case> cases = {
        {"n > 1 and n < 5", {V::of_number(3)}, true},
        {"n > 1 and n < 5", {V::of_number(5)}, false},
        {"x == 0.1", {V::of_number(0.1)}, false},  // the literal is the nearest float
        {"x == 16777216", {V::of_number(16777216)}, true},
        {"x == 1", {}, false},
        {"not (x == 1)", {}, false},
        {"b1 or b2", {V::missing(), V::of_bool(true)}, true},
        {"not b1 and b2", {V::of_bool(false), V::of_bool(true)}, true},
        {"x >= -2.5", {V::of_number(-2.5)}, true},
    };
    for (const auto& c : cases) {
        // A new resolver for each case starts the slots at 0 again, in step with that case's
        // values.
        Resolver r;
        auto bytes = expr_compile(c.text, r);
        ASSERT_TRUE(bytes) << bytes.error();
        // Passing the number of interned keys makes the check refuse a slot that the resolver did
        // not hand out.
        ASSERT_TRUE(expr_bytecode_check(*bytes, r.keys.size())) << c.text;
        EXPECT_EQ(result(*bytes, c.values), c.want ? "true" : "false") << c.text;
    }
}

// Operands may be numbers, but a result that is not missing is a bool: NaN AND true gives true,
// not NaN. Negative zero counts as false.
TEST(FeedbackValueLogic, NotAndOr) {
    EXPECT_EQ(feedback_not(V::missing()), V::missing());
    EXPECT_EQ(feedback_not(V::of_number(kNaN)), V::of_bool(false));
    EXPECT_EQ(feedback_and(V::of_number(kNaN), V::of_bool(true)), V::of_bool(true));
    EXPECT_EQ(feedback_and(V::missing(), V::of_bool(true)), V::missing());
    EXPECT_EQ(feedback_or(V::missing(), V::of_number(0)), V::missing());
    EXPECT_EQ(feedback_or(V::of_number(-0.0), V::of_bool(false)), V::of_bool(false));
}

TEST(BytecodeCheck, OpcodesAndRefusals) {
    using Ops = std::vector<std::uint8_t>;
    // An empty `want` means the program is accepted; `ops` then lists its opcodes in order without
    // operands, up to and including END.
    struct Case { Bytes bytes; std::string want; Ops ops; };
    std::vector<Case> cases = {
        {{}, "", {}},
        {{1, 0, 0, 12, 0}, "", {1, 12, 0}},
        {{0, 3}, "", {0}},
        {{10}, "", {10}},  // the checker does not follow the stack
        {cat({pushf(1.0f), {5, 0, 2, 1, 0, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0}}), "",
         {4, 5, 2, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0}},
        {{3}, "unknown opcode 3", {}},
        {{5, 1, 3, 0}, "unknown opcode 3", {}},
        {{15}, "unknown opcode 15", {}},
        {{255}, "unknown opcode 255", {}},
        {{5}, "truncated bytecode (opcode 5 operand)", {}},
        {{4, 0, 0}, "truncated bytecode (opcode 4 operand)", {}},
        {{4, 0, 0, 0}, "truncated bytecode (opcode 4 operand)", {}},
        {{1, 0}, "truncated bytecode (opcode 1 operand)", {}},
        {{12, 2, 0}, "truncated bytecode (opcode 2 operand)", {}},
    };
    for (const auto& c : cases) {
        // Each case runs on an exact-size heap copy so a read past the end
        // would be caught by the sanitizers of the fuzz build.
        auto copy = std::make_unique<std::uint8_t[]>(c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
        // The braces pair the pointer with the exact length, so the checker must rely on that
        // length to find a cut-off operand.
        auto r = expr_bytecode_check({copy.get(), c.bytes.size()});
        if (c.want.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.ops);
        } else {
            ASSERT_FALSE(r) << ::testing::PrintToString(c.bytes);
            EXPECT_EQ(r.error(), c.want);
        }
    }
}

TEST(BytecodeCheck, SlotsOutOfRange) {
    const Bytes prog{1, 1, 0, 2, 0, 1, 10, 0};  // slots 1 and 256
    EXPECT_TRUE(expr_bytecode_check(prog));
    // The limit is a count, not the highest slot: slot 256 needs 257 slots, and with 256 the last
    // valid one is 255.
    EXPECT_TRUE(expr_bytecode_check(prog, 257));
    auto r = expr_bytecode_check(prog, 256);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "slot 256 out of range (256 slots)");
    // Both loads are out of range here; the error names the first in program order.
    EXPECT_EQ(expr_bytecode_check(prog, 1).error(), "slot 1 out of range (1 slots)");
    // A count of 0 is a real limit that refuses the first load, unlike leaving the argument out,
    // which sets none.
    EXPECT_EQ(expr_bytecode_check(prog, 0).error(), "slot 1 out of range (0 slots)");
    // A load after END is not looked at.
    EXPECT_TRUE(expr_bytecode_check(Bytes{0, 1, 9, 9}, 0));
}

}  // namespace
}  // namespace morvik
