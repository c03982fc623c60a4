#include "integrations/soundboard/decode.hpp"

#include <algorithm>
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

// The bytes of a file as the readers see them: a position over memory.
struct MemoryFile {
    std::string_view bytes;
    size_t pos = 0;

    size_t read(void* out, size_t n) {
        n = std::min(n, bytes.size() - pos);
        std::memcpy(out, bytes.data() + pos, n);
        pos += n;
        return n;
    }
    // whence as for fseek; -1 when the position would leave the file.
    long long seek(long long offset, int whence) {
        long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<long long>(pos)
                                                                     : static_cast<long long>(bytes.size());
        long long to = base + offset;
        if (to < 0 || to > static_cast<long long>(bytes.size())) return -1;
        pos = static_cast<size_t>(to);
        return to;
    }
};

Result<Clip> finished(Clip clip) {
    if (clip.channels == 0 || clip.rate == 0 || clip.samples.empty()) return fail("that file holds no sound");
    clip.samples.shrink_to_fit();
    return clip;
}

// ---- WAV, through libsndfile ----

sf_count_t wav_len(void* u) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(u)->bytes.size()); }
sf_count_t wav_seek(sf_count_t off, int whence, void* u) { return static_cast<MemoryFile*>(u)->seek(off, whence); }
sf_count_t wav_read(void* out, sf_count_t n, void* u) {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(u)->read(out, static_cast<size_t>(n)));
}
sf_count_t wav_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t wav_tell(void* u) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(u)->pos); }

// libsndfile's error for a failed open lives in one shared slot.
std::mutex wav_open_mutex;

Result<Clip> decode_wav(std::string_view bytes) {
    if (!sndfile_calls()) return fail(fmt::format("not a WAV file this can read: {}", kNoReader));
    MemoryFile file{bytes};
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
    size_t frames = 0;
    constexpr size_t kChunkFrames = 16384;
    while (frames < max_frames) {
        size_t want = std::min(kChunkFrames, max_frames - frames);
        size_t at = clip.samples.size();
        clip.samples.resize(at + want * ch);
        sf_count_t got = wav().sf_readf_float(sf, clip.samples.data() + at, static_cast<sf_count_t>(want));
        if (got < 0) got = 0;
        clip.samples.resize(at + static_cast<size_t>(got) * ch);
        frames += static_cast<size_t>(got);
        // The reader's words alone, with the reader as their cause: no
        // sentence of the soundboard's own.
        if (wav().sf_error(sf) != SF_ERR_NO_ERROR) return fail(Error(wav().sf_strerror(sf), {"the WAV reader"}));
        if (static_cast<size_t>(got) < want) break;
    }
    return finished(std::move(clip));
}

// ---- MP3, through libmpg123 ----

mpg123_ssize_t mp3_read(void* u, void* out, size_t n) {
    return static_cast<mpg123_ssize_t>(static_cast<MemoryFile*>(u)->read(out, n));
}
off_t mp3_seek(void* u, off_t off, int whence) {
    return static_cast<off_t>(static_cast<MemoryFile*>(u)->seek(off, whence));
}

Result<Clip> decode_mp3(std::string_view bytes) {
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
    MemoryFile file{bytes};
    if (mp3().mpg123_replace_reader_handle(mh, mp3_read, mp3_seek, nullptr) != MPG123_OK ||
        mp3().mpg123_open_handle(mh, &file) != MPG123_OK)
        return fail(fmt::format("not an MP3 file this can read: {}", mp3().mpg123_strerror(mh)));
    Clip clip;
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
                // The length the stream's header (or its size) tells, so a
                // long clip is not copied each time it grows; a wrong guess
                // costs only a later growth.
                if (off_t length = mp3().mpg123_length(mh); length > 0)
                    clip.samples.reserve(std::min(static_cast<size_t>(length) * static_cast<size_t>(channels), kClipCap));
            }
            continue;
        }
        if (r == MPG123_DONE) break;
        if (r != MPG123_OK) return fail(fmt::format("not an MP3 file this can read: {}", mp3().mpg123_strerror(mh)));
        // Frames of another channel count than the first are dropped; the
        // clip grows only while under the cap, though decoding runs on.
        if (static_cast<int>(clip.channels) != channels || clip.samples.size() >= kClipCap) continue;
        const size_t count = n / sizeof(int16_t);
        const auto* pcm = reinterpret_cast<const int16_t*>(audio);
        // Appended converted, then scaled while the frame is still in cache:
        // no zero-filling pass over a clip of tens of megabytes.
        size_t at = clip.samples.size();
        clip.samples.insert(clip.samples.end(), pcm, pcm + count);
        for (size_t i = at; i < clip.samples.size(); ++i) clip.samples[i] *= kScale16;
    }
    return finished(std::move(clip));
}

// ---- Ogg Vorbis, through libvorbisfile ----

size_t ogg_read(void* out, size_t size, size_t count, void* u) {
    if (size == 0) return 0;
    return static_cast<MemoryFile*>(u)->read(out, size * count) / size;
}
int ogg_seek(void* u, ogg_int64_t off, int whence) {
    return static_cast<MemoryFile*>(u)->seek(off, whence) < 0 ? -1 : 0;
}
long ogg_tell(void* u) { return static_cast<long>(static_cast<MemoryFile*>(u)->pos); }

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

Result<Clip> decode_ogg(std::string_view bytes) {
    if (!vorbisfile_calls()) return fail(fmt::format("not an Ogg file this can read: {}", kNoReader));
    MemoryFile file{bytes};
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
        const size_t count = static_cast<size_t>(got) / sizeof(int16_t);
        size_t at = clip.samples.size();
        clip.samples.resize(at + count);
        for (size_t i = 0; i < count; ++i) clip.samples[at + i] = static_cast<float>(buf[i]) * kScale16;
    }
    return finished(std::move(clip));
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

Result<Clip> soundboard_decode(std::string_view name, std::string_view bytes) {
    std::string ext = sound_extension(name);
    if (ext == "wav") return decode_wav(bytes);
    if (ext == "mp3") return decode_mp3(bytes);
    if (ext == "ogg") return decode_ogg(bytes);
    return fail("a sound is a WAV, MP3 or Ogg file");
}

}  // namespace morvik
