#pragma once
// The one pool of threads for blocking work (platform calls, file reads,
// waits of seconds), so that no I/O thread of the run time ever blocks.
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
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

    // Runs `f()` on a pool thread and resumes the caller on its own executor
    // with the result. An exception thrown by `f` is thrown in the caller.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> run(F f) {
        using R = std::invoke_result_t<F>;
        namespace asio = boost::asio;
        auto caller = co_await asio::this_coro::executor;
        auto pool_ex = pool_.get_executor();
        if constexpr (std::is_void_v<R>) {
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
                [pool_ex, caller, &f](auto handler) mutable {
                    asio::post(pool_ex, [h = std::move(handler), caller, &f]() mutable {
                        std::exception_ptr err;
                        try {
                            f();
                        } catch (...) {
                            err = std::current_exception();
                        }
                        asio::dispatch(caller, [h = std::move(h), err]() mutable { std::move(h)(err); });
                    });
                },
                asio::use_awaitable);
        } else {
            std::optional<R> out;
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
                [pool_ex, caller, &f, &out](auto handler) mutable {
                    asio::post(pool_ex, [h = std::move(handler), caller, &f, &out]() mutable {
                        std::exception_ptr err;
                        try {
                            out.emplace(f());
                        } catch (...) {
                            err = std::current_exception();
                        }
                        asio::dispatch(caller, [h = std::move(h), err]() mutable { std::move(h)(err); });
                    });
                },
                asio::use_awaitable);
            co_return std::move(*out);
        }
    }

private:
    boost::asio::thread_pool pool_;
};

// Threads of the host's pool: enough for a few slow platform calls at once.
inline constexpr std::size_t kBlockingThreads = 4;

std::shared_ptr<BlockingPool> blocking_pool_new(std::size_t threads = kBlockingThreads);

}  // namespace morvik
