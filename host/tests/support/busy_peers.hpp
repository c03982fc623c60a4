#pragma once
// Every outside application the tests can stand in for, kept busy for the
// real host: OBS (input mutes flipping), Streamlabs, VTube Studio, Meld
// (streaming flipping), Home Assistant, a calendar, a LIFX light, web values,
// PC sound and a looping soundboard sound on a PulseAudio server of its own,
// a MIDI keyboard and a Mackie Control DAW flooding a JACK server of its own
// (64 frames a cycle), and OSC messages without pause. Fewer on request:
// the keyboard alone, or the keyboard and the DAW. The settings files go
// into a data folder before the host starts; `wait_busy` waits until a host
// started on it is joined to each peer.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace morvik::test {

class JackServer;
class JackMidiClient;
class FakeObs;
class FakeStreamlabs;
class FakeVts;
class FakeMeld;
class FakeHa;
class CalendarServer;
class FakeLifx;
class FakeHttpApp;
class PulseServer;

class BusyPeers {
public:
    enum class Kind { midi, jack, all };
    explicit BusyPeers(Kind kind = Kind::all);
    ~BusyPeers();
    BusyPeers(const BusyPeers&) = delete;
    BusyPeers& operator=(const BusyPeers&) = delete;

    // Empty when every peer is up, else why one is not.
    const std::string& why_not() const { return why_; }

    // Writes the settings files and the sound into `data`.
    void write(const std::filesystem::path& data) const;
    // The deck that names every integration's keys (so each reads), with an
    // "mcu." verb so the Mackie Control link starts.
    std::string deck() const;
    // What the host's environment needs ("NAME=value").
    std::vector<std::string> env() const;

    // Counts of what the peers have seen so far, taken before a host starts.
    struct Marks {
        size_t obs = 0, streamlabs = 0, vts = 0, meld = 0, ha = 0;
    };
    Marks marks() const;
    // Waits until a host started after `before` is joined to every peer;
    // empty when it is, else the first peer it is not joined to.
    std::string wait_busy(const Marks& before, std::chrono::milliseconds limit);
    // How many joins the keyboard's and the DAW's ports still have: the
    // host's ports are the only ones joined to them.
    size_t host_joins() const;
    // `act` arguments that start the looping sound (none without PulseAudio).
    std::vector<std::string> loop_sound_act() const;

private:
    void flood_loop();

    Kind kind_;
    std::string why_;
    std::unique_ptr<JackServer> jack_;
    std::unique_ptr<JackMidiClient> keyboard_;
    std::unique_ptr<JackMidiClient> daw_;
    std::unique_ptr<FakeObs> obs_;
    std::unique_ptr<FakeStreamlabs> streamlabs_;
    std::unique_ptr<FakeVts> vts_;
    std::unique_ptr<FakeMeld> meld_;
    std::unique_ptr<FakeHa> ha_;
    std::unique_ptr<CalendarServer> calendar_;
    std::unique_ptr<FakeLifx> light_;
    std::unique_ptr<FakeHttpApp> web_;
    std::unique_ptr<PulseServer> pulse_;
    std::filesystem::path wav_;
    uint16_t osc_port_ = 0;
    int osc_fd_ = -1;
    std::atomic<bool> flooding_{true};
    std::thread flood_;
};

}  // namespace morvik::test
