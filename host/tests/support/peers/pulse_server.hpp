#pragma once
// A private PulseAudio server for one test (PipeWire's PulseAudio server when
// MORVIK_TEST_SOUND_SERVER is "pipewire"): its own runtime folder and
// socket, two null sinks ("Alpha", the default at 48 kHz, and "Beta" at
// 44.1 kHz) and a null source ("Mic"). PULSE_SERVER points at it while it
// lives, for the host's calls and the pactl/paplay/parec the test runs.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace morvik::test {

class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    const std::filesystem::path& folder() const { return dir_.path(); }

    // Runs a tool against this server; its standard output.
    std::string run(const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // pactl's one-line answers.
    std::string default_sink();
    // A sink's or a sink input's volume in percent of the first channel, or -1.
    int sink_volume_percent(const std::string& sink);
    bool sink_muted(const std::string& sink);
    // The per-stream volumes and mutes of the sink inputs, as pactl lists them.
    std::string sink_inputs();

    // Plays a quiet endless tone as the program `name` (a copy of pacat
    // under that name) on the default sink; ends with the returned process.
    std::unique_ptr<RunningProcess> play_as(const std::string& name);

    // Records `seconds` from a sink's monitor; the RMS of the samples (0..1).
    double monitor_rms(const std::string& sink, double seconds);

    // Stops the server (the host then has no sound server).
    void stop();
    // Stops the server and starts a new one in its place, at the same
    // address with the same devices: whether it is ready.
    bool restart();
    // Stops the server where it is (SIGSTOP) and lets it go on: a frozen
    // sound server keeps every connection and answers nothing meanwhile.
    void freeze();
    void thaw();

private:
    void launch();
    bool pipewire_devices();
    // The process that speaks to clients: PulseAudio, or PipeWire's
    // PulseAudio server under the shell that started it.
    int speaker_pid();
    double record_rms(const std::string& sink, double seconds);
    TempDir dir_;
    std::string address_;
    std::string old_server_;
    bool had_old_ = false;
    std::unique_ptr<RunningProcess> server_;
    bool ready_ = false;
    bool pipewire_ = false;
};

}  // namespace morvik::test
