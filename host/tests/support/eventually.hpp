#pragma once
// Polls a condition that another thread makes true, for tests that watch a
// task from outside.
#include <chrono>
#include <thread>

namespace morvik::test {

// True once `pred()` holds, looked at every `pace`; false past `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::microseconds pace = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(pace);
    }
    return pred();
}

}  // namespace morvik::test
