// A settings file's text as the user, a sync tool or a damaged disk may leave
// it in the data folder, through the reader the host starts with. The first
// byte picks the file; the rest is its text.
//
// Besides not crashing: whatever a reader takes, its writer writes a text the
// same reader takes again and that writes back byte for byte, so what the
// host saves is always what its next start reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/vault.hpp"
#include "fuzz_support.hpp"
#include "integrations/calendar/settings.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/common/tool_settings.hpp"
#include "integrations/lights/settings.hpp"
#include "integrations/mcu/client.hpp"
#include "integrations/mcu/settings.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/midi/settings.hpp"
#include "integrations/obs/handle.hpp"
#include "integrations/obs/settings.hpp"
#include "integrations/osc/client.hpp"
#include "integrations/osc/settings.hpp"
#include "integrations/soundboard/settings.hpp"
#include "integrations/teamspeak/settings.hpp"
#include "integrations/twitch/settings.hpp"

namespace {

using namespace morvik;

// `read` then `write`: a text taken once is taken again and writes the same.
template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write, const char* file) {
    auto first = read(text);
    if (!first) return;
    const std::string written = write(*first);
    auto again = read(written);
    if (!again) fuzz::fail("the reader refuses what its writer wrote for", file);
    if (write(*again) != written) fuzz::fail("a second write differs from the first for", file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 13) {
        case 0:
            round_trip(
                text, [](std::string_view t) { return settings_json_parse<obs::Settings>(t, obs_settings_parse); },
                [](const obs::Settings& s) { return obs_settings_bytes(s); }, "obs.json");
            break;
        case 1:
        case 2: {
            // Home Assistant, Streamer.bot and Streamlabs keep a password;
            // VTube Studio a token.
            const std::string_view member = data[0] % 13 == 1 ? "password" : "token";
            round_trip(
                text,
                [&](std::string_view t) {
                    return settings_json_parse<UrlSecret>(t, [&](const Json& d) { return url_secret_read(d, member); });
                },
                [&](const UrlSecret& s) { return url_secret_text(s.url, s.secret, member); }, "a stream tool's file");
            break;
        }
        case 3:
            round_trip(text, meld_settings_read, meld_settings_text, "meld.json");
            break;
        case 4:
            round_trip(text, osc_settings_parse, osc_settings_text, "osc-in.json");
            break;
        case 5:
            round_trip(text, lights::settings_parse, lights::settings_text, "lights.json");
            break;
        case 6:
            round_trip(text, teamspeak_settings_parse, teamspeak_settings_bytes, "teamspeak.json");
            break;
        case 7:
            round_trip(text, calendar_feeds_read, calendar_feeds_text, "calendars.json");
            break;
        case 8:
            round_trip(text, twitch::tokens_parse, twitch::tokens_text, "twitch.json");
            break;
        case 9:
            (void)mcu_ports_parse(text);
            break;
        case 10:
            (void)midi_listen_parse(text);
            break;
        case 11:
            (void)soundboard_settings_parse(text);
            break;
        default:
            // A sealed file with no key loaded, or one that is not sealed at all.
            (void)vault_open(text);
            break;
    }
    return 0;
}
