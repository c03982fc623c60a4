// Messages from Streamlabs Desktop, Streamer.bot and VTube Studio, from
// arbitrary bytes. The first byte picks the tool, the rest is one message as
// the client would read it. Whatever arrives: no crash, the lists stay within
// their 300 entries, and every key written stays under the tool's prefix.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "integrations/streamerbot/client.hpp"
#include "integrations/streamlabs/client.hpp"
#include "integrations/vtubestudio/client.hpp"
#include "state/state.hpp"

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz property broken: %s %s\n", what, detail.c_str());
    std::abort();
}

struct Rig {
    boost::asio::io_context io;
    morvik::StateHandle state = morvik::state_handle_new();
    std::shared_ptr<morvik::StreamlabsHandle> slobs = morvik::streamlabs_new(state);
    std::shared_ptr<morvik::StreamerbotHandle> bot = morvik::streamerbot_new(state);
    std::shared_ptr<morvik::VtsHandle> vts = morvik::vts_new(state);
    // A connection past its start-up, so the inputs reach every handler.
    morvik::StreamlabsLink slobs_link{.authed = true};
    morvik::VtsLink vts_link{.token_asked = true, .auth_asked = true, .accepted = true};
    std::pair<morvik::ChannelSender<std::string>, morvik::ChannelReceiver<std::string>> wire =
        morvik::make_unbounded_channel<std::string>(io.get_executor());
    Rig() { vts->settings.set(morvik::vtubestudio::Settings{"ws://127.0.0.1:1", "t"}); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    if (size < 1) return 0;
    // A rig of its own per input, so what one input finds never hangs on another.
    auto rig = std::make_unique<Rig>();
    auto msg = json_parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (!msg) return 0;
    switch (data[0] % 3) {
    case 0: (void)streamlabs_handle_message(*rig->slobs, *msg, rig->wire.first, rig->slobs_link); break;
    case 1: (void)streamerbot_handle_message(*rig->bot, *msg, rig->wire.first, "pw"); break;
    default: (void)vts_handle_message(*rig->vts, *msg, rig->wire.first, rig->vts_link); break;
    }
    // What the handlers queued goes to the client's writer as it is: text.
    std::optional<std::string> out;
    while (rig->wire.second.try_receive(out) == TryReceive::value)
        if (!json_try_parse(*out)) broken("queued a message that is not JSON", *out);
    auto lists = streamlabs_lists(*rig->slobs);
    auto vl = vts_lists(*rig->vts);
    if (lists.scenes.size() > 300 || lists.sources.size() > 300 || vl.hotkeys.size() > 300 ||
        vl.expressions.size() > 300 || vl.models.size() > 300)
        broken("a list holds more than 300 entries");
    rig->state->with([](StateTree& t) {
        for (const auto& key : state_keys_with_prefix(t, "")) {
            if (key.starts_with("slobs.") || key.starts_with("vts.") || key == "streamerbot.connected" ||
                key.starts_with("engine."))
                continue;
            broken("a key outside the tools' prefixes", key);
        }
    });
    return 0;
}
