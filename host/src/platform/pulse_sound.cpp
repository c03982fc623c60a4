// The PC's sound over libpulse: a PulseAudio server, or PipeWire's
// PulseAudio server. Reads and changes go through one connection driven on
// the calling thread; a playback stream has a threaded main loop of its own.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/audio_output.hpp"
#include "platform/pulse_library.hpp"
#include "platform/sound_endpoints.hpp"

namespace morvik {

namespace {

using Clock = std::chrono::steady_clock;

// libpulse's calls, once a connection or a stream has found them loaded.
const PulseCalls& pa() { return *pulse_calls(); }

std::unexpected<Error> did_not_answer() { return fail("the sound server did not answer"); }

// A job's turn at a connection, waited for within the job's own deadline: a
// job behind one held by a wedged server fails with it, never after it.
using Turn = std::unique_lock<std::timed_mutex>;

const char* server_address() {
    const char* s = std::getenv("PULSE_SERVER");
    return s && *s ? s : nullptr;
}

double volume_fraction(const pa_cvolume& v) {
    if (!pa().pa_cvolume_valid(&v)) return 1.0;
    double f = static_cast<double>(pa().pa_cvolume_max(&v)) / static_cast<double>(PA_VOLUME_NORM);
    return std::min(f, 1.0);
}

pa_cvolume volume_of(uint8_t channels, double level) {
    pa_cvolume cv;
    level = std::clamp(level, 0.0, 1.0);
    auto v = static_cast<pa_volume_t>(std::lround(level * static_cast<double>(PA_VOLUME_NORM)));
    pa().pa_cvolume_set(&cv, channels == 0 ? 1 : channels, v);
    return cv;
}

std::string prop(const pa_proplist* p, const char* key) {
    if (!p) return {};
    const char* v = pa().pa_proplist_gets(p, key);
    return v ? std::string(v) : std::string();
}

// The file name of the program behind a stream: the name it gives, else its
// process's executable; empty when it names no process.
std::string stream_exe(const pa_proplist* p) {
    std::string bin = prop(p, PA_PROP_APPLICATION_PROCESS_BINARY);
    if (!bin.empty()) return std::filesystem::path(bin).filename().string();
    std::string pid = prop(p, PA_PROP_APPLICATION_PROCESS_ID);
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", ec);
    if (ec) return {};
    return exe.filename().string();
}

// One connection to the server, driven on the caller's thread. A job that
// runs out of time leaves the connection as it is (opening, or waiting for
// an answer it no longer wants) for the next job to go on with: a server
// that stopped answering keeps every connection made to it in its queue
// of new clients, even those the client closed, and a new connection per
// job would fill that queue within seconds, after which every job fails at
// once with "Connection refused" until the server runs again.
class PulseLink {
public:
    // The loop is made by the first connection, so a host that never uses
    // sound never loads libpulse.
    PulseLink() = default;
    ~PulseLink() {
        drop();
        if (loop_) pa().pa_mainloop_free(loop_);
    }
    PulseLink(const PulseLink&) = delete;
    PulseLink& operator=(const PulseLink&) = delete;

    Status ensure(SoundDeadline by) {
        if (ctx_) {
            // What came since the last job is read first, without waiting: a
            // server that went away (restarted) has hung up by now, and its
            // connection is dropped here rather than failing this job.
            (void)iterate(Clock::now());
            if (!PA_CONTEXT_IS_GOOD(pa().pa_context_get_state(ctx_))) drop();
        }
        if (!ctx_) {
            if (!loop_ && pulse_calls()) loop_ = pa().pa_mainloop_new();
            if (!loop_) return fail("the sound system couldn't start");
            ctx_ = pa().pa_context_new(pa().pa_mainloop_get_api(loop_), "Morvik Deck");
            if (!ctx_) return fail("the sound system couldn't start");
            if (pa().pa_context_connect(ctx_, server_address(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return broken();
        }
        // A connection still opening since an earlier job goes on opening.
        for (;;) {
            pa_context_state_t st = pa().pa_context_get_state(ctx_);
            if (st == PA_CONTEXT_READY) return {};
            if (!PA_CONTEXT_IS_GOOD(st)) return broken();
            if (Clock::now() >= by) return did_not_answer();
            if (!iterate(by)) return broken();
        }
    }

    pa_context* ctx() { return ctx_; }

    // Runs the request `op` until its callbacks say done.
    Status finish(pa_operation* op, const bool& done, SoundDeadline by) {
        if (!op) return broken();
        Status out;
        while (!done) {
            if (pa().pa_operation_get_state(op) == PA_OPERATION_CANCELLED) {
                out = broken();
                break;
            }
            if (Clock::now() >= by) {
                // Its answer, should it come, is dropped; the connection
                // stays for the next job.
                pa().pa_operation_cancel(op);
                out = did_not_answer();
                break;
            }
            if (!iterate(by)) {
                out = broken();
                break;
            }
        }
        pa().pa_operation_unref(op);
        return out;
    }

    // The connection refused or ended: a job's answer says what is missing
    // in the user's words, over the library's own text; the connection is
    // dropped.
    std::unexpected<Error> broken() {
        if (!ctx_) return fail("the sound system couldn't start");
        std::string why = pa().pa_strerror(pa().pa_context_errno(ctx_));
        drop();
        return fail(Error(std::string(kSoundServerAway), {std::move(why)}));
    }

    void drop() {
        if (ctx_) {
            pa().pa_context_disconnect(ctx_);
            pa().pa_context_unref(ctx_);
            ctx_ = nullptr;
        }
    }

private:
    bool iterate(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        if (pa().pa_mainloop_prepare(loop_, static_cast<int>(std::min<long long>(left, 1'000'000))) < 0) return false;
        if (pa().pa_mainloop_poll(loop_) < 0) return false;
        return pa().pa_mainloop_dispatch(loop_) >= 0;
    }

    pa_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
};

struct SinkRow {
    uint32_t index = 0;
    std::string name;
    std::string description;
    pa_cvolume volume{};
    bool muted = false;
    uint8_t channels = 2;
    uint32_t rate = 48000;
};

struct SourceRow {
    std::string name;
    std::string description;
    pa_cvolume volume{};
    bool muted = false;
    uint8_t channels = 2;
    bool monitor = false;
};

struct InputRow {
    uint32_t index = 0;
    uint32_t sink = PA_INVALID_INDEX;
    pa_cvolume volume{};
    bool muted = false;
    std::string exe;
};

struct Defaults {
    std::string sink;
    std::string source;
};

Result<Defaults> server_defaults(PulseLink& link, SoundDeadline by) {
    struct S {
        Defaults d;
        bool done = false;
    } s;
    auto cb = [](pa_context*, const pa_server_info* i, void* u) {
        auto* st = static_cast<S*>(u);
        if (i) {
            if (i->default_sink_name) st->d.sink = i->default_sink_name;
            if (i->default_source_name) st->d.source = i->default_source_name;
        }
        st->done = true;
    };
    if (auto ok = link.finish(pa().pa_context_get_server_info(link.ctx(), cb, &s), s.done, by); !ok)
        return fail(ok.error());
    return s.d;
}

// One of libpulse's list queries, each entry read into a row by `Read`;
// the call with an entry-less end (eol) marks the list whole.
template <class Info, class Row, Row (*Read)(const Info&)>
Result<std::vector<Row>> list_rows(PulseLink& link,
                                   pa_operation* (*query)(pa_context*, void (*)(pa_context*, const Info*, int, void*),
                                                          void*),
                                   SoundDeadline by) {
    struct Collect {
        std::vector<Row> rows;
        bool done = false;
    } s;
    auto cb = [](pa_context*, const Info* i, int eol, void* u) {
        auto* st = static_cast<Collect*>(u);
        if (eol != 0) {
            st->done = true;
            return;
        }
        st->rows.push_back(Read(*i));
    };
    if (auto ok = link.finish(query(link.ctx(), cb, &s), s.done, by); !ok) return fail(ok.error());
    return std::move(s.rows);
}

SinkRow sink_row(const pa_sink_info& i) {
    SinkRow r;
    r.index = i.index;
    r.name = i.name ? i.name : "";
    r.description = i.description ? i.description : "";
    r.volume = i.volume;
    r.muted = i.mute != 0;
    r.channels = i.sample_spec.channels;
    r.rate = i.sample_spec.rate;
    return r;
}

SourceRow source_row(const pa_source_info& i) {
    SourceRow r;
    r.name = i.name ? i.name : "";
    r.description = i.description ? i.description : "";
    r.volume = i.volume;
    r.muted = i.mute != 0;
    r.channels = i.sample_spec.channels;
    r.monitor = i.monitor_of_sink != PA_INVALID_INDEX;
    return r;
}

InputRow input_row(const pa_sink_input_info& i) {
    InputRow r;
    r.index = i.index;
    r.sink = i.sink;
    r.volume = i.volume;
    r.muted = i.mute != 0;
    r.exe = stream_exe(i.proplist);
    return r;
}

Result<std::vector<SinkRow>> list_sinks(PulseLink& link, SoundDeadline by) {
    return list_rows<pa_sink_info, SinkRow, sink_row>(link, pa().pa_context_get_sink_info_list, by);
}

Result<std::vector<SourceRow>> list_sources(PulseLink& link, SoundDeadline by) {
    return list_rows<pa_source_info, SourceRow, source_row>(link, pa().pa_context_get_source_info_list, by);
}

Result<std::vector<InputRow>> list_inputs(PulseLink& link, SoundDeadline by) {
    return list_rows<pa_sink_input_info, InputRow, input_row>(link, pa().pa_context_get_sink_input_info_list, by);
}

// Waits for a change request's answer: the server's text when it refused.
struct SuccessWait {
    bool done = false;
    bool ok = false;
    static void cb(pa_context*, int success, void* u) {
        auto* st = static_cast<SuccessWait*>(u);
        st->ok = success != 0;
        st->done = true;
    }
};

Status change(PulseLink& link, pa_operation* op, SuccessWait& w, SoundDeadline by) {
    if (auto ok = link.finish(op, w.done, by); !ok) return ok;
    if (!w.ok) return fail(pa().pa_strerror(pa().pa_context_errno(link.ctx())));
    return {};
}

std::vector<SoundStream> streams_on(const std::vector<InputRow>& inputs, uint32_t sink) {
    std::vector<SoundStream> out;
    for (const auto& r : inputs) {
        if (r.sink != sink) continue;
        out.push_back(SoundStream{r.index, r.exe, volume_fraction(r.volume), r.muted});
    }
    return out;
}

class PulseEndpoints final : public SoundEndpoints {
public:
    Result<SoundReading> read(SoundDeadline by) override {
        Turn turn(mu_, by);
        if (!turn) return did_not_answer();
        if (auto ok = link_.ensure(by); !ok) return fail(ok.error());
        auto defaults = server_defaults(link_, by);
        if (!defaults) return fail(defaults.error());
        auto sinks = list_sinks(link_, by);
        if (!sinks) return fail(sinks.error());
        auto sources = list_sources(link_, by);
        if (!sources) return fail(sources.error());
        SoundReading r;
        for (const auto& s : *sinks) {
            r.outputs.push_back({s.name, s.description});
            if (s.name == defaults->sink) {
                r.default_output = s.name;
                r.out_volume = volume_fraction(s.volume);
                r.out_muted = s.muted;
            }
        }
        for (const auto& s : *sources) {
            if (s.monitor) continue;
            r.inputs.push_back({s.name, s.description});
            if (s.name == defaults->source) {
                r.default_input = s.name;
                r.in_volume = volume_fraction(s.volume);
                r.in_muted = s.muted;
            }
        }
        if (r.default_output) {
            // A failed stream list narrows the picture; it never fails it.
            auto sink = std::find_if(sinks->begin(), sinks->end(), [&](const SinkRow& s) { return s.name == defaults->sink; });
            if (auto inputs = list_inputs(link_, by)) r.streams = streams_on(*inputs, sink->index);
            else if (auto again = link_.ensure(by); !again) return fail(again.error());
        }
        return r;
    }

    Status set_volume(SoundDirection dir, double level, SoundDeadline by) override {
        Turn turn(mu_, by);
        if (!turn) return did_not_answer();
        if (auto ok = link_.ensure(by); !ok) return ok;
        auto dev = default_device(dir, by);
        if (!dev) return fail(dev.error());
        SuccessWait w;
        pa_cvolume cv = volume_of(dev->second, level);
        pa_operation* op = dir == SoundDirection::Out
                               ? pa().pa_context_set_sink_volume_by_name(link_.ctx(), dev->first.c_str(), &cv, SuccessWait::cb, &w)
                               : pa().pa_context_set_source_volume_by_name(link_.ctx(), dev->first.c_str(), &cv, SuccessWait::cb, &w);
        return change(link_, op, w, by);
    }

    Status set_mute(SoundDirection dir, bool mute, SoundDeadline by) override {
        Turn turn(mu_, by);
        if (!turn) return did_not_answer();
        if (auto ok = link_.ensure(by); !ok) return ok;
        auto dev = default_device(dir, by);
        if (!dev) return fail(dev.error());
        SuccessWait w;
        pa_operation* op = dir == SoundDirection::Out
                               ? pa().pa_context_set_sink_mute_by_name(link_.ctx(), dev->first.c_str(), mute, SuccessWait::cb, &w)
                               : pa().pa_context_set_source_mute_by_name(link_.ctx(), dev->first.c_str(), mute, SuccessWait::cb, &w);
        return change(link_, op, w, by);
    }

    Status set_default(SoundDirection dir, const std::string& id, SoundDeadline by) override {
        Turn turn(mu_, by);
        if (!turn) return did_not_answer();
        if (auto ok = link_.ensure(by); !ok) return ok;
        SuccessWait w;
        pa_operation* op = dir == SoundDirection::Out
                               ? pa().pa_context_set_default_sink(link_.ctx(), id.c_str(), SuccessWait::cb, &w)
                               : pa().pa_context_set_default_source(link_.ctx(), id.c_str(), SuccessWait::cb, &w);
        return change(link_, op, w, by);
    }

    Result<std::vector<SoundStream>> default_streams(SoundDeadline by) override {
        Turn turn(mu_, by);
        if (!turn) return did_not_answer();
        if (auto ok = link_.ensure(by); !ok) return fail(ok.error());
        auto defaults = server_defaults(link_, by);
        if (!defaults) return fail(defaults.error());
        auto sinks = list_sinks(link_, by);
        if (!sinks) return fail(sinks.error());
        auto sink = std::find_if(sinks->begin(), sinks->end(), [&](const SinkRow& s) { return s.name == defaults->sink; });
        if (sink == sinks->end()) return fail("no device in use");
        auto inputs = list_inputs(link_, by);
        if (!inputs) return fail(inputs.error());
        return streams_on(*inputs, sink->index);
    }

    Status stream_set(uint32_t index, std::optional<double> level, std::optional<bool> mute,
                      SoundDeadline by) override {
        Turn turn(mu_, by);
        if (!turn) return did_not_answer();
        if (auto ok = link_.ensure(by); !ok) return ok;
        if (level) {
            auto inputs = list_inputs(link_, by);
            if (!inputs) return fail(inputs.error());
            auto it = std::find_if(inputs->begin(), inputs->end(), [&](const InputRow& r) { return r.index == index; });
            if (it == inputs->end()) return fail("that app's sound has ended");
            SuccessWait w;
            pa_cvolume cv = volume_of(it->volume.channels, *level);
            if (auto ok = change(link_, pa().pa_context_set_sink_input_volume(link_.ctx(), index, &cv, SuccessWait::cb, &w), w, by);
                !ok)
                return ok;
        }
        if (mute) {
            SuccessWait w;
            if (auto ok = change(link_, pa().pa_context_set_sink_input_mute(link_.ctx(), index, *mute, SuccessWait::cb, &w), w, by);
                !ok)
                return ok;
        }
        return {};
    }

private:
    // The default device's name and channel count; "no device in use".
    Result<std::pair<std::string, uint8_t>> default_device(SoundDirection dir, SoundDeadline by) {
        auto defaults = server_defaults(link_, by);
        if (!defaults) return fail(defaults.error());
        if (dir == SoundDirection::Out) {
            auto sinks = list_sinks(link_, by);
            if (!sinks) return fail(sinks.error());
            for (const auto& s : *sinks)
                if (s.name == defaults->sink) return std::pair{s.name, s.channels};
        } else {
            auto sources = list_sources(link_, by);
            if (!sources) return fail(sources.error());
            for (const auto& s : *sources)
                if (s.name == defaults->source && !s.monitor) return std::pair{s.name, s.channels};
        }
        return fail("no device in use");
    }

    std::timed_mutex mu_;
    PulseLink link_;
};

// ---- playback ----

// One playback stream with its own threaded main loop.
class PulseStream final : public AudioStream {
public:
    explicit PulseStream(AudioCallbacks cb) : cb_(std::move(cb)) {}
    ~PulseStream() override { close(); }

    AudioSampleFormat format() const override { return format_; }

    bool next_request(Clock::time_point by) override {
        std::unique_lock lk(requests_mu_);
        const uint64_t seen = requests_;
        if (requests_ < 2 || Clock::now() - last_request_ > kQuietStream) {
            // The server has asked for no more than the stream's first fill,
            // or not for a while: an output idle at the long latency it
            // keeps without low-latency streams asks next only once that
            // block has played (up to two seconds on a fresh stream). What
            // the stream holds is silence or the end of what played, so it
            // is dropped, and the server asks again at once, for what was
            // added since.
            lk.unlock();
            pa().pa_threaded_mainloop_lock(loop_);
            if (stream_ && opened_) {
                if (pa_operation* op = pa().pa_stream_flush(stream_, nullptr, nullptr)) pa().pa_operation_unref(op);
            }
            pa().pa_threaded_mainloop_unlock(loop_);
            lk.lock();
        }
        return requests_cv_.wait_until(lk, by, [&] { return requests_ != seen; });
    }

    // Connects and starts the stream, by `by` or not at all.
    Status open(const AudioDevice& device, SoundDeadline by) {
        if (!pulse_calls()) return fail("the sound system couldn't start");
        loop_ = pa().pa_threaded_mainloop_new();
        if (!loop_) return fail("the sound system couldn't start");
        ctx_ = pa().pa_context_new(pa().pa_threaded_mainloop_get_api(loop_), "Morvik Deck soundboard");
        if (!ctx_) return fail("the sound system couldn't start");
        pa().pa_context_set_state_callback(ctx_, &PulseStream::context_state, this);
        if (pa().pa_context_connect(ctx_, server_address(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(pa().pa_strerror(pa().pa_context_errno(ctx_)));
        if (pa().pa_threaded_mainloop_start(loop_) < 0) return fail("the sound system couldn't start");
        pa().pa_threaded_mainloop_lock(loop_);
        Status ready = wait_context(by);
        if (ready) {
            ready = connect_stream(device, AudioSampleFormat::F32, by);
            // A server that refuses float samples gets 16-bit ones.
            if (!ready && ctx_ && pa().pa_context_get_state(ctx_) == PA_CONTEXT_READY)
                ready = connect_stream(device, AudioSampleFormat::I16, by);
        }
        pa().pa_threaded_mainloop_unlock(loop_);
        return ready;
    }

private:
    Status wait_context(SoundDeadline by) {
        for (;;) {
            pa_context_state_t st = pa().pa_context_get_state(ctx_);
            if (st == PA_CONTEXT_READY) return {};
            if (!PA_CONTEXT_IS_GOOD(st)) return fail(pa().pa_strerror(pa().pa_context_errno(ctx_)));
            if (Clock::now() >= by) return did_not_answer();
            timed_wait(by);
        }
    }

    // Waits for a signal from the loop's thread, at most until the deadline.
    void timed_wait(Clock::time_point deadline) {
        // The loop's thread signals on every state change; a timer wakes us
        // at the deadline in case none comes.
        pa_time_event* te = nullptr;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        struct timeval tv;
        pa().pa_gettimeofday(&tv);
        pa().pa_timeval_add(&tv, static_cast<pa_usec_t>(std::max<long long>(left, 0)));
        pa_mainloop_api* api = pa().pa_threaded_mainloop_get_api(loop_);
        te = api->time_new(api, &tv, &PulseStream::timer_fired, this);
        pa().pa_threaded_mainloop_wait(loop_);
        if (te) api->time_free(te);
    }

    Status connect_stream(const AudioDevice& device, AudioSampleFormat fmt, SoundDeadline by) {
        if (stream_) {
            pa().pa_stream_disconnect(stream_);
            pa().pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        format_ = fmt;
        channels_ = device.channels == 0 ? 1 : device.channels;
        rate_ = device.rate == 0 ? 48000 : device.rate;
        pa_sample_spec spec{fmt == AudioSampleFormat::F32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE, rate_,
                            static_cast<uint8_t>(std::min<uint16_t>(channels_, PA_CHANNELS_MAX))};
        channels_ = spec.channels;
        pa_channel_map map;
        if (!pa().pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT))
            pa().pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        stream_ = pa().pa_stream_new(ctx_, "Soundboard", &spec, &map);
        if (!stream_) return fail(pa().pa_strerror(pa().pa_context_errno(ctx_)));
        pa().pa_stream_set_state_callback(stream_, &PulseStream::stream_state, this);
        pa().pa_stream_set_write_callback(stream_, &PulseStream::stream_write, this);
        // A short buffer, so a stop is heard at once rather than after the
        // server's two-second default.
        const uint32_t frame = static_cast<uint32_t>(pa().pa_frame_size(&spec));
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = frame * (rate_ / 25);  // 40 ms
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa().pa_stream_connect_playback(stream_, device.id.c_str(), &attr, flags, nullptr, nullptr) < 0)
            return fail(pa().pa_strerror(pa().pa_context_errno(ctx_)));
        for (;;) {
            pa_stream_state_t st = pa().pa_stream_get_state(stream_);
            if (st == PA_STREAM_READY) {
                opened_ = true;
                return {};
            }
            if (!PA_STREAM_IS_GOOD(st)) return fail(pa().pa_strerror(pa().pa_context_errno(ctx_)));
            if (Clock::now() >= by) return did_not_answer();
            timed_wait(by);
        }
    }

    void close() {
        if (!loop_) return;
        pa().pa_threaded_mainloop_lock(loop_);
        opened_ = false;
        if (stream_) {
            pa().pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa().pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa().pa_stream_disconnect(stream_);
            pa().pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (ctx_) {
            pa().pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa().pa_context_disconnect(ctx_);
            pa().pa_context_unref(ctx_);
            ctx_ = nullptr;
        }
        pa().pa_threaded_mainloop_unlock(loop_);
        pa().pa_threaded_mainloop_stop(loop_);
        pa().pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    static void timer_fired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
        pa().pa_threaded_mainloop_signal(static_cast<PulseStream*>(u)->loop_, 0);
    }

    static void context_state(pa_context* c, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        if (self->opened_ && !PA_CONTEXT_IS_GOOD(pa().pa_context_get_state(c)) && self->cb_.on_error)
            self->cb_.on_error(pa().pa_strerror(pa().pa_context_errno(c)));
        pa().pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void stream_state(pa_stream* s, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        if (self->opened_ && !PA_STREAM_IS_GOOD(pa().pa_stream_get_state(s)) && self->cb_.on_error)
            self->cb_.on_error(pa().pa_strerror(pa().pa_context_errno(self->ctx_)));
        pa().pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void stream_write(pa_stream* s, size_t nbytes, void* u) {
        auto* self = static_cast<PulseStream*>(u);
        // Counted before the fill: what the callbacks hold by now goes out
        // in this request.
        {
            std::lock_guard lk(self->requests_mu_);
            ++self->requests_;
            self->last_request_ = Clock::now();
        }
        self->requests_cv_.notify_all();
        while (nbytes > 0) {
            void* data = nullptr;
            size_t n = nbytes;
            if (pa().pa_stream_begin_write(s, &data, &n) < 0 || !data || n == 0) return;
            if (self->format_ == AudioSampleFormat::F32) {
                std::span<float> out(static_cast<float*>(data), n / sizeof(float));
                if (self->cb_.fill_f32) self->cb_.fill_f32(out, self->channels_, self->rate_);
                else std::fill(out.begin(), out.end(), 0.0f);
            } else {
                std::span<int16_t> out(static_cast<int16_t*>(data), n / sizeof(int16_t));
                if (self->cb_.fill_i16) self->cb_.fill_i16(out, self->channels_, self->rate_);
                else std::fill(out.begin(), out.end(), int16_t{0});
            }
            pa().pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE);
            nbytes -= std::min(n, nbytes);
        }
    }

    AudioCallbacks cb_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    AudioSampleFormat format_ = AudioSampleFormat::F32;
    uint16_t channels_ = 2;
    uint32_t rate_ = 48000;
    bool opened_ = false;
    // The server's requests for samples so far, for a caller waiting for
    // the next one.
    std::mutex requests_mu_;
    std::condition_variable requests_cv_;
    uint64_t requests_ = 0;
    Clock::time_point last_request_{};
    // Longer than the pace of a stream the server plays (tens of ms).
    static constexpr auto kQuietStream = std::chrono::milliseconds(100);
};

class PulseOutput final : public AudioOutput {
public:
    Result<std::vector<AudioDevice>> devices() override {
        const SoundDeadline by = sound_deadline();
        Turn turn(mu_, by);
        if (!turn) return did_not_answer();
        if (auto ok = link_.ensure(by); !ok) return fail(ok.error());
        auto sinks = list_sinks(link_, by);
        if (!sinks) return fail(sinks.error());
        std::vector<AudioDevice> out;
        for (const auto& s : *sinks) out.push_back(AudioDevice{s.name, s.description, s.channels, s.rate});
        return out;
    }

    Result<std::optional<AudioDevice>> default_device() override {
        const SoundDeadline by = sound_deadline();
        Turn turn(mu_, by);
        if (!turn) return did_not_answer();
        if (auto ok = link_.ensure(by); !ok) return fail(ok.error());
        auto defaults = server_defaults(link_, by);
        if (!defaults) return fail(defaults.error());
        auto sinks = list_sinks(link_, by);
        if (!sinks) return fail(sinks.error());
        for (const auto& s : *sinks)
            if (s.name == defaults->sink) return std::optional<AudioDevice>(AudioDevice{s.name, s.description, s.channels, s.rate});
        return std::optional<AudioDevice>{};
    }

    Result<std::unique_ptr<AudioStream>> play(const AudioDevice& device, AudioCallbacks callbacks) override {
        auto stream = std::make_unique<PulseStream>(std::move(callbacks));
        if (auto ok = stream->open(device, sound_deadline()); !ok) return fail(ok.error());
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

private:
    std::timed_mutex mu_;
    PulseLink link_;
};

}  // namespace

std::shared_ptr<SoundEndpoints> pulse_sound_endpoints() { return std::make_shared<PulseEndpoints>(); }

std::shared_ptr<AudioOutput> pulse_audio_output() { return std::make_shared<PulseOutput>(); }

}  // namespace morvik
