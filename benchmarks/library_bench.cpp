// The Bench's library reply from a synthetic state tree and lists: the time
// to build and write the text (p50, p99), the part of it that holds the state
// lock (the groups that read the tree; the packs, the order, the final pass
// and the text follow it), the reply's size and
// the peak memory the builds add over what was held before them.
//
// "Large" is a busy, all-connected PC; "Caps" fills every list to its cap.
// The OBS, Meld Studio, stream-tool, sound and fixed-table groups are also
// timed alone.
// The shortcut catalogue's one parse and its 28 groups are measured apart.
// Each integration adds its lists here as it joins the library.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "library/document.hpp"
#include "library/groups/acc.hpp"
#include "library/groups/calendar.hpp"
#include "library/groups/elite.hpp"
#include "library/groups/firebot.hpp"
#include "library/groups/goxlr.hpp"
#include "library/groups/homeassistant.hpp"
#include "library/groups/iracing.hpp"
#include "library/groups/lights.hpp"
#include "library/groups/mcu.hpp"
#include "library/groups/midi.hpp"
#include "library/groups/meld.hpp"
#include "library/groups/mixitup.hpp"
#include "library/groups/nvbroadcast.hpp"
#include "library/groups/obs.hpp"
#include "library/groups/pc.hpp"
#include "library/groups/reaper.hpp"
#include "library/groups/soundboard.hpp"
#include "library/groups/streamerbot.hpp"
#include "library/groups/streamlabs.hpp"
#include "library/groups/teamspeak.hpp"
#include "library/groups/vmix.hpp"
#include "library/groups/vtubestudio.hpp"
#include "library/groups/xplane.hpp"
#include "library/item_text.hpp"
#include "library/packs/packs.hpp"
#include "library/packs/sections.hpp"
#include "support/library_fixture.hpp"
#include "support/memory_probe.hpp"

namespace morvik {
namespace {

struct Size {
    int obs_scenes, obs_inputs, obs_filters;
    int voices;
    int webcams;
    int pages;
    int meld_scenes, meld_layers, meld_effects, meld_tracks;  // layers per scene, effects per layer
    int sound_outputs, sound_inputs, sound_apps, sounds;
};

constexpr Size kLarge{100, 500, 200, 300, 4, 20, 20, 10, 3, 16, 30, 30, 40, 200};
// Meld at its caps is 126,200 items; the sound lists one past theirs.
constexpr Size kCaps{1000, 5000, 2000, 1000, 30, 200, 100, 60, 20, 100, 31, 31, 41, 250};

using test::peak_reset;
using test::status_mb;

// The stream tools at their busy sizes: 500 Streamer.bot actions in 20
// groups; VTube Studio's 300 hotkeys, 50 expressions and 20 models;
// Streamlabs' 300 scenes and 300 sources; Firebot's 100 presets, 50 counters,
// 50 timers, 200 variables and 10 queues; Mix It Up's 500 commands of 10
// types (sorted, as the integration gives them) and 50 counters.
void fill_stream_tools(test::LibraryFixture& f) {
    for (const char* key : {"streamerbot.connected", "vts.connected", "slobs.connected", "firebot.connected",
                            "mixitup.connected"})
        f.set(key, true);
    LibraryLists& l = f.lists;
    for (int i = 0; i < 500; ++i)
        l.streamerbot.push_back({fmt::format("a{}-id", i), fmt::format("Action {}", i),
                                 i % 20 == 0 ? "" : fmt::format("Group {}", i % 20), true});
    for (int i = 0; i < 300; ++i) l.vtubestudio.hotkeys.push_back({fmt::format("hk{}", i), fmt::format("Hotkey {}", i)});
    for (int i = 0; i < 50; ++i)
        l.vtubestudio.expressions.push_back({fmt::format("Exp{}.exp3.json", i), fmt::format("Expression {}", i)});
    for (int i = 0; i < 20; ++i) l.vtubestudio.models.push_back({fmt::format("m{}", i), fmt::format("Model {}", i)});
    l.vtubestudio.loaded_model = "Model 0";
    for (int i = 0; i < 300; ++i) {
        l.streamlabs.scenes.push_back({fmt::format("scene_{}", i), fmt::format("Scene {}", i)});
        l.streamlabs.sources.push_back({fmt::format("source_{}", i), fmt::format("Source {}", i)});
    }
    for (int i = 0; i < 100; ++i)
        l.firebot.presets.push_back({fmt::format("p{}", i), fmt::format("Preset {}", i),
                                     i % 4 == 0 ? std::vector<std::string>{"user", "text"} : std::vector<std::string>{}});
    for (int i = 0; i < 50; ++i) {
        l.firebot.counters.push_back({fmt::format("c{}", i), fmt::format("Counter {}", i)});
        l.firebot.timers.push_back({fmt::format("t{}", i), fmt::format("Timer {}", i)});
        l.mixitup.counters.push_back({fmt::format("Counter {}", i)});
    }
    for (int i = 0; i < 200; ++i) l.firebot.variables.push_back({fmt::format("Var{}", i), ""});
    for (int i = 0; i < 10; ++i) l.firebot.queues.push_back({fmt::format("q{}", i), fmt::format("Queue {}", i)});
    for (int t = 0; t < 10; ++t)
        for (int i = 0; i < 50; ++i)
            l.mixitup.commands.push_back(
                {fmt::format("0a1b2c3d-0000-4000-8000-{:012}", t * 50 + i), fmt::format("Command {:02}", i),
                 fmt::format("Type{}", t)});
}

// OBS: every input with a mute state and one in ten a media input; one
// filter in ten without a source; 10 transitions, 5 collections, 5 profiles.
void fill_obs(test::LibraryFixture& f, const Size& s) {
    f.set("obs.connected", true);
    for (int i = 0; i < s.obs_scenes; ++i) {
        f.set(fmt::format("obs.scene.s{}.name", i), fmt::format("Scene {}", i));
        f.set(fmt::format("obs.scene.s{}.live", i), i == 0);
    }
    for (int i = 0; i < s.obs_inputs; ++i) {
        f.set(fmt::format("obs.input.i{}.name", i), fmt::format("Input {}", i));
        f.set(fmt::format("obs.input.i{}.muted", i), false);
        if (i % 10 == 0) f.set(fmt::format("obs.input.i{}.playing", i), false);
    }
    for (int i = 0; i < s.obs_filters; ++i) {
        f.set(fmt::format("obs.filter.f{}.name", i), fmt::format("Filter {}", i));
        if (i % 10 != 0) f.set(fmt::format("obs.filter.f{}.source", i), fmt::format("Input {}", i % 50));
    }
    for (int i = 0; i < 10; ++i) f.set(fmt::format("obs.transition.t{}.name", i), fmt::format("Transition {}", i));
    for (int i = 0; i < 5; ++i) {
        f.set(fmt::format("obs.collection.c{}.name", i), fmt::format("Collection {}", i));
        f.set(fmt::format("obs.profile.p{}.name", i), fmt::format("Profile {}", i));
    }
}

void fill_meld(test::LibraryFixture& f, const Size& s) {
    f.set("meld.connected", true);
    MeldLists& m = f.lists.meld;
    for (int sc = 0; sc < s.meld_scenes; ++sc) {
        m.scenes.push_back({fmt::format("scene-{}", sc), fmt::format("Scene {}", sc)});
        for (int l = 0; l < s.meld_layers; ++l) {
            const std::string layer = fmt::format("layer-{}-{}", sc, l);
            m.layers.push_back({layer, fmt::format("Layer {}", l), fmt::format("scene-{}", sc)});
            for (int e = 0; e < s.meld_effects; ++e)
                m.effects.push_back({fmt::format("fx-{}-{}-{}", sc, l, e), fmt::format("Effect {}", e), layer});
        }
    }
    for (int t = 0; t < s.meld_tracks; ++t) m.tracks.push_back({fmt::format("track-{}", t), fmt::format("Track {}", t), {}});
}

// The PC's sound picture and the soundboard's names.
void fill_sound(test::LibraryFixture& f, const Size& s) {
    SoundSnapshot snap;
    for (int i = 0; i < s.sound_outputs; ++i)
        snap.outputs.push_back({fmt::format("alsa_output.pci-0000_00_1f.{}.analog-stereo", i), fmt::format("Speakers {}", i)});
    for (int i = 0; i < s.sound_inputs; ++i)
        snap.inputs.push_back({fmt::format("alsa_input.usb-mic-{}.mono-fallback", i), fmt::format("Microphone {}", i)});
    for (int i = 0; i < s.sound_apps; ++i)
        snap.apps.push_back(AppSound{fmt::format("app{}", i), fmt::format("app{}", i)});
    f.lists.sound = std::move(snap);
    for (int i = 0; i < s.sounds; ++i) f.lists.sounds.push_back(fmt::format("Sound effect {:03}.wav", i));
}

void fill(test::LibraryFixture& f, const Size& s) {
    fill_obs(f, s);
    fill_meld(f, s);
    fill_sound(f, s);
    for (int n = 0; n < 7; ++n) f.set(fmt::format("mixer.ch.{}.name", n), fmt::format("Channel {}", n));
    Json voices = Json::array(), categories = Json::array();
    for (int c = 0; c < 10; ++c) categories.push_back(Json{{"id", fmt::format("cat{}", c)}, {"label", fmt::format("Category {}", c)}});
    for (int v = 0; v < s.voices; ++v)
        voices.push_back(Json{{"id", fmt::format("voice_{}", v)}, {"name", fmt::format("Voice {}", v)},
                              {"category", fmt::format("cat{}", v % 10)}, {"kind", "dsp"}});
    f.catalog(Json{{"v", 1}, {"voices", voices}, {"categories", categories}});
    for (int w = 0; w < s.webcams; ++w) {
        f.set(fmt::format("webcam.cam_{}.name", w), fmt::format("Cam {}", w));
        for (const char* c : {"zoom", "focus", "exposure", "pan", "tilt", "brightness", "contrast", "saturation",
                              "sharpness", "white_balance", "gain"}) {
            f.set(fmt::format("webcam.cam_{}.{}", w, c), 50);
            f.set(fmt::format("webcam.cam_{}.{}.auto", w, c), false);
        }
    }
    for (int p = 0; p < s.pages; ++p) f.pages.emplace_back(fmt::format("p{}", p), fmt::format("Page {}", p));
    fill_stream_tools(f);
}

// This thread's CPU time: on a machine shared with other work, the time
// the build itself took, without the waits for a core.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void build_rounds(benchmark::State& st, const Size& size) {
    test::LibraryFixture f;
    fill(f, size);
    std::vector<double> total_ms, lock_ms, cpu_ms, total_cpu_ms;
    size_t reply_bytes = 0;
    peak_reset();
    const double held_mb = status_mb("VmRSS");
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_ms();
        LibraryGroupsRead read = library_groups_read(f.tree, f.pages, f.persona_settings, f.lists);
        const auto t1 = std::chrono::steady_clock::now();
        cpu_ms.push_back(thread_cpu_ms() - c0);
        std::string text = library_document_text(std::move(read), f.lists);
        const auto t2 = std::chrono::steady_clock::now();
        total_cpu_ms.push_back(thread_cpu_ms() - c0);
        reply_bytes = text.size();
        benchmark::DoNotOptimize(text);
        lock_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        total_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    }
    st.counters["p50_ms"] = percentile(total_ms, 0.5);
    st.counters["p99_ms"] = percentile(total_ms, 0.99);
    st.counters["cpu_lock_p50_ms"] = percentile(cpu_ms, 0.5);
    st.counters["cpu_p50_ms"] = percentile(total_cpu_ms, 0.5);
    st.counters["lock_p50_ms"] = percentile(lock_ms, 0.5);
    st.counters["lock_p99_ms"] = percentile(lock_ms, 0.99);
    st.counters["reply_kb"] = static_cast<double>(reply_bytes) / 1024.0;
    st.counters["peak_growth_mb"] = status_mb("VmHWM") - held_mb;
}

// The shortcut catalogue: the first `packs_all` of the process (its one
// parse), then the parse of the same text on its own, round after round.
void BM_PacksParse(benchmark::State& st) {
    // The first call of the process, timed once however often the
    // benchmark runs this function.
    static const double first_ms = [] {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(packs_all().size());
        const auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double, std::milli>(t1 - t0).count();
    }();
    const size_t packs = packs_all().size();
    for (auto _ : st) {
        auto data = packs::data_read(packs_catalogue_text());
        benchmark::DoNotOptimize(data);
    }
    st.counters["first_packs_all_ms"] = first_ms;
    st.counters["packs"] = static_cast<double>(packs);
    st.counters["text_kb"] = static_cast<double>(packs_catalogue_text().size()) / 1024.0;
}

// The 28 pack groups of one library document: made and finished once (the
// first call, timed once), then copied as text into each document.
void BM_PackSections(benchmark::State& st) {
    static const double first_ms = [] {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(library_pack_texts(3));
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }();
    size_t bytes = 0;
    for (auto _ : st) {
        std::string out;
        const auto packs = library_pack_texts(3);
        for (const std::string& text : packs->texts) out += text;
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    st.counters["first_ms"] = first_ms;
    st.counters["text_kb"] = static_cast<double>(bytes) / 1024.0;
}

// Groups built after the lock from a filled fixture: the reads under the
// state lock, then the groups (their time includes the reads).
void reads_then_groups(benchmark::State& st, const test::LibraryFixture& f,
                       std::initializer_list<GroupBody (*)(const LibraryLateInputs&)> groups) {
    std::vector<double> ms, lock_ms, cpu_ms;
    size_t items = 0;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_ms();
        LibraryStateReads reads = library_state_reads(f.tree);
        const auto held = std::chrono::steady_clock::now();
        const LibraryLateInputs in{f.lists, reads};
        std::vector<GroupBody> bodies;
        bodies.reserve(groups.size());
        for (auto* g : groups) bodies.push_back(g(in));
        const auto t1 = std::chrono::steady_clock::now();
        cpu_ms.push_back(thread_cpu_ms() - c0);
        lock_ms.push_back(std::chrono::duration<double, std::milli>(held - t0).count());
        items = 0;
        for (const GroupBody& b : bodies)
            for (const Json& r : b.rows) items += r["items"].size();
        benchmark::DoNotOptimize(bodies);
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    st.counters["p50_ms"] = percentile(ms, 0.5);
    st.counters["p99_ms"] = percentile(ms, 0.99);
    st.counters["cpu_p50_ms"] = percentile(cpu_ms, 0.5);
    st.counters["lock_p50_ms"] = percentile(lock_ms, 0.5);
    st.counters["items"] = static_cast<double>(items);
}

// The five stream-tool groups alone, at the sizes of `fill_stream_tools`.
void BM_StreamToolGroups(benchmark::State& st) {
    test::LibraryFixture f;
    fill_stream_tools(f);
    reads_then_groups(st, f, {&streamerbot_group, &vtubestudio_group, &streamlabs_group, &firebot_group,
                              &mixitup_group});
}

// The six groups of fixed rows (X-Plane 12, Elite Dangerous, iRacing, ACC,
// NVIDIA Broadcast, Calendar): under the lock only their six keys are read.
void BM_TableGroups(benchmark::State& st) {
    test::LibraryFixture f;
    f.set("xp.connected", true);
    f.set("elite.running", false);
    f.set("ir.running", true);
    f.set("acc.running", false);
    f.set("nvb.connected", true);
    f.set("cal.next.in", "in 5 min");
    reads_then_groups(st, f, {&xplane_group, &elite_group, &iracing_group, &acc_group, &nvbroadcast_group,
                              &calendar_group});
}

// The OBS group at the large sizes: the read under the state lock, and the
// whole (the read, then the buttons).
void BM_ObsGroup(benchmark::State& st) {
    test::LibraryFixture f;
    fill_obs(f, kLarge);
    std::vector<double> ms, lock_ms, cpu_ms;
    size_t items = 0;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_ms();
        LibraryStateReads reads;
        reads.obs = obs_read(f.tree);
        const auto held = std::chrono::steady_clock::now();
        GroupBody body = obs_group(LibraryLateInputs{f.lists, reads});
        const auto t1 = std::chrono::steady_clock::now();
        cpu_ms.push_back(thread_cpu_ms() - c0);
        items = 0;
        for (const Json& r : body.rows) items += r["items"].size();
        benchmark::DoNotOptimize(body);
        lock_ms.push_back(std::chrono::duration<double, std::milli>(held - t0).count());
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    st.counters["p50_ms"] = percentile(ms, 0.5);
    st.counters["p99_ms"] = percentile(ms, 0.99);
    st.counters["cpu_p50_ms"] = percentile(cpu_ms, 0.5);
    st.counters["lock_p50_ms"] = percentile(lock_ms, 0.5);
    st.counters["lock_p99_ms"] = percentile(lock_ms, 0.99);
    st.counters["items"] = static_cast<double>(items);
}

// Groups built after the state lock from a filled fixture, each built and
// written out as the document writes it: the whole time and the part under
// the lock (the reads), the build alone, the items, the text and the peak
// memory it adds.
void group_rounds(benchmark::State& st, const test::LibraryFixture& f, std::initializer_list<std::string_view> ids) {
    size_t items = 0, text_bytes = 0;
    for (const LibraryLateGroup& g : library_late_groups())
        if (std::find(ids.begin(), ids.end(), g.id) != ids.end())
            for (const Json& r : f.group(g.build).rows) items += r["items"].size();
    std::vector<double> ms, lock_ms, cpu_ms, build_cpu_ms;
    peak_reset();
    const double held_mb = status_mb("VmRSS");
    for (auto _ : st) {
        // The rows made and dropped, without the final pass and the document
        // around them: the rows a group writes straight as text are written,
        // without the final pass's members, into a text of their own.
        LibraryStateReads first = library_state_reads(f.tree);
        const double b0 = thread_cpu_ms();
        for (const LibraryLateGroup& g : library_late_groups()) {
            if (std::find(ids.begin(), ids.end(), g.id) == ids.end()) continue;
            GroupBody body = g.build(LibraryLateInputs{f.lists, first});
            if (body.more) body.more([](Json row) { benchmark::DoNotOptimize(row); });
            if (body.text) {
                std::string rows;
                LibText w(rows, nullptr);
                body.text(w);
                benchmark::DoNotOptimize(rows);
            }
            benchmark::DoNotOptimize(body);
        }
        build_cpu_ms.push_back(thread_cpu_ms() - b0);
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_ms();
        LibraryStateReads reads = library_state_reads(f.tree);
        const auto held = std::chrono::steady_clock::now();
        text_bytes = 0;
        for (std::string_view id : ids) {
            std::string text = library_late_group_text(id, LibraryLateInputs{f.lists, reads}, 3);
            text_bytes += text.size();
            benchmark::DoNotOptimize(text);
        }
        const auto t1 = std::chrono::steady_clock::now();
        cpu_ms.push_back(thread_cpu_ms() - c0);
        lock_ms.push_back(std::chrono::duration<double, std::milli>(held - t0).count());
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    st.counters["p50_ms"] = percentile(ms, 0.5);
    st.counters["p99_ms"] = percentile(ms, 0.99);
    st.counters["cpu_p50_ms"] = percentile(cpu_ms, 0.5);
    st.counters["build_cpu_p50_ms"] = percentile(build_cpu_ms, 0.5);
    st.counters["lock_p50_ms"] = percentile(lock_ms, 0.5);
    st.counters["items"] = static_cast<double>(items);
    st.counters["text_kb"] = static_cast<double>(text_bytes) / 1024.0;
    st.counters["peak_growth_mb"] = status_mb("VmHWM") - held_mb;
}

// The same for groups filled at one of the library's sizes.
template <void (*Fill)(test::LibraryFixture&, const Size&)>
void late_group_rounds(benchmark::State& st, const Size& size, std::initializer_list<std::string_view> ids) {
    test::LibraryFixture f;
    Fill(f, size);
    group_rounds(st, f, ids);
}

// Meld Studio: 20 scenes of 10 layers of 3 effects and 16 tracks; then at
// its caps, 100 x 60 x 20 and 100 tracks.
void BM_MeldGroup(benchmark::State& st) { late_group_rounds<fill_meld>(st, kLarge, {"meld"}); }
void BM_MeldCaps(benchmark::State& st) { late_group_rounds<fill_meld>(st, kCaps, {"meld"}); }

// The groups of live objects that the lists alone fill, at a busy size and
// at their caps (or one past them), with the connection keys their builders
// read set to true.
struct LiveSize {
    int midi_ports;
    int vmix_inputs, reaper_tracks, goxlr_profiles;
    int ha_entities, lights, light_scenes;
};
constexpr LiveSize kLiveLarge{32, 100, 100, 40, 400, 50, 20};
constexpr LiveSize kLiveCaps{40, 120, 150, 100, 400, 200, 60};

// Home Assistant's 16 domains, each entity in turn.
constexpr const char* kHaDomains[] = {"light",  "switch", "fan",    "input_boolean", "lock",         "cover",
                                      "media_player", "climate", "scene", "script", "button", "input_button",
                                      "automation", "sensor", "binary_sensor", "weather"};

void fill_live(test::LibraryFixture& f, const LiveSize& s) {
    for (const char* key : {"vmix.connected", "reaper.connected", "ts.connected", "mcu.online", "ha.connected"})
        f.set(key, true);
    LibraryLists& l = f.lists;
    for (int i = 0; i < s.midi_ports; ++i) l.midi_outputs.push_back(fmt::format("USB MIDI Interface {}:out", i));
    for (int i = 0; i < s.vmix_inputs; ++i)
        l.vmix.push_back({fmt::format("26CAE087-B7B6-4A3C-9F00-{:012}", i), fmt::format("Camera {}", i),
                          static_cast<uint64_t>(i + 1), false});
    for (int i = 0; i <= s.reaper_tracks; ++i)  // and the master track
        l.reaper.push_back({i == 0 ? "MASTER" : fmt::format("Track {}", i), static_cast<uint64_t>(i)});
    GoxlrStatus g;
    g.serial = "S210000000000";
    g.faders = {{"A", "Mic", false}, {"B", "Music", false}, {"C", "Game", false}, {"D", "Chat", false}};
    for (const char* c : {"Mic", "LineIn", "Console", "System", "Game", "Chat", "Sample", "Music", "Headphones",
                          "MicMonitor", "LineOut"})
        g.volumes.push_back({c, 0.5});
    for (const char* bank : {"A", "B", "C"})
        for (const char* b : {"TopLeft", "TopRight", "BottomLeft", "BottomRight"}) g.samples.push_back({bank, b});
    for (int i = 0; i < s.goxlr_profiles; ++i) g.profiles.push_back(fmt::format("Profile {}", i));
    g.effects = GoxlrEffects{{"Deep", "Radio", "Hall", "Robot", "Chipmunk", "Clean"}};
    l.goxlr = std::move(g);
    for (int i = 0; i < s.ha_entities; ++i) {
        const char* domain = kHaDomains[i % std::size(kHaDomains)];
        l.homeassistant.push_back({fmt::format("{}.entity_{}", domain, i), fmt::format("Entity {:03}", i)});
    }
    for (int i = 0; i < s.lights; ++i) {
        LightEntry e;
        e.id = fmt::format("hue_001788fffe{:06}_{}", i / 10, i);
        e.name = fmt::format("Living room lamp {}", i);
        e.device = fmt::format("hue_001788fffe{:06}", i / 10);
        e.kind = "hue";
        for (int n = 0; n < s.light_scenes; ++n) e.scenes.emplace_back(fmt::format("scene{}", n), fmt::format("Scene {}", n));
        l.lights.push_back(std::move(e));
    }
}

void live_rounds(benchmark::State& st, const LiveSize& size, std::initializer_list<std::string_view> ids) {
    test::LibraryFixture f;
    fill_live(f, size);
    group_rounds(st, f, ids);
}

// MIDI: 32 output ports; then 40, past the cap.
void BM_MidiGroup(benchmark::State& st) { live_rounds(st, kLiveLarge, {"midi"}); }
void BM_MidiCaps(benchmark::State& st) { live_rounds(st, kLiveCaps, {"midi"}); }
// vMix (100 inputs), REAPER (100 tracks), GoXLR (a full status with 40
// profiles), Mackie Control and TeamSpeak; then 120 inputs, 150 tracks and
// 100 profiles.
void BM_ProductionGroups(benchmark::State& st) {
    live_rounds(st, kLiveLarge, {"vmix", "reaper", "teamspeak", "goxlr", "mackie"});
}
void BM_ProductionCaps(benchmark::State& st) {
    live_rounds(st, kLiveCaps, {"vmix", "reaper", "teamspeak", "goxlr", "mackie"});
}
// Home Assistant (400 entities over its 16 domains) and Lights (50 entries
// of 20 scenes); then the lights' caps, 200 entries of 60 scenes.
void BM_HomeGroups(benchmark::State& st) { live_rounds(st, kLiveLarge, {"homeassistant", "lights"}); }
void BM_HomeCaps(benchmark::State& st) { live_rounds(st, kLiveCaps, {"homeassistant", "lights"}); }

// This PC (with 30 outputs, 30 inputs and 40 apps) and the soundboard's 200
// sounds; then one past every cap.
void BM_SoundGroups(benchmark::State& st) { late_group_rounds<fill_sound>(st, kLarge, {"pc", "soundboard"}); }
void BM_SoundCaps(benchmark::State& st) { late_group_rounds<fill_sound>(st, kCaps, {"pc", "soundboard"}); }

void BM_LibraryLarge(benchmark::State& st) { build_rounds(st, kLarge); }
void BM_LibraryCaps(benchmark::State& st) { build_rounds(st, kCaps); }

BENCHMARK(BM_PacksParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackSections)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamToolGroups)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TableGroups)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ObsGroup)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MeldGroup)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MeldCaps)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SoundGroups)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SoundCaps)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MidiGroup)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MidiCaps)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ProductionGroups)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ProductionCaps)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HomeGroups)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HomeCaps)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibraryLarge)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibraryCaps)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace morvik

BENCHMARK_MAIN();
