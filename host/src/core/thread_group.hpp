#pragma once
// A group of plain threads with stop tokens, for work that lives as long as
// its owner and must be over before what it uses goes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace morvik {

// Sleeps `pace`, or less when `stop` is asked; false once it is.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::steady_clock::duration pace);

// Plain threads that live as long as their owner: each gets a stop token,
// and `stop_all` asks every one to end and joins them (on the caller's
// thread, so a thread never joins itself). A start after `stop_all` is
// refused; each start first joins the threads that have ended by then, so
// short-lived ones do not pile up.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ~ThreadGroup() { stop_all(); }
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Starts `body` on a thread named `name` (at most 15 bytes); false when
    // the group has stopped or the system refuses a thread.
    bool start(const char* name, std::function<void(std::stop_token)> body);
    // Keeps a thread started elsewhere; after `stop_all` it is stopped and
    // joined at once.
    void adopt(std::jthread thread);
    void stop_all();

    // Threads started and not yet joined.
    std::size_t size();

private:
    struct Entry {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    void reap_locked();

    std::mutex mu_;
    std::vector<Entry> threads_;
    bool stopped_ = false;
};

}  // namespace morvik
