// Checker and machine on arbitrary bytes. The first byte is the number of
// slots the program may load, the second seeds the loader's answers, the rest
// is the program. Only bytes that pass the checker are run; since the checker
// has seen every instruction up to END, the machine may then fail with
// "stack underflow" only, and never loads a slot the checker refused.
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "ir/bytecode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    if (size < 2) return 0;
    const std::size_t slots = data[0];
    const std::uint8_t seed = data[1];
    const std::span<const std::uint8_t> program(data + 2, size - 2);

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
