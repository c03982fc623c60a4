// The Govee answer reader on arbitrary datagrams: never crashes, and an
// answer it accepts has a command text taken from "/msg/cmd".
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "integrations/lights/govee.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto a = govee_read(raw);
    if (!a) return 0;
    auto doc = json_try_parse(raw);
    if (!doc || !doc->is_object()) fuzz::fail("an answer was read from text that is no JSON object");
    const Json* msg = json_member(*doc, "msg");
    const std::string* cmd = msg && msg->is_object() ? json_member_str(*msg, "cmd") : nullptr;
    if (!cmd || *cmd != a->cmd) fuzz::fail("the command is not the answer's own");
    return 0;
}
