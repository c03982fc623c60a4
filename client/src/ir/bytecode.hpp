#pragma once
// Feedback bytecode: a byte program for a small stack machine with
// three-valued logic. Each instruction is an opcode byte and its operand;
// multi-byte operands are little-endian. The host runs it with expr_vm; the
// surfaces run the same bytes in their own machine.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvik {

using FeedbackBytecode = std::vector<std::uint8_t>;

enum class FeedbackOp : std::uint8_t {
    End = 0,
    LoadF = 1,  // u16 slot: the slot's number, else missing
    LoadB = 2,  // u16 slot: the slot's bool, else missing
    LoadS = 3,  // reserved for text loads; refused as unknown
    PushF = 4,  // f32
    PushB = 5,  // u8, true when not 0
    Lt = 6,
    Le = 7,
    Ge = 8,
    Gt = 9,
    And = 10,
    Or = 11,
    Not = 12,
    Eq = 13,
    Ne = 14,
};

inline constexpr std::uint8_t kFeedbackOpLast = 14;

// One cell of the machine's stack: a number, a bool, or missing (a key with
// no usable value).
struct FeedbackValue {
    enum class Kind : std::uint8_t { Missing, Number, Bool };
    Kind kind = Kind::Missing;
    bool boolean = false;
    double number = 0.0;

    static constexpr FeedbackValue missing() { return {}; }
    static constexpr FeedbackValue of_number(double n) { return {Kind::Number, false, n}; }
    static constexpr FeedbackValue of_bool(bool b) { return {Kind::Bool, b, 0.0}; }

    bool is_missing() const { return kind == Kind::Missing; }
    bool is_number() const { return kind == Kind::Number; }
    bool is_bool() const { return kind == Kind::Bool; }
    friend bool operator==(const FeedbackValue&, const FeedbackValue&) = default;
};

// Three-valued logic: missing is unknown. A number is true when not zero
// (NaN is true).
FeedbackValue feedback_and(FeedbackValue left, FeedbackValue right);
FeedbackValue feedback_or(FeedbackValue left, FeedbackValue right);
// A number n becomes the bool n == 0; a bool its negation; missing stays missing.
FeedbackValue feedback_not(FeedbackValue v);

// A non-owning reference to the caller's loader (slot -> current value), so a
// run allocates nothing for it. The callable must outlive the call.
class FeedbackLoader {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FeedbackLoader> &&
                 std::is_invocable_r_v<FeedbackValue, F&, std::uint16_t>)
    FeedbackLoader(F&& f)  // NOLINT(google-explicit-constructor)
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, std::uint16_t slot) -> FeedbackValue {
              return (*static_cast<std::remove_reference_t<F>*>(o))(slot);
          }) {}

    FeedbackValue operator()(std::uint16_t slot) const { return call_(obj_, slot); }

private:
    void* obj_;
    FeedbackValue (*call_)(void*, std::uint16_t);
};

// Runs a program. The result is the truth of the top of the stack (false when
// the stack is empty or the top is missing), or one of the errors
// "truncated bytecode (LOADF operand)" (likewise LOADB, PUSHF, PUSHB),
// "stack underflow" and "unknown opcode N". Stops at END or the end of the bytes.
std::expected<bool, std::string> expr_vm(std::span<const std::uint8_t> bytes, FeedbackLoader load);

// Lists the opcodes of a program in order (END included when met; nothing
// after it is looked at), or "unknown opcode N" / "truncated bytecode (opcode
// N operand)". It does not follow the stack.
std::expected<std::vector<std::uint8_t>, std::string> expr_bytecode_check(
    std::span<const std::uint8_t> bytes);
// The same, also refusing a load of a slot at or past `slot_count` with
// "slot N out of range (S slots)".
std::expected<std::vector<std::uint8_t>, std::string> expr_bytecode_check(
    std::span<const std::uint8_t> bytes, std::size_t slot_count);

}  // namespace morvik
