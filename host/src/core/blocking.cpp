#include "core/blocking.hpp"

namespace morvik {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_linger)
    : max_(max_threads == 0 ? 1 : max_threads), linger_(idle_linger) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
    std::list<std::thread> threads;
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard hold(mutex_);
        stopping_ = true;
        threads.swap(threads_);
        dropped.swap(jobs_);
        ended_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
    // Jobs that never started go with their waiters.
    dropped.clear();
}

std::size_t BlockingPool::threads() {
    std::lock_guard hold(mutex_);
    reap_locked();
    return threads_.size();
}

void BlockingPool::reap_locked() {
    for (auto id : ended_) {
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (it->get_id() == id) {
                it->join();
                threads_.erase(it);
                break;
            }
        }
    }
    ended_.clear();
}

void BlockingPool::submit(std::move_only_function<void()> job) {
    std::unique_lock hold(mutex_);
    if (stopping_) return;  // dropped: its waiter goes with it
    reap_locked();
    jobs_.push_back(std::move(job));
    // Every queued job beyond the idle threads gets a thread of its own.
    if (jobs_.size() > idle_ && threads_.size() < max_) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to be had: the job waits for a busy one.
        }
    }
    hold.unlock();
    wake_.notify_one();
}

void BlockingPool::work() {
    std::unique_lock hold(mutex_);
    for (;;) {
        ++idle_;
        bool ready = wake_.wait_for(hold, linger_, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_) return;
        if (!ready) {
            ended_.push_back(std::this_thread::get_id());
            return;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        hold.unlock();
        job();
        job = nullptr;
        hold.lock();
    }
}

std::shared_ptr<BlockingPool> blocking_pool_new(std::size_t max_threads) {
    return std::make_shared<BlockingPool>(max_threads);
}

std::string blocking_failure_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "the job ended abnormally";
    }
}

}  // namespace morvik
