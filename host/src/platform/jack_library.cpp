#include "platform/jack_library.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "core/log.hpp"

namespace morvik {

namespace {

MORVIK_LIBRARY_ACCESSOR(JackCalls, jack_calls_loaded, MORVIK_JACK_CALLS, "libjack.so.0")

constexpr std::size_t kComplaintTexts = 32;

std::atomic<uint64_t> g_complaints{0};

// What libjack says, on the opening thread, as it frees every client left
// over from a server that went away.
constexpr std::string_view kClientsFreed = "Jack server was closed but clients are still allocated";
// Set by that complaint during an open (the open runs under JackClient's
// lock, and libjack complains on the opening thread).
thread_local bool t_clients_freed = false;

// The clients open in the process (under JackClient's lock).
std::set<JackClient*>& open_clients() {
    static std::set<JackClient*> clients;
    return clients;
}

}  // namespace

std::atomic<int>& JackCallsUnderWay::count() {
    static std::atomic<int> n{0};
    return n;
}

std::mutex& JackClient::lock() {
    static std::mutex mu;
    return mu;
}

bool JackClient::open(const std::string& name, jack_status_t& status) {
    const JackCalls* j = jack_calls();
    if (!j) return false;
    JackCallsUnderWay under_way;
    std::lock_guard lk(lock());
    t_clients_freed = false;
    jack_client_t* c = j->jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (t_clients_freed) {
        // Each client still open is gone now, freed by libjack.
        for (JackClient* other : open_clients()) {
            other->c_ = nullptr;
            other->alive_.store(false);
        }
        open_clients().clear();
        t_clients_freed = false;
    }
    if (!c) return false;
    c_ = c;
    alive_.store(true);
    open_clients().insert(this);
    return true;
}

void JackClient::close() {
    JackCallsUnderWay under_way;
    std::lock_guard lk(lock());
    if (!c_) return;
    open_clients().erase(this);
    jack_calls()->jack_client_close(c_);
    c_ = nullptr;
    alive_.store(false);
}

void jack_complaint(const char* text) {
    g_complaints.fetch_add(1, std::memory_order_relaxed);
    const std::string_view t = text ? text : "";
    if (t.starts_with(kClientsFreed)) t_clients_freed = true;
    static std::mutex mu;
    static std::set<std::string, std::less<>> seen;
    {
        std::lock_guard lk(mu);
        if (seen.size() >= kComplaintTexts || seen.contains(t)) return;
        seen.emplace(t);
    }
    log_line("midi", "JACK says: " + log_cut(t) + " (repeats are counted, not logged)");
}

uint64_t jack_complaints() { return g_complaints.load(std::memory_order_relaxed); }

const JackCalls* jack_calls() {
    static const JackCalls* const calls = [] {
        const JackCalls* c = jack_calls_loaded();
        if (c) {
            c->jack_set_error_function(&jack_complaint);
            c->jack_set_info_function(&jack_complaint);
        }
        return c;
    }();
    return calls;
}

}  // namespace morvik
