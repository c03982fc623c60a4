#pragma once
// Runs one blocking job on the pool of blocking threads and resumes the
// awaiting coroutine with its result. A job, once started, runs to its end
// even when its caller stops waiting; an exception it throws comes back to
// the caller as the exception of the wait.
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvik {

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(boost::asio::any_io_executor pool, F job) {
    namespace asio = boost::asio;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        [pool](auto handler, F job) {
            asio::post(pool, [job = std::move(job), handler = std::move(handler)]() mutable {
                std::exception_ptr err;
                R result{};
                try {
                    result = job();
                } catch (...) {
                    err = std::current_exception();
                }
                auto ex = asio::get_associated_executor(handler);
                asio::dispatch(ex, [handler = std::move(handler), err, result = std::move(result)]() mutable {
                    std::move(handler)(err, std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(job));
}

// The text of a failed job's exception.
inline std::string stopped_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "the job ended abnormally";
    }
}

}  // namespace morvik
