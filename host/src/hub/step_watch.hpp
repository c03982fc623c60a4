#pragma once
// A step of a press, a request or later work that waits on something outside
// (a web server, an application, the engine), run so that the stop need not
// wait for it: once the stop leaves the work under way (just before the
// threads that run it end), the run stops waiting for its step and answers
// by what it did, while the step goes on alone until the run time ends, its
// result read by nobody.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"
#include "hub/hub.hpp"

namespace morvik {

namespace detail {

template <class T>
struct StepAlone {
    std::mutex mu;
    std::optional<T> value;
    std::exception_ptr thrown;
    Signal ended;
};

template <class T>
boost::asio::awaitable<void> step_alone_run(boost::asio::awaitable<T> step, std::shared_ptr<StepAlone<T>> alone) {
    try {
        T got = co_await std::move(step);
        std::lock_guard lock(alone->mu);
        alone->value.emplace(std::move(got));
    } catch (...) {
        std::lock_guard lock(alone->mu);
        alone->thrown = std::current_exception();
    }
    alone->ended.notify();
}

}  // namespace detail

// What `step` gives (or throws); none when the stop left the work under way
// before it ended. `step` must own what it uses (made by a
// call that takes its arguments by value), as it may outlive the caller.
template <class T>
boost::asio::awaitable<std::optional<T>> step_unless_stop_leaves(IntegrationHub& hub,
                                                                 boost::asio::awaitable<T> step) {
    auto alone = std::make_shared<detail::StepAlone<T>>();
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, detail::step_alone_run(std::move(step), alone), boost::asio::detached);
    auto wait_op = ended_unless_stop_leaves(hub, alone->ended);
    co_await std::move(wait_op);
    // A step that ended as the stop left is still read.
    std::lock_guard lock(alone->mu);
    if (alone->thrown) std::rethrow_exception(alone->thrown);
    co_return std::move(alone->value);
}

}  // namespace morvik
