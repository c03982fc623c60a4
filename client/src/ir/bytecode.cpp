#include "ir/bytecode.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>

namespace morvik {
namespace {

using Kind = FeedbackValue::Kind;

// Truth as AND and OR see it: 1 true, 0 false, -1 unknown.
int truth(const FeedbackValue& v) {
    switch (v.kind) {
        case Kind::Bool: return v.boolean ? 1 : 0;
        case Kind::Number: return v.number != 0.0 ? 1 : 0;  // NaN != 0: true
        case Kind::Missing: break;
    }
    return -1;
}

std::uint16_t read_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

double read_f32(const std::uint8_t* p) {
    std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                         (static_cast<std::uint32_t>(p[2]) << 16) |
                         (static_cast<std::uint32_t>(p[3]) << 24);
    return static_cast<double>(std::bit_cast<float>(bits));
}

std::string with_number(const char* prefix, std::size_t n, const char* suffix = "") {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    std::string out(prefix);
    out.append(buf, r.ptr);
    out += suffix;
    return out;
}

std::string unknown_opcode(std::uint8_t op) { return with_number("unknown opcode ", op); }

// A stack cell. A bool is kept as the number 1.0 or 0.0 with its own kind,
// which is what comparisons read, and what truth and NOT need: both are
// "number != 0" for a bool and a number alike. The fields are always written
// and read one by one (never as one 16-byte copy), which keeps the CPU's
// store forwarding working in this tight loop.
struct Cell {
    double n;
    Kind k;
};

inline void set_bool(Cell& c, bool b) {
    c.n = b ? 1.0 : 0.0;
    c.k = Kind::Bool;
}

// Truth for AND and OR: 1 true, 0 false, -1 unknown.
inline int cell_truth(const Cell& c) { return c.k == Kind::Missing ? -1 : (c.n != 0.0 ? 1 : 0); }

// `stack` has room for every value the bytes can push: each pushing
// instruction is at least two bytes long.
//
// Dispatch is threaded (each handler jumps straight to the next one through
// its own indirect branch): with one shared switch jump the branch predictor
// sees every opcode at the same place, which made a 13-instruction condition
// about twice as slow.
std::expected<bool, std::string> run(std::span<const std::uint8_t> bytes, FeedbackLoader load,
                                     Cell* stack) {
    static constexpr auto kTable = [] {
        std::array<std::uint8_t, 256> t{};
        for (std::size_t i = 0; i <= kFeedbackOpLast; ++i) t[i] = static_cast<std::uint8_t>(i);
        for (std::size_t i = kFeedbackOpLast + 1; i < 256; ++i) t[i] = 3;  // unknown, like LOADS
        return t;
    }();
    static const void* const kHandlers[] = {&&op_end, &&op_loadf, &&op_loadb, &&op_unknown, &&op_pushf,
                                            &&op_pushb, &&op_lt, &&op_le, &&op_ge, &&op_gt,
                                            &&op_and, &&op_or, &&op_not, &&op_eq, &&op_ne};
    const std::uint8_t* const code = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t pc = 0;
    std::size_t top = 0;  // number of values on the stack
    std::uint8_t op = 0;

#define MORVIK_NEXT(LEN)                     \
    pc += (LEN);                             \
    if (pc >= size) goto op_end;             \
    op = code[pc];                           \
    goto* kHandlers[kTable[op]];

    if (size == 0) goto op_end;
    op = code[0];
    goto* kHandlers[kTable[op]];

op_loadf:
op_loadb: {
    if (size - pc < 3)
        return std::unexpected(op == 1 ? "truncated bytecode (LOADF operand)"
                                       : "truncated bytecode (LOADB operand)");
    const FeedbackValue v = load(read_u16(code + pc + 1));
    Cell& c = stack[top++];
    if (op == 1 && v.kind == Kind::Number) {
        c.n = v.number;
        c.k = Kind::Number;
    } else if (op == 2 && v.kind == Kind::Bool) {
        set_bool(c, v.boolean);
    } else {
        c.n = 0.0;
        c.k = Kind::Missing;
    }
    MORVIK_NEXT(3)
}
op_pushf: {
    if (size - pc < 5) return std::unexpected("truncated bytecode (PUSHF operand)");
    Cell& c = stack[top++];
    c.n = read_f32(code + pc + 1);
    c.k = Kind::Number;
    MORVIK_NEXT(5)
}
op_pushb:
    if (size - pc < 2) return std::unexpected("truncated bytecode (PUSHB operand)");
    set_bool(stack[top++], code[pc + 1] != 0);
    MORVIK_NEXT(2)
op_not: {
    if (top == 0) return std::unexpected("stack underflow");
    Cell& c = stack[top - 1];
    if (c.k != Kind::Missing) set_bool(c, c.n == 0.0);  // NaN: false
    MORVIK_NEXT(1)
}
#define MORVIK_COMPARE(LABEL, CMP)                                      \
    LABEL: {                                                            \
        if (top < 2) return std::unexpected("stack underflow");         \
        const Cell& r = stack[--top];                                   \
        Cell& l = stack[top - 1];                                       \
        if (l.k == Kind::Missing || r.k == Kind::Missing) {             \
            l.k = Kind::Missing;                                        \
        } else {                                                        \
            set_bool(l, l.n CMP r.n);                                   \
        }                                                               \
        MORVIK_NEXT(1)                                                  \
    }
    MORVIK_COMPARE(op_lt, <)
    MORVIK_COMPARE(op_le, <=)
    MORVIK_COMPARE(op_ge, >=)
    MORVIK_COMPARE(op_gt, >)
    MORVIK_COMPARE(op_eq, ==)
    MORVIK_COMPARE(op_ne, !=)
#undef MORVIK_COMPARE
op_and:
op_or: {
    if (top < 2) return std::unexpected("stack underflow");
    const int b = cell_truth(stack[--top]);
    Cell& l = stack[top - 1];
    const int a = cell_truth(l);
    // AND: false wins, then unknown. OR: true wins, then unknown.
    const int decisive = op == 10 ? 0 : 1;
    if (a == decisive || b == decisive) set_bool(l, decisive == 1);
    else if (a < 0 || b < 0) l.k = Kind::Missing;
    else set_bool(l, decisive == 0);
    MORVIK_NEXT(1)
}
#undef MORVIK_NEXT
op_unknown:
    return std::unexpected(unknown_opcode(op));
op_end:
    return top != 0 && cell_truth(stack[top - 1]) == 1;
}

constexpr std::size_t kInlineStack = 32;

}  // namespace

FeedbackValue feedback_and(FeedbackValue left, FeedbackValue right) {
    const int a = truth(left), b = truth(right);
    if (a == 0 || b == 0) return FeedbackValue::of_bool(false);
    if (a < 0 || b < 0) return FeedbackValue::missing();
    return FeedbackValue::of_bool(true);
}

FeedbackValue feedback_or(FeedbackValue left, FeedbackValue right) {
    const int a = truth(left), b = truth(right);
    if (a == 1 || b == 1) return FeedbackValue::of_bool(true);
    if (a < 0 || b < 0) return FeedbackValue::missing();
    return FeedbackValue::of_bool(false);
}

FeedbackValue feedback_not(FeedbackValue v) {
    switch (v.kind) {
        case Kind::Number: return FeedbackValue::of_bool(v.number == 0.0);  // NaN: false
        case Kind::Bool: return FeedbackValue::of_bool(!v.boolean);
        case Kind::Missing: break;
    }
    return v;
}

std::expected<bool, std::string> expr_vm(std::span<const std::uint8_t> bytes, FeedbackLoader load) {
    const std::size_t room = bytes.size() / 2 + 1;
    if (room <= kInlineStack) {
        // Left uninitialised: every cell is written by a push before it is read.
        Cell stack[kInlineStack];
        return run(bytes, load, stack);
    }
    auto stack = std::make_unique_for_overwrite<Cell[]>(room);
    return run(bytes, load, stack.get());
}

namespace {

std::size_t instruction_size(std::uint8_t op) {
    switch (static_cast<FeedbackOp>(op)) {
        case FeedbackOp::LoadF:
        case FeedbackOp::LoadB: return 3;
        case FeedbackOp::PushF: return 5;
        case FeedbackOp::PushB: return 2;
        default: return 1;
    }
}

std::expected<std::vector<std::uint8_t>, std::string> check(std::span<const std::uint8_t> bytes,
                                                            const std::size_t* slot_count) {
    std::vector<std::uint8_t> ops;
    ops.reserve(bytes.size());
    std::size_t pc = 0;
    while (pc < bytes.size()) {
        const std::uint8_t op = bytes[pc];
        if (op == static_cast<std::uint8_t>(FeedbackOp::LoadS) || op > kFeedbackOpLast)
            return std::unexpected(unknown_opcode(op));
        ops.push_back(op);
        if (op == static_cast<std::uint8_t>(FeedbackOp::End)) break;
        const std::size_t len = instruction_size(op);
        if (bytes.size() - pc < len)
            return std::unexpected(with_number("truncated bytecode (opcode ", op, " operand)"));
        if (slot_count && (op == 1 || op == 2)) {
            const std::uint16_t slot = read_u16(bytes.data() + pc + 1);
            if (slot >= *slot_count)
                return std::unexpected(with_number("slot ", slot, " out of range (") +
                                       with_number("", *slot_count, " slots)"));
        }
        pc += len;
    }
    return ops;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> expr_bytecode_check(
    std::span<const std::uint8_t> bytes) {
    return check(bytes, nullptr);
}

std::expected<std::vector<std::uint8_t>, std::string> expr_bytecode_check(
    std::span<const std::uint8_t> bytes, std::size_t slot_count) {
    return check(bytes, &slot_count);
}

}  // namespace morvik
