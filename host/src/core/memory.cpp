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
#include <string>
#include <thread>
#include <vector>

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
// Growth of the resident memory since the last trim from which a look trims
// again. Small next to a flood's tens of MB, large next to what a busy
// minute of presses leaves, so a steady host is not trimmed on every look.
inline constexpr std::size_t kGrowthMost = 4 * 1024 * 1024;
// What a trim must give back to count as having found something.
inline constexpr std::size_t kFoundLeast = 1024 * 1024;
// Memory freed without the resident figure moving (a peer's lists let go
// after the peak) shows in no figure short of a walk of the heap, which on a
// fragmented heap takes longer than the trim and holds the arena meanwhile.
// So a busy host trims now and then on a guess: every look while trims find
// something, twice as far apart after each that finds nothing, at most this.
inline constexpr auto kGuessEveryMost = std::chrono::seconds(64);
// The longest a trim after big frees waits while they keep coming.
inline constexpr auto kFreedWaitMost = std::chrono::seconds(kMemoryFreedWaitMostSeconds);

std::atomic<void (*)()> trim_fn{nullptr};

// The rooms kept for long texts (see memory_room_give): enough for the one
// being read and the one being parsed while a burst goes on.
inline constexpr std::size_t kRoomsMost = 2;
struct Rooms {
    std::mutex mu;
    std::vector<std::string> kept;
};
// Never destroyed: the keeper's thread may trim while statics go at exit.
Rooms& rooms() {
    static Rooms* r = new Rooms;
    return *r;
}

void rooms_drop() {
    std::vector<std::string> gone;
    std::lock_guard lk(rooms().mu);
    gone.swap(rooms().kept);
}

void trim() {
    rooms_drop();
    if (void (*f)() = trim_fn.load(std::memory_order_acquire)) {
        f();
        return;
    }
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// The process's resident memory as the kernel counts it, read from /proc
// without allocating and without touching the heap; 0 when it cannot be read.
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

// The looks and the returns, on one thread of their own that sleeps until
// one is due, so no caller ever waits for a trim. The thread starts at the
// first ask and is joined when the program ends.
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

    // A trim kSettle after the last big free, and at most kFreedWaitMost
    // after the first one it answers.
    void freed_big() {
        {
            std::lock_guard lk(mu_);
            const auto now = Clock::now();
            if (!freed_at_) freed_first_ = now;
            freed_at_ = std::min(now + kSettle, freed_first_ + kFreedWaitMost);
            start();
        }
        cv_.notify_one();
    }

    // A return at once and one more kSettle from now; a later ask moves the
    // second one on.
    void return_now_and_later() {
        {
            std::lock_guard lk(mu_);
            const auto now = Clock::now();
            return_now_ = true;
            return_at_ = now + kSettle;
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
            if (return_now_) {
                return_now_ = false;
                lk.unlock();
                trim_and_note(Clock::now(), true);
                lk.lock();
                continue;
            }
            std::optional<Clock::time_point> next = look_at_;
            if (return_at_ && (!next || *return_at_ < *next)) next = return_at_;
            if (freed_at_ && (!next || *freed_at_ < *next)) next = freed_at_;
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
            bool settled = return_at_ && *return_at_ <= now;
            if (settled) return_at_.reset();
            if (freed_at_ && *freed_at_ <= now) {
                freed_at_.reset();
                settled = true;
            }
            if (look_at_ && *look_at_ <= now) {
                look_at_.reset();
                // Asks from here on are for the next look.
                look_asked_.store(false, std::memory_order_release);
            }
            last_look_ = now;
            lk.unlock();
            look(now, settled);
            lk.lock();
        }
    }

    // On the keeper's thread only, like every member below `thread_`. The
    // only figure read is the resident memory, which the kernel keeps.
    void look(Clock::time_point now, bool settled) {
        const bool grown = !base_ || resident_bytes() > *base_ + kGrowthMost;
        if (settled || grown || now >= last_trim_ + guess_every_) trim_and_note(now, settled);
    }

    // A trim asked for (a return) resets the guesses' pace, as does one that
    // gave back enough to be worth it.
    void trim_and_note(Clock::time_point now, bool asked) {
        const std::size_t before = resident_bytes();
        trim();
        const std::size_t after = resident_bytes();
        base_ = after;
        last_trim_ = now;
        if (asked || before >= after + kFoundLeast)
            guess_every_ = kLookEvery;
        else
            guess_every_ = std::min<Clock::duration>(guess_every_ * 2, kGuessEveryMost);
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> look_asked_{false};
    std::optional<Clock::time_point> look_at_;
    std::optional<Clock::time_point> return_at_;
    std::optional<Clock::time_point> freed_at_;  // the trim after big frees
    Clock::time_point freed_first_{};
    bool return_now_ = false;
    Clock::time_point last_look_{};
    bool stop_ = false;
    std::thread thread_;
    // The resident memory right after the last trim.
    std::optional<std::size_t> base_;
    Clock::time_point last_trim_{};
    Clock::duration guess_every_ = kLookEvery;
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

void memory_return_freed() { keeper().return_now_and_later(); }

void memory_trim_replace(void (*trim)()) { trim_fn.store(trim, std::memory_order_release); }

void memory_look_soon() { keeper().look_soon(); }

void memory_room_give(std::string&& text) {
    std::string room = std::move(text);
    if (room.capacity() < kMemoryBigReply) return;
    room.clear();
    {
        Rooms& r = rooms();
        std::lock_guard lk(r.mu);
        if (r.kept.size() < kRoomsMost) {
            r.kept.push_back(std::move(room));
        } else {
            // The largest rooms are kept; the smallest goes, after the lock.
            auto least = std::min_element(r.kept.begin(), r.kept.end(),
                                          [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
            if (least->capacity() < room.capacity()) least->swap(room);
        }
    }
    keeper().freed_big();
}

std::string memory_room_take(std::size_t least) {
    std::string out;
    Rooms& r = rooms();
    std::lock_guard lk(r.mu);
    auto most = std::max_element(r.kept.begin(), r.kept.end(),
                                 [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
    if (most != r.kept.end() && most->capacity() >= least) {
        out = std::move(*most);
        r.kept.erase(most);
    }
    return out;
}

void memory_freed_big() { keeper().freed_big(); }

}  // namespace morvik
