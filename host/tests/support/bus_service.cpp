/*
 * Puts an object and a name on a D-Bus connection of its own and answers calls there until the
 * BusService is destroyed. Setup runs on the caller's thread and the serving thread starts last,
 * so the two never use the connection at once. The destructor joins that thread before it lets go
 * of the slot and the connection, which the loop uses up to its end.
 */
#include "support/bus_service.hpp"

#include <systemd/sd-bus.h>

#include <cstring>

namespace morvik::test {

std::unique_ptr<BusService> BusService::start(const std::string& address, const char* path, const char* interface,
                                              const void* vtable, void* userdata, const std::string& name,
                                              std::string& why) {
    auto s = std::unique_ptr<BusService>(new BusService());
    sd_bus* bus = nullptr;
    int rc = sd_bus_new(&bus);
    if (rc >= 0) rc = sd_bus_set_address(bus, address.c_str());
    if (rc >= 0) rc = sd_bus_set_bus_client(bus, 1);
    if (rc >= 0) rc = sd_bus_start(bus);
    if (rc < 0) {
        why = std::strerror(-rc);
        if (bus) sd_bus_unref(bus);
        return nullptr;
    }
    s->bus_ = bus;
    sd_bus_slot* slot = nullptr;
    rc = sd_bus_add_object_vtable(bus, &slot, path, interface, static_cast<const sd_bus_vtable*>(vtable), userdata);
    if (rc >= 0) rc = sd_bus_request_name(bus, name.c_str(), 0);
    if (rc < 0) {
        why = std::strerror(-rc);
        return nullptr;  // the destructor lets the bus go
    }
    s->slot_ = slot;
    s->thread_ = std::thread([raw = s.get()] {
        auto* b = static_cast<sd_bus*>(raw->bus_);
        while (!raw->stop_) {
            // Above 0 means a message was handled and more may be queued, so the wait comes only
            // once a pass finds nothing.
            int r = sd_bus_process(b, nullptr);
            if (r < 0) break;
            if (r > 0) continue;
            sd_bus_wait(b, 50'000);  // µs: the stop flag is seen within 50 ms
        }
    });
    return s;
}

BusService::~BusService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (slot_) sd_bus_slot_unref(static_cast<sd_bus_slot*>(slot_));
    if (bus_) sd_bus_flush_close_unref(static_cast<sd_bus*>(bus_));
}

}  // namespace morvik::test
