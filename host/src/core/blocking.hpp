#pragma once
// The one pool of threads for blocking work (platform calls, file reads,
// waits of seconds), so that no I/O thread of the run time ever blocks.
//
// The pool grows on demand: a job that finds no idle thread gets a new one,
// up to a cap, so one slow job (a long key sequence, a popup's wait) never
// queues another behind it. A thread left idle for a while ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvik {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads,
                          std::chrono::steady_clock::duration idle_linger = std::chrono::seconds(10));
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Stops taking work, drops the jobs not started yet and waits for the
    // threads to finish what they run. Whoever destroys the run time while
    // the pool lives calls it first, so no pool thread still holds one of
    // the run time's executors. Called on a pool thread (a job let go of the
    // pool's last owner), that thread is not waited for: it ends once its
    // job returns.
    void shutdown();

    // Threads that exist now (busy or idle).
    std::size_t threads();

    // Runs `job` on a pool thread; nobody waits for it.
    void post(std::move_only_function<void()> job) { submit(std::move(job)); }

    // Runs `f()` on a pool thread and resumes the caller on its own executor
    // with the result (the caller's run time counts it as work meanwhile). An
    // exception thrown by `f` is thrown in the caller.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> run(F f) {
        using R = std::invoke_result_t<F>;
        using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
        auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                              void(std::exception_ptr, std::optional<Out>)>(
            Initiate<F, Out>{this}, boost::asio::use_awaitable, std::move(f));
        std::optional<Out> out = co_await std::move(op);
        if constexpr (!std::is_void_v<R>) co_return std::move(*out);
    }

private:
    template <class F, class Out>
    struct Initiate {
        BlockingPool* pool;
        template <class Handler>
        void operator()(Handler handler, F f) const {
            // The caller's executor, counted as busy until the answer is back.
            auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
            pool->submit([handler = std::move(handler), ex = std::move(ex),
                          f = std::optional<F>(std::move(f))]() mutable {
                std::exception_ptr error;
                std::optional<Out> out;
                try {
                    if constexpr (std::is_same_v<Out, std::monostate> && std::is_void_v<std::invoke_result_t<F>>) {
                        (*f)();
                        out.emplace();
                    } else {
                        out.emplace((*f)());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                // What the job holds goes before the caller resumes: it is
                // the caller's (often the very handle that owns this pool),
                // and let go of here later it could be the last hold, ending
                // the caller's things on this thread while the caller ends
                // the rest.
                f.reset();
                // The busy count goes with the answer and ends on the caller's
                // thread: dropped here, it could end the caller's run while its
                // io_context is being destroyed.
                auto target = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.untracked);
                boost::asio::post(target, [handler = std::move(handler), error, out = std::move(out),
                                           busy = std::move(ex)]() mutable {
                    std::move(handler)(error, std::move(out));
                });
            });
        }
    };

    void submit(std::move_only_function<void()> job);

    // What the threads share. Each thread holds it, so a thread still
    // finishing its job when the pool is destroyed (on that very thread,
    // when the job let go of the pool's last owner) never reads freed state.
    struct Core;
    static void work(const std::shared_ptr<Core>& core);
    std::shared_ptr<Core> core_;
};

// The most threads the host's pool grows to: the common default of blocking
// pools, far above what a deck's presses keep busy at once.
inline constexpr std::size_t kBlockingThreads = 512;

// The text of a job that ended by throwing: the exception's own text, else
// "the job ended abnormally".
std::string blocking_failure_text(std::exception_ptr e);

std::shared_ptr<BlockingPool> blocking_pool_new(std::size_t max_threads = kBlockingThreads);

}  // namespace morvik
