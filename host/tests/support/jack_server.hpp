#pragma once
// A JACK server of its own (dummy backend, no sound card) that every JACK
// client of this process, and every program it starts, finds through
// JACK_DEFAULT_SERVER.
#include <filesystem>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace morvik::test {

class JackServer {
public:
    // Takes the first of the names "<prefix>-0" to "<prefix>-7" that no
    // other JackServer on this machine holds now (a lock file per name,
    // held until this one ends), so two test runs at once never share a
    // server; JACK reuses the registry slot of a dead server only under the
    // same name, so fresh names would fill its registry. `ready()` tells
    // whether one started; `why()` holds the last server's error otherwise.
    // `period`, when not 0, is the dummy backend's frames per cycle (a
    // short one runs many cycles a second, as a busy studio does).
    explicit JackServer(const std::string& prefix, int period = 0);
    ~JackServer();  // a clean stop takes the server out of JACK's registry
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    bool ready() const { return server_ != nullptr; }
    // The registry filled by servers that others killed: the machine's state.
    bool registry_full() const;
    const std::string& name() const { return name_; }
    const std::string& why() const { return why_; }

    // Whether JACK's tools are installed (/usr/bin/jackd and friends).
    static bool installed();
    // Debian's JACK tool by its full path.
    static std::string tool(const char* program) { return std::string("/usr/bin/") + program; }
    // The port names that `jack_lsp` prints.
    std::string ports() const;

    // Ends the server as a crash would (SIGKILL, no clean stop), and starts
    // one again under the same name; `start_again` tells whether it came up.
    void kill();
    bool start_again();
    // Stops the server where it stands (SIGSTOP): it answers nothing, to
    // its clients or anyone, until `thaw` (SIGCONT).
    void freeze();
    void thaw();

private:
    bool launch();
    void release_name();
    std::string name_;
    int name_lock_ = -1;  // the lock file that keeps the name this one's
    std::string why_;
    std::filesystem::path log_;  // what the server writes
    int period_ = 0;
    std::unique_ptr<RunningProcess> server_;
};

}  // namespace morvik::test
