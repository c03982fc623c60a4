// One Home Assistant frame on arbitrary bytes, read where the connection
// hands each raw frame over (`ha_handle_message`), before and after the
// server's auth_ok, as a server (or anything answering at its address) may
// send it: the states list, a state change, a call's answer or anything else.
// Besides not crashing: every message the host queues in reply is JSON, at
// most 400 entities are listed and only ids that pass the id rule.
#include <cstdint>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "integrations/homeassistant/client.hpp"
#include "integrations/homeassistant/keys.hpp"
#include "integrations/homeassistant/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    // Parsed as the connection parses each text frame; anything else is
    // dropped before it gets here.
    auto msg = json_parse(frame);
    if (!msg) return 0;
    boost::asio::io_context io;
    for (bool authorised : {false, true}) {
        // A handle of its own per input, so what one input finds never hangs on another.
        auto h = ha_new(state_handle_new());
        auto [out, sent] = make_unbounded_channel<std::string>(io.get_executor());
        if (authorised && ha_handle_message(*h, Json{{"type", "auth_ok"}}, "token", out))
            fuzz::fail("auth_ok ended the connection");
        (void)ha_handle_message(*h, *msg, "token", out);
        auto listed = ha_entities(*h);
        if (listed.size() > kHaListMax) fuzz::fail("more than 400 entities listed");
        for (const HaEntity& e : listed)
            if (!is_ha_id(e.entity_id)) fuzz::fail("an entity that fails the id rule was listed");
        std::optional<std::string> v;
        while (sent.try_receive(v) == TryReceive::value)
            if (!json_try_parse(*v)) fuzz::fail("queued a message that is not JSON", v->c_str());
    }
    return 0;
}
