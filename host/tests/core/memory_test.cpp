// Freed memory goes back to the system after a deck install, including what
// is freed just after the install asked for it.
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

TEST(Memory, FreedJustAfterAReturnGoesBackOnceSettled) {
    if (!kGlibcAllocator) GTEST_SKIP() << "a sanitizer's allocator holds freed memory its own way";
    // Blocks below the mapping threshold, each pinned by a small live one
    // after it, so their space stays inside the heap once freed.
    constexpr size_t kBlocks = 256, kBlock = 32 * 1024;
    std::vector<char*> blocks, pins;
    for (size_t i = 0; i < kBlocks; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
        std::memset(blocks.back(), 1, kBlock);
        pins.push_back(static_cast<char*>(std::malloc(32)));
    }
    memory_return_freed();
    const long before = resident_kb();
    for (char* b : blocks) std::free(b);
    // 8 MB freed after the return; the later one must give most of it back.
    const long want = before - 4 * 1024;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (resident_kb() > want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_LE(resident_kb(), want) << "resident before the frees: " << before << " kB";
    for (char* p : pins) std::free(p);
}

}  // namespace
