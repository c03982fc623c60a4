// The production and voice apps' readers from arbitrary bytes: vMix's state
// document, REAPER's reply lines, GoXLR Utility's status, TeamSpeak's reply
// lines and unescaping, and NVIDIA Broadcast's answers (plain and event
// stream). Besides not crashing: titles and names keep their bounds, REAPER
// keeps at most 256 tracks and every track shows a name (its default where
// the name it gave shows nothing), and TeamSpeak's escaping reads back
// unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "integrations/common/outside_name.hpp"
#include "integrations/goxlr/client.hpp"
#include "integrations/nvbroadcast/client.hpp"
#include "integrations/nvbroadcast/gateway.hpp"
#include "integrations/reaper/client.hpp"
#include "integrations/teamspeak/clientquery.hpp"
#include "integrations/vmix/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);

    if (auto st = vmix_parse_state(raw))
        for (const auto& in : st->inputs)
            if (char_count(in.title) > 64 || in.key.empty()) fuzz::fail("a vMix input past its bounds");

    if (auto st = reaper_parse_reply(raw)) {
        if (st->tracks.size() > 256) fuzz::fail("more than 256 REAPER tracks");
        for (const auto& t : st->tracks)
            if (char_count(t.name) > 64 || outside_name_blank(t.name)) fuzz::fail("a REAPER track name past its bounds");
    }

    for (const auto& [name, value] : teamspeak_parse_pairs(raw))
        if (name.find(' ') != std::string::npos) fuzz::fail("a TeamSpeak variable name with a blank");
    // The host's reader knows only the escapes TeamSpeak's replies use.
    if (raw.find_first_of("\a\b\f\r\t\v") == std::string_view::npos &&
        teamspeak_unescape(teamspeak_escape(raw)) != raw)
        fuzz::fail("TeamSpeak's escaping does not read back");
    const std::string escaped = teamspeak_escape(raw);
    if (escaped.find_first_of(" |\n\r") != std::string::npos) fuzz::fail("an escaped value that can break a command");

    (void)nvb_answer_pick(raw, 1);
    (void)nvb_port_of_file(raw);
    if (auto doc = json_try_parse(raw)) {
        (void)nvb_effects_parse(*doc);
        if (auto st = goxlr_parse_status(*doc)) {
            if (st->faders.size() != 4 || st->profiles.size() > 100) fuzz::fail("a GoXLR status past its bounds");
            if (st->effects)
                for (const auto& n : st->effects->preset_names)
                    if (char_count(n) > 32) fuzz::fail("a GoXLR preset name past 32 characters");
        }
    }
    return 0;
}
