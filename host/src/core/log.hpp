#pragma once
// Console log lines: "[tag] text" on standard error, one write per line,
// safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace morvik {

// Writes "[tag] text\n" in a single write. Text is written as given; use
// `log_escape` for anything that came from outside.
void log_line(std::string_view tag, std::string_view text);

// Control characters (below 32, 127 to 159) as visible escapes ("\n", "\u{7}"),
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

// Tests capture what would have gone to standard error. While a sink is set,
// lines go to it instead (still one call per line).
using LogSink = void (*)(std::string_view line, void* user);
void log_set_sink(LogSink sink, void* user);

}  // namespace morvik
