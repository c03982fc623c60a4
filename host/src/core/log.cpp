#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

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
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}
}  // namespace

void log_line(std::string_view tag, std::string_view text) {
    // One buffer per thread, kept between lines (the press road logs each
    // engine command); one that a long line grew is let go after it.
    thread_local std::string line;
    line.clear();
    line += '[';
    line += tag;
    line += "] ";
    line += text;
    struct Trim {
        ~Trim() {
            if (line.capacity() > 4096) std::string().swap(line);
        }
    } trim;
    {
        std::lock_guard lock(g_sink_mutex);
        if (g_sink) {
            g_sink(line, g_sink_user);
            return;
        }
    }
    line += '\n';
    write_all(STDERR_FILENO, line.data(), line.size());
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
