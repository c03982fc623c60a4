#pragma once
// The soundboard's decoders, each opened the first time a clip of its kind
// is read: libsndfile (WAV) brings FLAC, Vorbis, Opus and LAME with it.
#include <mpg123.h>
#include <sndfile.h>
#include <vorbis/vorbisfile.h>

#include "platform/shared_library.hpp"

namespace morvik {

#define MORVIK_SNDFILE_CALLS(X) \
    X(sf_close) X(sf_command) X(sf_error) X(sf_open_virtual) X(sf_readf_float) X(sf_strerror)
#define MORVIK_MPG123_CALLS(X) \
    X(mpg123_close) X(mpg123_decode_frame) X(mpg123_delete) X(mpg123_format) X(mpg123_format_none) \
    X(mpg123_getformat) X(mpg123_init) X(mpg123_length) X(mpg123_new) X(mpg123_open_handle) X(mpg123_param2) \
    X(mpg123_plain_strerror) X(mpg123_rates) X(mpg123_replace_reader_handle) X(mpg123_scan) X(mpg123_strerror)
#define MORVIK_VORBISFILE_CALLS(X) \
    X(ov_clear) X(ov_info) X(ov_open_callbacks) X(ov_pcm_total) X(ov_read)

struct SndfileCalls {
    MORVIK_SNDFILE_CALLS(MORVIK_LIBRARY_CALL)
};
struct Mpg123Calls {
    MORVIK_MPG123_CALLS(MORVIK_LIBRARY_CALL)
};
struct VorbisfileCalls {
    MORVIK_VORBISFILE_CALLS(MORVIK_LIBRARY_CALL)
};

// Each library's calls; nullptr when it cannot be loaded.
const SndfileCalls* sndfile_calls();
const Mpg123Calls* mpg123_calls();
const VorbisfileCalls* vorbisfile_calls();

}  // namespace morvik
