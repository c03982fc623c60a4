#pragma once
// The soundboard's shared handle, the sounds the user keeps in the data
// folder's "sounds" folder, the chosen output in "soundboard.json", the clip
// cache, and the Bench's soundboard operations.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/blocking.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "deck/deck_names.hpp"
#include "hub/hub.hpp"
#include "hub/verb_error.hpp"
#include "integrations/soundboard/decode.hpp"
#include "platform/audio_output.hpp"
#include "state/state.hpp"

namespace morvik {

// One playing instance of a sound.
struct Voice {
    std::string sound;  // the file name, as the action gave it
    std::shared_ptr<const Clip> clip;
    double position = 0.0;  // in clip frames
    float gain = 1.0f;
    bool loop = false;
};

// The playing voices, oldest first; shared with the audio callback, which
// holds the lock for one buffer's mix. Nothing else is locked meanwhile.
struct VoiceList {
    std::mutex mu;
    std::vector<Voice> voices;
    // Notified when a voice is added, so the keeper may sleep while none plays.
    std::condition_variable_any came;
};

// The stop handle of an output thread: once released the thread closes its
// stream and ends.
struct OutputStop {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    // Set by the thread as its last act, so a finished one is joined at once.
    std::atomic<bool> done{false};
    // Set once the stream fails (the sound server went away): the next
    // press drops this output and opens a new one.
    std::atomic<bool> failed{false};
    void release() {
        {
            std::lock_guard lk(mu);
            stopped = true;
        }
        cv.notify_all();
    }
};

struct OutputControl {
    bool running = false;
    std::string name;  // the output name the running thread opened
    std::shared_ptr<OutputStop> stop;
    std::weak_ptr<AudioStream> stream;  // owned by the running thread
};

// The decoded clips kept for later plays, bounded by their bytes: a clip
// that does not fit pushes out the least recently played ones first, and a
// clip larger than the whole budget is never kept (it plays all the same).
// A voice keeps its own share of a clip, so a clip pushed out while playing
// lives until its voices end.
class ClipCache {
public:
    explicit ClipCache(size_t budget) : budget_(budget) {}
    // The clip kept under this exact file name, now the most recently played.
    std::shared_ptr<const Clip> find(std::string_view name);
    // Counts every drop and clear, so a decode begun before one is not kept.
    uint64_t generation();
    // Keeps `clip` under `name` (replacing what is there) unless the cache
    // was dropped from since `generation`, or the clip is over the budget.
    void keep(std::string_view name, std::shared_ptr<const Clip> clip, uint64_t generation);
    void drop(std::string_view name);
    void clear();
    void set_budget(size_t bytes);
    size_t bytes();
    size_t size();

private:
    struct Entry {
        std::string name;
        std::shared_ptr<const Clip> clip;
        size_t bytes = 0;
    };
    void drop_locked(std::list<Entry>::iterator it);
    void fit_locked(size_t room);
    std::mutex mu_;
    std::list<Entry> order_;  // most recently played first
    std::map<std::string, std::list<Entry>::iterator, std::less<>> index_;
    size_t bytes_ = 0;
    size_t budget_;
    uint64_t generation_ = 0;
};

// The bytes a clip holds in memory.
size_t clip_bytes(const Clip& clip);

// The memory that sounds being decoded at once may take: each decode holds a
// share for the samples it has been granted. A decode that would go past the
// budget does not go on; one alone always does, however large, so any single
// sound still plays.
class DecodeRoom {
public:
    // A decode's place, given back when it is dropped.
    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept : room_(std::exchange(other.room_, nullptr)), bytes_(other.bytes_) {}
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share();
        // Makes the share `bytes`: less always, more when the room has it
        // (or this decode is the only one).
        bool resize(size_t bytes);
        size_t bytes() const { return bytes_; }

    private:
        friend class DecodeRoom;
        Share(DecodeRoom* room, size_t bytes) : room_(room), bytes_(bytes) {}
        DecodeRoom* room_ = nullptr;
        size_t bytes_ = 0;
    };

    explicit DecodeRoom(size_t budget) : budget_(budget) {}
    // A share of `bytes`, or none when the decodes under way leave no room.
    std::optional<Share> take(size_t bytes);
    size_t held();
    void set_budget(size_t bytes);

private:
    void give(size_t bytes);
    std::mutex mu_;
    size_t held_ = 0;
    size_t decodes_ = 0;
    size_t budget_;
};

// What the clip cache may hold: a few long sounds, or many short ones.
inline constexpr size_t kClipCacheBudget = 256u * 1024u * 1024u;
// The largest sound file read for a play: a clip holds at most ten minutes
// of 48 kHz stereo, which a 32-bit WAV of about 230 MB carries whole.
inline constexpr size_t kSoundFileMost = 256u * 1024u * 1024u;
// What the sounds being decoded at once may hold: a burst of presses of big
// sounds grows the host by at most this, not by each of them.
inline constexpr size_t kSoundDecodingMost = 256u * 1024u * 1024u;

struct SoundboardHandle {
    StateHandle state;
    std::shared_ptr<VoiceList> voices = std::make_shared<VoiceList>();
    // The PC's audio outputs; the program's choice, a fake in tests.
    std::shared_ptr<AudioOutput> audio;
    // Where plays, uploads and decodes run, off the I/O threads.
    std::shared_ptr<BlockingPool> pool;
    // Held also while "soundboard.json" is written.
    Guarded<std::optional<std::filesystem::path>> data_folder;
    Guarded<std::string> chosen_output;  // empty: the system's default output
    // The key segments of the sounds last published.
    Guarded<KeySegments> sound_keys{KeySegments("soundboard")};
    // What became of a "soundboard.json" kept aside at start, until a save.
    Guarded<std::string> file_status;
    // Held through an output's open (up to 3 seconds), so plays wait for one open.
    std::mutex output_mu;
    OutputControl output;
    // Every output thread not joined yet (the running one, and those closing
    // or opening late), and whether new ones may start; under output_mu.
    std::list<std::pair<std::shared_ptr<OutputStop>, std::thread>> output_threads;
    bool outputs_ended = false;
    // An output failed since the last one opened: the next to open says
    // that sound is back.
    bool output_lost = false;
    // How many opens were tried, and the last one's failure with the output
    // name it was for (none after a success); the failure under output_mu.
    std::atomic<uint64_t> output_tries{0};
    std::optional<std::pair<std::string, VerbError>> output_failed;
    ClipCache clips{kClipCacheBudget};
    DecodeRoom decoding{kSoundDecodingMost};
    std::atomic<bool> keeper_started{false};
    // Last, so that it is the first member to go.
    std::jthread keeper;

    SoundboardHandle() = default;
    // Ends the soundboard's threads (see soundboard_stop) before anything they use goes.
    ~SoundboardHandle();
};

using SoundboardPtr = std::shared_ptr<SoundboardHandle>;

inline constexpr size_t kSoundUploadMax = 20u * 1024u * 1024u;

SoundboardPtr soundboard_new(StateHandle state, std::shared_ptr<AudioOutput> audio);

// The file name rule: 1 to 120 characters, no leading ".", no control
// character nor any of " * / : < > ? \ |, and a wav, mp3 or ogg extension.
bool soundboard_name_ok(std::string_view name);
// The name without its extension.
std::string soundboard_display_name(std::string_view name);
// The same, as the library labels its sound buttons.
inline std::string path_stem_text(std::string_view name) { return soundboard_display_name(name); }

std::optional<std::filesystem::path> soundboard_dir(SoundboardHandle& h);
std::vector<std::string> soundboard_sounds(SoundboardHandle& h);

// A sound's clip as a play finds it: from the cache, or read and decoded now
// (`fresh`, not yet kept; `generation` is the cache's when the read began).
struct ClipFound {
    std::shared_ptr<const Clip> clip;
    bool fresh = false;
    uint64_t generation = 0;
};
// Blocking. A missing file is a stale target; a file too large to play, or
// one that is not a regular file, is refused before a byte is read.
std::expected<ClipFound, VerbError> soundboard_clip_find(SoundboardHandle& h, std::string_view name);
// Keeps a fresh clip once its play has started.
void soundboard_clip_keep(SoundboardHandle& h, std::string_view name, const ClipFound& found);
// The clip of a sound, kept in the cache when it was read now (blocking).
std::expected<std::shared_ptr<const Clip>, VerbError> soundboard_clip(SoundboardHandle& h, std::string_view name);

Result<std::string> soundboard_upload(SoundboardHandle& h, std::string_view name, std::string_view base64);
Status soundboard_remove(SoundboardHandle& h, std::string_view name);
Status soundboard_forget(SoundboardHandle& h);
Status soundboard_output_set(SoundboardHandle& h, std::string_view name);
void soundboard_output_close(SoundboardHandle& h);
// {"t":"soundboard","sounds","device","devices"}, and "devices_error" (this
// text, ": " and the sound system's reason) when the outputs could not be
// listed. Blocking: it asks the sound system.
inline constexpr std::string_view kSoundOutputsUnlisted = "the PC's sound outputs couldn't be listed";
Json soundboard_reply(SoundboardHandle& h);

// The chosen output of a "soundboard.json" text (none when it names none),
// or what is wrong with it, worded to follow the file's name.
Result<std::optional<std::string>> soundboard_settings_parse(std::string_view text);
// "soundboard.json" as read at start: the chosen output, or none when the
// file is missing, names none, or was kept aside (unreadable, too large, or
// refused by `soundboard_settings_parse`: kept as it is and logged); `read`,
// when given, tells where and why.
std::optional<std::string> soundboard_settings_read(const std::filesystem::path& path, VaultRead* read = nullptr);

// Reads "soundboard.json", keeps the data folder, publishes the names and
// starts the keeper thread (a refused thread throws `std::system_error`).
void soundboard_start(const SoundboardPtr& h, std::optional<std::filesystem::path> data_folder);

// ---- the Bench's requests, each answering the soundboard reply ----
Result<Json> soundboard_get(SoundboardHandle& h);
Result<Json> soundboard_set(SoundboardHandle& h, const Json& request);
Result<Json> sound_add(SoundboardHandle& h, const Json& request);
Result<Json> sound_remove(SoundboardHandle& h, const Json& request);

}  // namespace morvik
