/*
 * Defines the three accessors that load libsndfile, libmpg123 and libvorbisfile at run time, using
 * the header's call lists.
 */
#include "platform/audio_decoders.hpp"

namespace morvik {

MORVIK_LIBRARY_ACCESSOR(SndfileCalls, sndfile_calls, MORVIK_SNDFILE_CALLS, "libsndfile.so.1")

MORVIK_LIBRARY_ACCESSOR(Mpg123Calls, mpg123_calls, MORVIK_MPG123_CALLS, "libmpg123.so.0")

MORVIK_LIBRARY_ACCESSOR(VorbisfileCalls, vorbisfile_calls, MORVIK_VORBISFILE_CALLS, "libvorbisfile.so.3")

}  // namespace morvik
