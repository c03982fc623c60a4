#pragma once
// Tests of discovery run inside a network namespace of their own, so that no
// multicast or broadcast reaches the machine's network: the test program runs
// itself again under `unshare -rn` with loopback up, multicast and the
// broadcast address routed over it, and a variable that tells the inner run
// it is inside.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace morvik::test {

// Why no namespace with an mDNS peer can be had here, or none when one can.
std::optional<std::string> net_namespace_missing();

// Runs this program again inside a new namespace with `inside_variable`=1 set
// and `gtest_filter`; its result once it ended (killed past `timeout`).
ProcessResult net_namespace_rerun(const std::string& inside_variable, const std::string& gtest_filter,
                                  std::chrono::milliseconds timeout);

// The mDNS peer (python3-zeroconf advertising an Elgato light, a Hue bridge
// and a Nanoleaf controller on 127.0.0.1), once it is ready; none when it
// did not start.
std::unique_ptr<RunningProcess> mdns_light_peer_start();

// True inside the namespace's run.
bool net_namespace_inside(const std::string& inside_variable);

}  // namespace morvik::test
