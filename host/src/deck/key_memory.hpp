#pragma once
// Which name holds each plain key segment, for every kind of outside item
// ("obs.scene", "ha.entity", …). A deck binds keys, so once a name has been
// given its plain slug it keeps it, through other names of the same slug
// coming and going and through restarts; every other name of that slug gets
// its tagged segment. The host remembers one short record per slug (the
// slug and an eight-character tag of its holder's name), bounded in number,
// in "keys.json" of the data folder.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

class ThreadGroup;

// The most records kept. Past it the oldest record no list used since the
// start goes first; when every one is in use, a new slug is not remembered
// (its names keep the keys their lists give them until a record frees up).
inline constexpr std::size_t kKeyMemoryMost = 16384;
// The largest "keys.json" read: far above what `kKeyMemoryMost` records take.
inline constexpr std::size_t kKeyMemoryFileMax = std::size_t{4} << 20;

// The tag of the name holding `slug` among the items of `kind`: an empty text
// when no name holds it (names that met with none of them holding it). When
// nothing is remembered yet, `decide` is asked: its answer is remembered and
// given; none from it is given as none and nothing is remembered. The record
// counts as in use from then on.
std::optional<std::string> key_memory_holder(std::string_view kind, std::string_view slug,
                                             const std::function<std::optional<std::string>()>& decide);

// Reads the records of an earlier run from `path` (once at start, after the
// data folder is locked and before any integration keys a name). A file that
// cannot be used is kept aside and named, and the host starts with none.
void key_memory_load(const std::filesystem::path& path);
// Starts the thread that writes the records to the file loaded from,
// shortly after they change and a last time when it is stopped.
void key_memory_saver_start(ThreadGroup& threads);
// The file's text for the records held now.
std::string key_memory_text();
// Writes the records now when they changed since the last write; false
// when the write failed (logged once per reason).
bool key_memory_save_now();

// Forgets every record and the file (tests keying many lists in one process).
void key_memory_reset_for_tests();

}  // namespace morvik
