#include "pc/readers.hpp"

#include <condition_variable>
#include <mutex>

#include "hub/hub.hpp"

namespace morvik {

void reader_thread_start(IntegrationHub& hub, const char* name, std::function<void(std::stop_token)> body) {
    (void)hub.threads.start(name, std::move(body));
}

bool reader_sleep(const std::stop_token& stop, std::chrono::steady_clock::duration pace) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, pace, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace morvik
