/*
 * Stands in for the sound system and the audio output, so tests run without devices. Each fake
 * writes its calls as short text lines and answers from public fields that the test sets, with a
 * mutex around the shared records. For playback, play() makes one Open record that is held both by
 * the output's list and by the stream it returns. The test then drives the stored callbacks itself
 * through pull() and fail_streams().
 */
#pragma once
// Fakes of the PC's sound system and audio outputs that record every call.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_output.hpp"
#include "platform/sound_endpoints.hpp"

namespace morvik::test {

// Changes are logged but never applied to `reading`: after set_volume, read() still returns the
// old level unless the test updates it.
class FakeSoundEndpoints : public SoundEndpoints {
public:
    std::mutex mu;
    SoundReading reading;
    std::optional<std::string> read_error;  // every read fails with it
    std::optional<std::string> change_error;
    std::function<void()> on_read;  // runs inside each read (may throw)
    std::vector<std::string> calls;

    Result<SoundReading> read(SoundDeadline) override {
        // Runs before the lock is taken, so the hook may lock `mu` and alter `reading` for this
        // same read. If it throws, the read is not logged.
        if (on_read) on_read();
        std::lock_guard lk(mu);
        calls.push_back("read");
        if (read_error) return fail(*read_error);
        return reading;
    }
    Status set_volume(SoundDirection d, double level, SoundDeadline) override {
        // std::to_string gives six decimals, so a level of 0.5 on the output is logged as "volume
        // out 0.500000".
        return record(fmt("volume", d) + " " + std::to_string(level));
    }
    Status set_mute(SoundDirection d, bool mute, SoundDeadline) override {
        return record(fmt("mute", d) + (mute ? " on" : " off"));
    }
    Status set_default(SoundDirection d, const std::string& id, SoundDeadline) override {
        return record(fmt("default", d) + " " + id);
    }
    // Depends on `reading.default_output` alone; `read_error` and `on_read` play no part here.
    Result<std::vector<SoundStream>> default_streams(SoundDeadline) override {
        std::lock_guard lk(mu);
        calls.push_back("streams");
        if (!reading.default_output) return fail("no device in use");
        return reading.streams;
    }
    // An absent value adds no words: index 7 with level 0.25 and no mute gives "stream 7 level
    // 0.250000".
    Status stream_set(uint32_t index, std::optional<double> level, std::optional<bool> mute, SoundDeadline) override {
        std::string c = "stream " + std::to_string(index);
        if (level) c += " level " + std::to_string(*level);
        if (mute) c += *mute ? " mute" : " unmute";
        return record(c);
    }
    std::vector<std::string> changes() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (auto& c : calls)
            if (c != "read" && c != "streams") out.push_back(c);
        return out;
    }

private:
    static std::string fmt(const char* what, SoundDirection d) {
        return std::string(what) + (d == SoundDirection::Out ? " out" : " in");
    }
    // The call is logged before `change_error` is looked at, so refused changes show up in
    // changes() too.
    Status record(std::string c) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(c));
        if (change_error) return fail(*change_error);
        return {};
    }
};

// An output whose streams the test drives: `pull` asks every open stream for
// a buffer as the audio thread would. Its streams count as asking for
// samples all the time, unless `frozen`: then they ask for none.
class FakeAudioOutput : public AudioOutput {
public:
    // Outlives the stream it describes, because the output's list keeps a share. `failed` is
    // atomic since next_request reads it without the lock.
    struct Open {
        AudioDevice device;
        AudioCallbacks callbacks;
        bool alive = true;  // under the output's lock
        std::atomic<bool> failed{false};
    };
    std::mutex mu;
    std::vector<AudioDevice> list{{"alpha", "Alpha", 2, 48000}, {"beta", "Beta", 2, 44100}};
    // An index into `list`, which must be in range when set. An empty value means there is no
    // default device, which is reported as success without a device.
    std::optional<size_t> default_index = 0;
    std::optional<std::string> list_error;
    AudioSampleFormat format = AudioSampleFormat::F32;
    std::chrono::milliseconds open_delay{0};
    std::chrono::milliseconds list_delay{0};  // before each listing answers
    std::atomic<bool> frozen{false};
    std::vector<std::string> calls;
    std::vector<std::shared_ptr<Open>> streams;

    Result<std::vector<AudioDevice>> devices() override {
        // Sleeps before locking, so a slow listing doesn't hold up other calls.
        std::this_thread::sleep_for(list_delay);
        std::lock_guard lk(mu);
        calls.push_back("devices");
        if (list_error) return fail(*list_error);
        return list;
    }
    Result<std::optional<AudioDevice>> default_device() override {
        std::this_thread::sleep_for(list_delay);
        std::lock_guard lk(mu);
        calls.push_back("default");
        if (list_error) return fail(*list_error);
        if (!default_index) return std::optional<AudioDevice>{};
        return std::optional<AudioDevice>(list[*default_index]);
    }
    Result<std::unique_ptr<AudioStream>> play(const AudioDevice& device, AudioCallbacks callbacks) override;

    // Counts each play() ever made, including those whose stream has since been closed.
    size_t opens() {
        std::lock_guard lk(mu);
        size_t n = 0;
        for (auto& c : calls) n += c.starts_with("play ");
        return n;
    }
    // Counts streams not yet destroyed, so one that has failed but is still held is included.
    size_t alive() {
        std::lock_guard lk(mu);
        size_t n = 0;
        for (auto& s : streams) n += s->alive;
        return n;
    }
    // One buffer of `frames` from the newest live stream, as floats.
    std::vector<float> pull(size_t frames);
    // Every live stream fails as one to a sound server that went away does:
    // its error comes twice (from the stream and from its connection), and
    // it never asks for samples again.
    void fail_streams(const std::string& error) {
        // The callbacks run after the lock is released, because a handler may destroy its stream,
        // and that destructor locks `mu`. The shared pointers keep each Open valid meanwhile.
        // exchange() makes a second call skip streams that have already failed.
        std::vector<std::shared_ptr<Open>> live;
        {
            std::lock_guard lk(mu);
            for (auto& s : streams)
                if (s->alive && !s->failed.exchange(true)) live.push_back(s);
        }
        for (auto& s : live)
            for (int twice = 0; twice < 2; ++twice)
                if (s->callbacks.on_error) s->callbacks.on_error(error);
    }
};

class FakeAudioStream : public AudioStream {
public:
    FakeAudioStream(FakeAudioOutput& out, std::shared_ptr<FakeAudioOutput::Open> open) : out_(out), open_(std::move(open)) {}
    // Locks the output's mutex, so the output must outlive its streams, and a stream must not be
    // destroyed by code holding `mu`.
    ~FakeAudioStream() override {
        std::lock_guard lk(out_.mu);
        open_->alive = false;
    }
    AudioSampleFormat format() const override { return out_.format; }
    // Either answers true at once or sleeps the whole time until `by` and answers false. A change
    // to `frozen` during that sleep is seen only on the next call.
    bool next_request(std::chrono::steady_clock::time_point by) override {
        if (!out_.frozen && !open_->failed) return true;
        std::this_thread::sleep_until(by);
        return false;
    }

private:
    FakeAudioOutput& out_;
    std::shared_ptr<FakeAudioOutput::Open> open_;
};

inline Result<std::unique_ptr<AudioStream>> FakeAudioOutput::play(const AudioDevice& device, AudioCallbacks callbacks) {
    std::this_thread::sleep_for(open_delay);
    std::lock_guard lk(mu);
    // Logs the device's name, not its id, as in "play Alpha". The device isn't checked against
    // `list`.
    calls.push_back("play " + device.name);
    auto open = std::make_shared<Open>();
    open->device = device;
    open->callbacks = std::move(callbacks);
    streams.push_back(open);
    return std::unique_ptr<AudioStream>(std::make_unique<FakeAudioStream>(*this, open));
}

inline std::vector<float> FakeAudioOutput::pull(size_t frames) {
    std::shared_ptr<Open> open;
    {
        // The lock covers only the choice of stream. The fill callback runs without it, so it may
        // call back into the output.
        std::lock_guard lk(mu);
        for (auto it = streams.rbegin(); it != streams.rend(); ++it)
            if ((*it)->alive && !(*it)->failed) {
                open = *it;
                break;
            }
    }
    if (!open) return {};
    const uint16_t ch = open->device.channels;
    // Holds one value per channel and frame: 480 frames of a stereo device make 960.
    std::vector<float> out(frames * ch);
    if (format == AudioSampleFormat::F32) {
        open->callbacks.fill_f32(out, ch, open->device.rate);
    } else {
        std::vector<int16_t> pcm(frames * ch);
        open->callbacks.fill_i16(pcm, ch, open->device.rate);
        // Converted without scaling, so a full-scale sample comes out as 32767.0 and not 1.0.
        for (size_t i = 0; i < pcm.size(); ++i) out[i] = static_cast<float>(pcm[i]);
    }
    return out;
}

}  // namespace morvik::test
