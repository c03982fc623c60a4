#pragma once
// A test that must use an application's fixed address (a port the host only
// looks for at its real number) or a machine-wide name (shared memory of a
// game) runs its body again inside namespaces of its own: a network with
// only loopback, and, when asked, a private /dev/shm. The outer test starts
// the test program again with a filter and a marker in the environment; the
// inner tests run only when the marker is set.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace morvik::test {

inline bool inside_own_namespace(const char* marker) { return std::getenv(marker) != nullptr; }

// Runs this program's tests matching `filter` inside the namespaces and
// expects them to pass; skips when no namespace can be made here.
inline void rerun_in_own_namespace(const char* marker, const std::string& filter, bool private_shm,
                                   std::chrono::seconds limit = std::chrono::seconds(240)) {
    const std::string flags = private_shm ? "-rnm" : "-rn";
    ProcessResult probe = run_process({"/usr/bin/unshare", flags, "true"});
    if (probe.status != 0) GTEST_SKIP() << "no namespace can be made here: " << probe.err;
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    std::string script = "ip link set lo up && ";
    if (private_shm) script += "mount -t tmpfs -o mode=1777 none /dev/shm && ";
    script += "exec env " + std::string(marker) + "=1 \"$0\" --gtest_filter='" + filter + "'";
    ProcessResult r =
        run_process({"/usr/bin/unshare", flags, "sh", "-c", script, std::string(self, size_t(n))}, limit);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
}

}  // namespace morvik::test
