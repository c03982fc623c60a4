/*
 * Keeps a single list of libpulse function names, which shapes the PulseCalls table here and feeds
 * the accessor in pulse_library.cpp. Callers go through that table, and test pulse_calls() for
 * nullptr before the first call, because pa() in pulse_sound.cpp dereferences the pointer
 * directly.
 */
#pragma once
// libpulse (the PC's sound and the soundboard's playback), opened on first
// use: with it come libpulsecommon, D-Bus, libsystemd and libsndfile's codecs.
#include <pulse/pulseaudio.h>

#include "platform/shared_library.hpp"

namespace morvik {

// A libpulse function has to be named here before code can call it through the table.
// PA_CONTEXT_IS_GOOD and PA_STREAM_IS_GOOD need no entry, being inline in libpulse's headers, nor
// do time_new and time_free, reached through pa_mainloop_api. Nothing separates the entries, so X
// must bring its own punctuation.
#define MORVIK_PULSE_CALLS(X) \
    X(pa_channel_map_init_auto) X(pa_channel_map_init_extend) X(pa_context_connect) X(pa_context_disconnect) \
    X(pa_context_errno) X(pa_context_get_server_info) X(pa_context_get_sink_info_list) \
    X(pa_context_get_sink_input_info_list) X(pa_context_get_source_info_list) X(pa_context_get_state) \
    X(pa_context_new) X(pa_context_set_default_sink) X(pa_context_set_default_source) \
    X(pa_context_set_sink_input_mute) X(pa_context_set_sink_input_volume) X(pa_context_set_sink_mute_by_name) \
    X(pa_context_set_sink_volume_by_name) X(pa_context_set_source_mute_by_name) \
    X(pa_context_set_source_volume_by_name) X(pa_context_set_state_callback) X(pa_context_unref) \
    X(pa_cvolume_max) X(pa_cvolume_set) X(pa_cvolume_valid) X(pa_frame_size) X(pa_gettimeofday) \
    X(pa_mainloop_dispatch) X(pa_mainloop_free) X(pa_mainloop_get_api) X(pa_mainloop_new) X(pa_mainloop_poll) \
    X(pa_mainloop_prepare) X(pa_operation_cancel) X(pa_operation_get_state) X(pa_operation_unref) \
    X(pa_proplist_gets) X(pa_stream_begin_write) X(pa_stream_connect_playback) X(pa_stream_disconnect) \
    X(pa_stream_flush) X(pa_stream_get_state) X(pa_stream_new) X(pa_stream_set_state_callback) X(pa_stream_set_write_callback) \
    X(pa_stream_unref) X(pa_stream_write) X(pa_strerror) X(pa_threaded_mainloop_free) \
    X(pa_threaded_mainloop_get_api) X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_new) \
    X(pa_threaded_mainloop_signal) X(pa_threaded_mainloop_start) X(pa_threaded_mainloop_stop) \
    X(pa_threaded_mainloop_unlock) X(pa_threaded_mainloop_wait) X(pa_timeval_add)

struct PulseCalls {
    // Each entry becomes a member under its own name, hence pa().pa_strerror(...).
    MORVIK_PULSE_CALLS(MORVIK_LIBRARY_CALL)
};

// libpulse's calls; nullptr when it cannot be loaded.
const PulseCalls* pulse_calls();

}  // namespace morvik
