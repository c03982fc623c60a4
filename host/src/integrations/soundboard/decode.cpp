#include "integrations/soundboard/decode.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/audio_decoders.hpp"

namespace morvik {

namespace {

constexpr float kScale16 = 1.0f / 32768.0f;

// Each decoder's calls, once its reader has found them loaded.
const SndfileCalls& wav() { return *sndfile_calls(); }
const Mpg123Calls& mp3() { return *mpg123_calls(); }
const VorbisfileCalls& ogg() { return *vorbisfile_calls(); }

// A reader whose library cannot be loaded reads no file of its kind.
constexpr const char* kNoReader = "the reader for it cannot be loaded";

// A file's bytes as the readers see them: a position over memory or over
// the open file itself.
class Source {
public:
    explicit Source(size_t size) : size_(size) {}
    virtual ~Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Up to `n` bytes from the position on; 0 at the end (or when the file
    // cannot be read, which the readers take as its end).
    virtual size_t read(void* out, size_t n) = 0;
    size_t size() const { return size_; }
    size_t pos = 0;
    // whence as for fseek; -1 when the position would leave the file.
    long long seek(long long offset, int whence) {
        long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<long long>(pos)
                                                                     : static_cast<long long>(size_);
        long long to = base + offset;
        if (to < 0 || to > static_cast<long long>(size_)) return -1;
        pos = static_cast<size_t>(to);
        return to;
    }

private:
    size_t size_;
};

class MemoryFile final : public Source {
public:
    explicit MemoryFile(std::string_view bytes) : Source(bytes.size()), bytes_(bytes) {}
    size_t read(void* out, size_t n) override {
        n = std::min(n, bytes_.size() - pos);
        std::memcpy(out, bytes_.data() + pos, n);
        pos += n;
        return n;
    }

private:
    std::string_view bytes_;
};

class OpenFile final : public Source {
public:
    OpenFile(int fd, size_t size) : Source(size), fd_(fd) {}
    size_t read(void* out, size_t n) override {
        n = std::min(n, size() - pos);
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd_, static_cast<char*>(out) + got, n - got, static_cast<off_t>(pos + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        pos += got;
        return got;
    }

private:
    int fd_;
};

// The clip's samples grow only through here, each time after the room said
// yes: sized once for the length the file tells, and grown (for a length it
// did not tell) by half again at a time.
class Samples {
public:
    Samples(std::vector<float>& v, const SampleRoom& room) : v_(v), room_(room) {}

    // Room for the `expected` samples the file says it holds (at most a whole clip).
    bool expect(size_t expected) { return grow_to(std::min(expected, kClipCap)); }
    // Room for `more` samples past those held; the caller keeps within a clip.
    bool make_room(size_t more) {
        const size_t need = v_.size() + more;
        if (need <= v_.capacity()) return true;
        return grow_to(std::min(kClipCap, std::max(need, v_.capacity() + v_.capacity() / 2)));
    }

private:
    bool grow_to(size_t target) {
        if (target <= v_.capacity()) return true;
        // While the vector moves, the old samples and the new room both exist.
        const size_t asked = v_.capacity() + target;
        if (room_ && !room_(asked)) return false;
        v_.reserve(target);
        if (room_ && v_.capacity() != asked) room_(v_.capacity());
        return true;
    }
    std::vector<float>& v_;
    const SampleRoom& room_;
};

// The most samples of whole frames of `channels` within `samples`.
size_t whole_frames(size_t samples, size_t channels) { return channels ? samples / channels * channels : 0; }

Result<Clip> no_room() { return fail(std::string(kDecodeNoRoomText)); }

Result<Clip> finished(Clip clip, const SampleRoom& room) {
    if (clip.channels == 0 || clip.rate == 0 || clip.samples.empty()) return fail("that file holds no sound");
    // A length the file overstated leaves room unused: given back when it is
    // much, through a copy the room must also allow.
    const size_t size = clip.samples.size(), capacity = clip.samples.capacity();
    if (capacity - size > capacity / 8 && (!room || room(capacity + size))) {
        clip.samples.shrink_to_fit();
        if (room) room(clip.samples.capacity());
    }
    return clip;
}

// ---- WAV, through libsndfile ----

sf_count_t wav_len(void* u) { return static_cast<sf_count_t>(static_cast<Source*>(u)->size()); }
sf_count_t wav_seek(sf_count_t off, int whence, void* u) { return static_cast<Source*>(u)->seek(off, whence); }
sf_count_t wav_read(void* out, sf_count_t n, void* u) {
    return static_cast<sf_count_t>(static_cast<Source*>(u)->read(out, static_cast<size_t>(n)));
}
sf_count_t wav_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t wav_tell(void* u) { return static_cast<sf_count_t>(static_cast<Source*>(u)->pos); }

// libsndfile's error for a failed open lives in one shared slot.
std::mutex wav_open_mutex;

Result<Clip> decode_wav(Source& file, const SampleRoom& room) {
    if (!sndfile_calls()) return fail(fmt::format("not a WAV file this can read: {}", kNoReader));
    // Only RIFF/WAVE reaches the reader: it would open other containers
    // too, and its Ogg path leaks what it took for a file it then refuses.
    {
        char head[12] = {};
        const size_t got = file.read(head, sizeof head);
        file.seek(0, SEEK_SET);
        const std::string_view riff(head, 4);
        if (got < sizeof head || (riff != "RIFF" && riff != "RIFX" && riff != "RF64") ||
            std::string_view(head + 8, 4) != "WAVE")
            return fail("not a WAV file this can read: the file is not RIFF/WAVE");
    }
    SF_VIRTUAL_IO io{wav_len, wav_seek, wav_read, wav_write, wav_tell};
    SF_INFO info{};
    SNDFILE* sf = nullptr;
    {
        std::lock_guard lk(wav_open_mutex);
        sf = wav().sf_open_virtual(&io, SFM_READ, &info, &file);
        if (!sf) return fail(fmt::format("not a WAV file this can read: {}", wav().sf_strerror(nullptr)));
    }
    struct Closer {
        SNDFILE* f;
        ~Closer() { wav().sf_close(f); }
    } closer{sf};
    const int major = info.format & SF_FORMAT_TYPEMASK;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    // The reader would take other containers too; a file is read as what its
    // name says.
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
        return fail("not a WAV file this can read: the file is not RIFF/WAVE");
    if (sub == SF_FORMAT_DOUBLE) return fail("not a WAV file this can read: 64-bit float samples");
    if (info.channels <= 0 || info.channels > 0xFFFF || info.samplerate <= 0)
        return fail("that file holds no sound");
    Clip clip;
    clip.channels = static_cast<uint16_t>(info.channels);
    clip.rate = static_cast<uint32_t>(info.samplerate);
    // Integers scale by 2^(bits-1), floats stay as they are.
    wav().sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    const size_t ch = clip.channels;
    const size_t max_frames = kClipCap / ch;
    // The header's length, believed only as far as two samples a byte
    // (8-bit PCM holds one); a denser coding grows the clip through the room.
    Samples samples(clip.samples, room);
    const size_t told = info.frames > 0 ? static_cast<size_t>(info.frames) : 0;
    if (!samples.expect(std::min(std::min(told, max_frames) * ch, file.size() * 2))) return no_room();
    // Read a chunk at a time beside the clip, so a read past the told length
    // (to find the end) never grows it.
    const size_t chunk_frames = std::max<size_t>(1, 65536 / ch);
    std::vector<float> chunk(chunk_frames * ch);
    size_t frames = 0;
    while (frames < max_frames) {
        const size_t want = std::min(chunk_frames, max_frames - frames);
        sf_count_t read = wav().sf_readf_float(sf, chunk.data(), static_cast<sf_count_t>(want));
        const size_t got = read > 0 ? static_cast<size_t>(read) : 0;
        // The reader's words alone, with the reader as their cause: no
        // sentence of the soundboard's own.
        if (wav().sf_error(sf) != SF_ERR_NO_ERROR) return fail(Error(wav().sf_strerror(sf), {"the WAV reader"}));
        if (!samples.make_room(got * ch)) return no_room();
        clip.samples.insert(clip.samples.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got * ch));
        frames += got;
        if (got < want) break;
    }
    return finished(std::move(clip), room);
}

// ---- MP3, through libmpg123 ----

mpg123_ssize_t mp3_read(void* u, void* out, size_t n) {
    return static_cast<mpg123_ssize_t>(static_cast<Source*>(u)->read(out, n));
}
off_t mp3_seek(void* u, off_t off, int whence) {
    return static_cast<off_t>(static_cast<Source*>(u)->seek(off, whence));
}

Result<Clip> decode_mp3(Source& file, const SampleRoom& room) {
    if (!mpg123_calls()) return fail(fmt::format("not an MP3 file this can read: {}", kNoReader));
    static std::once_flag init;
    std::call_once(init, [] { mp3().mpg123_init(); });
    int err = MPG123_OK;
    mpg123_handle* mh = mp3().mpg123_new(nullptr, &err);
    if (!mh) return fail(fmt::format("not an MP3 file this can read: {}", mp3().mpg123_plain_strerror(err)));
    struct Closer {
        mpg123_handle* h;
        ~Closer() {
            mp3().mpg123_close(h);
            mp3().mpg123_delete(h);
        }
    } closer{mh};
    mp3().mpg123_param2(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // 16-bit samples at the stream's own rate and channels, whatever they are.
    mp3().mpg123_format_none(mh);
    const long* rates = nullptr;
    size_t rate_count = 0;
    mp3().mpg123_rates(&rates, &rate_count);
    for (size_t i = 0; i < rate_count; ++i) mp3().mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mp3().mpg123_replace_reader_handle(mh, mp3_read, mp3_seek, nullptr) != MPG123_OK ||
        mp3().mpg123_open_handle(mh, &file) != MPG123_OK)
        return fail(fmt::format("not an MP3 file this can read: {}", mp3().mpg123_strerror(mh)));
    // A walk over the frames' headers gives the length exactly, not the
    // guess a first header or a tag would give.
    mp3().mpg123_scan(mh);
    Clip clip;
    Samples samples(clip.samples, room);
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    for (;;) {
        off_t num = 0;
        unsigned char* audio = nullptr;
        size_t n = 0;
        int r = mp3().mpg123_decode_frame(mh, &num, &audio, &n);
        if (r == MPG123_NEW_FORMAT) {
            mp3().mpg123_getformat(mh, &rate, &channels, &encoding);
            if (clip.rate == 0 && rate > 0 && channels > 0) {
                clip.rate = static_cast<uint32_t>(rate);
                clip.channels = static_cast<uint16_t>(channels);
                // The clip is sized once for the length the scan found; a
                // stream longer than that grows it through the room.
                if (off_t length = mp3().mpg123_length(mh); length > 0 &&
                    !samples.expect(static_cast<size_t>(length) * static_cast<size_t>(channels)))
                    return no_room();
            }
            continue;
        }
        if (r == MPG123_DONE) break;
        if (r != MPG123_OK) return fail(fmt::format("not an MP3 file this can read: {}", mp3().mpg123_strerror(mh)));
        // Frames of another channel count than the first are dropped; the
        // clip grows only while under the cap, though decoding runs on.
        if (static_cast<int>(clip.channels) != channels || clip.samples.size() >= kClipCap) continue;
        const size_t count = std::min(n / sizeof(int16_t), whole_frames(kClipCap - clip.samples.size(), static_cast<size_t>(channels)));
        const auto* pcm = reinterpret_cast<const int16_t*>(audio);
        if (!samples.make_room(count)) return no_room();
        // Appended converted, then scaled while the frame is still in cache:
        // no zero-filling pass over a clip of tens of megabytes.
        size_t at = clip.samples.size();
        clip.samples.insert(clip.samples.end(), pcm, pcm + count);
        for (size_t i = at; i < clip.samples.size(); ++i) clip.samples[i] *= kScale16;
    }
    return finished(std::move(clip), room);
}

// ---- Ogg Vorbis, through libvorbisfile ----

size_t ogg_read(void* out, size_t size, size_t count, void* u) {
    if (size == 0) return 0;
    return static_cast<Source*>(u)->read(out, size * count) / size;
}
int ogg_seek(void* u, ogg_int64_t off, int whence) {
    return static_cast<Source*>(u)->seek(off, whence) < 0 ? -1 : 0;
}
long ogg_tell(void* u) { return static_cast<long>(static_cast<Source*>(u)->pos); }

std::string_view ogg_error_text(long code) {
    switch (code) {
    case OV_EREAD: return "the data couldn't be read";
    case OV_ENOTVORBIS: return "the data is not Vorbis";
    case OV_EVERSION: return "the Vorbis version is not supported";
    case OV_EBADHEADER: return "a Vorbis header is broken";
    case OV_EFAULT: return "the decoder failed";
    case OV_HOLE: return "the data has a gap";
    case OV_EBADLINK: return "a stream section is broken";
    case OV_EINVAL: return "the stream's headers couldn't be read";
    case OV_ENOSEEK: return "the stream can't be read to its end";
    default: return "the data is not an Ogg Vorbis stream";
    }
}

Result<Clip> decode_ogg(Source& file, const SampleRoom& room) {
    if (!vorbisfile_calls()) return fail(fmt::format("not an Ogg file this can read: {}", kNoReader));
    OggVorbis_File vf;
    ov_callbacks cb{ogg_read, ogg_seek, nullptr, ogg_tell};
    if (int r = ogg().ov_open_callbacks(&file, &vf, nullptr, 0, cb); r < 0)
        return fail(fmt::format("not an Ogg file this can read: {}", ogg_error_text(r)));
    struct Closer {
        OggVorbis_File* f;
        ~Closer() { ogg().ov_clear(f); }
    } closer{&vf};
    vorbis_info* vi = ogg().ov_info(&vf, -1);
    Clip clip;
    if (vi && vi->channels > 0 && vi->rate > 0) {
        clip.channels = static_cast<uint16_t>(vi->channels);
        clip.rate = static_cast<uint32_t>(vi->rate);
    }
    // The length the stream's last page tells, believed only as far as its
    // bytes can carry it (Vorbis packs well under 64 samples in a byte).
    Samples samples(clip.samples, room);
    const ogg_int64_t told = ogg().ov_pcm_total(&vf, -1);
    if (told > 0 && clip.channels > 0 &&
        !samples.expect(std::min(static_cast<size_t>(told) * clip.channels, file.size() * 64)))
        return no_room();
    std::vector<int16_t> buf(8192);
    for (;;) {
        int section = 0;
        long got = ogg().ov_read(&vf, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size() * sizeof(int16_t)),
                           0, 2, 1, &section);
        if (got == 0) break;
        if (got < 0) return fail(fmt::format("not an Ogg file this can read: {}", ogg_error_text(got)));
        // A chained stream section with other channels would misalign every
        // frame after it: such a section is left out.
        vorbis_info* now = ogg().ov_info(&vf, section);
        if (!now || now->channels != clip.channels || clip.samples.size() >= kClipCap) continue;
        const size_t count =
            std::min(static_cast<size_t>(got) / sizeof(int16_t), whole_frames(kClipCap - clip.samples.size(), clip.channels));
        if (!samples.make_room(count)) return no_room();
        size_t at = clip.samples.size();
        clip.samples.resize(at + count);
        for (size_t i = 0; i < count; ++i) clip.samples[at + i] = static_cast<float>(buf[i]) * kScale16;
    }
    return finished(std::move(clip), room);
}

}  // namespace

std::string sound_extension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

namespace {

Result<Clip> decode_source(std::string_view name, Source& file, const SampleRoom& room) {
    std::string ext = sound_extension(name);
    if (ext == "wav") return decode_wav(file, room);
    if (ext == "mp3") return decode_mp3(file, room);
    if (ext == "ogg") return decode_ogg(file, room);
    return fail("a sound is a WAV, MP3 or Ogg file");
}

}  // namespace

Result<Clip> soundboard_decode(std::string_view name, std::string_view bytes, const SampleRoom& room) {
    MemoryFile file(bytes);
    return decode_source(name, file, room);
}

Result<Clip> soundboard_decode_file(std::string_view name, int fd, size_t size, const SampleRoom& room) {
    OpenFile file(fd, size);
    return decode_source(name, file, room);
}

}  // namespace morvik
