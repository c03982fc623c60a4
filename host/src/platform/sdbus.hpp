#pragma once
// What the sd-bus users of the platform layer share: a bus connection that
// closes when it goes, a call's reply and error, and opening a bus by address.
#include <cerrno>
#include <chrono>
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
    // Whether the connection got as far as its greeting: flushing one that
    // did not would wait for a bus that never answered.
    bool ready = false;
    ~Bus() {
        if (!bus) return;
        if (ready) sdbus().sd_bus_flush_close_unref(bus);
        else sdbus().sd_bus_close_unref(bus);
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

// Waits until the bus has taken the connection (its greeting answered), at
// most a call's deadline: a bus daemon that hangs would otherwise hold the
// first call for the library's own 90 s.
inline int bus_ready_wait(sd_bus* bus) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kBusCallTimeoutUs);
    for (;;) {
        int rc = sdbus().sd_bus_is_ready(bus);
        if (rc != 0) return rc;
        rc = sdbus().sd_bus_process(bus, nullptr);
        if (rc < 0) return rc;
        if (rc > 0) continue;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -ETIMEDOUT;
        rc = sdbus().sd_bus_wait(bus, static_cast<uint64_t>(left.count()));
        if (rc < 0) return rc;
    }
}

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
    if (rc >= 0) rc = bus_ready_wait(b->bus);
    b->ready = rc > 0;
    if (rc < 0) {
        return fail(fmt::format("there is no D-Bus {} bus: {}", system ? "system" : "session", std::strerror(-rc)));
    }
    return b;
}

}  // namespace morvik
