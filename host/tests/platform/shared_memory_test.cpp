// Shared memory the way a game writes it, and the way another account on the
// PC could: a writer that shrinks and regrows the segment while the host
// reads it, a segment of another user, and a FIFO under the segment's name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/shared_memory.hpp"
#include "support/shm_segment.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;

TEST(SharedMemory, ASegmentShrinkingUnderTheReadsGivesWholeCopiesOrNone) {
    const std::string name = test::unique_shm_name("shrink");
    const size_t big = 256 * 1024, small = 4096;
    test::ShmSegment segment(name);
    ASSERT_TRUE(segment.write(std::vector<unsigned char>(big, 0xAB)));
    int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Cut to one page (which keeps its bytes) and grown again (the rest
    // comes back as zeros), over and over.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            (void)!::ftruncate(fd, off_t(small));
            (void)!::ftruncate(fd, off_t(big));
        }
    });
    auto memory = shared_memory_posix();
    int whole = 0, cut = 0, refused = 0, wrong = 0;
    for (int i = 0; i < 10000; ++i) {
        auto copy = memory->copy(name, big);
        if (!copy) {
            ++refused;
        } else if (copy->size() == big) {
            ++whole;
        } else if (copy->size() == small) {
            ++cut;
        } else {
            ++wrong;
        }
        if (copy && !copy->empty() && copy->front() != 0xAB) ++wrong;
    }
    stop = true;
    writer.join();
    ::close(fd);
    // The process is still here: no read faulted on a page past the end.
    EXPECT_EQ(wrong, 0) << whole << " whole, " << cut << " cut, " << refused << " refused";
    EXPECT_EQ(whole + cut + refused, 10000);
    // Once the writer is done the segment reads whole again.
    auto after = memory->copy(name, big);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), big);
}

TEST(SharedMemory, WhatIsNotThisUsersSegmentReadsAsNone) {
    auto memory = shared_memory_posix();
    {
        // A FIFO made under the name must not hold the reading thread.
        const std::string name = test::unique_shm_name("fifo");
        const std::string path = "/dev/shm/" + name;
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(memory->copy(name, 100));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        ::unlink(path.c_str());
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a segment to another account";
    const std::string name = test::unique_shm_name("foreign");
    test::ShmSegment segment(name);
    ASSERT_TRUE(segment.write(std::vector<unsigned char>(100, 7)));
    ASSERT_TRUE(memory->copy(name, 100));
    const std::string path = "/dev/shm/" + name;
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(memory->copy(name, 100)) << "another account's segment reads as not running";
    ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_TRUE(memory->copy(name, 100));
}

}  // namespace
}  // namespace morvik
