#include "support/net_namespace.hpp"

#include <unistd.h>

#include <cstdlib>

namespace morvik::test {

namespace {

std::string self_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::optional<std::string> net_namespace_missing() {
    ProcessResult probe = run_process({"/usr/bin/unshare", "-rn", "true"});
    if (probe.status != 0) return "no network namespace can be made here: " + probe.err;
    if (run_process({"/usr/bin/python3", "-c", "import zeroconf"}).status != 0)
        return "python3-zeroconf is missing (scripts/setup installs it)";
    return std::nullopt;
}

ProcessResult net_namespace_rerun(const std::string& inside_variable, const std::string& gtest_filter,
                                  std::chrono::milliseconds timeout) {
    const std::string script =
        "ip link set lo up && ip route add 224.0.0.0/4 dev lo && ip route add 255.255.255.255/32 dev lo && "
        "exec env " + inside_variable + "=1 \"$0\" --gtest_filter=" + gtest_filter;
    return run_process({"/usr/bin/unshare", "-rn", "sh", "-c", script, self_path()}, timeout);
}

std::unique_ptr<RunningProcess> mdns_light_peer_start() {
    const char* src = std::getenv("MORVIK_SOURCE_DIR");
    if (!src) return nullptr;
    auto peer = std::make_unique<RunningProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(src) + "/host/tests/support/peers/mdns_lights.py"});
    if (!peer->wait_for_err("ready", std::chrono::seconds(20))) return nullptr;
    return peer;
}

bool net_namespace_inside(const std::string& inside_variable) { return std::getenv(inside_variable.c_str()) != nullptr; }

}  // namespace morvik::test
