/*
 * Repeats a refresh coroutine with a pause after each pass, and wraps an error text as a verb
 * result.
 */
#include "integrations/common/polled.hpp"
#include "integrations/common/polled_verbs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvik {

boost::asio::awaitable<void> poll_forever(std::function<boost::asio::awaitable<void>()> refresh,
                                          std::chrono::milliseconds period) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex);
    for (;;) {
        auto pass = refresh();
        co_await std::move(pass);
        // The period counts from the end of a refresh, so passes of one loop never overlap: with
        // 2000 ms and a refresh of 500 ms, passes start about 2500 ms apart.
        timer.expires_after(period);
        auto wait_op = timer.async_wait(boost::asio::use_awaitable);
        co_await std::move(wait_op);
    }
}

void poll_spawn(boost::asio::any_io_executor ex, std::function<boost::asio::awaitable<void>()> refresh,
                std::chrono::milliseconds period) {
    boost::asio::co_spawn(ex, poll_forever(std::move(refresh), period), boost::asio::detached);
}

// `text` is taken by value because the body first runs when awaited, when a caller's own string
// may be gone.
boost::asio::awaitable<VerbResult> verb_fails(std::string text) { co_return std::unexpected(error_from_text(text)); }

}  // namespace morvik
