// The pool for blocking work: the caller's thread is never the one that blocks.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/blocking.hpp"

using namespace morvik;
namespace asio = boost::asio;

namespace {

asio::awaitable<std::pair<std::thread::id, std::thread::id>> where(BlockingPool& pool) {
    auto run_op = pool.run([] { return std::this_thread::get_id(); });
    auto worker = co_await std::move(run_op);
    co_return std::pair{worker, std::this_thread::get_id()};
}

asio::awaitable<std::string> throws(BlockingPool& pool) {
    try {
        auto run_op = pool.run([]() -> int { throw std::runtime_error("boom"); });
        co_await std::move(run_op);
    } catch (const std::runtime_error& e) {
        co_return e.what();
    }
    co_return "";
}

TEST(BlockingPool, RunsOnAPoolThreadAndResumesOnTheCaller) {
    auto pool = blocking_pool_new(2);
    asio::io_context io;
    auto fut = asio::co_spawn(io, where(*pool), asio::use_future);
    io.run();
    auto [worker, resumed] = fut.get();
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(resumed, std::this_thread::get_id());

    io.restart();
    auto err = asio::co_spawn(io, throws(*pool), asio::use_future);
    io.run();
    EXPECT_EQ(err.get(), "boom");
}

}  // namespace
