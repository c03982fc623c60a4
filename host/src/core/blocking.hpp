#pragma once
// The one pool of threads for blocking work (platform calls, file reads,
// waits of seconds), so that no I/O thread of the run time ever blocks.
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvik {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

    // Stops taking work and waits for the threads to finish what they run.
    // Whoever destroys the run time while the pool lives calls it first, so
    // no pool thread still holds one of the run time's executors.
    void shutdown();

    // Runs `f()` on a pool thread and resumes the caller on its own executor
    // with the result (the caller's run time counts it as work meanwhile). An
    // exception thrown by `f` is thrown in the caller.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> run(F f) {
        auto co_spawn_op = boost::asio::co_spawn(pool_.get_executor(), call(std::move(f)), boost::asio::use_awaitable);
        co_return co_await std::move(co_spawn_op);
    }

private:
    template <class F>
    static boost::asio::awaitable<std::invoke_result_t<F>> call(F f) {
        co_return f();
    }

    boost::asio::thread_pool pool_;
};

// Threads of the host's pool: enough for a few slow platform calls at once.
inline constexpr std::size_t kBlockingThreads = 4;

std::shared_ptr<BlockingPool> blocking_pool_new(std::size_t threads = kBlockingThreads);

}  // namespace morvik
