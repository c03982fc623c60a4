#include "app/run.hpp"

namespace morvik {

boost::asio::awaitable<Status> run_host(const Run&) {
    co_return fail("the host's start-up is not available in this build yet");
}

}  // namespace morvik
