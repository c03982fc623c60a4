/*
 * Hands a reader's body to the hub's thread group, ignoring a failed start.
 */
#include "pc/readers.hpp"

#include "hub/hub.hpp"

namespace morvik {

void reader_thread_start(IntegrationHub& hub, const char* name, std::function<void(std::stop_token)> body) {
    (void)hub.threads.start(name, std::move(body));
}

}  // namespace morvik
