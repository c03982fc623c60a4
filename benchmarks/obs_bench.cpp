// OBS's hot path: one InputMuteStateChanged frame from its text to its state
// key, on a tree loaded with 200 scenes, 500 inputs and 1,000 filters (the
// load itself is measured too). The budget is 20 µs per event.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "integrations/obs/client.hpp"

using namespace morvik;

namespace {

std::string reply(const std::string& type, const std::string& id, const Json& data) {
    return json_dump(Json{{"op", 7},
                          {"d", {{"requestType", type}, {"requestId", id},
                                 {"requestStatus", {{"result", true}, {"code", 100}}}, {"responseData", data}}}});
}

// Feeds a whole load (as OBS answers it) into the handle.
void load(ObsHandle& h, WsOutSender& out) {
    // Identified: the host asks for its lists, and only replies it asked for count.
    obs_handle_text(h, out, R"({"op":2,"d":{}})", "");
    Json scenes = Json::array();
    for (int i = 0; i < 200; ++i) scenes.push_back({{"sceneName", fmt::format("Scene {}", i)}});
    obs_handle_text(h, out, reply("GetSceneList", "init:GetSceneList:0", {{"scenes", scenes}, {"currentProgramSceneName", "Scene 0"}}), "");
    Json inputs = Json::array();
    for (int i = 0; i < 500; ++i) inputs.push_back({{"inputName", fmt::format("Input {}", i)}, {"inputKind", "pulse"}});
    obs_handle_text(h, out, reply("GetInputList", "init:GetInputList:1", {{"inputs", inputs}}), "");
    for (int i = 0; i < 500; ++i)
        obs_handle_text(h, out, reply("GetInputMute", fmt::format("init:mute:Input {}", i), {{"inputMuted", false}}), "");
    // 1,000 filters: two on each input.
    for (int i = 0; i < 500; ++i) {
        Json filters = Json::array({{{"filterName", "Gain"}, {"filterEnabled", true}},
                                    {{"filterName", "Noise"}, {"filterEnabled", false}}});
        obs_handle_text(h, out, reply("GetSourceFilterList", fmt::format("init:filters:Input {}", i), {{"filters", filters}}), "");
    }
}

void drain(ChannelReceiver<std::string>& rx) {
    std::optional<std::string> m;
    while (rx.try_receive(m) == TryReceive::value) {
    }
}

void BM_ObsLoad(benchmark::State& st) {
    boost::asio::io_context io;
    for (auto _ : st) {
        auto h = obs_new(state_handle_new());
        WsOutgoing out = ws_outgoing_new(io.get_executor());
        load(*h, out.sender);
        drain(out.receiver);
    }
}
BENCHMARK(BM_ObsLoad)->Unit(benchmark::kMillisecond);

void BM_ObsMuteEvent(benchmark::State& st) {
    boost::asio::io_context io;
    auto h = obs_new(state_handle_new());
    WsOutgoing out = ws_outgoing_new(io.get_executor());
    load(*h, out.sender);
    drain(out.receiver);
    // Two passes' worth: every event really changes its key.
    std::vector<std::string> frames[2];
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < 500; ++i)
            frames[pass].push_back(json_dump(Json{{"op", 5},
                                                  {"d", {{"eventType", "InputMuteStateChanged"}, {"eventIntent", 8},
                                                         {"eventData", {{"inputName", fmt::format("Input {}", i)},
                                                                        {"inputUuid", "0b8c4f2e-3c2b-4f5e-9a51-5b2f1c1b1e0a"},
                                                                        {"inputMuted", pass == 0}}}}}}));
    size_t i = 0;
    int pass = 0;
    for (auto _ : st) {
        obs_handle_text(*h, out.sender, frames[pass][i], "");
        if (++i == frames[pass].size()) {
            i = 0;
            pass ^= 1;
        }
    }
    // The tick takes the changed keys now and then; so does this loop.
    h->state->with([](StateTree& t) { t.changed.clear(); });
}
BENCHMARK(BM_ObsMuteEvent);

}  // namespace

BENCHMARK_MAIN();
