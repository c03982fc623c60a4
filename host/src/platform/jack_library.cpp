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

}  // namespace

void jack_complaint(const char* text) {
    g_complaints.fetch_add(1, std::memory_order_relaxed);
    static std::mutex mu;
    static std::set<std::string, std::less<>> seen;
    const std::string_view t = text ? text : "";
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
