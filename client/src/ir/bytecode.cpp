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

// A comparison of two stack values; a bool counts as 1.0 or 0.0.
template <class Cmp>
FeedbackValue compare(const FeedbackValue& l, const FeedbackValue& r, Cmp cmp) {
    if (l.is_missing() || r.is_missing()) return FeedbackValue::missing();
    const double a = l.is_bool() ? (l.boolean ? 1.0 : 0.0) : l.number;
    const double b = r.is_bool() ? (r.boolean ? 1.0 : 0.0) : r.number;
    return FeedbackValue::of_bool(cmp(a, b));
}

// `stack` has room for every value the bytes can push: each pushing
// instruction is at least two bytes long.
std::expected<bool, std::string> run(std::span<const std::uint8_t> bytes, FeedbackLoader load,
                                     FeedbackValue* stack) {
    const std::uint8_t* const code = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t pc = 0;
    std::size_t top = 0;  // number of values on the stack
    while (pc < size) {
        const std::uint8_t op = code[pc];
        switch (static_cast<FeedbackOp>(op)) {
            case FeedbackOp::End:
                pc = size;
                continue;
            case FeedbackOp::LoadF:
            case FeedbackOp::LoadB: {
                if (size - pc < 3)
                    return std::unexpected(op == 1 ? "truncated bytecode (LOADF operand)"
                                                   : "truncated bytecode (LOADB operand)");
                const FeedbackValue v = load(read_u16(code + pc + 1));
                const bool fits = op == 1 ? v.is_number() : v.is_bool();
                stack[top++] = fits ? v : FeedbackValue::missing();
                pc += 3;
                continue;
            }
            case FeedbackOp::PushF:
                if (size - pc < 5) return std::unexpected("truncated bytecode (PUSHF operand)");
                stack[top++] = FeedbackValue::of_number(read_f32(code + pc + 1));
                pc += 5;
                continue;
            case FeedbackOp::PushB:
                if (size - pc < 2) return std::unexpected("truncated bytecode (PUSHB operand)");
                stack[top++] = FeedbackValue::of_bool(code[pc + 1] != 0);
                pc += 2;
                continue;
            case FeedbackOp::Not:
                if (top == 0) return std::unexpected("stack underflow");
                stack[top - 1] = feedback_not(stack[top - 1]);
                ++pc;
                continue;
            case FeedbackOp::Lt:
            case FeedbackOp::Le:
            case FeedbackOp::Ge:
            case FeedbackOp::Gt:
            case FeedbackOp::Eq:
            case FeedbackOp::Ne:
            case FeedbackOp::And:
            case FeedbackOp::Or: {
                if (top < 2) return std::unexpected("stack underflow");
                const FeedbackValue r = stack[--top];
                const FeedbackValue l = stack[top - 1];
                FeedbackValue& out = stack[top - 1];
                switch (static_cast<FeedbackOp>(op)) {
                    case FeedbackOp::Lt: out = compare(l, r, [](double a, double b) { return a < b; }); break;
                    case FeedbackOp::Le: out = compare(l, r, [](double a, double b) { return a <= b; }); break;
                    case FeedbackOp::Ge: out = compare(l, r, [](double a, double b) { return a >= b; }); break;
                    case FeedbackOp::Gt: out = compare(l, r, [](double a, double b) { return a > b; }); break;
                    case FeedbackOp::Eq: out = compare(l, r, [](double a, double b) { return a == b; }); break;
                    case FeedbackOp::Ne: out = compare(l, r, [](double a, double b) { return a != b; }); break;
                    case FeedbackOp::And: out = feedback_and(l, r); break;
                    default: out = feedback_or(l, r); break;
                }
                ++pc;
                continue;
            }
            case FeedbackOp::LoadS:
            default:
                return std::unexpected(unknown_opcode(op));
        }
    }
    return top != 0 && truth(stack[top - 1]) == 1;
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
        std::array<FeedbackValue, kInlineStack> stack;
        return run(bytes, load, stack.data());
    }
    auto stack = std::make_unique<FeedbackValue[]>(room);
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
