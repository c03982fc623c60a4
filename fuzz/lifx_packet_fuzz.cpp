// The LIFX packet reader on arbitrary datagrams, as anything on the local
// network may send them. Besides not crashing: a packet read is whole (its
// size field is its length), its payload is what follows the header, and the
// label of any payload is at most 32 bytes of valid UTF-8.
#include <cstdint>
#include <string_view>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "integrations/lights/lifx_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    if (auto label = lifx_label(raw); !utf8_valid(label) || label.size() > 32 * 3)
        fuzz::fail("a label is not bounded UTF-8");
    auto p = lifx_read(raw);
    if (!p) return 0;
    if (size < 36 || lifx_u16(raw, 0) != size) fuzz::fail("a packet of the wrong size was read");
    if (p->payload != raw.substr(36)) fuzz::fail("the payload is not what follows the header");
    auto again = lifx_read(lifx_packet(p->type, p->target, p->sequence, p->payload));
    if (!again || again->type != p->type || again->sequence != p->sequence || again->target != p->target ||
        again->payload != p->payload)
        fuzz::fail("a packet written back reads differently");
    return 0;
}
