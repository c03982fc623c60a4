// Freed memory goes back to the system after a deck install, including what
// is freed just after the install asked for it, and after a busy spell.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory.hpp"

using namespace morvik;
using namespace std::chrono_literals;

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

// Waits up to 30 s for the resident memory to come down to `want_kb`.
bool resident_down_to(long want_kb) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (resident_kb() > want_kb && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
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

// Memory freed with no return asked for (a peer's lists let go) goes back at
// the next look, which whatever is busy asks for.
TEST(Memory, FreedMemoryGoesBackAtTheNextLook) {
    if (!kGlibcAllocator) GTEST_SKIP() << "a sanitizer's allocator holds freed memory its own way";
    PinnedBlocks blocks(512);
    // A look now, which finds nothing to give back, and past any return
    // still due from before.
    memory_look_soon();
    std::this_thread::sleep_for(3s);
    const long before = resident_kb();
    blocks.free_blocks();
    // 16 MB freed: the look must give most of it back.
    memory_look_soon();
    EXPECT_TRUE(resident_down_to(before - 8 * 1024)) << "resident before the frees: " << before << " kB";
}

}  // namespace
