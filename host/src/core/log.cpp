#include "core/log.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/digits.hpp"

namespace morvik {

namespace {
std::mutex g_sink_mutex;
LogSink g_sink = nullptr;
void* g_sink_user = nullptr;

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;  // a log that can no longer be written costs the log, nothing else
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The lines waiting for standard error and the thread that writes them.
// Made on the first line and never destroyed, so a line logged while the
// program ends still finds it; the writer may be held in a write to a
// reader that never reads, and the process ends with it there (it touches
// nothing but this queue, which is never freed).
class LogQueue {
public:
    LogQueue() {
        // The writer takes no signal: a stop signal goes to the threads that
        // wait for it, and a write to a closed pipe only fails.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        try {
            writer_ = std::thread([this] { run(); });
            pthread_setname_np(writer_.native_handle(), "log");
            started_ = true;
        } catch (const std::system_error&) {
            // No thread for it: lines are written where they are logged.
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    void push(std::string line) {
        std::unique_lock lock(mu_);
        if (!started_) {
            lock.unlock();
            write_all(STDERR_FILENO, line.data(), line.size());
            return;
        }
        if (!lines_.empty() && bytes_ + line.size() > kLogQueueBytes) {
            ++dropped_;
            return;
        }
        note_dropped();
        bytes_ += line.size();
        lines_.push_back(std::move(line));
        lock.unlock();
        wake_.notify_one();
    }

    bool flush(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mu_);
        if (!started_) return true;
        return idle_.wait_for(lock, limit, [&] { return lines_.empty() && !writing_ && dropped_ == 0; });
    }

private:
    // The lines dropped so far are told where they went missing.
    void note_dropped() {
        if (dropped_ == 0) return;
        std::string note = log_dropped_line(dropped_);
        dropped_ = 0;
        bytes_ += note.size();
        lines_.push_back(std::move(note));
    }

    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return !lines_.empty() || dropped_ > 0; });
            if (lines_.empty()) note_dropped();
            std::string line = std::move(lines_.front());
            lines_.pop_front();
            writing_ = true;
            lock.unlock();
            write_all(STDERR_FILENO, line.data(), line.size());
            lock.lock();
            writing_ = false;
            bytes_ -= line.size();
            if (lines_.empty() && dropped_ == 0) idle_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;  // queued and being written
    std::uint64_t dropped_ = 0;
    bool writing_ = false;
    bool started_ = false;
    std::thread writer_;
};

LogQueue& log_queue() {
    static LogQueue* queue = new LogQueue;
    return *queue;
}

// Whether `text` holds a byte that `log_escape` would change.
bool needs_escape(std::string_view text) {
    for (unsigned char c : text)
        if (c < 32 || c == 127 || c == 0xC2 || c == 0xE2) return true;
    return false;
}

}  // namespace

void log_line(std::string_view tag, std::string_view text) {
    std::string line;
    line.reserve(tag.size() + text.size() + 4);
    line += '[';
    line += tag;
    line += "] ";
    line += text;
    // One line stays one line, whatever a value it quotes holds.
    if (needs_escape(line)) line = log_escape(line);
    {
        std::lock_guard lock(g_sink_mutex);
        if (g_sink) {
            g_sink(line, g_sink_user);
            return;
        }
    }
    line += '\n';
    log_queue().push(std::move(line));
}

void log_write_raw(std::string_view text) {
    if (text.empty()) return;
    log_queue().push(std::string(text));
}

bool log_flush(std::chrono::steady_clock::duration limit) { return log_queue().flush(limit); }

std::string log_dropped_line(std::uint64_t dropped) {
    return fmt::format("[log] {} {} dropped: nothing was reading the log\n", digits_grouped(dropped),
                       dropped == 1 ? "line was" : "lines were");
}

void log_set_sink(LogSink sink, void* user) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = sink;
    g_sink_user = user;
}

std::string log_cut(std::string_view text) {
    // Characters are counted as UTF-8 lead bytes, so the cut never splits one.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (++chars > kLogTextMax) return log_escape(text.substr(0, i)) + "\u2026";
    }
    return log_escape(text);
}

std::string log_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') { out += "\\n"; continue; }
        if (c == '\r') { out += "\\r"; continue; }
        if (c == '\t') { out += "\\t"; continue; }
        if (c < 32 || c == 127) {
            out += fmt::format("\\u{{{:x}}}", c);
            continue;
        }
        // The line and paragraph separators (E2 80 A8, E2 80 A9) end a line
        // for many viewers.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            unsigned char d = static_cast<unsigned char>(text[i + 2]);
            if (d == 0xA8 || d == 0xA9) {
                out += d == 0xA8 ? "\\u{2028}" : "\\u{2029}";
                i += 2;
                continue;
            }
        }
        // C1 controls arrive as UTF-8 C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            unsigned char d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", d);
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

LogSpell::Seen LogSpell::seen(Clock::time_point now) {
    Seen seen;
    if (began_ && longest_ != Clock::duration::zero() && now - *began_ >= longest_) seen.ended = end();
    if (!began_) {
        began_ = now;
        seen.first = true;
    }
    ++count_;
    return seen;
}

std::uint64_t LogSpell::end() {
    const std::uint64_t lines = count_;
    began_.reset();
    count_ = 0;
    return lines;
}

bool PeerLineSpell::due(LogSpell::Clock::time_point now) {
    const LogSpell::Seen seen = spell_.seen(now);
    tell(seen.ended);
    return seen.first;
}

void PeerLineSpell::end() { tell(spell_.end()); }

void PeerLineSpell::tell(std::uint64_t lines) const {
    if (lines > 1) logf(tag_, "{} {} times (only the first was logged)", label_, lines);
}

}  // namespace morvik
