#include "core/blocking.hpp"

namespace morvik {

struct BlockingPool::Core {
    Core(std::size_t max_threads, std::chrono::steady_clock::duration idle_linger)
        : max(max_threads == 0 ? 1 : max_threads), linger(idle_linger) {}

    // Joins the threads that left idle. Under `mutex`.
    void reap_locked() {
        for (auto id : ended) {
            for (auto it = threads.begin(); it != threads.end(); ++it) {
                if (it->get_id() == id) {
                    it->join();
                    threads.erase(it);
                    break;
                }
            }
        }
        ended.clear();
    }

    const std::size_t max;
    const std::chrono::steady_clock::duration linger;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> jobs;
    std::list<std::thread> threads;
    std::vector<std::thread::id> ended;  // threads that left idle, to join
    std::size_t idle = 0;
    bool stopping = false;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_linger)
    : core_(std::make_shared<Core>(max_threads, idle_linger)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
    std::list<std::thread> threads;
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard hold(core_->mutex);
        core_->stopping = true;
        threads.swap(core_->threads);
        dropped.swap(core_->jobs);
        core_->ended.clear();
    }
    core_->wake.notify_all();
    const std::thread::id self = std::this_thread::get_id();
    for (auto& t : threads) {
        if (!t.joinable()) continue;
        // A thread cannot wait for itself; it holds the core and returns
        // once its job does.
        if (t.get_id() == self)
            t.detach();
        else
            t.join();
    }
    // Jobs that never started go with their waiters.
    dropped.clear();
}

std::size_t BlockingPool::threads() {
    std::lock_guard hold(core_->mutex);
    core_->reap_locked();
    return core_->threads.size();
}

void BlockingPool::submit(std::move_only_function<void()> job) {
    Core& c = *core_;
    std::unique_lock hold(c.mutex);
    if (c.stopping) return;  // dropped: its waiter goes with it
    c.reap_locked();
    c.jobs.push_back(std::move(job));
    // Every queued job beyond the idle threads gets a thread of its own.
    if (c.jobs.size() > c.idle && c.threads.size() < c.max) {
        try {
            c.threads.emplace_back([core = core_] { work(core); });
        } catch (const std::system_error&) {
            // No thread to be had: the job waits for a busy one.
        }
    }
    hold.unlock();
    c.wake.notify_one();
}

void BlockingPool::work(const std::shared_ptr<Core>& core) {
    Core& c = *core;
    std::unique_lock hold(c.mutex);
    for (;;) {
        ++c.idle;
        bool ready = c.wake.wait_for(hold, c.linger, [&] { return c.stopping || !c.jobs.empty(); });
        --c.idle;
        if (c.stopping) return;
        if (!ready) {
            c.ended.push_back(std::this_thread::get_id());
            return;
        }
        auto job = std::move(c.jobs.front());
        c.jobs.pop_front();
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
