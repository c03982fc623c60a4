#pragma once
// Runs a background task of the host on an io_context of its own thread for
// the length of a test, and stops it at the end.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace morvik::test {

class TaskRunner {
public:
    template <class Awaitable>
    explicit TaskRunner(Awaitable task) {
        boost::asio::co_spawn(ioc_, std::move(task), boost::asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~TaskRunner() {
        ioc_.stop();
        thread_.join();
    }
    TaskRunner(const TaskRunner&) = delete;
    // The task's run time, for work that must find its thread free.
    boost::asio::io_context& io() { return ioc_; }
    TaskRunner& operator=(const TaskRunner&) = delete;

private:
    boost::asio::io_context ioc_;
    std::thread thread_;
};

}  // namespace morvik::test
