#include "platform/midi_stream.hpp"

namespace morvik {

namespace {

constexpr uint8_t kSysexStart = 0xF0;
constexpr uint8_t kSysexEnd = 0xF7;
constexpr uint8_t kQuarterFrame = 0xF1;
constexpr uint8_t kClock = 0xF8;
constexpr uint8_t kSensing = 0xFE;

bool is_status(uint8_t b) { return b >= 0x80; }
bool is_real_time(uint8_t b) { return b >= 0xF8; }

}  // namespace

MidiStreamReader::MidiStreamReader(MidiInputFilter filter, std::size_t sysex_max)
    : filter_(filter), sysex_max_(sysex_max) {
    if (!filter_.sysex) sysex_.reserve(sysex_max_);
}

void MidiStreamReader::sysex_drop() {
    in_sysex_ = false;
    sysex_.clear();
    ++dropped_;
}

void MidiStreamReader::sysex_end(const MidiReceive& deliver) {
    in_sysex_ = false;
    if (too_long_) {
        ++dropped_;
    } else if (!filter_.sysex) {
        sysex_.push_back(kSysexEnd);
        deliver(sysex_);
    }
    sysex_.clear();
}

void MidiStreamReader::feed(std::span<const uint8_t> bytes, const MidiReceive& deliver) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t b = bytes[i];
        if (is_real_time(b)) {
            if (!(b == kClock && filter_.timing) && !(b == kSensing && filter_.sensing)) deliver(bytes.subspan(i, 1));
            ++i;
            continue;
        }
        if (in_sysex_) {
            if (!is_status(b)) {
                // Kept only while it fits: past the limit the message is
                // read to its end and dropped.
                if (!filter_.sysex && !too_long_) {
                    if (sysex_.size() + 1 < sysex_max_)
                        sysex_.push_back(b);
                    else
                        too_long_ = true;
                }
                ++i;
                continue;
            }
            if (b == kSysexEnd) {
                sysex_end(deliver);
                ++i;
                continue;
            }
            // Another status byte: the SysEx was cut short, and this byte
            // starts the next message.
            sysex_drop();
        }
        if (b == kSysexStart) {
            in_sysex_ = true;
            too_long_ = false;
            sysex_.clear();
            if (!filter_.sysex) sysex_.push_back(b);
            ++i;
            continue;
        }
        if (b == kSysexEnd) {  // an end with no start
            ++i;
            continue;
        }
        // One message: this byte and the data bytes after it (or data bytes
        // with no status, which the reader's user ignores).
        std::size_t end = i + 1;
        while (end < bytes.size() && !is_status(bytes[end])) ++end;
        if (!(b == kQuarterFrame && filter_.timing)) deliver(bytes.subspan(i, end - i));
        i = end;
    }
}

}  // namespace morvik
