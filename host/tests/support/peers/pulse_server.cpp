/*
 * Runs a sound server of the test's own, PulseAudio or PipeWire by an environment variable, and
 * points PULSE_SERVER at its socket. `launch` starts it and polls until it answers, `stop` ends
 * it, and the constructor, `restart` and destructor are built from these two. The remaining
 * methods question the server through `pactl`, play a tone into it or record a sink's monitor to
 * measure its level. `pipewire_` decides the socket path, how the devices are made and which
 * process gets frozen.
 */
#include "support/peers/pulse_server.hpp"

#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string_view>
#include <thread>

namespace morvik::test {

namespace fs = std::filesystem;

PulseServer::PulseServer() {
    const fs::path dir = dir_.path();
    address_ = "unix:" + (dir / "native").string();
    if (const char* old = std::getenv("PULSE_SERVER")) {
        old_server_ = old;
        // Kept apart from the value, so a variable that was set but empty is put back as set, not
        // removed.
        had_old_ = true;
    }
    const char* kind = std::getenv("MORVIK_TEST_SOUND_SERVER");
    pipewire_ = kind && std::string_view(kind) == "pipewire";
    if (pipewire_) address_ = "unix:" + (dir / "rt" / "native").string();  // under PULSE_RUNTIME_PATH
    ::setenv("PULSE_SERVER", address_.c_str(), 1);
    launch();
}

// The directory and `address_` stay the same, so clients find the new server where the old one
// was.
bool PulseServer::restart() {
    stop();
    launch();
    return ready_;
}

void PulseServer::launch() {
    const fs::path dir = dir_.path();
    const fs::path socket = dir / "native";
    std::vector<std::string> env = {"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + dir.string(),
                                    "PULSE_RUNTIME_PATH=" + (dir / "rt").string(), "PULSE_STATE_PATH=" + (dir / "st").string()};
    if (pipewire_) {
        // PipeWire's PulseAudio server, with the session manager (which picks
        // the default sink and needs a session bus of its own). The shell stops
        // all four when the test ends; what a stopped one left behind goes
        // first, so a start again waits for the new ones.
        const std::string script =
            "rm -f \"$XDG_RUNTIME_DIR/bus\" \"$XDG_RUNTIME_DIR/pipewire-0\"\n"
            "dbus-daemon --session --nofork --nopidfile --address=unix:path=\"$XDG_RUNTIME_DIR/bus\" & d=$!\n"
            "export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus\n"
            "while [ ! -S \"$XDG_RUNTIME_DIR/bus\" ]; do sleep 0.05; done\n"
            "pipewire & p=$!\n"
            "while [ ! -S \"$XDG_RUNTIME_DIR/pipewire-0\" ]; do sleep 0.05; done\n"
            "wireplumber & w=$!\n"
            "pipewire-pulse & q=$!\n"
            "trap 'kill $q $w $p $d; wait; exit 0' TERM\n"
            "wait\n";
        server_ = std::make_unique<RunningProcess>(std::vector<std::string>{"/bin/sh", "-c", script}, env);
    } else {
        // With `-n` the default startup script is not read, so the modules listed here are the
        // only ones loaded. The idle time of -1 keeps the server up while no client is connected.
        server_ = std::make_unique<RunningProcess>(
            std::vector<std::string>{
                "/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                "--use-pid-file=no", "--system=no", "--log-target=stderr", "--log-level=notice",
                "-L", "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1",
                "-L", "module-null-sink sink_name=alpha rate=48000 sink_properties=device.description=Alpha",
                "-L", "module-null-sink sink_name=beta rate=44100 sink_properties=device.description=Beta",
                "-L", "module-null-source source_name=mic description=Mic"},
            env);
    }
    // The deadline is checked between tries, and one try may take 3 seconds, so the wait can run
    // somewhat past 10.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = run_process({"/usr/bin/pactl", "--server=" + address_, "info"}, std::chrono::seconds(3));
        if (r.status == 0) {
            ready_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Devices are loaded through `pactl`, so this has to follow its first successful answer.
    // Readiness then also depends on them.
    if (ready_ && pipewire_) ready_ = pipewire_devices();
    // A server that did not come up says why in the test's output.
    if (!ready_) std::fprintf(stderr, "sound server did not start:\n%s\n", server_->err().c_str());
}

bool PulseServer::pipewire_devices() {
    // The same devices as the PulseAudio server's; PipeWire's server has no
    // null-source module, so the microphone is a virtual source node.
    for (std::vector<std::string> load : {
             // Taken by value because the command is put in front of each entry below.
             std::vector<std::string>{"module-null-sink", "sink_name=alpha", "rate=48000",
                                      "sink_properties=device.description=Alpha"},
             std::vector<std::string>{"module-null-sink", "sink_name=beta", "rate=44100",
                                      "sink_properties=device.description=Beta"},
             std::vector<std::string>{"module-null-sink", "media.class=Audio/Source/Virtual", "sink_name=mic",
                                      "sink_properties=device.description=Mic"}}) {
        load.insert(load.begin(), {"/usr/bin/pactl", "load-module"});
        auto r = run_process(load, std::chrono::seconds(5));
        if (r.status != 0) {
            // After the insertion, index 3 is the second module argument: "sink_name=alpha" for
            // the first entry, the media class for the microphone.
            std::fprintf(stderr, "%s: %s%s\n", load[3].c_str(), r.out.c_str(), r.err.c_str());
            return false;
        }
    }
    // The session manager takes the choice once it has seen the sink.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Asks again and reads the answer back, since a request made too early may not take effect.
    while (std::chrono::steady_clock::now() < deadline) {
        run_process({"/usr/bin/pactl", "set-default-sink", "alpha"}, std::chrono::seconds(3));
        if (default_sink() == "alpha") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "default sink stays %s\n", default_sink().c_str());
    return false;
}

PulseServer::~PulseServer() {
    stop();
    if (had_old_) ::setenv("PULSE_SERVER", old_server_.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
}

// The process that serves clients: the PulseAudio daemon itself, or under PipeWire a child of the
// shell that `server_` holds. Gives -1 when there is none.
int PulseServer::speaker_pid() {
    if (!server_) return -1;
    if (!pipewire_) return server_->pid();
    const std::string shell = std::to_string(server_->pid());
    std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
    for (int child = 0; children >> child;) {
        std::string comm;
        // The kernel cuts this name to 15 characters; "pipewire-pulse" has 14, so it compares
        // whole. If the child has just ended, `comm` stays empty and the search goes on.
        std::getline(std::ifstream("/proc/" + std::to_string(child) + "/comm"), comm);
        if (comm == "pipewire-pulse") return child;
    }
    return -1;
}

void PulseServer::freeze() {
    // The test for a positive pid matters: `kill` with -1 would signal every process this user may
    // signal.
    if (int pid = speaker_pid(); pid > 0) ::kill(pid, SIGSTOP);
}

void PulseServer::thaw() {
    // Does no harm to a server that is not frozen, so `stop` can call it each time.
    if (int pid = speaker_pid(); pid > 0) ::kill(pid, SIGCONT);
}

void PulseServer::stop() {
    if (!server_) return;
    thaw();  // a stopped server would not take the signal to end
    server_->signal(SIGTERM);
    server_->finish(std::chrono::seconds(5));
    server_.reset();
    // `launch` only ever sets this to true, so without the reset a failed restart would still
    // report ready.
    ready_ = false;
}

// The exit status is dropped. A command that printed nothing shows up as an empty default sink, a
// volume of -1 or "not muted" in the callers below.
std::string PulseServer::run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    return run_process(args, timeout).out;
}

std::string PulseServer::default_sink() {
    std::string out = run({"/usr/bin/pactl", "get-default-sink"});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

int PulseServer::sink_volume_percent(const std::string& sink) {
    std::string out = run({"/usr/bin/pactl", "get-sink-volume", sink});
    std::smatch m;
    static const std::regex percent(R"((\d+)%)");
    // Takes the first percentage printed, which is the first channel's: "front-left: 39322 / 60%"
    // gives 60.
    if (!std::regex_search(out, m, percent)) return -1;
    return std::stoi(m[1]);
}

bool PulseServer::sink_muted(const std::string& sink) {
    return run({"/usr/bin/pactl", "get-sink-mute", sink}).find("yes") != std::string::npos;
}

std::string PulseServer::sink_inputs() { return run({"/usr/bin/pactl", "list", "sink-inputs"}); }

std::unique_ptr<RunningProcess> PulseServer::play_as(const std::string& name) {
    const fs::path tone = dir_.path() / "tone.wav";
    // The tone is made once and shared by later players. It lasts 120 seconds, after which a
    // player runs out of sound.
    if (!fs::exists(tone))
        run_process({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone.string(), "synth", "120", "sine", "440",
                     "vol", "0.1"});
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin / name);
    // A copy, not a link: the server names the stream's program after the
    // executable's own file name.
    const fs::path exe = bin / name / name;
    if (!fs::exists(exe)) fs::copy_file("/usr/bin/pacat", exe);
    // Playback is stated outright because this program otherwise goes by the name it was started
    // under, which is changed here.
    return std::make_unique<RunningProcess>(
        std::vector<std::string>{exe.string(), "--playback", "--file-format=wav", tone.string()});
}

double PulseServer::monitor_rms(const std::string& sink, double seconds) {
    // A recorder that got nothing in time (a slow start on a busy machine)
    // tries again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        double rms = record_rms(sink, seconds);
        // Silence measures 0 and is a valid result; only a negative value means that nothing was
        // recorded.
        if (rms >= 0) return rms;
    }
    return -1.0;
}

double PulseServer::record_rms(const std::string& sink, double seconds) {
    // `parec` records until interrupted, so `timeout` ends it after `seconds`. The outer limit is
    // 5 seconds longer, 5500 ms for half a second, to leave room for that.
    auto rec = run_process({"/usr/bin/timeout", "-s", "INT", std::to_string(seconds), "parec", "-d", sink + ".monitor",
                            "--raw", "--format=s16le", "--channels=2", "--rate=48000", "--latency-msec=20"},
                           std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 5000));
    // Samples of both channels are counted together: one second is 96000 samples in 192000 bytes.
    // An odd last byte is ignored.
    const size_t n = rec.out.size() / 2;
    if (n == 0) return -1.0;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        int16_t v;
        std::memcpy(&v, rec.out.data() + 2 * i, 2);
        // Scales to the range from -1 to just under 1, so a full-scale sine comes out near 0.707
        // and one at a tenth of that near 0.07.
        double x = v / 32768.0;
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(n));
}

}  // namespace morvik::test
