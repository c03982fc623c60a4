/*
 * Answers the Bench's Twitch requests, each with one JSON reply. The table at the end ties a
 * request name to its handler, and the dispatcher reaches the handlers through it. Plain functions
 * answer without suspending; the coroutines wait on Twitch or on the browser job. Each handler
 * first checks that the hub has a Twitch client, and failures become error replies.
 */
#include "bench/twitch_requests.hpp"

#include <fmt/format.h>

#include "core/blocking.hpp"
#include "hub/hub.hpp"
#include "integrations/twitch/client.hpp"
#include "pc/system.hpp"

namespace morvik {

namespace {

constexpr std::string_view kNoTwitch = "Twitch isn't available in this run.";
constexpr std::string_view kBeginFirst = "Click Sign in with Twitch first.";

Json twitch_get_request(IntegrationHub& hub, const Json&) {
    if (!hub.twitch) return error_reply(kNoTwitch);
    return twitch_view(*hub.twitch);
}

boost::asio::awaitable<Json> twitch_begin_request(HubHandle hub, Json) {
    if (!hub->twitch) co_return error_reply(kNoTwitch);
    auto op = twitch_begin(hub->twitch);
    Result<Json> view = co_await std::move(op);
    if (!view) co_return error_reply(view.error().message());
    co_return std::move(*view);
}

// A failed deletion of "twitch.json" is the Bench's to know: the sign-out
// happened in memory, but the file may still hold the old tokens.
Json twitch_sign_out_request(IntegrationHub& hub, const Json&) {
    if (!hub.twitch) return error_reply(kNoTwitch);
    // Returns before the view is built, so a failed sign-out reaches the Bench as an error, not as
    // an ordinary view.
    if (Status out = twitch_sign_out(*hub.twitch); !out) return error_reply(out.error());
    return twitch_view(*hub.twitch);
}

boost::asio::awaitable<Json> twitch_open_request(HubHandle hub, Json) {
    if (!hub->twitch) co_return error_reply(kNoTwitch);
    std::optional<std::string> page = twitch_activate_url(*hub->twitch);
    if (!page) co_return error_reply(kBeginFirst);
    // This copy shares ownership of the runtime, so its pool outlives the wait below.
    std::shared_ptr<const PcRuntime> pc = hub->pc;
    if (!pc || !pc->pool || !pc->deps || !pc->deps->desktop.processes)
        co_return error_reply(fmt::format("could not open your browser: {}", "no browser on this PC"));
    auto processes = pc->deps->desktop.processes;
    // The job captures its own copies of the address and the process handle, so it borrows nothing
    // from this coroutine's frame.
    auto job = pc->pool->run([processes, address = *page] { return open_web_page(address, *processes); });
    Status opened = co_await std::move(job);
    if (!opened) co_return error_reply(opened.error().message());
    co_return Json{{"t", "opened"}};
}

constexpr BenchBranch kTwitchBranches[] = {
    {"twitch_get", twitch_get_request},
    {"twitch_begin", nullptr, twitch_begin_request},
    // Rewrites "twitch.json": off the I/O thread.
    {"twitch_sign_out", twitch_sign_out_request, nullptr, nullptr, true},
    {"twitch_open", nullptr, twitch_open_request},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const BenchBranch> twitch_request_branches() { return kTwitchBranches; }

}  // namespace morvik
