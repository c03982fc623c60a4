#pragma once
// The PC's sound: its handle, one read of the picture, the refresh the
// Bench asks for, and the sound thread that keeps the keys current while the
// deck uses them.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/blocking.hpp"
#include "core/error.hpp"
#include "core/reader_log.hpp"
#include "integrations/sound/keys.hpp"
#include "platform/sound_endpoints.hpp"
#include "state/state.hpp"

namespace morvik {

struct IntegrationHub;

struct SoundHandle {
    StateHandle state;
    // The PC's sound system; the program's choice, a fake in tests.
    std::shared_ptr<SoundEndpoints> endpoints;
    // Where the verbs' blocking reads and changes run.
    std::shared_ptr<BlockingPool> pool;
    // The sound thread and the Bench's requests read alike: a failed read is
    // told once between them, again when it changes, and the reads' return.
    ReaderLog read_log{"sound", "this PC's sound can be read again"};
};

std::shared_ptr<SoundHandle> sound_new(StateHandle state, std::shared_ptr<SoundEndpoints> endpoints);

inline constexpr auto kSoundThreadPace = std::chrono::seconds(1);

// The streams of one output grouped by app: by the program's file name,
// names differing only in ASCII case forming one app, first stream first;
// streams with no program are no app. Names are made valid UTF-8.
std::vector<AppSound> sound_apps_of(const std::vector<SoundStream>& streams);

// One read of the PC's sound, blocking, done by `by` or failed.
Result<SoundSnapshot> sound_snapshot(SoundEndpoints& endpoints, SoundDeadline by = sound_deadline());

// Reads, publishes and returns the picture; on a failed read logs
// "[sound] couldn't read this PC's sound: {}" (once while it fails the same
// way) and returns none.
std::optional<SoundSnapshot> sound_refresh(SoundHandle& handle);

// The sound thread's body: once a second, while the deck mentions "sound.",
// read and publish; on the change to not mentioned, clear once. Returns when
// `stop` is asked.
void sound_thread(std::shared_ptr<IntegrationHub> hub, std::shared_ptr<SoundHandle> handle, std::stop_token stop,
                  std::chrono::milliseconds pace = kSoundThreadPace);

// Starts the sound thread among the hub's threads, which the host's end
// stops and joins; a thread the system refuses throws `std::system_error`.
void sound_thread_start(std::shared_ptr<SoundHandle> handle, std::shared_ptr<IntegrationHub> hub);

}  // namespace morvik
