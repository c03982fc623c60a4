// OBS's frames as the client handles them (Hello, Identified, replies and
// events), and each as the reply a waiting request reads, on arbitrary text
// from whatever answers on OBS's address. Each
// input is a list of frames split at 0xFF bytes, run against one handle, so
// replies and events meet the keys earlier frames wrote. A text frame is
// UTF-8, which never holds 0xFF, so any frame's text can be given, line
// breaks and all. Besides not
// crashing: every key written is an "obs." key the schema knows, every
// request the client queues is a compact request frame, and the two roads a
// frame takes in the host end alike: a short frame is handled from its text
// (an event scanned when it can be, else read keeping what the handlers
// read), a long one comes read that same keeping way from where the
// connection is read. A second handle fed every frame the long way ends with
// the same keys and requests.
#include <cstdint>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "fuzz_support.hpp"
#include "integrations/obs/client.hpp"
#include "integrations/obs/requests.hpp"
#include "net/json_keep.hpp"
#include "state/state_keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    boost::asio::io_context io;
    auto h = obs_new(state_handle_new());
    WsOutgoing out = ws_outgoing_new(io.get_executor());
    auto parsed = obs_new(state_handle_new());
    WsOutgoing parsed_out = ws_outgoing_new(io.get_executor());
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find('\xff', start);
        if (end == std::string_view::npos) end = raw.size();
        const std::string_view text = raw.substr(start, end - start);
        const ObsFrameEnd ended = obs_handle_text(*h, out.sender, text, "pw");
        // Read once for the long road and the reply below.
        const std::optional<Json> kept = json_parse_keeping(text, *obs_keep());
        const ObsFrameEnd parsed_end =
            kept ? obs_handle_frame(*parsed, parsed_out.sender, *kept, "pw") : ObsFrameEnd::go_on;
        if (ended != parsed_end) fuzz::fail("the frame ended the connection one way only");
        // The same frame as a waiting request's reply, as the request gets it.
        if (kept && kept->is_object()) {
            if (const Json* d = json_member(*kept, "d")) {
                auto outcome = obs_reply_outcome("SetInputMute", *d);
                if (!outcome && !outcome.error().message.starts_with("OBS refused SetInputMute: "))
                    fuzz::fail("a refusal without its request's name");
            }
        }
        start = end + 1;
    }
    h->state->with([](StateTree& t) {
        for (const std::string& k : state_keys_with_prefix(t, ""))
            if (k.starts_with("obs.") && key_kind(k).unknown()) fuzz::fail("an unknown key was written:", k.c_str());
    });
    auto keys_of = [](ObsHandle& handle) {
        return handle.state->with([](StateTree& t) {
            std::vector<std::pair<std::string, Json>> all;
            for (const std::string& k : state_keys_with_prefix(t, "obs.")) all.emplace_back(k, *state_get(t, k));
            return all;
        });
    };
    if (keys_of(*h) != keys_of(*parsed)) fuzz::fail("the short and long roads left different keys");
    std::optional<std::string> m, p;
    while (parsed_out.receiver.try_receive(p) == TryReceive::value) {
        if (out.receiver.try_receive(m) != TryReceive::value || *m != *p)
            fuzz::fail("the short and long roads sent different requests");
        auto frame = json_try_parse(*m);
        if (!frame || !frame->is_object() || !frame->contains("op")) fuzz::fail("a queued frame is not a frame");
        if (json_dump(*frame) != *m) fuzz::fail("a queued frame is not compact JSON");
    }
    if (out.receiver.try_receive(m) == TryReceive::value) fuzz::fail("the short and long roads sent different requests");
    return 0;
}
