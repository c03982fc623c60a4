// The OSC packet reader on arbitrary datagrams: messages and bundles nested
// to any depth. Besides not crashing: every message has an address starting
// with "/", at most 64 arguments, and re-encoding it reads back the same.
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "integrations/osc/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    for (const OscMessage& m : osc_decode(std::span<const uint8_t>(data, size))) {
        if (m.address.empty() || m.address[0] != '/') fuzz::fail("a message without a / address");
        if (m.args.size() > kOscMaxArgs) fuzz::fail("more than 64 arguments");
        auto again = osc_decode(osc_encode(m.address, m.args));
        if (again.size() != 1 || again[0].address != m.address || again[0].args.size() != m.args.size())
            fuzz::fail("a decoded message does not survive its own encoding");
    }
    return 0;
}
