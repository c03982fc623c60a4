/*
 * Starts the real host against a private JACK server and a fake DAW, ends it with SIGINT at a
 * chosen moment and reports how the stop went. The constructor brings up the server, then the DAW,
 * then writes settings that name the DAW's ports; a step that fails leaves its reason in `why_`
 * and ends the setup, so `round` needs an empty `why_not()`. Rounds share one temporary folder,
 * which is how a count saved by one host reaches the next.
 */
#include "support/jack_stop_rig.hpp"

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "core/json.hpp"
#include "support/eventually.hpp"
#include "support/jack_server.hpp"
#include "support/peers/jack_midi_client.hpp"
#include "support/peers/mackie_daw.hpp"
#include "support/process.hpp"

namespace morvik::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A button that adds 1 to "var.count", and one with an "mcu." verb so the
// Mackie Control link starts.
std::string counting_deck() {
    auto press = [](const std::string& id, int x, const std::string& action, Json settings) {
        return Json{{"id", id},
                    {"cells", {{"up", {x, 0, 1, 1}}}},
                    {"kind", "button"},
                    {"triggers", {{"down", {{{"action", action}, {"settings", std::move(settings)}}}}}}};
    };
    Json tiles = Json::array({press("count", 0, "var.add", {{"name", "count"}, {"by", 1}}),
                              press("play", 1, "mcu.button", {{"button", "play"}})});
    return Json{{"schema", 2},
                {"name", "Frozen"},
                {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}}
        .dump();
}

ProcessResult cli(uint16_t port, std::vector<std::string> args) {
    args.insert(args.begin(), surface_bin());
    args.insert(args.end(), {"--host", "127.0.0.1:" + std::to_string(port)});
    return run_process(args);
}

}  // namespace

JackStopRig::JackStopRig() {
    if (!JackServer::installed()) {
        why_ = "JACK is not installed";
        return;
    }
    server_ = std::make_unique<JackServer>("morvik-frozen");
    if (!server_->ready()) {
        why_ = "the JACK server did not start: " + server_->why();
        return;
    }
    daw_ = std::make_unique<JackMidiClient>("frozen-daw", mackie_daw_answers);
    if (!daw_->ready()) {
        why_ = "the DAW did not start: " + daw_->error();
        return;
    }
    const fs::path data = tmp_.path() / "data";
    fs::create_directories(data);
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // a round starts the host.
    std::ofstream(data / "midi.json") << Json{{"listen", {"nobody-here:out"}}}.dump();
    std::ofstream(data / "mackie.json") << Json{{"to_daw", daw_->in_port()}, {"from_daw", daw_->out_port()}}.dump();
}

// Defaulted here because the header only declares `JackServer` and `JackMidiClient`, and
// `unique_ptr` needs the full types to delete them.
JackStopRig::~JackStopRig() = default;

JackStopRig::Stop JackStopRig::round(Freeze freeze, int interrupts) {
    Stop stop;
    if (freeze == Freeze::before_start) server_->freeze();
    HostUnderTest host = host_start(tmp_.path(), engine_.url(), counting_deck(), {}, 20s);
    const auto listening = std::chrono::steady_clock::now();
    stop.listened = host.port != 0;
    if (stop.listened) {
        std::smatch m;
        const std::string state = cli(host.port, {"state", "var."}).out;
        // With no such line in the output `kept` stays -1; "var.count = 3" gives 3.
        if (std::regex_search(state, m, std::regex(R"(var\.count = ([0-9]+))"))) stop.kept = std::stol(m[1]);
        if (freeze != Freeze::before_start) stop.joined = eventually([&] { return daw_->joined() >= 2; }, 20s);
        // Counted from `listening`, so the join is part of the 2 s: one that took 1.5 s leaves 0.5
        // s to sleep, a slower one than 2 s leaves none.
        std::this_thread::sleep_until(listening + 2s);
        if (freeze == Freeze::after_listening) server_->freeze();
        // Only a press whose client exits with 0 is counted.
        if (cli(host.port, {"press", "count"}).status == 0) ++presses_;
    }
    const auto t0 = std::chrono::steady_clock::now();
    host.process->signal(SIGINT);
    // Starts at 1 since one SIGINT is already out: `interrupts` 3 sends them at about 0, 300 and
    // 600 ms, all inside `took`.
    for (int i = 1; i < interrupts; ++i) {
        std::this_thread::sleep_for(300ms);
        host.process->signal(SIGINT);
    }
    ProcessResult r = host.process->finish(15s);
    stop.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    stop.status = r.status;
    stop.err = r.err;
    // Thawed before the wait below, as a frozen server cannot handle the host's departure.
    if (freeze != Freeze::never) server_->thaw();
    // The server lets go of the ended host's clients before the next one.
    (void)eventually([&] { return daw_->joined() == 0; }, 10s);
    return stop;
}

}  // namespace morvik::test
