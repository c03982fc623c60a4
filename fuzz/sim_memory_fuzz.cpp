// The shared-memory readers on arbitrary bytes, as another program may leave
// them: iRacing's index and reading and ACC's pages never read outside the
// copy, and their readings always have their full key lists.
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "integrations/acc/keys.hpp"
#include "integrations/iracing/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    std::span<const unsigned char> bytes(data, size);

    auto index = iracing_var_index(bytes);
    auto reading = iracing_read(bytes);
    if (reading && !index) fuzz::fail("a reading without an index");
    if (reading && reading->size() != 24) fuzz::fail("an iRacing reading without its 24 keys");
    if (index) {
        for (const auto& [name, var] : *index)
            for (int32_t type = 0; type <= 6; ++type) (void)iracing_var_value(bytes, var.offset, var.offset, type);
    }

    // The same bytes as both ACC pages, split where they fall.
    const size_t half = size / 2;
    auto acc = acc_read(bytes.first(half), bytes.subspan(half));
    if (acc && acc->size() != 33) fuzz::fail("an ACC reading without its 33 keys");
    if (acc && (half < kAccPhysicsBytes || size - half < kAccGraphicsBytes)) fuzz::fail("a short page was read");
    return 0;
}
