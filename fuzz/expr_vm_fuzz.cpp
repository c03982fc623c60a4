// Checker and machine on arbitrary bytes. The first two bytes (low byte
// first) are the number of slots the program may load, 0xFFFF standing for
// all 65,536 a 16-bit slot can name; the third seeds the loader's answers,
// the rest is the program. Only bytes that pass the checker are run; since the checker
// has seen every instruction up to END, the machine may then fail with
// "stack underflow" only, and never loads a slot the checker refused.
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "ir/bytecode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    if (size < 3) return 0;
    const std::size_t given = data[0] | std::size_t(data[1]) << 8;
    const std::size_t slots = given == 0xFFFF ? std::size_t(0x10000) : given;
    const std::uint8_t seed = data[2];
    const std::span<const std::uint8_t> program(data + 3, size - 3);

    // The plain form lists the same opcodes as the form with a slot limit.
    auto plain = expr_bytecode_check(program);
    auto ops = expr_bytecode_check(program, slots);
    if (ops && (!plain || *plain != *ops)) fuzz::fail("checker forms disagree");
    if (!ops) return 0;

    auto load = [&](std::uint16_t slot) {
        if (slot >= slots) fuzz::fail("machine loaded a slot the checker refused");
        return fuzz::seeded_value(slot, seed);
    };
    auto result = expr_vm(program, load);
    if (!result && result.error() != "stack underflow")
        fuzz::fail("checked program failed on the machine:", result.error().c_str());
    return 0;
}
