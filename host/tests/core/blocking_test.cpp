// The pool for blocking work: the caller's thread is never the one that blocks.
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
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

namespace {

// Jobs that block until the test lets them go, and one that does not.
asio::awaitable<void> blocked(BlockingPool& pool, std::shared_future<void> gate, std::atomic<int>& done) {
    auto run_op = pool.run([gate] { gate.wait(); });
    co_await std::move(run_op);
    ++done;
}

asio::awaitable<void> quick(BlockingPool& pool, std::atomic<bool>& done) {
    auto run_op = pool.run([] { return 1; });
    co_await std::move(run_op);
    done = true;
}

template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(5)))
        if (f()) return true;
    return false;
}

// A loop on a thread of its own, and a gate the slow jobs wait at.
struct PoolRig {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread runner{[this] { io.run(); }};
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> slow_done{0};
    std::atomic<bool> quick_done{false};

    void slow(BlockingPool& pool, int n) {
        for (int i = 0; i < n; ++i) asio::co_spawn(io, blocked(pool, gate, slow_done), asio::detached);
    }
    void fast(BlockingPool& pool) { asio::co_spawn(io, quick(pool, quick_done), asio::detached); }
    ~PoolRig() {
        try {
            open.set_value();  // a test that stopped early lets its slow jobs go
        } catch (const std::future_error&) {
        }
        guard.reset();
        runner.join();
    }
};

TEST(BlockingPool, GrowsSoThatSlowJobsNeverQueueAnotherAndShrinksWhenIdle) {
    BlockingPool pool(kBlockingThreads, std::chrono::milliseconds(100));
    PoolRig rig;
    // More slow jobs than a pool of a few fixed threads would hold.
    rig.slow(pool, 16);
    EXPECT_TRUE(wait_until([&] { return pool.threads() >= 16; }));
    rig.fast(pool);
    EXPECT_TRUE(wait_until([&] { return rig.quick_done.load(); })) << "the quick job waited behind the slow ones";
    EXPECT_EQ(rig.slow_done.load(), 0);
    rig.open.set_value();
    EXPECT_TRUE(wait_until([&] { return rig.slow_done.load() == 16; }));
    // Idle threads end after their linger.
    EXPECT_TRUE(wait_until([&] { return pool.threads() == 0; }));
}

TEST(BlockingPool, ACapKeepsLaterJobsWaitingForAThread) {
    BlockingPool pool(2);
    PoolRig rig;
    rig.slow(pool, 2);
    EXPECT_TRUE(wait_until([&] { return pool.threads() == 2; }));
    rig.fast(pool);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(rig.quick_done.load());
    EXPECT_EQ(pool.threads(), 2u);
    rig.open.set_value();
    EXPECT_TRUE(wait_until([&] { return rig.quick_done.load() && rig.slow_done.load() == 2; }));
}

}  // namespace

namespace {

asio::awaitable<int> one_job(BlockingPool& pool) {
    auto run_op = pool.run([] { return 7; });
    co_return co_await std::move(run_op);
}

}  // namespace

// A caller often ends its io_context as soon as the answer is in (a one-shot
// run, the host's shutdown). The pool's thread must be done with that
// io_context by then; before, it let go of its hold a moment after posting the
// answer and could touch an io_context already destroyed.
TEST(BlockingPool, ACallerMayEndItsIoContextAsSoonAsTheAnswerIsIn) {
    auto pool = blocking_pool_new(4);
    for (int round = 0; round < 3000; ++round) {
        auto io = std::make_unique<asio::io_context>(1);
        int got = 0;
        asio::co_spawn(*io, one_job(*pool), [&](std::exception_ptr, int v) {
            got = v;
            io->stop();
        });
        io->run();
        io.reset();
        ASSERT_EQ(got, 7) << "round " << round;
    }
    pool->shutdown();
}
