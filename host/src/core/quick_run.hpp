#pragma once
// What a reader of a steady stream of small messages needs to take them in
// batches: a count of the messages that came quickly one after another, and
// the socket's low mark, raised while the reader holds back so that arriving
// segments wake no thread.
#include <sys/socket.h>

#include <chrono>

namespace morvik {

class QuickRun {
public:
    using Clock = std::chrono::steady_clock;
    // `run` messages in a row, each less than `gap` after the one before,
    // make the stream quick.
    constexpr QuickRun(Clock::duration gap, int run) : gap_(gap), run_needed_(run) {}

    // A message was taken at `now`.
    void taken(Clock::time_point now) {
        run_ = now - last_ < gap_ ? run_ + 1 : 0;
        last_ = now;
    }
    bool quick() const { return run_ + 1 >= run_needed_; }
    // A pause ended at `now`: what waited through it counts as quick.
    void resumed(Clock::time_point now) { last_ = now; }

private:
    Clock::duration gap_;
    int run_needed_;
    Clock::time_point last_{};
    int run_ = 0;
};

// The bytes the kernel waits for before it counts the socket readable; 1 is
// the usual mark.
inline void socket_low_mark_set(int fd, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

}  // namespace morvik
