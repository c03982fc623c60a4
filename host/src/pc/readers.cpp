#include "pc/readers.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace morvik {

void reader_thread_start(const char* name, std::function<void()> body) {
    try {
        std::thread t([name, body = std::move(body)] {
            ::pthread_setname_np(::pthread_self(), name);
            body();
        });
        t.detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace morvik
