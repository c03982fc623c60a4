#pragma once
// A JACK server of the test's own (dummy backend, no sound card) that every
// JACK client of the test process, and of the programs it starts, finds
// through JACK_DEFAULT_SERVER; stopped cleanly when it goes.
#include <memory>
#include <string>

#include "support/process.hpp"

namespace morvik::test {

class JackServer {
public:
    // Starts it and waits until it answers. `skip` tells why a test can't
    // run here (JACK not installed, or its shared registry full of servers
    // that others killed), `error` why the server did not start.
    JackServer();
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    bool ready() const { return server_ != nullptr; }
    const std::string& name() const { return name_; }
    // The JACK ports of every client, one a line, as `jack_lsp` lists them.
    std::string ports() const;

    std::string skip;
    std::string error;

private:
    std::string name_;
    int lock_fd_ = -1;
    std::unique_ptr<RunningProcess> server_;
};

// Debian's JACK tools, by their full path (tests start them without a shell).
std::string jack_tool(const char* program);

}  // namespace morvik::test
