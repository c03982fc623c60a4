#include "core/async.hpp"

#include <algorithm>

namespace morvik {

void Signal::notify() {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
        token_ = true;
        return;
    }
    asio::steady_timer* t = waiters_.front();
    waiters_.pop_front();
    t->cancel();
}

void Signal::notify_all() {
    std::lock_guard lk(mu_);
    for (asio::steady_timer* t : waiters_) t->cancel();
    waiters_.clear();
    token_ = true;
}

namespace {

struct ParkOn {
    std::mutex* mu;
    bool* token;
    std::deque<asio::steady_timer*>* waiters;
    asio::steady_timer* timer;

    template <class Handler>
    void operator()(Handler&& h) const {
        std::lock_guard lk(*mu);
        if (*token) {
            *token = false;
            timer->expires_at(asio::steady_timer::time_point::min());  // completes at once
        } else {
            waiters->push_back(timer);
        }
        timer->async_wait(std::forward<Handler>(h));
    }
};

}  // namespace

asio::awaitable<void> Signal::wait() {
    {
        std::lock_guard lk(mu_);
        if (token_) {
            token_ = false;
            co_return;
        }
    }
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // The timer may only go once no notifier can still reach it.
    struct Unpark {
        Signal* s;
        asio::steady_timer* t;
        ~Unpark() {
            std::lock_guard lk(s->mu_);
            auto it = std::find(s->waiters_.begin(), s->waiters_.end(), t);
            if (it != s->waiters_.end()) s->waiters_.erase(it);
        }
    } unpark{this, &t};
    auto token = asio::as_tuple(asio::use_awaitable);
    auto park_op = asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        ParkOn{&mu_, &token_, &waiters_, &t}, token);
    co_await std::move(park_op);
}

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

asio::awaitable<AsyncPermit::Held> AsyncPermit::acquire() {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (!taken_) {
                taken_ = true;
                co_return Held(this);
            }
        }
        auto woken = free_.wait();
        co_await std::move(woken);
    }
}

void AsyncPermit::give_back() {
    {
        std::lock_guard lk(mu_);
        taken_ = false;
    }
    free_.notify();
}

AsyncPermit& big_message_permit() {
    static AsyncPermit permit;
    return permit;
}

asio::awaitable<void> async_sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto wait_op = t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait_op);
}

}  // namespace morvik
