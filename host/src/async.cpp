#include "async.hpp"

namespace morvik {

SignalTimer::SignalTimer(asio::any_io_executor ex, std::shared_ptr<Signal> s, std::chrono::steady_clock::duration d)
    : state_(std::make_shared<State>()), timer_(std::move(ex), d) {
    state_->signal = std::move(s);
    // A plain handler keeps the state alive; it never touches the timer, so
    // destroying the timer from the waiting task is safe.
    timer_.async_wait([st = state_](boost::system::error_code ec) {
        if (ec) return;
        st->fired.store(true);
        st->signal->notify();
    });
}

SignalTimer::~SignalTimer() { timer_.cancel(); }

asio::awaitable<void> async_sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace morvik
