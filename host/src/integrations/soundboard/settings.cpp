/*
 * Keeps the soundboard's sound files and chosen output on disk, and turns a sound's name into
 * decoded samples. A play looks in the clip cache first; on a miss the file is opened, judged and
 * decoded under a share of the decode room, and the clip is cached only if no drop or clear came
 * meanwhile. Upload and removal change the folder first, then drop the cached clip and publish the
 * names anew. The handle's voices, keys and output are shared with the player's threads, so each
 * is changed under its own lock or cell. Without a data folder no sound is listed, found or
 * uploaded.
 */
#include "integrations/soundboard/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/soundboard/keys.hpp"
#include "integrations/soundboard/player.hpp"

namespace morvik {

namespace fs = std::filesystem;

// Only builds the handle: the saved output, the names and the keeper wait for soundboard_start.
SoundboardPtr soundboard_new(StateHandle state, std::shared_ptr<AudioOutput> audio) {
    auto h = std::make_shared<SoundboardHandle>();
    h->state = std::move(state);
    h->audio = std::move(audio);
    h->pool = blocking_pool_new(8);
    // Room for many voices, so an append rarely moves the list the audio
    // callback walks.
    h->voices->voices.reserve(64);
    return h;
}

// The body runs before the members are destroyed, so the threads are ended while what they read
// still exists.
SoundboardHandle::~SoundboardHandle() { soundboard_stop(*this); }

// The gate for names that become a path in the sounds folder: with no slash and no leading dot, a
// name can be neither ".." nor a path into another folder. The limit counts characters, not bytes,
// and validity is judged before anything is counted or walked.
bool soundboard_name_ok(std::string_view name) {
    if (name.empty() || !utf8_valid(name) || char_count(name) > 120 || name.front() == '.') return false;
    size_t i = 0;
    while (i < name.size()) {
        char32_t c = utf8_next(name, i);
        if (is_control(c)) return false;
        switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return false;
        default: break;
        }
    }
    std::string ext = sound_extension(name);
    return ext == "wav" || ext == "mp3" || ext == "ogg";
}

// Cuts the name the same way as the display name published in state; the two have to change
// together for a message to name a sound as its key does.
std::string soundboard_display_name(std::string_view name) {
    size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// Only builds the path: the folder may not exist yet, and an upload creates it.
std::optional<fs::path> soundboard_dir(SoundboardHandle& h) {
    auto data = h.data_folder.copy();
    if (!data) return std::nullopt;
    return *data / "sounds";
}

// No data folder or an unreadable sounds folder gives an empty list. Entries are chosen by name
// alone; whether one is a regular file is judged when it is opened to play.
std::vector<std::string> soundboard_sounds(SoundboardHandle& h) {
    std::vector<std::string> names;
    auto dir = soundboard_dir(h);
    if (!dir) return names;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return names;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (soundboard_name_ok(name)) names.push_back(std::move(name));
    }
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    // The lower-case key is made from the intact name: std::move is only a cast, and the string
    // moves when the pair is built, after both arguments are evaluated.
    for (auto& n : names) keyed.emplace_back(unicode_lower(n), std::move(n));
    // Names equal in lower case, such as "Rain.wav" and "rain.wav", keep the order the folder gave
    // them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    names.clear();
    for (auto& [lower, name] : keyed) names.push_back(std::move(name));
    return names;
}

// Counts capacity rather than size, since memory a vector reserved without filling is held all the
// same.
size_t clip_bytes(const Clip& clip) { return sizeof(Clip) + clip.samples.capacity() * sizeof(float); }

// Gives back the share held so far before taking over the other's. The source is left with no
// room, which is what keeps its destructor from giving the same bytes back twice.
DecodeRoom::Share& DecodeRoom::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        if (room_) room_->give(bytes_);
        room_ = std::exchange(other.room_, nullptr);
        bytes_ = other.bytes_;
    }
    return *this;
}

DecodeRoom::Share::~Share() {
    if (room_) room_->give(bytes_);
}

// Sets the share's new total, not an addition; a refusal leaves the old size standing. Shrinking
// passes, and so does a decode running alone, whatever its size, so a sound above the budget can
// still load. With a budget of 100, 90 held and 30 of it this share's, beside another decode, 40
// makes 100 and passes while 50 makes 110 and is refused.
bool DecodeRoom::Share::resize(size_t bytes) {
    if (!room_) return false;
    std::lock_guard lk(room_->mu_);
    if (bytes > bytes_ && room_->decodes_ > 1 && room_->held_ - bytes_ + bytes > room_->budget_) return false;
    room_->held_ = room_->held_ - bytes_ + bytes;
    bytes_ = bytes;
    return true;
}

// Shares already given stand; a lower budget only bears on later requests.
void DecodeRoom::set_budget(size_t bytes) {
    std::lock_guard lk(mu_);
    budget_ = bytes;
}

// The first decode gets in at any size. The test is for more than 0 decodes here but more than 1
// in resize, because there the one asking is already counted.
std::optional<DecodeRoom::Share> DecodeRoom::take(size_t bytes) {
    std::lock_guard lk(mu_);
    if (decodes_ > 0 && held_ + bytes > budget_) return std::nullopt;
    held_ += bytes;
    ++decodes_;
    return Share(this, bytes);
}

// Ends one decode as well as freeing its bytes, so it must run once per share.
void DecodeRoom::give(size_t bytes) {
    std::lock_guard lk(mu_);
    held_ -= bytes;
    --decodes_;
}

size_t DecodeRoom::held() {
    std::lock_guard lk(mu_);
    return held_;
}

std::shared_ptr<const Clip> ClipCache::find(std::string_view name) {
    std::lock_guard lk(mu_);
    auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    // Moves the entry to the front as the latest used. A splice keeps list iterators valid, so the
    // index needs no change.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->clip;
}

uint64_t ClipCache::generation() {
    std::lock_guard lk(mu_);
    return generation_;
}

// The caller holds the lock. The index entry goes first, because the name it is looked up by lives
// in the list entry erased after it.
void ClipCache::drop_locked(std::list<Entry>::iterator it) {
    bytes_ -= it->bytes;
    index_.erase(it->name);
    order_.erase(it);
}

// Evicts from the back, the clips longest unused, until `room` more bytes fit: with a budget of
// 100 and 90 held, a room of 30 evicts until at most 70 remain. The caller holds the lock.
void ClipCache::fit_locked(size_t room) {
    while (!order_.empty() && bytes_ + room > budget_) drop_locked(std::prev(order_.end()));
}

// `generation` is the number read before the decode began. If it has changed, the file may have
// been replaced or removed since, and the clip is not kept.
void ClipCache::keep(std::string_view name, std::shared_ptr<const Clip> clip, uint64_t generation) {
    if (!clip) return;
    const size_t bytes = clip_bytes(*clip);
    std::lock_guard lk(mu_);
    if (generation != generation_) return;
    if (auto it = index_.find(name); it != index_.end()) drop_locked(it->second);
    // Judged before making room, so a clip that could not fit even in an empty cache does not push
    // the others out.
    if (bytes > budget_) return;
    fit_locked(bytes);
    order_.push_front(Entry{std::string(name), std::move(clip), bytes});
    index_.emplace(std::string(name), order_.begin());
    bytes_ += bytes;
}

// The generation rises even when the name is not cached, as a decode of it may be under way. It is
// one number for the whole cache, so other sounds decoding at that moment go unkept too and are
// decoded again at their next play.
void ClipCache::drop(std::string_view name) {
    std::lock_guard lk(mu_);
    ++generation_;
    if (auto it = index_.find(name); it != index_.end()) drop_locked(it->second);
}

void ClipCache::clear() {
    std::lock_guard lk(mu_);
    ++generation_;
    index_.clear();
    order_.clear();
    bytes_ = 0;
}

void ClipCache::set_budget(size_t bytes) {
    std::lock_guard lk(mu_);
    budget_ = bytes;
    // With no room asked for, this evicts only what exceeds the new budget.
    fit_locked(0);
}

size_t ClipCache::bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
}

size_t ClipCache::size() {
    std::lock_guard lk(mu_);
    return order_.size();
}

// Finds or decodes a clip but does not cache it: a decoded one comes back marked fresh, with its
// generation, for soundboard_clip_keep. A cached one carries 0, which is not looked at.
std::expected<ClipFound, VerbError> soundboard_clip_find(SoundboardHandle& h, std::string_view name) {
    if (auto cached = h.clips.find(name)) return ClipFound{std::move(cached), false, 0};
    // Read before the file is opened: an upload or removal finishing during the decode then raises
    // the number, and the old samples are not cached.
    const uint64_t generation = h.clips.generation();
    auto dir = soundboard_dir(h);
    if (!dir) return std::unexpected(VerbError::stale(StaleKind::Soundboard, std::string(name)));
    // The name passed the rule before it reaches here: it cannot leave the
    // sounds folder. The file is read in place by the decoder, and only as a
    // regular file no larger than the largest sound, judged before a byte is
    // read: a huge file is never taken in only to be refused.
    const fs::path path = *dir / fs::path(std::string(name));
    const std::string shown = soundboard_display_name(name);
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the type check below
    // then turns it down.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(VerbError::stale(StaleKind::Soundboard, shown));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file judged is the one decoded even if
    // another is moved over the name meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(VerbError::stale(StaleKind::Soundboard, shown));
    if (static_cast<uintmax_t>(st.st_size) > kSoundFileMost)
        return std::unexpected(error_from_text(
            fmt::format("{} is larger than {} MB, more than the soundboard plays", shown, kSoundFileMost / (1024 * 1024))));
    // The decode takes its share of the room before it holds its samples, and
    // grows it only with the room's leave; one that finds no room stops, so a
    // burst of presses of big sounds does not hold them all in memory at once.
    std::optional<DecodeRoom::Share> share;
    // `samples` is the total wanted, not the growth: 48000 samples ask for 192000 bytes plus the
    // Clip itself. The first call takes the share and later ones resize it. The share ends with
    // this function on every return, so the room counts decodes under way and not finished clips.
    SampleRoom room = [&](size_t samples) {
        const size_t bytes = sizeof(Clip) + samples * sizeof(float);
        if (share) return share->resize(bytes);
        share = h.decoding.take(bytes);
        return share.has_value();
    };
    auto clip = soundboard_decode_file(name, fd, static_cast<size_t>(st.st_size), room);
    // Told apart by the message text alone, so the decoder has to pass kDecodeNoRoomText on
    // unchanged. This comes before the general failures, which would show that text as it is.
    if (!clip && clip.error().message() == kDecodeNoRoomText)
        return std::unexpected(error_from_text(
            fmt::format("{} didn't play: other sounds are still loading. Press again in a moment.", shown)));
    if (!clip) {
        // The WAV reader's own failure carries a cause: shown as the soundboard's fallback sentence.
        if (!clip.error().causes().empty()) return std::unexpected(VerbError::system(clip.error()));
        return std::unexpected(error_from_text(clip.error().message()));
    }
    return ClipFound{std::make_shared<const Clip>(std::move(*clip)), true, generation};
}

void soundboard_clip_keep(SoundboardHandle& h, std::string_view name, const ClipFound& found) {
    if (found.fresh) h.clips.keep(name, found.clip, found.generation);
}

std::expected<std::shared_ptr<const Clip>, VerbError> soundboard_clip(SoundboardHandle& h, std::string_view name) {
    auto found = soundboard_clip_find(h, name);
    if (!found) return std::unexpected(std::move(found).error());
    soundboard_clip_keep(h, name, *found);
    return std::move(found->clip);
}

namespace {

std::string system_text(const std::error_code& ec) { return Error::from_code(ec).message(); }

// An error of the file helpers as one line: its message and causes.
std::string error_line(const Error& e) {
    std::string out = e.message();
    for (const auto& c : e.causes()) out += ": " + c;
    return out;
}

// Removes every voice of the sound under the lock the audio callback mixes under. The keeper
// notices at its next look and publishes ".playing" false.
void voices_remove(SoundboardHandle& h, std::string_view name) {
    std::lock_guard lk(h.voices->mu);
    auto& v = h.voices->voices;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const Voice& x) { return x.sound == name; }), v.end());
}

// Run after each change to the folder. The segments stored here are the ones the keeper builds its
// ".playing" keys from.
void publish_names(SoundboardHandle& h) { h.sound_keys.set(soundboard_names_publish(*h.state, soundboard_sounds(h))); }

}  // namespace

// Everything is judged before the disk is touched, the decode included, whose clip is thrown away:
// a refused upload leaves an earlier sound of the same name as it was.
Result<std::string> soundboard_upload(SoundboardHandle& h, std::string_view name, std::string_view base64) {
    if (!soundboard_name_ok(name)) return fail("a sound is a WAV, MP3 or Ogg file with a short name");
    auto bytes = base64_decode_strict(base64);
    if (!bytes) return fail("that file didn't arrive whole");
    if (bytes->size() > kSoundUploadMax) return fail("a sound file is at most 20 MB");
    if (auto clip = soundboard_decode(name, *bytes); !clip) return fail(clip.error());
    auto dir = soundboard_dir(h);
    if (!dir) return fail("this PC keeps no sounds");
    const fs::path target = *dir / fs::path(std::string(name));
    // The answer names the file either way, as the write's own failure does.
    if (auto made = create_dirs(*dir); !made) return fail(error_line(ctx_cannot_write(target, made.error())));
    // Written beside and moved over, so a crash never leaves half a sound.
    if (auto written = atomic_write(target, *bytes); !written)
        return fail(error_line(written.error()));
    // Comes after the write: dropped earlier, a decode of the old file could start in between and
    // be cached as current.
    h.clips.drop(name);
    publish_names(h);
    return std::string(name);
}

Status soundboard_remove(SoundboardHandle& h, std::string_view name) {
    if (!soundboard_name_ok(name)) return fail("no such sound");
    const auto dir = soundboard_dir(h);
    std::optional<std::string> failed;
    if (dir) {
        // Never a sound of whatever folder took the data folder's path: the
        // sound plays on until its own folder is back.
        const std::error_code ec = file_remove(*dir / fs::path(std::string(name)));
        if (ec == data_folder_moved_error()) return fail(system_text(ec));
        if (ec) failed = fmt::format("couldn't delete the sound {}: {}", name, system_text(ec));
    }
    // Done even when the delete failed: the sound stops and its clip goes, while the list, read
    // anew from the folder, still shows a file that stayed.
    voices_remove(h, name);
    h.clips.drop(name);
    publish_names(h);
    if (failed) return fail(*failed);
    return {};
}

// Asks the output's thread to close the stream without waiting for it; the thread is joined by a
// later open or by soundboard_stop. The lock is also held during an open, so this can wait for one
// under way.
void soundboard_output_close(SoundboardHandle& h) {
    std::lock_guard lk(h.output_mu);
    if (h.output.running && h.output.stop) h.output.stop->release();
    h.output = OutputControl{};
}

// Clears what is in memory first, whatever the disk then answers. A failed delete does not stop
// the rest, and the last failure is the one reported.
Status soundboard_forget(SoundboardHandle& h) {
    {
        std::lock_guard lk(h.voices->mu);
        h.voices->voices.clear();
    }
    soundboard_output_close(h);
    h.clips.clear();
    h.chosen_output.set(std::string());
    std::optional<std::string> pending;
    auto dir = soundboard_dir(h);
    // When the data folder's check fails, resetting `dir` skips every delete below, the settings
    // file's included.
    if (auto moved = dir ? data_folder_check(*dir) : std::error_code()) {
        pending = system_text(moved);
        dir.reset();
    }
    if (dir) {
        // The list is complete before the first delete, so the folder is not changed while it is
        // walked. Files whose names the rule refuses are not in it and stay, and so does the
        // folder holding them.
        for (const auto& name : soundboard_sounds(h)) {
            if (auto ec = file_remove(*dir / fs::path(name)))
                pending = fmt::format("couldn't delete the sound {}: {}", name, system_text(ec));
        }
        (void)file_remove(*dir);  // only an empty folder goes
        h.data_folder.with([&](const std::optional<fs::path>& data) {
            if (!data) return;
            const fs::path file = *data / "soundboard.json";
            // A file that names no output reads as none, as a missing one does.
            auto plain = [](const fs::path& p, std::string_view none) { return atomic_write(p, none); };
            // An answer here stands in for the removal, and only its failure is reported; the file
            // is deleted when there is no answer.
            if (auto linked = settings_link_end(file, "{}\n", plain)) {
                if (!*linked)
                    pending = fmt::format("couldn't forget the output chosen: {}", error_chain_text(linked->error()));
            } else if (auto ec = file_remove(file)) {
                pending = fmt::format("couldn't forget the output chosen: {}", system_text(ec));
            }
        });
    }
    publish_names(h);
    if (pending) return fail(*pending);
    return {};
}

// An empty name chooses the default output. The choice is saved before it is applied, so a failed
// save leaves the current output and name in use.
Status soundboard_output_set(SoundboardHandle& h, std::string_view name) {
    bool bad = !utf8_valid(name) || char_count(name) > 256;
    // `bad` is tested before each step, so invalid UTF-8 is never walked; utf8_next itself moves
    // `i` on.
    for (size_t i = 0; !bad && i < name.size();) bad = is_control(utf8_next(name, i));
    if (bad) return fail("that output's name is too long");
    Status saved = h.data_folder.with([&](const std::optional<fs::path>& data) -> Status {
        // With no data folder this counts as saved, and the choice lasts only as long as the
        // handle.
        if (!data) return {};
        if (auto refused = save_refusal(*data / "soundboard.json")) return fail(std::move(*refused));
        Json doc = Json::object();
        doc["device"] = std::string(name);
        return atomic_write(*data / "soundboard.json", doc.dump(2, ' ', false, Json::error_handler_t::replace));
    });
    if (!saved) return fail(error_line(saved.error()));
    // The saved file replaces the one an earlier damage notice spoke of, so the notice goes.
    h.file_status.set({});
    h.chosen_output.set(std::string(name));
    soundboard_output_close(h);
    return {};
}

Json soundboard_reply(SoundboardHandle& h) {
    Json devices = Json::array();
    // A listing that failed is told apart from a PC with no outputs.
    std::optional<std::string> devices_error;
    if (h.audio) {
        if (auto list = h.audio->devices()) {
            // The same conversion soundboard_output_open applies when comparing, so a name picked
            // from this list matches its device there.
            for (const auto& d : *list) devices.push_back(utf8_lossy(d.name));
        } else {
            devices_error = fmt::format("{}: {}", kSoundOutputsUnlisted, list.error().message());
        }
    }
    Json sounds = Json::array();
    for (auto& s : soundboard_sounds(h)) sounds.push_back(std::move(s));
    Json reply = Json::object();
    reply["t"] = "soundboard";
    reply["sounds"] = std::move(sounds);
    reply["device"] = h.chosen_output.copy();
    reply["devices"] = std::move(devices);
    if (devices_error) reply["devices_error"] = std::move(*devices_error);
    if (std::string status = h.file_status.copy(); !status.empty()) reply["status"] = std::move(status);
    return reply;
}

// Tells three cases apart: {} and {"device": null} name no output, {"device": "x"} gives "x", and
// {"device": 5} is an error.
Result<std::optional<std::string>> soundboard_settings_parse(std::string_view text) {
    Result<Json> doc = plain_json_read(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    if (!doc->is_object()) return std::unexpected(settings_refused("it must be a JSON object ({ ... })"));
    const Json* device = json_member(*doc, "device");
    if (!device || device->is_null()) return std::optional<std::string>();
    if (!device->is_string()) return std::unexpected(settings_member_refused("device", "an output's name (text)"));
    return std::optional<std::string>(device->get<std::string>());
}

std::optional<std::string> soundboard_settings_read(const fs::path& path, VaultRead* read) {
    // A file that names no output reads as none, as a missing one does.
    auto device = plain_settings_read(path, soundboard_settings_parse, "soundboard", read);
    // A file that could not be taken and one that names no output both end as nullopt; `read` is
    // where the caller learns of the first.
    return device ? std::move(*device) : std::nullopt;
}

// The order matters: the settings are read before the folder's path is moved into the handle, the
// names need that folder, and the keeper starts last, when the key segments it copies are already
// stored.
void soundboard_start(const SoundboardPtr& h, std::optional<fs::path> data_folder) {
    if (data_folder) {
        // A file it cannot take is kept aside and leaves the default output.
        VaultRead read;
        if (auto device = soundboard_settings_read(*data_folder / "soundboard.json", &read))
            h->chosen_output.set(*device);
        if (read.kept_as)
            h->file_status.set(settings_damaged_status("The default output is used", *read.kept_as, read.problem));
    }
    h->data_folder.set(std::move(data_folder));
    publish_names(*h);
    soundboard_keeper_start(h);
}

namespace {

// An absent member reads as empty text: as "device" that means the default output, as "name" it is
// refused by the name rule.
std::string field(const Json& request, std::string_view key) {
    const std::string* s = json_member_str(request, key);
    return s ? *s : std::string();
}

}  // namespace

Result<Json> soundboard_get(SoundboardHandle& h) { return soundboard_reply(h); }

// Like the add and remove requests below, answers with the whole state read after the change, or
// with the error alone.
Result<Json> soundboard_set(SoundboardHandle& h, const Json& request) {
    if (auto ok = soundboard_output_set(h, field(request, "device")); !ok) return fail(ok.error());
    return soundboard_reply(h);
}

Result<Json> sound_add(SoundboardHandle& h, const Json& request) {
    if (auto ok = soundboard_upload(h, field(request, "name"), field(request, "data")); !ok) return fail(ok.error());
    return soundboard_reply(h);
}

Result<Json> sound_remove(SoundboardHandle& h, const Json& request) {
    if (auto ok = soundboard_remove(h, field(request, "name")); !ok) return fail(ok.error());
    return soundboard_reply(h);
}

}  // namespace morvik
