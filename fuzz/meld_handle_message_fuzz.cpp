// One Meld Studio frame on arbitrary bytes, as anything on the saved port
// may send it, before and after a start-up answer. Besides not crashing:
// every message the host queues in reply is JSON, and only a start-up answer
// makes the connection live.
#include <cstdint>
#include <set>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/meld/webchannel.hpp"

namespace {

constexpr std::string_view kStartUp =
    R"({"type":10,"id":0,"data":{"meld":{"methods":[["registerTrackObserver",1],["setClientName",2]],)"
    R"("properties":[[1,"session",[1,2],{"items":{}}],[2,"isStreaming",[1,3],false]],)"
    R"("signals":[["gainUpdated",9]]}}})";

void check_sent(morvik::ChannelReceiver<std::string>& sent) {
    std::optional<std::string> v;
    while (sent.try_receive(v) == morvik::TryReceive::value)
        if (!morvik::json_try_parse(*v)) morvik::fuzz::fail("queued a message that is not JSON", v->c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    boost::asio::io_context io;
    for (bool live : {false, true}) {
        auto h = meld_new(state_handle_new());
        auto [out, sent] = make_unbounded_channel<std::string>(io.get_executor());
        MeldObjectInfo info;
        MeldObservers observed;
        if (live && meld_handle_message(*h, kStartUp, out, info, observed) != MeldHandled::go_on)
            fuzz::fail("the start-up answer was refused");
        bool was_live = meld_is_connected(*h);
        MeldHandled r = meld_handle_message(*h, frame, out, info, observed);
        if (was_live && r != MeldHandled::go_on) fuzz::fail("a live connection was ended by a frame");
        if (!was_live && meld_is_connected(*h) && !json_try_parse(frame)) fuzz::fail("went live on a frame that is not JSON");
        check_sent(sent);
    }
    return 0;
}
