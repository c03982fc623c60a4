#pragma once
// What a reader that runs on a timer or on a request (the PC's sound, now
// playing, a web value, an application polled over HTTP) writes about its
// failures: a failure once, again only when its text changes, and the
// reader's return once, with how many tries failed meanwhile. A server that
// stays away for an hour costs the log two lines, not one per try. Safe from
// any thread: a reader may be run by its own thread and by requests at once.
//
// Use:
//   ReaderLog log_{"sound", "this PC's sound can be read again"};
//   if (!read) log_.failed("couldn't read this PC's sound: " + log_escape(why)); else log_.worked();
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

class ReaderLog {
public:
    // `back`: the line that says the reader works again (before its count).
    ReaderLog(std::string tag, std::string back) : tag_(std::move(tag)), back_(std::move(back)) {}
    ReaderLog(const ReaderLog&) = delete;
    ReaderLog& operator=(const ReaderLog&) = delete;

    // A try that failed with `text`, a log line's text (outside text in it
    // escaped by the caller): logged when the failure before had another text
    // or there was none, otherwise only counted.
    void failed(std::string_view text);
    // A try that worked: after failures, "<back> (after N failed tries)".
    void worked();
    // Whether the last try failed.
    bool failing() const;

private:
    mutable std::mutex mu_;
    const std::string tag_;
    const std::string back_;
    std::optional<std::string> failing_;  // the last failure's text while failing
    std::uint64_t tries_ = 0;             // the failed tries since the reader last worked
};

}  // namespace morvik
