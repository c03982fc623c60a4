#pragma once
// A private desktop for tests: an Xvfb display with a window manager, and a
// private D-Bus daemon. Each stops what it started when it goes.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace morvik::test {

// Starts `args[0]` (no shell) with extra environment entries; -1 on failure.
// `fd3`, when not negative, becomes the child's descriptor 3.
pid_t spawn_child(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, int fd3 = -1,
                  int stdout_fd = -1);
void stop_child(pid_t pid);

class XDisplaySession {
public:
    // Xvfb on a free display number and openbox on it; none, with the reason
    // in `why`, when Xvfb cannot start.
    static std::unique_ptr<XDisplaySession> start(std::string& why);
    ~XDisplaySession();
    const std::string& display() const { return display_; }

private:
    std::string display_;
    pid_t xvfb_ = -1, wm_ = -1;
};

class DbusSession {
public:
    static std::unique_ptr<DbusSession> start(std::string& why);
    ~DbusSession();
    const std::string& address() const { return address_; }
    // The address without the bus's id, as a desktop session gives it: it
    // still leads to a bus started again in its place.
    std::string place() const { return address_.substr(0, address_.find(',')); }
    // Stops the daemon and starts a new one at the same place (a session
    // bus that restarted).
    bool restart(std::string& why);
    // Stops the daemon, leaving its place empty until `restart`.
    void stop();
    // The daemon's process (to stop and continue it, as a bus that hangs).
    pid_t pid() const { return daemon_; }

private:
    std::string address_;
    pid_t daemon_ = -1;
};

}  // namespace morvik::test
