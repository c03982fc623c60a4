#pragma once
// A stand-in file manager for tests: it owns "org.freedesktop.FileManager1"
// on a private session bus and records every ShowItems call (the addresses
// and the start-up id). It runs its own thread until it goes.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/bus_service.hpp"

namespace morvik::test {

class FileManagerStandIn {
public:
    struct Call {
        std::vector<std::string> uris;
        std::string startup_id;
    };
    // None, with the reason in `why`, when it cannot connect or take the name.
    static std::unique_ptr<FileManagerStandIn> start(const std::string& address, std::string& why);

    std::vector<Call> calls();
    // Waits until at least `n` calls came (true) or the limit passed.
    bool wait_calls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));

    std::mutex mu;
    std::vector<Call> recorded;

private:
    std::unique_ptr<BusService> service_;
};

}  // namespace morvik::test
