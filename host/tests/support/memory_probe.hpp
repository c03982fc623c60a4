#pragma once
// The process's own memory as the benchmarks count it: a line of
// /proc/self/status in MB, and a fresh start of its peak.
#include <malloc.h>

#include <fstream>
#include <string>

namespace morvik::test {

// "VmRSS", "VmHWM" and the like, in MB.
inline double status_mb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
}

// Starts a new peak (VmHWM) at the memory held now.
inline void peak_reset() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace morvik::test
