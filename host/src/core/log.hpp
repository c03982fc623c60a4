#pragma once
// Console log lines: "[tag] text" on standard error, one write per line,
// safe from any thread.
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

template <class... Args>
void logf(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
    log_line(tag, fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture what would have gone to standard error. While a sink is set,
// lines go to it instead (still one call per line).
using LogSink = void (*)(std::string_view line, void* user);
void log_set_sink(LogSink sink, void* user);

}  // namespace morvik
