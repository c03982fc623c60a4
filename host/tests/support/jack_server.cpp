#include "support/jack_server.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "support/eventually.hpp"

namespace morvik::test {

using namespace std::chrono_literals;

bool JackServer::installed() {
    for (const char* p : {"jackd", "jack_lsp", "jack_midi_dump", "jack_midiseq"})
        if (!std::filesystem::exists(tool(p))) return false;
    return true;
}

JackServer::JackServer(const std::string& prefix) {
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // JACK servers share one registry in shared memory: a server that
    // another test is stopping at that moment can refuse a new one, so the
    // start is tried a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        name_ = prefix + "-" + std::to_string(attempt);
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        // A server that answers under this name is another run's.
        if (run_process({tool("jack_lsp")}, 5s).status == 0) continue;
        server_ = std::make_unique<RunningProcess>(std::vector<std::string>{tool("jackd"), "-n", name_, "-d", "dummy"});
        if (eventually([] { return run_process({tool("jack_lsp")}, 5s).status == 0; }, 15s)) return;
        why_ = server_->err();
        server_->signal(SIGTERM);
        (void)server_->finish(20s);
        server_.reset();
    }
}

JackServer::~JackServer() {
    if (!server_) return;
    server_->signal(SIGTERM);
    (void)server_->finish(20s);
}

bool JackServer::registry_full() const { return why_.find("Too many servers already active") != std::string::npos; }

std::string JackServer::ports() const { return run_process({tool("jack_lsp")}, 5s).out; }

}  // namespace morvik::test
