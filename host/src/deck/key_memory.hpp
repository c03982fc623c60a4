#pragma once
// Which name holds each plain key segment, for every kind of outside item
// ("obs.scene", "ha.entity", …). A deck binds keys, so once a name has been
// given its plain slug it keeps it, through other names of the same slug
// coming and going and through restarts; every other name of that slug gets
// its tagged segment. The host remembers one short record per slug (the
// slug and an eight-character tag of its holder's name), bounded in number,
// in "keys.json" of the data folder.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

class ThreadGroup;

// The most records kept. Past it the record used longest ago (and by no list
// since the start) goes first; when every one is in use, a new slug is not
// remembered, which is said once, and its names get keys made from their
// whole names (tagged), so no list decides them.
inline constexpr std::size_t kKeyMemoryMost = 16384;
// The largest "keys.json" read: far above what `kKeyMemoryMost` records take.
inline constexpr std::size_t kKeyMemoryFileMax = std::size_t{4} << 20;

// What a record may hold, as this host writes records: a kind of 1 to 64 of
// a-z, 0-9, "_" and "."; a slug as `slug` gives one; a holder of eight a-z
// and 0-9, or empty (held by none).
bool key_kind_ok(std::string_view kind);
bool key_slug_ok(std::string_view slug);
bool key_holder_ok(std::string_view holder);

// The tag of the name holding `slug` among the items of `kind`: an empty text
// when no name holds it (names that met with none of them holding it). When
// nothing is remembered yet, `decide` is asked: its answer is remembered and
// given; none from it is given as none and nothing is remembered. The record
// counts as in use from then on, and as used now for its age.
std::optional<std::string> key_memory_holder(std::string_view kind, std::string_view slug,
                                             const std::function<std::optional<std::string>()>& decide);

// The tag remembered as holding `slug`, none when nothing is; a record found
// counts as in use, as in `key_memory_holder`.
std::optional<std::string> key_memory_find(std::string_view kind, std::string_view slug);
// Remembers `holder` for `slug` unless a holder is remembered already, and
// gives the one remembered then. What a deck carries is always taken, past
// `kKeyMemoryMost` when every record is in use: the deck bounds it.
std::string key_memory_adopt(std::string_view kind, std::string_view slug, std::string_view holder);
// The remembered slugs of `kind` whose tagged segments begin with `head`
// and "__" (a slug cut to a tagged segment's head).
std::vector<std::string> key_memory_slugs_headed(std::string_view kind, std::string_view head);

// Reads the records of an earlier run from `path` (once at start, after the
// data folder is locked and before any integration keys a name). A file that
// cannot be used is kept aside and named, and the host starts with none.
void key_memory_load(const std::filesystem::path& path);
// Starts the thread that writes the records to the file loaded from, at
// once when they change (a burst gathered for `kKeyMemorySaveGather`), at
// most once per `kKeyMemorySaveSpacing` while they keep changing, and a
// last time when it is stopped. `changed`, when given, is called on that
// thread after each pass that found changes, the write failed or not.
void key_memory_saver_start(ThreadGroup& threads, std::function<void()> changed = {});
inline constexpr auto kKeyMemorySaveGather = std::chrono::milliseconds(20);
inline constexpr auto kKeyMemorySaveSpacing = std::chrono::milliseconds(100);
// The last write, once nothing keys names any more (the stop, after every
// integration ended): what could not be written is said with its reason,
// even when that reason was told before. False when records were left.
bool key_memory_final_save();
// The file's text for the records held now.
std::string key_memory_text();
// Writes the records now when they changed since the last write; false
// when the write failed (logged once per reason).
bool key_memory_save_now();

// Forgets every record and the file (tests keying many lists in one process).
void key_memory_reset_for_tests();

}  // namespace morvik
