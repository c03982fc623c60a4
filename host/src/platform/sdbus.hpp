#pragma once
// What the sd-bus users of the platform layer share: a bus connection that
// closes when it goes, a call's reply and error, and opening a bus by address.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/error.hpp"
#include "platform/sdbus_library.hpp"

namespace morvik {

struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() {
        if (bus) sdbus().sd_bus_flush_close_unref(bus);
    }
};

struct Reply {
    sd_bus_message* m = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Reply() {
        // A reply made before a bus could be opened holds nothing to free.
        if (!m && !error.name && !error.message) return;
        sdbus().sd_bus_message_unref(m);
        sdbus().sd_bus_error_free(&error);
    }
    std::string why(int rc) const {
        if (error.message) return error.message;
        if (error.name) return error.name;
        return std::strerror(-rc);
    }
};

// How long a call waits for its answer: a frozen desktop service must not
// hold the thread that asked (the library's own wait is 25 s).
inline constexpr uint64_t kBusCallTimeoutUs = 3'000'000;

// The bus at `address`, or the user's session bus / the system bus.
inline Result<std::unique_ptr<Bus>> bus_open(const std::string& address, bool system) {
    if (!sdbus_calls())
        return fail(fmt::format("there is no D-Bus {} bus: libsystemd cannot be loaded", system ? "system" : "session"));
    auto b = std::make_unique<Bus>();
    int rc = 0;
    if (address.empty()) {
        rc = system ? sdbus().sd_bus_open_system(&b->bus) : sdbus().sd_bus_open_user(&b->bus);
    } else {
        rc = sdbus().sd_bus_new(&b->bus);
        if (rc >= 0) rc = sdbus().sd_bus_set_address(b->bus, address.c_str());
        if (rc >= 0) rc = sdbus().sd_bus_set_bus_client(b->bus, 1);
        if (rc >= 0) rc = sdbus().sd_bus_start(b->bus);
    }
    if (rc >= 0) rc = sdbus().sd_bus_set_method_call_timeout(b->bus, kBusCallTimeoutUs);
    if (rc < 0) {
        return fail(fmt::format("there is no D-Bus {} bus: {}", system ? "system" : "session", std::strerror(-rc)));
    }
    return b;
}

}  // namespace morvik
