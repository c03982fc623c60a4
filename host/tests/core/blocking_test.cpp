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

namespace {

// The last hold of a pool, captured by one of its own jobs: letting go of it
// ends the pool there, and tells the test once the pool's end has returned.
struct LastHold {
    std::shared_ptr<BlockingPool> pool;
    std::promise<void> ended;
    LastHold(std::shared_ptr<BlockingPool> p, std::promise<void> e) : pool(std::move(p)), ended(std::move(e)) {}
    LastHold(LastHold&&) = default;
    ~LastHold() {
        if (!pool) return;  // moved from
        pool.reset();
        ended.set_value();
    }
};

}  // namespace

// A handle that owns a pool is often captured by the pool's own jobs, so the
// job's thread may be the one that lets go of the pool last. The pool then
// ends on that thread: it waits for its other threads but not for itself,
// and the thread finishes its job without the pool.
TEST(BlockingPool, APoolLetGoOfLastByItsOwnJobEndsOnThatThread) {
    auto pool = blocking_pool_new(2);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<bool> other_done{false};
    pool->post([gate, &other_done] {
        gate.wait();
        other_done = true;
    });
    std::promise<void> started, ended;
    std::future<void> is_started = started.get_future(), is_ended = ended.get_future();
    pool->post([hold = LastHold(pool, std::move(ended)), &started, gate] {
        started.set_value();
        gate.wait();
    });
    ASSERT_EQ(is_started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    pool.reset();  // the job's hold is the last one now
    open.set_value();
    ASSERT_EQ(is_ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // It waited for its other thread's job before it ended.
    EXPECT_TRUE(other_done.load());
}

namespace {

// A job whose capture, as it goes, runs whatever the caller's io_context has
// ready: were the answer already posted, the caller would resume before the
// capture is gone.
struct RunsTheCaller {
    asio::io_context* io;
    std::atomic<bool>* gone;
    std::promise<void>* told;
    RunsTheCaller(asio::io_context* i, std::atomic<bool>* g, std::promise<void>* t) : io(i), gone(g), told(t) {}
    RunsTheCaller(RunsTheCaller&& o) noexcept : io(std::exchange(o.io, nullptr)), gone(o.gone), told(o.told) {}
    ~RunsTheCaller() {
        if (!io) return;
        io->poll();
        *gone = true;
        told->set_value();
    }
};

asio::awaitable<bool> capture_gone_at_resume(BlockingPool& pool, RunsTheCaller capture, bool throwing) {
    std::atomic<bool>* gone = capture.gone;
    try {
        auto run_op = pool.run([c = std::move(capture), throwing] {
            if (throwing) throw std::runtime_error("boom");
            return 1;
        });
        co_await std::move(run_op);
    } catch (const std::runtime_error&) {
    }
    co_return gone->load();
}

}  // namespace

// What a job captured (a handle, the pool's owner) is let go of before the
// caller resumes, answer or exception: the caller's last hold stays the
// caller's, so nothing of it ends on the pool's thread while the caller ends
// the rest.
TEST(BlockingPool, AJobsCapturesAreGoneBeforeItsCallerResumes) {
    auto pool = blocking_pool_new(1);
    for (bool throwing : {false, true}) {
        asio::io_context io;
        std::atomic<bool> gone{false};
        std::promise<void> told;
        auto fut = asio::co_spawn(io, capture_gone_at_resume(*pool, RunsTheCaller(&io, &gone, &told), throwing),
                                  asio::use_future);
        io.poll();  // up to the job; from here only the capture runs the caller
        ASSERT_EQ(told.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        io.run();
        EXPECT_TRUE(fut.get()) << (throwing ? "throwing job" : "answering job");
    }
}
