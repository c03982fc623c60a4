#include "support/peers/jack_server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "support/eventually.hpp"

namespace morvik::test {

using namespace std::chrono_literals;

std::string jack_tool(const char* program) { return std::string("/usr/bin/") + program; }

JackServer::JackServer() {
    for (const char* tool : {"jackd", "jack_lsp", "jack_midi_dump", "jack_midiseq"})
        if (!std::filesystem::exists(jack_tool(tool))) {
            skip = "JACK is not installed";
            return;
        }
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // JACK servers share one registry in shared memory, and it reuses the
    // slot of a dead server only under the same name: names come from a
    // small fixed set, and a server that another test is stopping at that
    // moment can refuse a new one, so the start is tried a few times.
    for (int attempt = 0; attempt < 6; ++attempt) {
        name_ = "morvik-test-midi-" + std::to_string(attempt);
        // Tests run side by side: a name is this process's while it holds
        // the name's lock (the system drops it when the process ends), so
        // two of them never take one server for their own.
        if (lock_fd_ >= 0) close(lock_fd_);
        lock_fd_ = open(("/tmp/" + name_ + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) continue;
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        // A server that answers under this name is another test's.
        if (run_process({jack_tool("jack_lsp")}, 5s).status == 0) continue;
        server_ = std::make_unique<RunningProcess>(std::vector<std::string>{jack_tool("jackd"), "-n", name_, "-d", "dummy"});
        if (eventually([] { return run_process({jack_tool("jack_lsp")}, 5s).status == 0; }, 15s)) return;
        error = server_->err();
        server_->signal(SIGTERM);
        (void)server_->finish(20s);
        server_.reset();
    }
    if (error.find("Too many servers already active") != std::string::npos)
        skip = "JACK's server registry is full: " + error;
    else if (error.empty())
        error = "every server name was taken";
}

JackServer::~JackServer() {
    // A clean stop takes the server out of JACK's shared registry, which
    // holds only a few servers at once.
    if (server_) {
        server_->signal(SIGTERM);
        (void)server_->finish(20s);
    }
    if (lock_fd_ >= 0) close(lock_fd_);
}

std::string JackServer::ports() const { return run_process({jack_tool("jack_lsp")}, 5s).out; }

}  // namespace morvik::test
