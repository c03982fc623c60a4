/*
 * Puts itself in as the log's sink from construction to destruction and keeps a copy of each line,
 * under a mutex so that lines may arrive while a test reads.
 */
#pragma once
// Collects the log lines written while it lives, for tests that check them.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace morvik {

class LogCapture {
public:
    LogCapture() { log_set_sink(&LogCapture::sink, this); }
    ~LogCapture() { log_set_sink(nullptr, nullptr); }
    // The log holds this object's address, so a copy would never receive lines.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines that contain `part`.
    std::vector<std::string> matching(std::string_view part) const {
        std::vector<std::string> out;
        // Searches the copy `lines()` makes under the lock; holding the non-recursive mutex here
        // as well would deadlock.
        for (auto& l : lines())
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    static void sink(std::string_view line, void* self) {
        auto* me = static_cast<LogCapture*>(self);
        std::lock_guard lock(me->mutex_);
        me->lines_.emplace_back(line);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace morvik
