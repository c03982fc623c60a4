#include "core/memory.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace morvik {

namespace {

// Two arenas: the workers allocate little each, and a small count keeps the
// freed memory of a deck save in a place the next save reuses.
inline constexpr int kArenas = 2;
// Blocks from this size up (a deck's text, a big reply) are mapped on their
// own and given back when freed. A fixed threshold also stops glibc from
// raising it after the first big block is freed, which would keep every
// later one in the heap.
inline constexpr int kMapFrom = 256 * 1024;
// How long after a return the second one comes. What an install lets go
// after its own return (its reply written out, the sessions moving to the
// new deck, a Bench that disconnects) is gone well within this; a later
// return coming first postpones it.
inline constexpr auto kSettle = std::chrono::seconds(2);

void trim() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// The second return: one thread, asleep until a return asks for it. It is
// never stopped (it holds nothing and allocates nothing), so the program's
// end has nothing to wait for.
class LaterReturn {
public:
    void ask() {
        {
            std::lock_guard lk(mu_);
            due_ = std::chrono::steady_clock::now() + kSettle;
            if (!started_) {
                started_ = true;
                std::thread([this] { run(); }).detach();
            }
        }
        cv_.notify_one();
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return due_.has_value(); });
            // A return asked meanwhile moves the due time on.
            while (std::chrono::steady_clock::now() < *due_) {
                const auto until = *due_;
                cv_.wait_until(lk, until);
            }
            due_.reset();
            lk.unlock();
            trim();
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::chrono::steady_clock::time_point> due_;
    bool started_ = false;
};

}  // namespace

void memory_arenas_bound() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, kArenas);
    mallopt(M_MMAP_THRESHOLD, kMapFrom);
#endif
}

void memory_return_freed() {
    trim();
    // Never destroyed: the thread it starts may run past the end of main.
    static LaterReturn* const later = new LaterReturn;
    later->ask();
}

}  // namespace morvik
