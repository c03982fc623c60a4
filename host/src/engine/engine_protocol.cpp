/*
 * Turns the engine's text frames into typed events and reads single members out of engine JSON. A
 * frame is tried twice: PlainFrame makes one forward pass over the text and yields a MixerChange
 * without building JSON, and when that pass gives up, json_try_parse reads the whole frame. Both
 * routes must give a frame the same meaning, yet they share only the table of change names; their
 * member rules are written separately, so a change to one needs the same change in the other. A
 * quick read fills the event's mixer and leaves its message empty, while a whole read fills the
 * message and leaves mixer unset.
 */
#include "engine/engine_protocol.hpp"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

namespace morvik {

std::string engine_command_text(const EngineCommand& c) { return json_dump(c); }

std::optional<MixerChangeKind> mixer_change_kind(std::string_view type) {
    // The match is exact and case-sensitive. A name added here is at once accepted by the quick
    // route too, so any new member it carries has to be read both in mixer_change_of and in
    // PlainFrame::read_change.
    static constexpr std::pair<std::string_view, MixerChangeKind> kKinds[] = {
        {"set_mute", MixerChangeKind::set_mute},
        {"set_solo", MixerChangeKind::set_solo},
        {"set_volume", MixerChangeKind::set_volume},
        {"set_mute_output", MixerChangeKind::set_mute_output},
        {"set_output_volume", MixerChangeKind::set_output_volume},
        {"set_route", MixerChangeKind::set_route},
        {"set_route_gain", MixerChangeKind::set_route_gain},
    };
    for (const auto& [name, kind] : kKinds)
        if (name == type) return kind;
    return std::nullopt;
}

// Reads all six members whatever the kind, so an unrelated or missing one simply stays unset; the
// kind is taken from the caller and not compared with the object's own "type".
MixerChange mixer_change_of(MixerChangeKind kind, const Json& change) {
    MixerChange m;
    m.kind = kind;
    m.channel = engine_index(change, "channel");
    m.strip = engine_index(change, "strip");
    m.value = engine_number(change, "value");
    m.muted = engine_bool(change, "muted");
    m.soloed = engine_bool(change, "soloed");
    m.enabled = engine_bool(change, "enabled");
    return m;
}

namespace {

// One member value of the plain shape: a string without escapes, control
// characters or bytes past ASCII, a number read as the whole reading reads
// it, or a literal.
struct Scalar {
    // Says which of the fields below holds the value; the others keep their defaults. A text value
    // is a view into the frame, not a copy.
    enum class Kind { text, uint, sint, real, boolean, null } kind = Kind::null;
    std::string_view text;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
    bool b = false;
};

// Reads `{"type":"state_changed","change":{...}}` with flat members in any
// order. Anything it is not sure of (escapes, nesting, duplicate names,
// numbers past 64 bits) gives up, and the frame is read whole instead.
class PlainFrame {
public:
    explicit PlainFrame(std::string_view s) : s_(s) {}

    std::optional<MixerChange> read() {
        // An empty object gives up here because the loop expects at least one member. A trailing
        // comma fails as well, since the next text() then finds no opening quote.
        if (!eat('{') || eat('}')) return std::nullopt;
        bool typed = false;
        std::optional<MixerChange> change;
        Seen seen;
        do {
            auto key = text();
            if (!key || !eat(':') || !first_time(seen, *key)) return std::nullopt;
            if (*key == "change") {
                change = read_change();
                if (!change) return std::nullopt;
                // In a do-while loop, continue jumps to the condition, so the comma after the
                // change object is still consumed.
                continue;
            }
            // Members other than "type" and "change" are checked for form and then ignored; a
            // nested value makes scalar() fail and sends the frame to the whole reading.
            auto v = scalar();
            if (!v) return std::nullopt;
            if (*key == "type") {
                if (v->kind != Scalar::Kind::text || v->text != "state_changed") return std::nullopt;
                typed = true;
            }
        } while (eat(','));
        if (!eat('}')) return std::nullopt;
        space();
        // Bytes left after the closing brace or a missing "type" give up. Without a "change"
        // member the result below is empty as well.
        if (pos_ != s_.size() || !typed) return std::nullopt;
        return change;
    }

private:
    std::optional<MixerChange> read_change() {
        if (!eat('{') || eat('}')) return std::nullopt;
        MixerChange m;
        bool typed = false;
        Seen seen;
        do {
            auto key = text();
            if (!key || !eat(':') || !first_time(seen, *key)) return std::nullopt;
            auto v = scalar();
            if (!v) return std::nullopt;
            if (*key == "type") {
                // A change of some other kind is no error: giving up lets the whole reading
                // deliver it as JSON.
                auto kind = v->kind == Scalar::Kind::text ? mixer_change_kind(v->text) : std::nullopt;
                if (!kind) return std::nullopt;
                m.kind = *kind;
                typed = true;
            } else if (*key == "channel") {
                // A value of the wrong type leaves the member unset instead of rejecting the
                // frame, as engine_index does.
                m.channel = as_index(*v);
            } else if (*key == "strip") {
                m.strip = as_index(*v);
            } else if (*key == "value") {
                m.value = as_number(*v);
            } else if (*key == "muted") {
                m.muted = as_bool(*v);
            } else if (*key == "soloed") {
                m.soloed = as_bool(*v);
            } else if (*key == "enabled") {
                m.enabled = as_bool(*v);
            }
        } while (eat(','));
        if (!eat('}') || !typed) return std::nullopt;
        return m;
    }

    // The member names an object has shown so far, on the stack: a frame with
    // more members than this is left to the whole reading.
    struct Seen {
        std::array<std::string_view, 12> keys;
        std::size_t count = 0;
    };
    static bool first_time(Seen& seen, std::string_view key) {
        for (std::size_t i = 0; i < seen.count; ++i)
            if (seen.keys[i] == key) return false;
        // Twelve distinct names fit; a thirteenth makes the pass give up.
        if (seen.count == seen.keys.size()) return false;
        seen.keys[seen.count++] = key;
        return true;
    }
    static std::optional<uint64_t> as_index(const Scalar& v) {
        if (v.kind == Scalar::Kind::uint) return v.u;
        // Only numbers written with a minus sign are sint, so the one value that passes here is
        // -0, read as 0.
        if (v.kind == Scalar::Kind::sint && v.i >= 0) return static_cast<uint64_t>(v.i);
        return std::nullopt;
    }
    static std::optional<double> as_number(const Scalar& v) {
        if (v.kind == Scalar::Kind::uint) return static_cast<double>(v.u);
        if (v.kind == Scalar::Kind::sint) return static_cast<double>(v.i);
        if (v.kind == Scalar::Kind::real) return v.d;
        return std::nullopt;
    }
    static std::optional<bool> as_bool(const Scalar& v) {
        if (v.kind == Scalar::Kind::boolean) return v.b;
        return std::nullopt;
    }

    void space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    // Skips whitespace even on a miss but consumes nothing else, so callers can test for one
    // character and then another.
    bool eat(char c) {
        space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    std::optional<std::string_view> text() {
        if (!eat('"')) return std::nullopt;
        const size_t begin = pos_;
        for (; pos_ < s_.size(); ++pos_) {
            const auto c = static_cast<unsigned char>(s_[pos_]);
            // The length uses the position before the increment: for "ch" starting at 0, begin is
            // 1, the closing quote is at 3, the length is 2 and pos_ ends at 4.
            if (c == '"') return s_.substr(begin, pos_++ - begin);
            if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
        }
        return std::nullopt;
    }
    bool literal(std::string_view word) {
        // Does not check what follows the word: "truex" matches here and fails at the caller's
        // next comma or brace.
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    bool digits() {
        const size_t begin = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        return pos_ > begin;
    }
    std::optional<Scalar> scalar() {
        space();
        if (pos_ >= s_.size()) return std::nullopt;
        Scalar v;
        if (s_[pos_] == '"') {
            auto t = text();
            if (!t) return std::nullopt;
            v.kind = Scalar::Kind::text;
            v.text = *t;
            return v;
        }
        for (const bool b : {true, false}) {
            if (!literal(b ? "true" : "false")) continue;
            v.kind = Scalar::Kind::boolean;
            v.b = b;
            return v;
        }
        // A fresh Scalar already has kind null, which the as_ readers turn into an unset member.
        if (literal("null")) return v;
        // A number as JSON writes it: no leading zeros, no bare point.
        const size_t begin = pos_;
        const bool negative = s_[pos_] == '-';
        if (negative) ++pos_;
        // A leading zero ends the integer part, so 05 reads as 0 and the 5 left over makes the
        // caller give up.
        if (pos_ < s_.size() && s_[pos_] == '0') ++pos_;
        else if (!digits()) return std::nullopt;
        bool real = false;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digits()) return std::nullopt;
            real = true;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digits()) return std::nullopt;
            // An exponent alone makes the number real, so 1e2 is accepted as a "value" of 100 but
            // leaves a "channel" unset.
            real = true;
        }
        const char* first = s_.data() + begin;
        const char* last = s_.data() + pos_;
        std::from_chars_result r{};
        if (real) {
            v.kind = Scalar::Kind::real;
            r = std::from_chars(first, last, v.d);
        } else if (negative) {
            v.kind = Scalar::Kind::sint;
            r = std::from_chars(first, last, v.i);
        } else {
            v.kind = Scalar::Kind::uint;
            r = std::from_chars(first, last, v.u);
        }
        // Out of range (a float to the whole reading, or infinite): give up.
        if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
        return v;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

// The result holds no views into the text, so it may outlive the frame.
std::optional<MixerChange> mixer_change_read(std::string_view text) { return PlainFrame(text).read(); }

std::optional<EngineEvent> engine_event_parse(std::string_view text) {
    if (auto mixer = mixer_change_read(text)) return EngineEvent{EngineEventKind::state_changed, Json(), mixer};
    auto msg = json_try_parse(text);

    if (!msg) return std::nullopt;
    const std::string* type = json_member_str(*msg, "type");
    if (!type) return std::nullopt;
    EngineEventKind kind;
    if (*type == "levels") kind = EngineEventKind::levels;
    else if (*type == "state_snapshot") kind = EngineEventKind::state_snapshot;
    else if (*type == "state_changed") kind = EngineEventKind::state_changed;
    else if (*type == "persona_request_result") kind = EngineEventKind::persona_request_result;
    else return std::nullopt;
    // Moving the message out comes last because type points into it and is compared above.
    return EngineEvent{kind, std::move(*msg), std::nullopt};
}

std::optional<uint64_t> engine_index(const Json& obj, std::string_view key) {
    const Json* m = json_member(obj, key);
    return m ? json_as_uint(*m) : std::nullopt;
}

std::optional<double> engine_number(const Json& obj, std::string_view key) {
    const Json* m = json_member(obj, key);
    return m ? json_as_number(*m) : std::nullopt;
}

std::optional<bool> engine_bool(const Json& obj, std::string_view key) {
    const Json* m = json_member(obj, key);
    // Numbers and strings count as absent, so neither 1 nor "true" is read as true.
    if (!m || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

const std::string* engine_text(const Json& obj, std::string_view key) { return json_member_str(obj, key); }

}  // namespace morvik
