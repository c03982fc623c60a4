/*
 * Reads an event frame by moving one cursor over the text, with three nested member loops: the
 * frame, its "d" and the "eventData" inside it. A single cursor object is shared by the loops, and
 * each loop's callback must consume exactly the value after its name, or the next comma or brace
 * won't match. The first refusal travels up as false through every level and ends in an empty
 * result. Names and texts in the result point into the caller's buffer, so that buffer must
 * outlive the view.
 */
#include "integrations/obs/scan.hpp"

#include "core/json.hpp"

namespace morvik {

namespace {

// A number's text longer than this is left to the parser (a fraction this
// short is always a finite double).
constexpr std::size_t kMaxNumber = 40;

// A cursor over the text. A reader that returns false may leave the cursor partway through a
// value, so after a refusal the scan is given up, not resumed.
class Scan {
public:
    explicit Scan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // Trailing white space is allowed; anything else left over means the text isn't one whole
    // document.
    bool at_end() {
        space();
        return p_ == end_;
    }

    void space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // Moves past white space even when the answer is no, but never past the character it looks
    // for.
    bool peek(char c) {
        space();
        return p_ != end_ && *p_ == c;
    }

    bool take(char c) {
        if (!peek(c)) return false;
        ++p_;
        return true;
    }

    // A string without escapes, control characters or bytes past ASCII.
    bool string(std::string_view& out) {
        // White space before the opening quote is skipped here, while blanks inside the quotes
        // stay part of the text.
        if (!take('"')) return false;
        const char* start = p_;
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            // With these bytes refused, the raw bytes between the quotes are exactly the decoded
            // text, so a view can stand in for a copy.
            if (c < 0x20 || c == '\\' || c >= 0x80) return false;
            ++p_;
        }
        // The text ended before a closing quote.
        return false;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?, no exponent.
    bool number(std::string_view& out) {
        space();
        const char* start = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_ || !digit(*p_)) return false;
        // A leading zero stands alone: "012" is read as "0", and the "1" left behind makes the
        // caller's search for a comma or closing bracket fail.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            // A point needs a digit after it, so "1." is refused.
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        // The length counts the sign and the point too; exactly 40 characters still pass.
        return out.size() <= kMaxNumber;
    }

    // What follows the word isn't looked at: "trueish" passes here and fails at the caller's next
    // comma or bracket.
    bool word(std::string_view w) {
        space();
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }

    // Any value, checked and passed over; `depth` is the nesting it sits in.
    bool skip(int depth) {
        space();
        if (p_ == end_) return false;
        std::string_view ignored;
        switch (*p_) {
        case '"': return string(ignored);
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        case '{':
            // The lambda drops the name and checks the value one level deeper, so skipping an
            // object recurses through `members`.
            return members(depth + 1, [&](std::string_view) { return skip(depth + 1); });
        case '[': {
            // Checked before recursing, which also bounds how deep the call stack can grow on text
            // like "[[[[".
            if (depth + 1 > kJsonMaxDepth) return false;
            ++p_;
            // The empty array is handled first because the loop below demands a value; for the
            // same reason "[1,]" is refused at the bracket after the comma.
            if (take(']')) return true;
            do {
                if (!skip(depth + 1)) return false;
            } while (take(','));
            return take(']');
        }
        // Any other character is tried as a number, so a stray letter or bracket is refused there.
        default: return number(ignored);
        }
    }

    // An object's members, each name handed to `member`, which reads the value.
    template <class F>
    bool members(int depth, F&& member) {
        // `depth` is this object's own level, where the outermost is 1; a level equal to the limit
        // is still allowed.
        if (depth > kJsonMaxDepth || !take('{')) return false;
        if (take('}')) return true;
        do {
            std::string_view key;
            // The order matters: name, colon, then the callback, which must leave the cursor just
            // after the value.
            if (!string(key) || !take(':') || !member(key)) return false;
        } while (take(','));
        return take('}');
    }

private:
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    const char* p_;
    const char* end_;
};

// "eventData"'s members, kinds only for texts and booleans.
bool event_data(Scan& s, ObsEventView& view) {
    // Level 3, since the frame is 1 and "d" is 2.
    return s.members(3, [&](std::string_view key) {
        // A seventeenth member refuses the whole frame rather than dropping the member, because
        // `find` would then miss it.
        if (view.count == ObsEventView::kMaxMembers) return false;
        ObsEventView::Member& m = view.members[view.count++];
        m.key = key;
        if (s.peek('"')) {
            m.kind = ObsEventView::Member::Kind::text;
            return s.string(m.text);
        }
        // If the text starts with "t" but isn't "true", control falls through to `skip`, which
        // refuses it as well.
        if (s.peek('t') && s.word("true")) {
            m.kind = ObsEventView::Member::Kind::yes;
            return true;
        }
        if (s.peek('f') && s.word("false")) {
            m.kind = ObsEventView::Member::Kind::no;
            return true;
        }
        m.kind = ObsEventView::Member::Kind::other;
        // The value is still checked in full even though just its name and kind are kept.
        return s.skip(3);
    });
}

}  // namespace

std::optional<ObsEventView> obs_event_scan(std::string_view text) {
    Scan s(text);
    ObsEventView view;
    bool op_seen = false, d_seen = false;
    std::string_view op;
    // The callback sees members in the order they are written, so "op" may come before or after
    // "d"; whether it is an event is decided once the whole text is read.
    const bool whole = s.members(1, [&](std::string_view key) {
        if (key == "op") {
            if (op_seen) return false;
            op_seen = true;
            // Kept as text and compared as text below: "5.0" doesn't match "5" and yields none.
            return s.number(op);
        }
        // Unknown members are passed over, but their values must still be well formed.
        if (key != "d") return s.skip(1);
        if (d_seen || !s.peek('{')) return false;
        d_seen = true;
        bool type_seen = false, data_seen = false;
        return s.members(2, [&](std::string_view dkey) {
            if (dkey == "eventType") {
                if (type_seen) return false;
                type_seen = true;
                // A type that isn't a text is skipped and leaves `view.type` empty; the frame
                // itself isn't refused for it.
                if (s.peek('"')) return s.string(view.type);
                return s.skip(2);
            }
            if (dkey != "eventData") return s.skip(2);
            if (data_seen) return false;
            data_seen = true;
            // Null or another non-object leaves `count` at 0, the same as an absent "eventData".
            if (s.peek('{')) return event_data(s, view);
            return s.skip(2);
        });
    });
    // Reaching the end matters as much as the members: a complete frame followed by further text
    // is refused too.
    if (!whole || !s.at_end() || !op_seen || !d_seen || op != "5") return std::nullopt;
    return view;
}

}  // namespace morvik
