/*
 * Reads the PC's sound and publishes it as state keys. `sound_snapshot` turns one read of the
 * endpoints into devices, volumes and apps, and `sound_refresh` adds the logging and the
 * publishing. `sound_thread` calls that refresh at a steady pace while the deck uses sound keys.
 * The handle is shared between the thread and other callers, and its `read_log` keeps their
 * failures together.
 */
#include "integrations/sound/client.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "core/thread_group.hpp"
#include "hub/hub.hpp"
#include "integrations/common/outside_name.hpp"

namespace morvik {

std::shared_ptr<SoundHandle> sound_new(StateHandle state, std::shared_ptr<SoundEndpoints> endpoints) {
    auto h = std::make_shared<SoundHandle>();
    h->state = std::move(state);
    h->endpoints = std::move(endpoints);
    // A few threads at most: sound changes are short and rare.
    h->pool = blocking_pool_new(8);
    return h;
}

// Streams "Game.exe" with index 4 and "game.exe" with index 7 become one app with id "Game.exe"
// and streams {4, 7}. Its volume and mute are those of the first stream; later ones add just their
// index.
std::vector<AppSound> sound_apps_of(const std::vector<SoundStream>& streams) {
    std::vector<AppSound> apps;
    for (const auto& s : streams) {
        if (s.exe.empty()) continue;
        std::string exe = utf8_lossy(s.exe);
        auto same = std::find_if(apps.begin(), apps.end(), [&](const AppSound& a) { return ascii_iequal(a.id, exe); });
        if (same != apps.end()) {
            same->streams.push_back(s.index);
            continue;
        }
        apps.push_back(AppSound{exe, exe, s.volume, s.muted, {s.index}});
    }
    return apps;
}

namespace {

std::vector<SoundDevice> devices_of(const std::vector<SoundEndpoint>& endpoints) {
    std::vector<SoundDevice> out;
    out.reserve(endpoints.size());
    for (const auto& e : endpoints) out.push_back(SoundDevice{utf8_lossy(e.id), outside_name(utf8_lossy(e.name))});
    return out;
}

std::optional<std::string> lossy(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return utf8_lossy(*s);
}

}  // namespace

Result<SoundSnapshot> sound_snapshot(SoundEndpoints& endpoints, SoundDeadline by) {
    auto read = endpoints.read(by);
    if (!read) return fail(read.error());
    SoundSnapshot s;
    s.out_volume = read->out_volume;
    s.in_volume = read->in_volume;
    s.outputs = devices_of(read->outputs);
    s.inputs = devices_of(read->inputs);
    s.default_output = lossy(read->default_output);
    s.default_input = lossy(read->default_input);
    s.out_muted = read->out_muted;
    s.in_muted = read->in_muted;
    // Without a default output the app list stays empty.
    if (s.default_output) s.apps = sound_apps_of(read->streams);
    return s;
}

// A failed read publishes nothing, so the keys keep their last values.
std::optional<SoundSnapshot> sound_refresh(SoundHandle& handle) {
    auto snap = sound_snapshot(*handle.endpoints);
    if (!snap) {
        handle.read_log.failed("couldn't read this PC's sound: " + log_escape(error_chain_text(snap.error())));
        return std::nullopt;
    }
    handle.read_log.worked();
    sound_publish(*handle.state, *snap);
    return std::move(*snap);
}

void sound_thread(std::shared_ptr<IntegrationHub> hub, std::shared_ptr<SoundHandle> handle, std::stop_token stop,
                  std::chrono::milliseconds pace) {
    // Remembers the last round so that the keys are cleared once, when use ends, and not at all if
    // the deck hasn't used them.
    bool was_used = false;
    while (!stop.stop_requested()) {
        bool used = deck_mentions(*hub, "sound.");
        if (used) {
            sound_refresh(*handle);
        } else if (was_used) {
            sound_publish(*handle->state, std::nullopt);
        }
        // The result of the sleep can be dropped because the loop's condition tests the stop
        // itself.
        was_used = used;
        (void)sleep_unless_stopped(stop, pace);
    }
}

void sound_thread_start(std::shared_ptr<SoundHandle> handle, std::shared_ptr<IntegrationHub> hub) {
    // Bound first, because the capture below moves `hub` away and leaves it null.
    IntegrationHub& group = *hub;
    const bool started = group.threads.start("sound", [hub = std::move(hub), handle = std::move(handle)](std::stop_token stop) {
        sound_thread(hub, handle, std::move(stop));
    });
    if (!started) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace morvik
