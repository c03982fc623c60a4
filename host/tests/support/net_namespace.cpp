#include "support/net_namespace.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace morvik::test {

namespace {

std::string self_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::optional<std::string> namespace_missing(const NamespaceSetup& setup) {
    ProcessResult probe = run_process({"/usr/bin/unshare", setup.private_shm ? "-rnm" : "-rn", "true"});
    if (probe.status != 0) return "no namespace can be made here: " + probe.err;
    return std::nullopt;
}

ProcessResult namespace_rerun(const std::string& inside_variable, const std::string& gtest_filter,
                              const NamespaceSetup& setup, std::chrono::milliseconds timeout) {
    std::string script = "ip link set lo up && ";
    if (setup.multicast) script += "ip route add 224.0.0.0/4 dev lo && ip route add 255.255.255.255/32 dev lo && ";
    if (setup.private_shm) script += "mount -t tmpfs -o mode=1777 none /dev/shm && ";
    if (!setup.commands.empty()) script += setup.commands + " && ";
    script += "exec env " + inside_variable + "=1 \"$0\" --gtest_filter='" + gtest_filter + "'";
    return run_process({"/usr/bin/unshare", setup.private_shm ? "-rnm" : "-rn", "sh", "-c", script, self_path()},
                       timeout);
}

void namespace_rerun_expect(const std::string& inside_variable, const std::string& gtest_filter,
                            const NamespaceSetup& setup, std::chrono::milliseconds timeout) {
    if (std::optional<std::string> missing = namespace_missing(setup)) GTEST_SKIP() << *missing;
    ProcessResult r = namespace_rerun(inside_variable, gtest_filter, setup, timeout);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
}

std::optional<std::string> net_namespace_missing() {
    if (std::optional<std::string> missing = namespace_missing()) return missing;
    if (run_process({"/usr/bin/python3", "-c", "import zeroconf"}).status != 0)
        return "python3-zeroconf is missing (scripts/setup installs it)";
    return std::nullopt;
}

ProcessResult net_namespace_rerun(const std::string& inside_variable, const std::string& gtest_filter,
                                  std::chrono::milliseconds timeout) {
    NamespaceSetup setup;
    setup.multicast = true;
    return namespace_rerun(inside_variable, gtest_filter, setup, timeout);
}

std::unique_ptr<RunningProcess> mdns_light_peer_start() {
    const char* src = std::getenv("MORVIK_SOURCE_DIR");
    if (!src) return nullptr;
    auto peer = std::make_unique<RunningProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(src) + "/host/tests/support/peers/mdns_lights.py"});
    if (!peer->wait_for_err("ready", std::chrono::seconds(20))) return nullptr;
    return peer;
}

void name_server_rerun_expect(const std::string& inside_variable, const std::string& gtest_filter,
                              const std::filesystem::path& folder, int timeout_s) {
    std::ifstream nss("/etc/nsswitch.conf");
    std::string line;
    bool by_dns = false;
    while (std::getline(nss, line))
        if (line.starts_with("hosts:")) by_dns = line.find(" dns") != std::string::npos;
    if (!by_dns || !std::filesystem::exists("/etc/resolv.conf"))
        GTEST_SKIP() << "this machine looks names up without a name server the test can replace";
    const auto conf = folder / "resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:" << timeout_s << " attempts:1\n";
    NamespaceSetup setup;
    setup.private_shm = true;  // a mount namespace, for the name server's file
    setup.commands = "mount --bind " + conf.string() + " /etc/resolv.conf";
    namespace_rerun_expect(inside_variable, gtest_filter, setup, std::chrono::seconds(120));
}

SilentNameServer::SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

SilentNameServer::~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
}

bool net_namespace_inside(const std::string& inside_variable) { return std::getenv(inside_variable.c_str()) != nullptr; }

}  // namespace morvik::test
