// Elite Dangerous' files on arbitrary text: Status.json as any JSON and the
// binding file's plain text search. Both always answer; a binding's keys are
// never empty, and the status gives its 25 keys.
#include <cstdint>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "integrations/elite/bindings.hpp"
#include "integrations/elite/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto status = json_try_parse(text)) {
        if (elite_status_parse(*status).size() != 25) fuzz::fail("a status without its 25 keys");
    }
    for (std::string_view name : {"LandingGearToggle", "Primary", "Modifier"}) {
        EliteBinding b = elite_binding_parse(text, name);
        if (auto* keys = std::get_if<EliteKeys>(&b); keys && keys->empty()) fuzz::fail("a binding without a key");
    }
    (void)elite_xml_attr(text, "Key");
    (void)elite_key_name(text);
    return 0;
}
