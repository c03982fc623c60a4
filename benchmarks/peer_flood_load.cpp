// Load driver for peers that flood the host with items of ever new ids,
// through the real host and fakes on 127.0.0.1:
//
//   peer_flood_load --meld-models N     Meld Studio sends N "session" models
//                                       (default 3,400), each listing 10
//                                       tracks and 2 scenes of new ids
//   peer_flood_load --meld-gains N      Meld Studio sends N "gainUpdated"
//                                       signals (default 980,000), each for a
//                                       track its model does not list
//   peer_flood_load --twitch-rewards N  Twitch's events bring N redemptions of
//                                       new rewards (default 216,300)
//
// Meanwhile a surface session presses a button (a "var.add") every 50 ms and
// times each answer. One JSON line comes out: the host's resident memory
// before the flood, at its peak and 5 s after the peer stopped, the keys the
// flood left under its prefix, and the press times during the flood.
//
// The binary is MORVIK_SURFACE_BIN, else "morvik-surface" beside this program.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "support/peers/fake_meld.hpp"
#include "support/peers/fake_twitch.hpp"
#include "support/surface_client.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kDeck = R"({"schema":2,"name":"D","pages":[
 {"page_id":"main","name":"Main","kind":"custom","tiles":[
  {"id":"p","cells":{"up":[0,0,1,1]},"kind":"button","label":"{var.count}",
   "triggers":{"down":[{"action":"var.add","settings":{"name":"count","by":1}}]}}]}]})";

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Presses the deck's button every 50 ms and samples the host's memory every
// 20 ms until stopped.
class Watcher {
public:
    explicit Watcher(LoadHost& host) : host_(host), client_(host.port()) {
        if (!client_.next()) die("no hello");
        sampler_ = std::thread([this] {
            while (!stop_) {
                peak_mb_ = std::max(peak_mb_.load(), host_.rss_mb());
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~Watcher() { stop(); }

    void press_during(const std::function<void()>& flood) {
        std::atomic<bool> flooding{true};
        std::thread presser([&] {
            for (int q = 1; flooding; ++q) {
                const auto t0 = std::chrono::steady_clock::now();
                client_.send(fmt::format(R"({{"t":"press","control":"p","qid":{}}})", q));
                const std::string re = fmt::format("\"re\":{}", q);
                for (;;) {
                    auto f = client_.next(60s);
                    if (!f) die("no answer to press " + std::to_string(q));
                    if (f->text.find(re) != std::string::npos) break;
                }
                press_ms_.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                std::this_thread::sleep_for(50ms);
            }
        });
        flood();
        flooding = false;
        presser.join();
    }
    void stop() {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
    }
    double peak_mb() const { return peak_mb_; }
    const std::vector<double>& press_ms() const { return press_ms_; }

private:
    LoadHost& host_;
    test::SurfaceClient client_;
    std::atomic<bool> stop_{false};
    std::atomic<double> peak_mb_{0};
    std::thread sampler_;
    std::vector<double> press_ms_;
};

json figures(LoadHost& host, Watcher& w, double before_mb, double flood_s, const std::string& prefix) {
    std::this_thread::sleep_for(5s);
    host.drain();
    const double after_mb = host.rss_mb();
    w.stop();
    const auto keys = host.keys(prefix);
    return json{{"rss_mb_before", before_mb},
                {"rss_mb_peak", w.peak_mb()},
                {"rss_mb_after", after_mb},
                {"flood_s", flood_s},
                {"keys_left", keys.size()},
                {"key_prefix", prefix},
                {"presses", w.press_ms().size()},
                {"press_ms_p50", percentile(w.press_ms(), 0.5)},
                {"press_ms_p99", percentile(w.press_ms(), 0.99)},
                {"press_ms_max", percentile(w.press_ms(), 1.0)}};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

json session_model(int n) {
    json items = json::object();
    for (int s = 0; s < 2; ++s)
        items[fmt::format("Scene-{}-{}", n, s)] = {{"type", "scene"}, {"name", fmt::format("Scene {}", s)},
                                                   {"index", s}, {"current", s == 0}};
    for (int t = 0; t < 10; ++t)
        items[fmt::format("Track-{}-{}", n, t)] = {{"type", "track"}, {"name", fmt::format("Track {}", t)}};
    return json{{"items", items}};
}

int meld(int models, int gains) {
    test::FakeMeldScript script;
    script.description = test::meld_description({"setClientName", "registerTrackObserver"},
                                                {{"session", session_model(0)}, {"isStreaming", false}}, 9);
    test::FakeMeld peer(script);
    LoadHost host({{"meld.json", json{{"url", peer.url()}}.dump()}}, kDeck);
    if (!host.process().wait_for_err("[meld] Connected to Meld Studio.\n", 20s)) die("Meld did not connect");
    std::this_thread::sleep_for(2s);
    host.drain();
    const double before = host.rss_mb();
    Watcher w(host);
    const auto t0 = std::chrono::steady_clock::now();
    w.press_during([&] {
        for (int i = 1; i <= models; ++i) peer.update(1, session_model(i));
        for (int i = 0; i < gains; ++i) peer.signal(9, json::array({fmt::format("Gone-{}", i), 0.5, false}));
        // The flood is over once the host answered its last model or signal.
        peer.update(2, true);
        for (int i = 0; i < 600 && host.keys("meld.streaming").empty(); ++i) std::this_thread::sleep_for(100ms);
        for (int i = 0; i < 600 && host.keys("meld.streaming")["meld.streaming"] != "true"; ++i)
            std::this_thread::sleep_for(100ms);
    });
    const double flood_s = seconds_since(t0);
    json out = figures(host, w, before, flood_s, "meld.track.");
    out["mode"] = models ? "meld-models" : "meld-gains";
    out["models"] = models;
    out["gain_signals"] = gains;
    std::cout << out.dump() << "\n";
    return 0;
}

int twitch(int rewards) {
    test::FakeTwitch fake("load-client", "at1");
    fake.on("POST /helix/eventsub/subscriptions", 202, "{}");
    test::WsSteps steps;
    steps.push_back(test::WsStep::text(
        R"({"metadata":{"message_type":"session_welcome"},"payload":{"session":{"id":"S","keepalive_timeout_seconds":600}}})"));
    steps.push_back(test::WsStep::wait(5000ms));  // the subscription pass, then the memory before
    for (int i = 0; i < rewards; ++i)
        steps.push_back(test::WsStep::text(
            json{{"metadata", {{"message_type", "notification"}}},
                 {"payload",
                  {{"subscription", {{"type", "channel.channel_points_custom_reward_redemption.add"}}},
                   {"event",
                    {{"user_name", "viewer"}, {"reward", {{"id", fmt::format("reward-{}", i)}, {"title", "Hydrate"}}}}}}}}
                .dump()));
    steps.push_back(test::WsStep::text(
        R"({"metadata":{"message_type":"notification"},"payload":{"subscription":{"type":"stream.online"},"event":{}}})"));
    test::WsTestServer eventsub(test::WsScript{steps});

    const std::string addresses = fake.base() + " " + fake.base() + " ws://" + eventsub.address() + "/ws";
    LoadHost host({{"twitch.json", R"({"access":"at1","refresh":"rt1","user_id":"1","login":"load","scopes":["x"]})"}},
                  kDeck, {"MORVIK_DECK_TEST_TWITCH=" + addresses, "MORVIK_TWITCH_CLIENT_ID=load-client"});
    if (!host.process().wait_for_err("[twitch] events: listening for", 20s)) die("the events session did not start");
    host.drain();
    const double before = host.rss_mb();
    Watcher w(host);
    const auto t0 = std::chrono::steady_clock::now();
    w.press_during([&] {
        // The last event says the burst has been read.
        for (int i = 0; i < 3000 && host.keys("twitch.live")["twitch.live"] != "true"; ++i)
            std::this_thread::sleep_for(100ms);
    });
    const double flood_s = seconds_since(t0);
    // Pulses owed to the last rewards end within about 25 s.
    std::this_thread::sleep_for(25s);
    json out = figures(host, w, before, flood_s, "twitch.reward.");
    out["mode"] = "twitch-rewards";
    out["redemptions"] = rewards;
    std::cout << out.dump() << "\n";
    return 0;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "peer_flood_load";
    int models = 0, gains = 0, rewards = 0;
    parse_options(argc, argv, "peer_flood_load --meld-models N | --meld-gains N | --twitch-rewards N",
                  {{"--meld-models", &models}, {"--meld-gains", &gains}, {"--twitch-rewards", &rewards}});
    if (models) return meld(models, 0);
    if (gains) return meld(0, gains);
    if (rewards) return twitch(rewards);
    die("say which flood: --meld-models N, --meld-gains N or --twitch-rewards N");
}
