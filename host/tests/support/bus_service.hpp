#pragma once
// What the D-Bus stand-ins of the tests share: a connection to a private
// bus that serves an object on its own thread until it goes.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace morvik::test {

class BusService {
public:
    // Connects to the bus at `address`, adds the object (`vtable`, an
    // sd_bus_vtable array, with `userdata`) at `path` under `interface`, takes
    // `name` and serves calls on a thread. None, with the reason in `why`,
    // when any step fails.
    static std::unique_ptr<BusService> start(const std::string& address, const char* path, const char* interface,
                                             const void* vtable, void* userdata, const std::string& name,
                                             std::string& why);
    ~BusService();

private:
    BusService() = default;
    void* bus_ = nullptr;   // sd_bus*
    void* slot_ = nullptr;  // sd_bus_slot*
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace morvik::test
