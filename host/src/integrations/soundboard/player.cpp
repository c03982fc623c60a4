#include "integrations/soundboard/player.hpp"

#include <algorithm>
#include <cmath>
#include <list>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread_group.hpp"
#include "integrations/soundboard/keys.hpp"

namespace morvik {

bool soundboard_mix(Voice& voice, std::span<float> out, uint16_t channels, uint32_t rate) {
    const Clip& clip = *voice.clip;
    const size_t C = clip.channels;
    const size_t F = C ? clip.samples.size() / C : 0;
    const size_t N = channels == 0 ? 1 : channels;
    const double step = static_cast<double>(clip.rate) / static_cast<double>(rate == 0 ? 1 : rate);
    const bool looping = voice.loop && F >= 1;
    const float* s = clip.samples.data();
    for (size_t start = 0; start < out.size(); start += N) {
        size_t i = voice.position < 0 ? 0 : static_cast<size_t>(voice.position);
        if (i >= F) {
            if (!looping) return false;
            voice.position = 0.0;
            i = 0;
        }
        const float t = static_cast<float>(voice.position - static_cast<double>(i));
        const size_t j = std::min(i + 1, F - 1);
        const size_t frame = std::min(N, out.size() - start);
        for (size_t c = 0; c < frame; ++c) {
            const size_t k = C == 1 ? 0 : std::min({c, C - 1, size_t{1}});
            const float a = s[i * C + k];
            const float b = s[j * C + k];
            out[start + c] += ((b - a) * t + a) * voice.gain;
        }
        voice.position += step;
    }
    return true;
}

void soundboard_mix_all(std::vector<Voice>& voices, std::span<float> out, uint16_t channels, uint32_t rate) {
    // Ended voices are dropped in place: no allocation on the audio thread.
    auto keep = voices.begin();
    for (auto it = voices.begin(); it != voices.end(); ++it) {
        if (!soundboard_mix(*it, out, channels, rate)) continue;
        if (keep != it) *keep = std::move(*it);
        ++keep;
    }
    voices.erase(keep, voices.end());
}

void soundboard_out_f32(VoiceList& voices, std::span<float> out, uint16_t channels, uint32_t rate) {
    std::fill(out.begin(), out.end(), 0.0f);
    std::lock_guard lk(voices.mu);
    soundboard_mix_all(voices.voices, out, channels == 0 ? 1 : channels, rate);
    for (float& x : out) x = std::clamp(x, -1.0f, 1.0f);
}

void soundboard_out_i16(VoiceList& voices, std::vector<float>& scratch, std::span<int16_t> out, uint16_t channels,
                        uint32_t rate) {
    if (scratch.size() < out.size()) scratch.resize(out.size());
    std::span<float> mix(scratch.data(), out.size());
    soundboard_out_f32(voices, mix, channels, rate);
    for (size_t i = 0; i < out.size(); ++i) {
        float v = std::clamp(mix[i] * 32767.0f, -32768.0f, 32767.0f);
        out[i] = static_cast<int16_t>(v);  // toward zero
    }
}

std::expected<std::unique_ptr<AudioStream>, VerbError> soundboard_output_open(AudioOutput& audio,
                                                                              const std::string& name,
                                                                              std::shared_ptr<VoiceList> voices,
                                                                              std::shared_ptr<OutputStop> stop) {
    std::optional<AudioDevice> device;
    if (name.empty()) {
        // No sound server at all is the same, for the user, as no output.
        auto d = audio.default_device();
        if (!d || !*d) return std::unexpected(error_from_text("this PC has no sound output"));
        device = std::move(**d);
    } else {
        auto list = audio.devices();
        if (!list) return std::unexpected(VerbError::system(list.error()));
        for (auto& d : *list) {
            if (utf8_lossy(d.name) == name) {
                device = std::move(d);
                break;
            }
        }
        if (!device) return std::unexpected(error_from_text(fmt::format("{} isn't connected", name)));
    }
    AudioCallbacks cb;
    cb.fill_f32 = [voices](std::span<float> out, uint16_t ch, uint32_t rate) { soundboard_out_f32(*voices, out, ch, rate); };
    // The 16-bit path's scratch starts at a second of eight channels, so
    // the callback does not grow it in normal use.
    auto scratch = std::make_shared<std::vector<float>>(48000 * 8);
    cb.fill_i16 = [voices, scratch](std::span<int16_t> out, uint16_t ch, uint32_t rate) {
        soundboard_out_i16(*voices, *scratch, out, ch, rate);
    };
    cb.on_error = [stop](const std::string& error) {
        // The stream and its connection both say so: one line.
        if (stop->failed.exchange(true)) return;
        log_line("soundboard", "the output stopped: " + log_escape(error));
    };
    auto stream = audio.play(*device, std::move(cb));
    if (!stream) return std::unexpected(VerbError::system(stream.error()));
    return std::move(*stream);
}

namespace {

// The open's answer from the output thread to the play that waits for it.
struct OpenReply {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::expected<void, VerbError>> result;
    std::weak_ptr<AudioStream> stream;
    bool ended = false;
};

void output_thread(std::shared_ptr<AudioOutput> audio, std::string name, std::shared_ptr<VoiceList> voices,
                   std::shared_ptr<OutputStop> stop, std::shared_ptr<OpenReply> reply) {
    struct Done {
        OutputStop& of;
        ~Done() { of.done = true; }
    } done{*stop};
    auto opened = soundboard_output_open(*audio, name, std::move(voices), stop);
    std::shared_ptr<AudioStream> stream;
    if (opened) stream = std::move(*opened);
    {
        std::lock_guard lk(reply->mu);
        if (opened) reply->result.emplace();
        else reply->result.emplace(std::unexpected(opened.error()));
        reply->stream = stream;
        reply->ended = true;
    }
    reply->cv.notify_all();
    if (!stream) return;
    std::unique_lock lk(stop->mu);
    stop->cv.wait(lk, [&] { return stop->stopped; });
    lk.unlock();
    // A press still waiting on the stream closes it when it is done.
    stream.reset();
}

}  // namespace

std::expected<void, VerbError> soundboard_output_ensure(SoundboardHandle& h, std::chrono::milliseconds wait) {
    const VerbError not_open = error_from_text("the output didn't open");
    std::string name = h.chosen_output.copy();
    const uint64_t arrived = h.output_tries.load();
    std::lock_guard hold(h.output_mu);
    if (h.output.running && h.output.name == name) {
        if (!h.output.stop->failed) return {};
        // A stream that failed stays failed, whatever the server does next:
        // its thread closes it, and a new one opens below.
        h.output.stop->release();
        h.output = OutputControl{};
        h.output_lost = true;
    }
    if (!h.audio) return std::unexpected(error_from_text("this PC has no sound output"));
    if (h.outputs_ended) return std::unexpected(not_open);
    // Presses that waited while this output was tried take that try's answer
    // instead of each trying again in turn.
    if (h.output_tries.load() != arrived && h.output_failed && h.output_failed->first == name)
        return std::unexpected(h.output_failed->second);
    auto tried = [&](std::expected<void, VerbError> result) {
        if (result) h.output_failed.reset();
        else h.output_failed.emplace(name, result.error());
        h.output_tries.fetch_add(1);
        return result;
    };
    // Threads that have closed their stream are joined here, so the list
    // holds only those still open or closing.
    std::erase_if(h.output_threads, [](auto& entry) {
        if (!entry.first->done) return false;
        entry.second.join();
        return true;
    });
    auto stop = std::make_shared<OutputStop>();
    auto reply = std::make_shared<OpenReply>();
    try {
        h.output_threads.emplace_back(stop, std::thread(output_thread, h.audio, name, h.voices, stop, reply));
    } catch (const std::system_error&) {
        return tried(std::unexpected(not_open));
    }
    std::optional<std::expected<void, VerbError>> got;
    std::weak_ptr<AudioStream> stream;
    {
        std::unique_lock lk(reply->mu);
        reply->cv.wait_for(lk, wait, [&] { return reply->ended; });
        got = reply->result;
        stream = reply->stream;
    }
    if (!got || !*got) {
        // A thread whose open comes late closes its stream at once.
        stop->release();
        if (!got) return tried(std::unexpected(not_open));
        return tried(*got);
    }
    if (h.output.running && h.output.stop) h.output.stop->release();
    h.output = OutputControl{true, name, stop, std::move(stream)};
    if (std::exchange(h.output_lost, false)) log_line("soundboard", "sound is back: the output opened again");
    return tried({});
}

void soundboard_thread(SoundboardHandle& h, std::stop_token stop) {
    std::set<std::string> before;
    while (!stop.stop_requested()) {
        std::set<std::string> now;
        {
            std::unique_lock lk(h.voices->mu);
            // Nothing played at the last look: no need to look again until a
            // voice comes.
            if (before.empty()) h.voices->came.wait(lk, stop, [&] { return !h.voices->voices.empty(); });
            if (stop.stop_requested()) return;
            for (const auto& v : h.voices->voices) now.insert(v.sound);
        }
        if (now != before) {
            soundboard_playing_publish(*h.state, h.sound_keys.copy(), before, now);
            before = std::move(now);
        }
        (void)sleep_unless_stopped(stop, kKeeperPace);
    }
}

void soundboard_keeper_start(const SoundboardPtr& h) {
    if (h->keeper_started.exchange(true)) return;
    // The keeper holds no share of the handle: the handle's end stops and
    // joins it before anything it reads goes.
    h->keeper = std::jthread([self = h.get()](std::stop_token stop) { soundboard_thread(*self, stop); });
}

void soundboard_stop(SoundboardHandle& h) {
    // The pool first: a play running there may still open an output.
    if (h.pool) h.pool->shutdown();
    if (h.keeper.joinable()) {
        h.keeper.request_stop();
        h.keeper.join();
    }
    std::list<std::pair<std::shared_ptr<OutputStop>, std::thread>> threads;
    {
        std::lock_guard hold(h.output_mu);
        h.outputs_ended = true;
        h.output = OutputControl{};
        threads.swap(h.output_threads);
    }
    for (auto& [stop, thread] : threads) {
        stop->release();
        thread.join();
    }
}

}  // namespace morvik
