#pragma once
// Starves the process of file descriptors: the limit is set at the lowest
// free descriptor, so a listener's accept cannot get one while a connection
// waits in its queue. The old limit comes back with `restore()` or at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace morvik::test {

class DescriptorStarvation {
public:
    DescriptorStarvation() {
        if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
        const int lowest = ::open("/dev/null", O_RDONLY);
        if (lowest < 0) return;
        ::close(lowest);
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(lowest);
        active_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~DescriptorStarvation() { restore(); }
    DescriptorStarvation(const DescriptorStarvation&) = delete;
    DescriptorStarvation& operator=(const DescriptorStarvation&) = delete;

    // Whether the limit was lowered.
    bool active() const { return active_; }
    void restore() {
        if (active_) ::setrlimit(RLIMIT_NOFILE, &old_);
        active_ = false;
    }

private:
    rlimit old_{};
    bool active_ = false;
};

// How many accepts of one spell failed, from the one line that ends it
// ("[tag] accepting again after N failed accepts"); -1 unless `ending_lines`
// holds exactly one such line.
inline int accept_spell_tries(const std::vector<std::string>& ending_lines, const std::string& tag) {
    if (ending_lines.size() != 1) return -1;
    int tries = -1;
    const std::string form = "[" + tag + "] accepting again after %d failed accepts";
    if (std::sscanf(ending_lines[0].c_str(), form.c_str(), &tries) != 1) return -1;
    return tries;
}

}  // namespace morvik::test
