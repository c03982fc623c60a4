#pragma once
// libjack (MIDI ports where the machine has no ALSA sequencer), opened on
// first use. libjack prints its complaints straight to standard error, once
// per event or per try (a full port buffer, a server that is away): from
// the first use on they go through `jack_complaint` instead.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/shared_library.hpp"

namespace morvik {

#define MORVIK_JACK_CALLS(X)                                                                                      \
    X(jack_client_open) X(jack_client_close) X(jack_activate) X(jack_port_register) X(jack_port_name)            \
    X(jack_port_by_name) X(jack_port_flags) X(jack_port_type) X(jack_port_get_buffer) X(jack_port_connected)      \
    X(jack_connect) X(jack_get_ports) X(jack_free) X(jack_set_process_callback) X(jack_on_info_shutdown)         \
    X(jack_set_error_function) X(jack_set_info_function) X(jack_midi_get_event_count) X(jack_midi_event_get)     \
    X(jack_midi_clear_buffer) X(jack_midi_max_event_size) X(jack_midi_event_write) X(jack_ringbuffer_create)     \
    X(jack_ringbuffer_free) X(jack_ringbuffer_write_space) X(jack_ringbuffer_write) X(jack_ringbuffer_read_space) \
    X(jack_ringbuffer_peek) X(jack_ringbuffer_read) X(jack_ringbuffer_read_advance)

struct JackCalls {
    MORVIK_JACK_CALLS(MORVIK_LIBRARY_CALL)
};

// libjack's calls, with its complaints routed to `jack_complaint`; nullptr
// when it cannot be loaded.
const JackCalls* jack_calls();

// One complaint of libjack: counted, and logged the first time its text
// comes (up to 32 different texts), so a complaint repeated per event
// costs the log one line.
void jack_complaint(const char* text);
// Complaints counted since the start.
uint64_t jack_complaints();

// Threads now in a libjack call made through `JackClient`, or waiting for
// its lock to make one. A frozen server holds them there without limit, so
// a stop that finds a thread held while this is not 0 can say why.
class JackCallsUnderWay {
public:
    JackCallsUnderWay() { count().fetch_add(1); }
    ~JackCallsUnderWay() { count().fetch_sub(1); }
    JackCallsUnderWay(const JackCallsUnderWay&) = delete;
    JackCallsUnderWay& operator=(const JackCallsUnderWay&) = delete;
    static int now() { return count().load(); }

private:
    static std::atomic<int>& count();
};

// One client of the process on the server JACK_DEFAULT_SERVER names.
//
// Once the server has gone, the next client opened anywhere in the process
// makes libjack free every client still open, without a word to their
// owners: closing one of them afterwards (or asking anything of it) is a
// use after free. So every client of the process is opened, used and
// closed through this class, under one lock, and a client libjack freed
// that way is forgotten, never closed.
//
// An open or a close holds that lock while libjack takes its own locks and
// waits for the server and for its threads of the process (a process
// cycle, a notification). Those threads run only the callbacks given to
// libjack (process, shutdown, complaints), and none of them takes this lock
// (nor a lock held by a thread that waits for it): so a wait of libjack's
// never waits on the lock held around it. What such an open or close waits
// for is the server alone: a frozen one holds it, and every thread after
// it, for good.
class JackClient {
public:
    JackClient() = default;
    ~JackClient() { close(); }
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    // Opens the client under `name` (never starting a server); libjack's
    // status bits on failure. Call once.
    bool open(const std::string& name, jack_status_t& status);
    // Closes the client (its callbacks have ended when this returns),
    // unless libjack already freed it.
    void close();
    // Runs `f(client)` under the lock while the client is open; false (and
    // `f` not run) once it was closed or freed.
    template <class F>
    bool with(F&& f) {
        JackCallsUnderWay under_way;
        std::lock_guard lk(lock());
        if (!c_) return false;
        f(c_);
        return true;
    }
    // Whether the client is still open (not freed by libjack). A hint for
    // paths that do not touch the client itself.
    bool alive() const { return alive_.load(); }

    // The lock every open and close in the process takes.
    static std::mutex& lock();

private:
    jack_client_t* c_ = nullptr;
    std::atomic<bool> alive_{false};
};

}  // namespace morvik
