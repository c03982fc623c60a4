#pragma once
// libsystemd's sd-bus (logind, notifications, media players, the file
// manager), opened the first time a bus is opened: with it come libgcrypt,
// libcap and three compressors.
#include <systemd/sd-bus.h>

#include "platform/shared_library.hpp"

namespace morvik {

#define MORVIK_SDBUS_CALLS(X) \
    X(sd_bus_call_method) X(sd_bus_close_unref) X(sd_bus_error_free) X(sd_bus_flush_close_unref) X(sd_bus_get_property) \
    X(sd_bus_get_property_string) X(sd_bus_get_property_trivial) X(sd_bus_is_ready) X(sd_bus_list_names) \
    X(sd_bus_message_enter_container) X(sd_bus_message_exit_container) X(sd_bus_message_peek_type) \
    X(sd_bus_message_read) X(sd_bus_message_read_strv) X(sd_bus_message_skip) X(sd_bus_message_unref) \
    X(sd_bus_new) X(sd_bus_open_system) X(sd_bus_open_user) X(sd_bus_process) X(sd_bus_set_address) X(sd_bus_set_bus_client) \
    X(sd_bus_set_method_call_timeout) X(sd_bus_set_property) X(sd_bus_start) X(sd_bus_wait)

struct SdBusCalls {
    MORVIK_SDBUS_CALLS(MORVIK_LIBRARY_CALL)
};

// libsystemd's calls; nullptr when it cannot be loaded.
const SdBusCalls* sdbus_calls();

// The calls, where a bus was already opened (bus_open checks for them).
inline const SdBusCalls& sdbus() { return *sdbus_calls(); }

}  // namespace morvik
