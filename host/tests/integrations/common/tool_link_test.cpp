#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "integrations/common/tool_link.hpp"

using namespace morvik;
using namespace std::chrono_literals;

// The wait after a pass follows how it ended, never how its text reads: a
// peer's own refusal may end with any sentence at all.
TEST(ToolLink, TheBackOffFollowsTheKindOfEndNotItsWording) {
    StatusText status("obs", "");
    const WsOversize over{kIntegrationMessageLimit + 1, false, kIntegrationMessageLimit};
    const std::string too_big_words = tool_too_big_text("OBS", over);

    Backoff worded;
    tool_pass_over(status, worded,
                   std::optional<std::string>("OBS refused that: " + too_big_words.substr(too_big_words.find("Morvik Deck tries"))));
    EXPECT_EQ(worded.delay(), 2000ms);

    Backoff big;
    tool_pass_over(status, big, tool_too_big_end("OBS", over));
    EXPECT_EQ(big.delay(), kBackoffTooBig);
    EXPECT_EQ(status.get(), too_big_words);
    // The next ordinary failure waits the usual most.
    tool_pass_over(status, big, std::optional<ToolEnd>("The connection to OBS dropped."));
    EXPECT_EQ(big.delay(), kBackoffMost);
}
