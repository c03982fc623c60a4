#pragma once
// The real host on a JACK server of its own, stopped while that server is
// frozen: a MIDI input listening to a port that is not there (looked for
// every few seconds), a Mackie Control link joined to a DAW, and a button
// that counts a saved variable. Each round starts the host, presses the
// button just before the stop and reads back, at the next start, the count
// the last stop saved.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/fake_engine.hpp"
#include "support/tempdir.hpp"

namespace morvik::test {

class JackServer;
class JackMidiClient;

class JackStopRig {
public:
    JackStopRig();
    ~JackStopRig();
    JackStopRig(const JackStopRig&) = delete;
    JackStopRig& operator=(const JackStopRig&) = delete;

    // Empty when the server and the DAW are up, else why not.
    const std::string& why_not() const { return why_; }

    // When the server stops answering in a round.
    enum class Freeze { never, after_listening, before_start };
    struct Stop {
        bool listened = false;  // the host listened on its surface port
        bool joined = false;    // and its Mackie Control link joined the DAW
        long kept = -1;         // the count the host found at its start (-1: none)
        int status = -1;        // its exit status
        std::chrono::milliseconds took{};  // from the signal to the end
        std::string err;        // all it wrote on standard error
    };
    // One round: the host starts and listens and (unless the server is
    // frozen already) joins the DAW; 2 s after it listens the server is
    // frozen (`after_listening`), the button is pressed, and SIGINT stops
    // the host (`interrupts` SIGINTs, 300 ms apart, as an impatient user's
    // Ctrl-C). The server is thawed once the host has ended (or been
    // killed 15 s on) and has let go of the host's clients.
    Stop round(Freeze freeze, int interrupts = 1);
    // The presses made so far: what the next host should find.
    long presses() const { return presses_; }

private:
    std::string why_;
    std::unique_ptr<JackServer> server_;
    std::unique_ptr<JackMidiClient> daw_;
    TempDir tmp_;
    FakeEngine engine_;
    long presses_ = 0;
};

}  // namespace morvik::test
