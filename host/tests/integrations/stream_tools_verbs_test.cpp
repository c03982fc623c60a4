// The three stream tools' verbs meet the same connection troubles: no
// connection, the connection ending while a verb waits. Each tool says so in
// its own words. Also the Streamlabs authentication answers that count as a
// refusal.
#include <gtest/gtest.h>

#include <functional>

#include "integrations/streamerbot/verbs.hpp"
#include "integrations/streamlabs/client.hpp"
#include "integrations/streamlabs/verbs.hpp"
#include "integrations/vtubestudio/keys.hpp"
#include "integrations/vtubestudio/verbs.hpp"
#include "support/peers/tool_peers.hpp"
#include "support/json_text.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;

// One row per tool. The function hides the tool's own handle type, so a single loop can drive all
// three.
struct Tool {
    std::string_view name;
    // Runs one verb whose target the tool lists; `connected` gives the handle
    // a sender, and the connection then ends while the verb waits.
    std::function<VerbResult(test::IoThreads&, bool connected)> run;
    std::string_view not_connected;
    std::string_view went_away;
};

// Runs a verb to its end on a handle with or without a sender. Without one the verb must fail by
// itself; with one it sends and waits, and a second thread plays the lost connection by dropping
// the waiting request.
template <class H>
VerbResult run_with(test::IoThreads& io, std::shared_ptr<H> h, bool connected,
                    boost::asio::awaitable<VerbResult> (*verb)(std::shared_ptr<H>, std::string, Json), std::string id,
                    Json settings) {
    // The receiving end is never read, but it lives until the function returns, so the channel
    // still has a receiver while the verb sends.
    auto [tx, rx] = make_unbounded_channel<std::string>(io.io().get_executor());
    if (connected) h->sender.set(tx);
    std::thread ender;
    if (connected)
        ender = std::thread([&] {
            // The request must be registered before it is cleared; clearing too early would remove
            // nothing and leave the verb waiting. The two-second limit lets this thread finish
            // even if no request appears.
            if (test::wait_until([&] { return h->pending.size() == 1; }, 2s)) h->pending.clear();
        });
    VerbResult r = io.run(verb(h, std::move(id), std::move(settings)));
    // The thread refers to this function's variables and must end before they do. Destroying a
    // std::thread that is still joinable would also terminate the program.
    if (ender.joinable()) ender.join();
    return r;
}

TEST(StreamToolVerbs, NoConnectionAndAConnectionThatEndsWhileWaiting) {
    const Tool tools[] = {
        {"Streamlabs",
         [](test::IoThreads& io, bool connected) {
             auto h = streamlabs_new(state_handle_new());
             return run_with(io, h, connected, streamlabs_run_verb, "slobs.stream", J("{}"));
         },
         "Streamlabs is not connected", "Streamlabs went away"},
        {"Streamer.bot",
         [](test::IoThreads& io, bool connected) {
             auto h = streamerbot_new(state_handle_new());
             return run_with(io, h, connected, streamerbot_run_verb, "streamerbot.run", J(R"({"name":"Raid"})"));
         },
         "Streamer.bot is not connected", "Streamer.bot went away"},
        {"VTube Studio",
         [](test::IoThreads& io, bool connected) {
             auto h = vts_new(state_handle_new());
             // The hotkey has to be in the list for the verb to find its target, so that the
             // connection is the only thing left to fail.
             h->lists.with([](VtsLists& l) { l.hotkeys.push_back({"hk", "Wave"}); });
             return run_with(io, h, connected, vts_run_verb, "vts.hotkey", J(R"({"hotkey":"hk"})"));
         },
         "VTube Studio is not connected", "VTube Studio went away"},
    };
    test::IoThreads io;
    for (const Tool& t : tools) {
        VerbResult r = t.run(io, false);
        ASSERT_FALSE(r) << t.name;
        EXPECT_EQ(r.error().display(), t.not_connected);
        r = t.run(io, true);
        ASSERT_FALSE(r) << t.name;
        EXPECT_EQ(r.error().display(), t.went_away);
    }
}

TEST(StreamlabsAuth, OnlyAResultOfTrueWithoutAnErrorIsAccepted) {
    test::IoThreads io;
    struct Case {
        std::string_view answer;
        bool accepted;
    };
    // An "error" member refuses the answer even when it is an empty object and the result is true.
    // The result must be the boolean true: the string "true" and a missing result are both
    // refused.
    const Case cases[] = {
        {R"({"id":1,"jsonrpc":"2.0","result":true})", true},
        {R"({"id":1,"result":true,"error":{}})", false},
        {R"({"id":1,"result":false})", false},
        {R"({"id":1,"result":"true"})", false},
        {R"({"id":1})", false},
    };
    for (const Case& c : cases) {
        // A new handle for each case keeps the first, accepted answer from leaving a later one
        // connected.
        auto h = streamlabs_new(state_handle_new());
        auto [tx, rx] = make_unbounded_channel<std::string>(io.io().get_executor());
        StreamlabsLink link;
        auto ended = streamlabs_handle_message(*h, J(c.answer), tx, link);
        // An empty return value means the connection goes on; a refusal returns the text that ends
        // it.
        EXPECT_EQ(!ended, c.accepted) << c.answer;
        EXPECT_EQ(streamlabs_is_connected(*h), c.accepted) << c.answer;
        if (!c.accepted) {
            EXPECT_EQ(ended, "Streamlabs refused the token. Copy it again from Settings, Remote Control in Streamlabs.");
        }
    }
}

}  // namespace
}  // namespace morvik
