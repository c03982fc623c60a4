// Home Assistant's states list and state objects on arbitrary JSON, as a
// server (or anything answering at its address) may send them: the reader
// and the publisher never crash, list at most 400 entities, and list only
// ids that pass the id rule.
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "integrations/homeassistant/keys.hpp"
#include "integrations/homeassistant/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto doc = json_try_parse(raw);
    if (!doc) return 0;
    // A handle of its own per input, so what one input finds never hangs on another.
    auto h = ha_new(state_handle_new());
    if (doc->is_array()) {
        ha_read_states(*h, *doc);
        auto listed = ha_entities(*h);
        if (listed.size() > kHaListMax) fuzz::fail("more than 400 entities listed");
        for (const HaEntity& e : listed)
            if (!is_ha_id(e.entity_id)) fuzz::fail("an entity that fails the id rule was listed");
        for (const Json& s : *doc)
            if (const std::string* id = s.is_object() ? json_member_str(s, "entity_id") : nullptr)
                ha_publish_entity(*h, *id, s);
    } else if (doc->is_object()) {
        const std::string* id = json_member_str(*doc, "entity_id");
        ha_publish_entity(*h, id ? *id : "sensor.x", *doc);
    }
    return 0;
}
