#include "support/jack_server.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/eventually.hpp"
#include "support/run_lock.hpp"

namespace morvik::test {

using namespace std::chrono_literals;

bool JackServer::installed() {
    for (const char* p : {"jackd", "jack_lsp", "jack_midi_dump", "jack_midiseq"})
        if (!std::filesystem::exists(tool(p))) return false;
    return true;
}

JackServer::JackServer(const std::string& prefix, int period)
    : log_(std::filesystem::temp_directory_path() /
           ("morvik-jackd-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) +
            ".log")),
      period_(period) {
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // JACK servers share one registry in shared memory: a server that
    // another test is stopping at that moment can refuse a new one, so the
    // start is tried a few times.
    int launches = 0;
    for (int slot = 0; slot < 8 && launches < 4; ++slot) {
        std::string name = prefix + "-" + std::to_string(slot);
        const int lock = run_lock_take("morvik-jack-" + name + ".lock");
        if (lock < 0) continue;  // another run's
        name_ = std::move(name);
        name_lock_ = lock;
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        // A server that answers under a name no one holds was left running
        // by a run that ended without stopping it.
        if (run_process({tool("jack_lsp")}, 5s).status != 0) {
            ++launches;
            if (launch()) return;
        }
        release_name();
    }
    if (why_.empty()) why_ = "every name of " + prefix + " is held by other runs, or answers already";
}

void JackServer::release_name() {
    if (name_lock_ >= 0) ::close(name_lock_);
    name_lock_ = -1;
}

bool JackServer::launch() {
    // The server writes a line per late client, for as long as it runs: into
    // a file, since a pipe nobody reads fills up and the server then waits
    // in that write for good, answering no client.
    std::vector<std::string> args{"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$MORVIK_JACKD_LOG\" 2>&1",
                                  tool("jackd"), "-n", name_, "-d", "dummy"};
    if (period_ > 0) args.insert(args.end(), {"-p", std::to_string(period_)});
    server_ = std::make_unique<RunningProcess>(args, std::vector<std::string>{"MORVIK_JACKD_LOG=" + log_.string()});
    // A server that answers while ours has ended is one that was left
    // running under this name.
    const int pid = server_->pid();
    if (eventually([pid] { return !process_running(pid) || run_process({tool("jack_lsp")}, 5s).status == 0; }, 15s) &&
        process_running(pid))
        return true;
    {
        std::ifstream in(log_);
        why_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    server_->signal(SIGTERM);
    (void)server_->finish(20s);
    server_.reset();
    return false;
}

void JackServer::kill() {
    if (!server_) return;
    server_->signal(SIGKILL);
    // Reaped, so the registry sees the name free again.
    (void)server_->finish(20s);
    server_.reset();
}

bool JackServer::start_again() {
    if (server_) return true;
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    return launch();
}

void JackServer::freeze() {
    if (server_) server_->signal(SIGSTOP);
}

void JackServer::thaw() {
    if (server_) server_->signal(SIGCONT);
}

JackServer::~JackServer() {
    if (server_) {
        server_->signal(SIGCONT);
        server_->signal(SIGTERM);
        (void)server_->finish(20s);
    }
    std::error_code ec;
    std::filesystem::remove(log_, ec);
    release_name();
}

bool JackServer::registry_full() const { return why_.find("Too many servers already active") != std::string::npos; }

std::string JackServer::ports() const { return run_process({tool("jack_lsp")}, 5s).out; }

}  // namespace morvik::test
