// Freed memory goes back to the system after a deck install, including what
// is freed just after the install asked for it, and after a busy spell.
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory.hpp"

using namespace morvik;
using namespace std::chrono_literals;

// The C library's look at the whole heap, counted. On a heap fragmented into
// millions of free blocks one such walk took a tenth of a second and held
// the arena meanwhile: the keeper must never make one.
static std::atomic<int> heap_walks{0};
extern "C" struct mallinfo2 mallinfo2() noexcept {
    heap_walks.fetch_add(1);
    using Walk = struct mallinfo2 (*)();
    static const Walk real = reinterpret_cast<Walk>(::dlsym(RTLD_NEXT, "mallinfo2"));
    if (!real) return {};
    return real();
}

namespace {

long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A sanitizer's allocator replaces glibc's, whose held memory this is about.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kGlibcAllocator = false;
#else
constexpr bool kGlibcAllocator = true;
#endif
#else
constexpr bool kGlibcAllocator = true;
#endif

// `count` blocks of 32 kB, below the mapping threshold, each pinned by a
// small live one after it, so their space stays inside the heap once freed.
class PinnedBlocks {
public:
    explicit PinnedBlocks(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            blocks_.push_back(static_cast<char*>(std::malloc(kBlock)));
            std::memset(blocks_.back(), 1, kBlock);
            pins_.push_back(static_cast<char*>(std::malloc(32)));
        }
    }
    ~PinnedBlocks() {
        free_blocks();
        for (char* p : pins_) std::free(p);
    }
    PinnedBlocks(const PinnedBlocks&) = delete;
    PinnedBlocks& operator=(const PinnedBlocks&) = delete;
    void free_blocks() {
        for (char* b : blocks_) std::free(b);
        blocks_.clear();
    }

private:
    static constexpr size_t kBlock = 32 * 1024;
    std::vector<char*> blocks_, pins_;
};

// Waits up to 30 s for the resident memory to come down to `want_kb`;
// `busy`: asking for a look at every beat meanwhile, as the tick of a busy
// host does.
bool resident_down_to(long want_kb, bool busy = false) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (resident_kb() > want_kb && std::chrono::steady_clock::now() < end) {
        if (busy) memory_look_soon();
        std::this_thread::sleep_for(50ms);
    }
    return resident_kb() <= want_kb;
}

TEST(Memory, FreedJustAfterAReturnGoesBackOnceSettled) {
    if (!kGlibcAllocator) GTEST_SKIP() << "a sanitizer's allocator holds freed memory its own way";
    PinnedBlocks blocks(256);
    memory_return_freed();
    const long before = resident_kb();
    blocks.free_blocks();
    // 8 MB freed after the return; the later one must give most of it back.
    EXPECT_TRUE(resident_down_to(before - 4 * 1024)) << "resident before the frees: " << before << " kB";
}

// Memory freed with no return asked for (a peer's lists let go) goes back
// while the host is busy, found without a walk of the heap.
TEST(Memory, FreedMemoryGoesBackWhileBusyWithoutAWalkOfTheHeap) {
    if (!kGlibcAllocator) GTEST_SKIP() << "a sanitizer's allocator holds freed memory its own way";
    PinnedBlocks blocks(512);
    // A look now, which finds nothing to give back, and past any return
    // still due from before.
    memory_look_soon();
    std::this_thread::sleep_for(3s);
    const long before = resident_kb();
    blocks.free_blocks();
    // 16 MB freed: the looks must give most of it back.
    EXPECT_TRUE(resident_down_to(before - 8 * 1024, true)) << "resident before the frees: " << before << " kB";
    EXPECT_EQ(heap_walks.load(), 0);
}

}  // namespace

namespace {

std::atomic<int> counted_trims{0};
void count_trim() { counted_trims.fetch_add(1); }

}  // namespace

// Big frees (a peer's messages let go) are followed by one trim about two
// seconds after the last of them, with nothing else asking (an idle host),
// and a steady stream of them still gets one within the longest wait.
TEST(Memory, BigFreesAreTrimmedAfterTheyStopAndWithinTheLongestWait) {
    memory_trim_replace(&count_trim);
    std::this_thread::sleep_for(2500ms);  // any trim still due from before
    counted_trims = 0;
    for (int i = 0; i < 5; ++i) {
        memory_freed_big();
        std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(counted_trims.load(), 0) << "trimmed while the frees went on";
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(counted_trims.load(), 1);

    counted_trims = 0;
    const auto start = std::chrono::steady_clock::now();
    while (counted_trims.load() == 0 && std::chrono::steady_clock::now() - start < 15s) {
        memory_freed_big();
        std::this_thread::sleep_for(250ms);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(counted_trims.load(), 1);
    EXPECT_GE(waited, std::chrono::seconds(kMemoryFreedWaitMostSeconds) - 500ms);
    EXPECT_LE(waited, std::chrono::seconds(kMemoryFreedWaitMostSeconds) + 1s);
    memory_trim_replace(nullptr);
}

// The room of a long text let go serves the next long text of a burst, the
// largest first and only while it is large enough; the trim that follows
// big frees drops every room, so a host gone quiet keeps none. Small texts
// are never kept.
TEST(Memory, ALongTextsRoomServesTheNextUntilTheTrim) {
    memory_trim_replace(&count_trim);
    std::this_thread::sleep_for(2500ms);  // any trim still due from before
    counted_trims = 0;
    auto room_of = [](std::size_t n) {
        std::string s(n, 'x');
        return s;
    };
    memory_room_give(room_of(1000));
    EXPECT_EQ(memory_room_take(0).capacity(), std::string().capacity()) << "a small text's room was kept";

    memory_room_give(room_of(std::size_t(1) << 20));
    memory_room_give(room_of(std::size_t(4) << 20));
    memory_room_give(room_of(std::size_t(2) << 20));  // the 1 MiB room goes
    EXPECT_TRUE(memory_room_take(std::size_t(8) << 20).empty());
    std::string first = memory_room_take(std::size_t(3) << 20);
    EXPECT_GE(first.capacity(), std::size_t(4) << 20);
    EXPECT_TRUE(first.empty());
    EXPECT_GE(memory_room_take(std::size_t(1) << 20).capacity(), std::size_t(2) << 20);
    EXPECT_LT(memory_room_take(0).capacity(), kMemoryBigReply) << "the smallest room was kept past the most";

    memory_room_give(std::move(first));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(counted_trims.load(), 1);
    EXPECT_LT(memory_room_take(0).capacity(), kMemoryBigReply) << "a room outlived the trim";
    memory_trim_replace(nullptr);
}
