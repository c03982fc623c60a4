// The "meld" object's description on arbitrary JSON, as a server posing as
// Meld Studio may describe it. Besides not crashing: reading is stable (the
// same description reads the same) and every method name read is one the
// description holds as an entry's first element.
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "integrations/meld/webchannel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    auto doc = json_try_parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc) return 0;
    MeldObjectInfo info = meld_object_read(*doc);
    if (!(meld_object_read(*doc) == info)) fuzz::fail("two reads differ");
    const Json* methods = json_member(*doc, "methods");
    if (!info.methods.empty() && (!methods || !methods->is_array())) fuzz::fail("methods read from nothing");
    for (const auto& name : info.methods) {
        bool found = false;
        for (const Json& m : *methods)
            if (m.is_array() && !m.empty() && m[0] == name) found = true;
        if (!found) fuzz::fail("a method name not in the description", name.c_str());
    }
    return 0;
}
