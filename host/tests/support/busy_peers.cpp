/*
 * Starts the peers a host under test connects to and keeps them sending from one flood thread.
 * JACK and a MIDI keyboard run in each kind, a Mackie DAW in the kinds other than midi, and the
 * apps, PulseAudio and OSC in Kind::all alone. write(), deck() and env() give the host the ports,
 * tiles and environment that lead it to the peers; marks(), taken before the host connects, lets
 * wait_busy() tell new connections from old. A constructor that fails leaves the reason in why_
 * and the later peers null, so write() and wait_busy() need a set that came up whole.
 */
#include "support/busy_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "core/json.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "integrations/lights/settings.hpp"
#include "support/eventually.hpp"
#include "support/jack_server.hpp"
#include "support/peers/calendar_feed.hpp"
#include "support/peers/fake_ha.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/fake_lights.hpp"
#include "support/peers/fake_meld.hpp"
#include "support/peers/fake_obs.hpp"
#include "support/peers/jack_midi_client.hpp"
#include "support/peers/mackie_daw.hpp"
#include "support/peers/pulse_server.hpp"
#include "support/peers/tool_peers.hpp"
#include "support/process.hpp"

namespace morvik::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A UDP port on 127.0.0.1 that nothing holds at this moment.
uint16_t free_local_udp_port() {
    // The port in the zeroed address is 0, so bind() lets the system pick a free one and
    // getsockname() reads which. The socket is closed again so that the host can bind the port;
    // until then the number is only likely to stay free. A failed bind gives 0.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// One OSC message: its address and one float argument.
std::string osc_message(const std::string& address, float value) {
    // An OSC string ends in at least one NUL and fills up to a multiple of four bytes. "/busy/1"
    // is 7 bytes and becomes 8, "/busy/10" is 8 and becomes 12, and ",f" becomes 4.
    auto padded = [](std::string s) {
        s.push_back('\0');
        while (s.size() % 4) s.push_back('\0');
        return s;
    };
    std::string m = padded(address) + padded(",f");
    // OSC sends a float as its 32 bits, high byte first, so the bits are copied out unchanged
    // before htonl() orders them.
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    bits = htonl(bits);
    m.append(reinterpret_cast<const char*>(&bits), sizeof bits);
    return m;
}

FakeMeldScript meld_studio() {
    FakeMeldScript s;
    s.description = meld_description(
        {"setClientName", "showScene"},
        {{"session", Json{{"items", {{"Scene-1", {{"type", "scene"}, {"name", "Intro"}, {"current", true}}}}}}},
         {"isStreaming", true}},
        std::nullopt);
    return s;
}

}  // namespace

// The order matters: the JACK server must be up before its clients. Each early return leaves
// flood_ unstarted, which the destructor allows for.
BusyPeers::BusyPeers(Kind kind) : kind_(kind) {
    if (!JackServer::installed()) {
        why_ = "JACK is not installed";
        return;
    }
    jack_ = std::make_unique<JackServer>("morvik-busy", 64);
    if (!jack_->ready()) {
        why_ = "the JACK server did not start: " + jack_->why();
        return;
    }
    keyboard_ = std::make_unique<JackMidiClient>("busy-keys");
    if (!keyboard_->ready()) {
        why_ = "the keyboard did not start: " + keyboard_->error();
        return;
    }
    if (kind_ != Kind::midi) {
        daw_ = std::make_unique<JackMidiClient>("busy-daw", mackie_daw_answers);
        if (!daw_->ready()) {
            why_ = "the DAW did not start: " + daw_->error();
            return;
        }
    }
    if (kind_ == Kind::all) {
        obs_ = std::make_unique<FakeObs>();
        streamlabs_ = std::make_unique<FakeStreamlabs>();
        vts_ = std::make_unique<FakeVts>();
        meld_ = std::make_unique<FakeMeld>(meld_studio());
        ha_ = std::make_unique<FakeHa>("tok");
        // The event is placed from the time of the call, one hour ahead to two hours ahead, so it
        // is still to come whenever the feed is asked for.
        calendar_ = std::make_unique<CalendarServer>([](const std::string&) {
            const CalTime now = now_seconds();
            return http_answer(200, ics_calendar(ics_event("Standup", now + std::chrono::hours(1),
                                                           now + std::chrono::hours(2))));
        });
        light_ = std::make_unique<FakeLifx>();
        web_ = std::make_unique<FakeHttpApp>();
        web_->on("GET /json", 200, R"({"temp":{"c":21.5}})");
        pulse_ = std::make_unique<PulseServer>();
        if (!pulse_->ready()) {
            why_ = "the PulseAudio server did not start";
            return;
        }
        // The port is for the host to listen on, by way of osc-in.json. osc_fd_ only sends, so it
        // is not bound to it.
        osc_port_ = free_local_udp_port();
        osc_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    }
    // Started last: flood_loop() reads the peers, the port and the socket set above without a
    // lock.
    flood_ = std::thread([this] { flood_loop(); });
}

// The thread must be joined before the socket is closed and the peers are destroyed, as a round in
// progress still uses them.
BusyPeers::~BusyPeers() {
    flooding_ = false;
    if (flood_.joinable()) flood_.join();
    if (osc_fd_ >= 0) ::close(osc_fd_);
}

void BusyPeers::flood_loop() {
    uint8_t n = 0;
    bool flip = false;
    sockaddr_in osc{};
    osc.sin_family = AF_INET;
    osc.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    osc.sin_port = htons(osc_port_);
    // n is one byte shared by both MIDI loops and wraps from 255 to 0. The masks keep each message
    // valid: the low four bits give the channel and the low seven the note. With n = 0x12 the
    // keyboard sends 92 12 40, a Note On for note 18.
    for (long round = 0; flooding_; ++round) {
        // The JACK peers' queues stay full: every cycle carries what fits.
        if (keyboard_->pending() < 4096)
            for (int i = 0; i < 1024; ++i, ++n)
                keyboard_->send({static_cast<uint8_t>(0x90 | (n & 0x0F)), static_cast<uint8_t>(n & 0x7F), 0x40});
        // Pitch bend on nine channels, which in Mackie Control are the eight faders and the
        // master. The low data byte changes and the high one stays 0x40, so the positions run from
        // 8192 to 8319: n = 20 sends E2 14 40, the third fader at 8212.
        if (daw_ && daw_->pending() < 1024)
            for (int i = 0; i < 256; ++i, ++n)
                daw_->send({static_cast<uint8_t>(0xE0 | (n % 9)), static_cast<uint8_t>(n & 0x7F), 0x40});
        // One value goes to the twenty addresses /busy/0 to /busy/19 and differs in the next
        // round, so each message brings a change. A datagram that can't be sent at once is
        // dropped, and the loop isn't held up.
        if (kind_ == Kind::all) {
            for (int i = 0; i < 20; ++i) {
                const std::string m = osc_message("/busy/" + std::to_string(i), static_cast<float>(round % 100));
                ::sendto(osc_fd_, m.data(), m.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&osc), sizeof osc);
            }
            // Turned over each round, so each mute event differs from the one before it.
            flip = !flip;
            obs_->event("InputMuteStateChanged", Json{{"inputName", "Mic"}, {"inputMuted", flip}});
            if (round % 10 == 0) meld_->update(2, flip);
        }
        std::this_thread::sleep_for(1ms);
    }
}

void BusyPeers::write(const fs::path& data) const {
    fs::create_directories(data);
    auto put = [&](const std::string& name, const std::string& text) { std::ofstream(data / name) << text; };
    put("midi.json", Json{{"listen", {keyboard_->out_port()}}}.dump());
    // The keys are named from the host's side: what it sends to the DAW goes into the DAW's input
    // port.
    if (daw_) put("mackie.json", Json{{"to_daw", daw_->in_port()}, {"from_daw", daw_->out_port()}}.dump());
    if (kind_ != Kind::all) return;
    put("obs.json", Json{{"url", obs_->url()}, {"password", ""}}.dump());
    put("streamlabs.json", Json{{"url", streamlabs_->url("/api/websocket")}, {"password", "api-token"}}.dump());
    put("vtubestudio.json", Json{{"url", vts_->url()}, {"token", ""}}.dump());
    put("meld.json", Json{{"url", meld_->url()}}.dump());
    put("homeassistant.json", homeassistant::settings_text({ha_->url(), "tok"}));
    put("calendars.json",
        Json::array({{{"name", "Work"}, {"url", "http://" + calendar_->base() + "/cal.ics"}}}).dump());
    // deck()'s light tile reads {light.lifx_d073d5010203.on}, so the device's id here and the name
    // in that label must change together.
    lights::Settings lights{{Device{"lifx_d073d5010203", "lifx", "Desk", "127.0.0.1", light_->port(), "", "d073d5010203"}}};
    put("lights.json", lights::settings_text(lights));
    put("osc-in.json", Json{{"port", osc_port_}, {"network", false}}.dump());
    // Tone.wav is one second of a 440 Hz sine in stereo. deck() and loop_sound_act() ask for it by
    // this name, in loop mode, so that it plays on.
    fs::create_directories(data / "sounds");
    (void)run_process({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", "-b", "16",
                       (data / "sounds" / "Tone.wav").string(), "synth", "1", "sine", "440", "vol", "0.2"});
}

std::string BusyPeers::deck() const {
    // x numbers the cells along rows of eight: 14 is column 6 of row 1. In Kind::all the numbers 0
    // to 15 are each used once and fill two rows, so a new tile needs a number from 16 up.
    auto label = [](const std::string& id, int x, const std::string& text) {
        return Json{{"id", id}, {"cells", {{"up", {x % 8, x / 8, 1, 1}}}}, {"kind", "button"}, {"label", text}};
    };
    auto press = [](const std::string& id, int x, const std::string& action, Json settings) {
        return Json{{"id", id},
                    {"cells", {{"up", {x % 8, x / 8, 1, 1}}}},
                    {"kind", "button"},
                    {"triggers", {{"down", {{{"action", action}, {"settings", std::move(settings)}}}}}}};
    };
    Json tiles = Json::array({label("notes", 0, "{midi.ch.1.note.1}")});
    Json deck = {{"schema", 2}, {"name", "Busy"}};
    if (daw_) {
        tiles.push_back(press("play", 1, "mcu.button", {{"button", "play"}}));
        tiles.push_back(label("mcu", 14, "{mcu.ch.1.fader}"));
    }
    if (kind_ == Kind::all) {
        tiles.push_back(label("obs", 2, "{obs.scene}"));
        tiles.push_back(label("slobs", 3, "{slobs.scene}"));
        tiles.push_back(label("vts", 4, "{vts.model}"));
        tiles.push_back(label("meld", 5, "{meld.streaming}"));
        tiles.push_back(label("ha", 6, "{ha.connected}"));
        tiles.push_back(label("cal", 7, "{cal.next.title}"));
        tiles.push_back(label("light", 8, "{light.lifx_d073d5010203.on}"));
        tiles.push_back(label("web", 9, "{web.wv_temp}"));
        tiles.push_back(label("vol", 10, "{sound.out.volume}"));
        tiles.push_back(label("clock", 11, "{clock.time}"));
        tiles.push_back(label("stats", 12, "{stats.cpu}"));
        tiles.push_back(label("osc", 13, "{osc.busy.1}"));
        tiles.push_back(press("loop", 15, "soundboard.play", {{"sound", "Tone.wav"}, {"mode", "loop"}}));
        // The path temp.c picks 21.5 out of the JSON the constructor has web_ answer at /json, and
        // the id is the one the {web.wv_temp} label reads.
        deck["web_values"] = Json::array(
            {{{"id", "wv_temp"}, {"url", "http://127.0.0.1:" + std::to_string(web_->port()) + "/json"},
              {"path", "temp.c"}, {"every", 10}}});
    }
    deck["pages"] = Json::array({{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}});
    return deck.dump();
}

std::vector<std::string> BusyPeers::env() const {
    // PulseAudio clients take their server from PULSE_SERVER, so the host uses the private one and
    // not the user's.
    if (kind_ != Kind::all) return {};
    return {"PULSE_SERVER=" + pulse_->address()};
}

BusyPeers::Marks BusyPeers::marks() const {
    Marks m;
    if (kind_ != Kind::all) return m;
    m.obs = obs_->identified();
    m.streamlabs = streamlabs_->connections();
    m.vts = vts_->connections();
    m.meld = meld_->connections();
    m.ha = ha_->connections();
    return m;
}

// Gives the name of the first peer the host has not reached in time, or an empty text when each
// check passed. The calendar, light, web, PulseAudio and OSC peers have no check, so an empty text
// says nothing of them.
std::string BusyPeers::wait_busy(const Marks& before, std::chrono::milliseconds limit) {
    struct Check {
        const char* what;
        std::function<bool()> ok;
    };
    // The JACK peers are held to a fixed count of joins, not to `before`; the apps below must go
    // above their mark.
    std::vector<Check> checks = {{"the MIDI keyboard", [&] { return keyboard_->joined() >= 1; }}};
    if (daw_)
        checks.push_back({"the Mackie Control DAW", [&] { return daw_->joined() >= 2; }});
    if (kind_ == Kind::all) {
        checks.push_back({"OBS", [&] { return obs_->identified() > before.obs; }});
        checks.push_back({"Streamlabs", [&] { return streamlabs_->connections() > before.streamlabs; }});
        checks.push_back({"VTube Studio", [&] { return vts_->connections() > before.vts; }});
        checks.push_back({"Meld", [&] { return meld_->connections() > before.meld; }});
        checks.push_back({"Home Assistant", [&] { return ha_->connections() > before.ha; }});
    }
    // One deadline serves the whole list: with a limit of 10 s, a first check that takes 7 s
    // leaves 3 s for the others together. Past the deadline `left` is negative, and each later
    // check still gets 1 ms, so a peer that has already connected is not reported.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (const Check& c : checks) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (!eventually(c.ok, std::max(left, std::chrono::milliseconds(1)))) return c.what;
    }
    return "";
}

// The same sound and mode as the deck's loop tile. The other kinds get no arguments, as write()
// makes no Tone.wav for them.
std::vector<std::string> BusyPeers::loop_sound_act() const {
    if (kind_ != Kind::all) return {};
    return {"act", "soundboard.play", "sound=Tone.wav", "mode=loop"};
}

// Kind::midi has no DAW, so the keyboard's joins are the whole sum there.
size_t BusyPeers::host_joins() const { return keyboard_->joined() + (daw_ ? daw_->joined() : 0); }

}  // namespace morvik::test
