// Firebot's and Mix It Up's answers from arbitrary bytes: the list readers,
// the custom-variables reader, the settings file reader, and the publish of
// what they read into a state tree. Besides not crashing: the lists keep
// their bounds, command ids are 36 lower-case characters, and no name that
// reaches a key or a path holds a "/" where the readers refuse one.
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "integrations/common/host_port.hpp"
#include "integrations/firebot/client.hpp"
#include "integrations/firebot/keys.hpp"
#include "integrations/mixitup/client.hpp"
#include "integrations/mixitup/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    if (auto s = host_port_parse(raw); s && !s->host.empty() && !utf8_valid(s->host))
        fuzz::fail("a settings host that is not UTF-8");
    auto doc = json_parse(raw);
    if (!doc) return 0;

    FirebotLists fl = firebot_lists_read(*doc, *doc, *doc, *doc, *doc, true);
    if (fl.presets.size() > 200 || fl.counters.size() > 200 || fl.timers.size() > 200 || fl.variables.size() > 200 ||
        fl.queues.size() > 200)
        fuzz::fail("a Firebot list past 200 items");
    for (const auto& p : fl.presets)
        if (p.args.size() > 16) fuzz::fail("a preset with more than 16 arguments");
    for (const auto& v : fl.variables)
        if (v.name.find('/') != std::string::npos || !text_is_plain(v.name, 64)) fuzz::fail("a variable name", v.name.c_str());

    MixitupLists ml{mixitup_commands_read(*doc), mixitup_counters_read(*doc)};
    if (ml.commands.size() > 500 || ml.counters.size() > 500) fuzz::fail("a Mix It Up list past 500 items");
    for (const auto& c : ml.commands) {
        if (!mixitup_command_id_ok(c.ID) || unicode_lower(c.ID) != c.ID) fuzz::fail("a command id", c.ID.c_str());
        if (c.Name.empty() || c.Type.empty()) fuzz::fail("a command without a name or type");
    }
    for (const auto& c : ml.counters)
        if (c.Name.find('/') != std::string::npos) fuzz::fail("a counter name with /");

    auto fb = firebot_new(state_handle_new());
    firebot_publish(*fb, fl);
    firebot_publish(*fb, FirebotLists{});
    auto mx = mixitup_new(state_handle_new());
    mixitup_publish(*mx, ml);
    mixitup_publish(*mx, MixitupLists{});
    return 0;
}
