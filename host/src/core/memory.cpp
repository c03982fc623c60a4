#include "core/memory.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace morvik {

namespace {

using Clock = std::chrono::steady_clock;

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
// The pace of the looks while the host is busy.
inline constexpr auto kLookEvery = std::chrono::seconds(2);
// Freed memory the heap may keep beyond what it kept after the last return
// before a look gives it back. Small next to a flood's tens of MB, large
// next to what a busy minute of presses leaves, so a steady host is not
// trimmed on every look.
inline constexpr std::size_t kSpareMost = 4 * 1024 * 1024;

void trim() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// The process's resident memory, from /proc without allocating; 0 when it
// cannot be read.
std::size_t resident_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // "size resident shared ...", in pages.
    char* end = nullptr;
    (void)std::strtoull(buf, &end, 10);
    const unsigned long long pages = std::strtoull(end, nullptr, 10);
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What the program holds from the allocator (mapped blocks included).
std::size_t used_bytes() {
#if defined(__GLIBC__)
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#else
    return 0;
#endif
}

// The resident memory the allocator's live blocks do not explain: the
// program's code and stacks, and the freed memory the heap still holds.
std::size_t spare_bytes() {
    const std::size_t used = used_bytes();
    const std::size_t resident = resident_bytes();
    return resident > used ? resident - used : 0;
}

// The looks and the settled returns, on one thread of their own that sleeps
// until one is due. The thread starts at the first ask and is joined when
// the program ends.
class Keeper {
public:
    Keeper() = default;
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;
    ~Keeper() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    void look_soon() {
        // Already due: nothing to do, and no lock taken.
        if (look_asked_.exchange(true, std::memory_order_acq_rel)) return;
        {
            std::lock_guard lk(mu_);
            look_at_ = std::max(Clock::now(), last_look_ + kLookEvery);
            start();
        }
        cv_.notify_one();
    }

    // A return kSettle from now; a later ask moves it on.
    void return_later() {
        {
            std::lock_guard lk(mu_);
            return_at_ = Clock::now() + kSettle;
            start();
        }
        cv_.notify_one();
    }

private:
    void start() {
        if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { run(); });
    }

    void run() {
        std::unique_lock lk(mu_);
        while (!stop_) {
            std::optional<Clock::time_point> next = look_at_;
            if (return_at_ && (!next || *return_at_ < *next)) next = return_at_;
            if (!next) {
                cv_.wait(lk);
                continue;
            }
            const auto now = Clock::now();
            if (now < *next) {
                const auto until = *next;
                cv_.wait_until(lk, until);
                continue;
            }
            const bool settled = return_at_ && *return_at_ <= now;
            if (settled) return_at_.reset();
            if (look_at_ && *look_at_ <= now) {
                look_at_.reset();
                // Asks from here on are for the next look.
                look_asked_.store(false, std::memory_order_release);
            }
            last_look_ = now;
            lk.unlock();
            look(settled);
            lk.lock();
        }
    }

    // On the keeper's thread only, which alone touches `base_`.
    void look(bool settled) {
        const std::size_t spare = spare_bytes();
        if (settled || !base_ || spare > *base_ + kSpareMost) {
            trim();
            base_ = spare_bytes();
        } else if (spare < *base_) {
            base_ = spare;
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> look_asked_{false};
    std::optional<Clock::time_point> look_at_;
    std::optional<Clock::time_point> return_at_;
    Clock::time_point last_look_{};
    bool stop_ = false;
    std::thread thread_;
    // The spare memory after the last return: code, stacks and what the
    // heap could not give back.
    std::optional<std::size_t> base_;
};

Keeper& keeper() {
    static Keeper k;
    return k;
}

}  // namespace

void memory_arenas_bound() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, kArenas);
    mallopt(M_MMAP_THRESHOLD, kMapFrom);
#endif
}

void memory_return_freed() {
    trim();
    keeper().return_later();
}

void memory_look_soon() { keeper().look_soon(); }

}  // namespace morvik
