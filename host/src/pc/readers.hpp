#pragma once
// The plain threads of the background readers (clock, statistics, now
// playing): each is named, detached and lives until the process ends.
#include <chrono>
#include <functional>

namespace morvik {

// How long a reader whose keys the deck does not name sleeps at most; a new
// deck wakes it at once.
inline constexpr auto kReaderUnneededLook = std::chrono::minutes(1);

// Starts `body` on a detached thread with that name (at most 15 bytes); a
// thread that cannot be started is given up without a message.
void reader_thread_start(const char* name, std::function<void()> body);

}  // namespace morvik
