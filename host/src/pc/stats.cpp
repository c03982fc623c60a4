/*
 * Samples the PC's load and turns it into published state, leaving out a reading that could not be
 * taken. stats_start runs the loop on its own thread: stats_sample fills a StatsSample with the
 * help of the StatsSampler, and stats_publish stores it. CPU load and network rates are
 * differences between two passes, so the same sampler must be carried from pass to pass, and its
 * first pass gives neither. While the deck mentions no statistics the sampler is dropped, and the
 * next one starts from a new baseline.
 */
#include "pc/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "pc/readers.hpp"
#include "hub/hub.hpp"
#include "state/state.hpp"

namespace morvik {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Rounded half away from zero, saturated to 64 bits; not-a-number gives 0.
int64_t round_sat(double v) {
    if (std::isnan(v)) return 0;
    double r = std::round(v);
    // The limit is 2^63 as a double. The largest int64_t has no exact double, and converting a
    // double at or above 2^63 would be undefined, so the test comes before the cast.
    if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (r <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return int64_t(r);
}

Json whole(double v) {
    int64_t r = round_sat(v);
    // Zero and above are stored as unsigned and negatives as signed, so a temperature below zero
    // keeps its sign.
    return r >= 0 ? Json(uint64_t(r)) : Json(r);
}
Json percent(double v) { return whole(std::clamp(v, 0.0, 100.0)); }
// Scales, rounds, then scales back: 12.34 becomes 123.4, then 123, then 12.3.
Json one_decimal(double v) { return state_number(double(round_sat(v * 10)) / 10); }

}  // namespace

StatsSampler stats_sampler_new(std::shared_ptr<StatsSource> source) {
    StatsSampler s;
    // Both are opened through `source` before it is moved into the sampler. Either may be null,
    // which stats_sample tests for.
    s.gpu_counter = source->gpu_counter_open();
    s.gpu_management = source->gpu_management_open();
    s.source = std::move(source);
    return s;
}

std::optional<double> gpu_engine_load(const std::vector<GpuCounterItem>& items) {
    std::map<std::string, double, std::less<>> engines;
    for (const auto& item : items) {
        size_t at = item.name.find("luid_");
        if (at == std::string::npos) continue;
        // Items that share the text from "luid_" on are added together: two at 30 and 25 make one
        // engine at 55.
        engines[item.name.substr(at)] += item.value;
    }
    if (engines.empty()) return std::nullopt;
    double best = 0;
    for (const auto& [key, sum] : engines) best = std::max(best, std::clamp(sum, 0.0, 100.0));
    return best;
}

StatsSample stats_sample(StatsSampler& s, std::chrono::steady_clock::time_point now) {
    StatsSample out;
    StatsSource& src = *s.source;
    if (auto t = src.cpu_times()) {
        // A percentage needs an earlier reading, a total that grew and an idle count that did not
        // go back. With total up by 200 and idle up by 150, the load is (1 - 150/200) * 100 = 25.
        if (s.previous_cpu && t->total > s.previous_cpu->total && t->idle >= s.previous_cpu->idle) {
            double idle = double(t->idle - s.previous_cpu->idle);
            double total = double(t->total - s.previous_cpu->total);
            out.cpu = (1 - idle / total) * 100;
        }
        // Replaced even when the difference was refused, so counters that restarted spoil one pass
        // and not those after it.
        s.previous_cpu = *t;
    }
    if (auto m = src.memory(); m && m->total != 0) {
        // The subtraction is unsigned, so more available than total counts as nothing used instead
        // of wrapping round.
        uint64_t used = m->available > m->total ? 0 : m->total - m->available;
        out.memory = double(used) / double(m->total) * 100;
        out.memory_gb = double(used) / kGiB;
    }
    bool managed = false;
    if (s.gpu_management) {
        auto temperature = s.gpu_management->temperature();
        auto load = temperature ? s.gpu_management->utilisation() : std::nullopt;
        // The management library counts only when it gives both values; otherwise the load comes
        // from the engine counter and no temperature is reported.
        if (temperature && load) {
            out.gpu = double(*load);
            out.gpu_temp = double(*temperature);
            managed = true;
        }
    }
    if (!managed && s.gpu_counter) {
        if (auto items = s.gpu_counter->read()) out.gpu = gpu_engine_load(*items);
    }
    if (auto rows = src.interfaces()) {
        std::map<uint64_t, std::pair<uint64_t, uint64_t>> fresh;
        for (const auto& r : *rows)
            if (r.hardware && r.up) fresh[r.id] = {r.received, r.sent};
        if (s.last_network) {
            double seconds = std::chrono::duration<double>(now - *s.last_network).count();
            // Too short a gap would turn a few octets into a wild rate, so it gives none; the
            // baseline below still moves on.
            if (seconds > 0.2) {
                uint64_t received = 0, sent = 0;
                for (const auto& [id, octets] : fresh) {
                    auto old = s.previous_octets.find(id);
                    // An interface new since the last pass has no baseline, and its whole count
                    // would look like traffic of this pass. A count that went back likewise adds
                    // nothing.
                    if (old == s.previous_octets.end()) continue;
                    if (octets.first > old->second.first) received += octets.first - old->second.first;
                    if (octets.second > old->second.second) sent += octets.second - old->second.second;
                }
                out.download = double(received) * 8 / seconds;
                out.upload = double(sent) * 8 / seconds;
            }
        }
        s.previous_octets = std::move(fresh);
        s.last_network = now;
    }
    if (auto free = src.disk_free()) out.disk_free = double(*free) / kGiB;
    return out;
}

std::string stats_rate_text(double r) {
    // Written as a negated test so that not-a-number becomes 0 too, along with negative rates.
    if (!(r > 0)) r = 0;
    if (r < 1'000'000) return fmt::format("{} Kb/s", round_sat(r / 1000));
    if (r < 1'000'000'000) return fmt::format("{:.1f} Mb/s", r / 1'000'000);
    return fmt::format("{:.2f} Gb/s", r / 1'000'000'000);
}

void stats_publish(SharedState& state, const StatsSample& s) {
    std::vector<std::pair<const char*, Json>> keys;
    if (s.cpu) keys.emplace_back("stats.cpu", percent(*s.cpu));
    if (s.memory) keys.emplace_back("stats.memory", percent(*s.memory));
    if (s.memory_gb) keys.emplace_back("stats.memory_gb", one_decimal(*s.memory_gb));
    if (s.gpu) keys.emplace_back("stats.gpu", percent(*s.gpu));
    if (s.gpu_temp) {
        keys.emplace_back("stats.gpu_temp", whole(*s.gpu_temp));
        // Converted from the unrounded Celsius value, so rounding happens once: 65 gives 149.
        keys.emplace_back("stats.gpu_temp_f", whole(*s.gpu_temp * 9 / 5 + 32));
    }
    if (s.download) {
        keys.emplace_back("stats.download", stats_rate_text(*s.download));
        keys.emplace_back("stats.download_mbps", one_decimal(*s.download / 1'000'000));
    }
    if (s.upload) {
        keys.emplace_back("stats.upload", stats_rate_text(*s.upload));
        keys.emplace_back("stats.upload_mbps", one_decimal(*s.upload / 1'000'000));
    }
    if (s.disk_free) keys.emplace_back("stats.disk_free", whole(*s.disk_free));
    // The values are formatted before the lock is taken. A key whose reading is missing is not
    // touched by this call.
    state.with([&](StateTree& t) {
        for (auto& [key, value] : keys) state_publish(t, key, std::move(value));
    });
}

void stats_start(std::shared_ptr<IntegrationHub> hub) {
    reader_thread_start(*hub, "stats", [hub](std::stop_token stop) {
        std::optional<StatsSampler> sampler;
        std::shared_ptr<StatsSource> source = linux_stats_source();
        while (!stop.stop_requested()) {
            // Read before the deck is tested, so the wait below is measured from a number no newer
            // than the deck that was looked at.
            const uint64_t generation = hub->deck_channel->read().deck_generation;
            if (deck_mentions(*hub, "stats.")) {
                if (!sampler) sampler = stats_sampler_new(source);
                stats_publish(*hub->state, stats_sample(*sampler, std::chrono::steady_clock::now()));
                sleep_unless_stopped(stop, std::chrono::seconds(2));
            } else {
                // Gives up the GPU handles and old counters, so a later pass doesn't average over
                // the idle time.
                sampler.reset();
                hub->deck_channel->wait_past(generation, kReaderUnneededLook, stop);
            }
        }
    });
}

}  // namespace morvik
