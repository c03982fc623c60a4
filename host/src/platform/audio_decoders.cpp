#include "platform/audio_decoders.hpp"

namespace morvik {

const SndfileCalls* sndfile_calls() {
    static const SndfileCalls* const calls = library_calls_open<SndfileCalls>(
        "libsndfile.so.1", [](SharedLibrary& library, SndfileCalls& calls) { MORVIK_SNDFILE_CALLS(MORVIK_LIBRARY_BIND) });
    return calls;
}

const Mpg123Calls* mpg123_calls() {
    static const Mpg123Calls* const calls = library_calls_open<Mpg123Calls>(
        "libmpg123.so.0", [](SharedLibrary& library, Mpg123Calls& calls) { MORVIK_MPG123_CALLS(MORVIK_LIBRARY_BIND) });
    return calls;
}

const VorbisfileCalls* vorbisfile_calls() {
    static const VorbisfileCalls* const calls =
        library_calls_open<VorbisfileCalls>("libvorbisfile.so.3", [](SharedLibrary& library, VorbisfileCalls& calls) {
            MORVIK_VORBISFILE_CALLS(MORVIK_LIBRARY_BIND)
        });
    return calls;
}

}  // namespace morvik
