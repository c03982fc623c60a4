#pragma once
// Runs one test coroutine to its end on a fresh io_context (two threads, as
// the host runs several), rethrowing what it threw.
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace morvik {

template <class Awaitable>
void run_async(boost::asio::io_context& ioc, Awaitable a, int threads = 2) {
    std::exception_ptr err;
    bool done = false;
    boost::asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e) {
        err = e;
        done = true;
        ioc.stop();
    });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
    ioc.restart();
    if (err) std::rethrow_exception(err);
    if (!done) throw std::runtime_error("test coroutine did not finish");
}

template <class Awaitable>
void run_async(Awaitable a, int threads = 2) {
    boost::asio::io_context ioc;
    run_async(ioc, std::move(a), threads);
}

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> a, std::optional<T>* out) {
    out->emplace(co_await std::move(a));
}

// Runs one awaitable to its end on a fresh io_context and gives its result.
template <class T>
T run_for_result(boost::asio::awaitable<T> a, int threads = 2) {
    std::optional<T> out;
    run_async(store_result(std::move(a), &out), threads);
    return std::move(*out);
}

// As `run_for_result`, with the io_context held open until the awaitable
// ends, for runs that wait on threads of their own (the blocking pool).
template <class T>
T run_held_for_result(boost::asio::awaitable<T> a) {
    boost::asio::io_context ioc;
    auto guard = boost::asio::make_work_guard(ioc);
    std::optional<T> out;
    std::exception_ptr err;
    boost::asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
        err = e;
        if (!e) out.emplace(std::move(v));
        guard.reset();
    });
    ioc.run();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
}

}  // namespace morvik
