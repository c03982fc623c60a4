#pragma once
// Console log lines: "[tag] text" on standard error, one line each, safe
// from any thread. A line never waits for whoever reads standard error: it
// joins a bounded queue that the log's own thread writes out, and a line
// that finds the queue full is dropped and counted (the count is told once
// the reader takes lines again).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace morvik {

// Queues "[tag] text\n", written in a single write. A log line is one line:
// any control character in it is escaped as by `log_escape` (escaping text
// from outside with `log_escape` or `log_cut` first changes nothing).
void log_line(std::string_view tag, std::string_view text);

// Queues `text` as it is, unescaped (several lines at most: the program's
// last report). Dropped like a line when the queue is full.
void log_write_raw(std::string_view text);

// Waits until every queued line is written, or `limit` has passed; true when
// the queue is empty. For the program's end: a log nobody reads holds it no
// longer than `limit`.
bool log_flush(std::chrono::steady_clock::duration limit);

// How much text the queue keeps waiting for the reader (one longer line is
// still taken into an empty queue).
inline constexpr std::size_t kLogQueueBytes = 256 * 1024;
// The line (newline included) that tells the lines dropped, as "[log] 1,234
// lines were dropped: nothing was reading the log".
std::string log_dropped_line(std::uint64_t dropped);

// Control characters (below 32, 127 to 159) and the line and paragraph
// separators (U+2028, U+2029) as visible escapes ("\n", "\u{7}", "\u{2028}"),
// so text from outside cannot forge or break log lines.
std::string log_escape(std::string_view text);

// Ids and texts from outside as log lines show them: escaped as by
// `log_escape`, and cut after their first 200 characters (then "…"), so a
// huge id cannot make a huge line.
inline constexpr std::size_t kLogTextMax = 200;
std::string log_cut(std::string_view text);

template <class... Args>
void logf(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
    log_line(tag, fmt::format(f, std::forward<Args>(args)...));
}

// A line that can come back without end (the same failure on every retry,
// the same refusal of a peer that floods): the first of a spell is logged in
// full, the rest only counted, and the spell's end is told once, with the
// count. A spell ends when its owner says so, or, when a longest length is
// given, at its first line past that length (which begins the next spell).
class LogSpell {
public:
    using Clock = std::chrono::steady_clock;
    LogSpell() = default;
    explicit LogSpell(Clock::duration longest) : longest_(longest) {}

    struct Seen {
        bool first = false;         // begins a spell: log the line in full
        std::uint64_t ended = 0;    // the lines of a spell this one ended (tell it first); 0: none
    };
    // Counts one line.
    Seen seen(Clock::time_point now = Clock::now());
    // Ends the spell under way: the number of its lines, 0 when none.
    std::uint64_t end();

private:
    Clock::duration longest_{};  // zero: no longest length
    std::optional<Clock::time_point> began_;
    std::uint64_t count_ = 0;
};

// A line that one peer can make the host write as often as it likes: logged
// once per spell of at most `kPeerSpellLongest`, and the spell's end told as
// "{label} {n} times (only the first was logged)" when it had more than one.
inline constexpr std::chrono::seconds kPeerSpellLongest{60};
class PeerLineSpell {
public:
    PeerLineSpell(std::string_view tag, std::string_view label) : tag_(tag), label_(label) {}
    // Counts one line: whether to write it.
    bool due(LogSpell::Clock::time_point now = LogSpell::Clock::now());
    // The peer is gone (or the spell is to be told now).
    void end();

private:
    void tell(std::uint64_t lines) const;
    std::string_view tag_;
    std::string_view label_;
    LogSpell spell_{kPeerSpellLongest};
};

// Tests capture what would have gone to standard error. While a sink is set,
// lines go to it instead (still one call per line).
using LogSink = void (*)(std::string_view line, void* user);
void log_set_sink(LogSink sink, void* user);

}  // namespace morvik
