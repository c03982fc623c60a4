#include "net/json_keep.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/json_peer.hpp"
#include "core/text.hpp"

namespace morvik {

std::shared_ptr<const JsonKeep> JsonKeep::from(const Json& description) {
    auto out = std::make_shared<JsonKeep>();
    // Built without recursion: a description is written in code, but nothing here
    // should trust that.
    std::vector<std::pair<const Json*, JsonKeep*>> todo{{&description, out.get()}};
    while (!todo.empty()) {
        auto [s, k] = todo.back();
        todo.pop_back();
        if (s->is_array() && s->size() == 2 && (*s)[1].is_number_unsigned()) {
            k->most_ = (*s)[1].get<std::size_t>();
            todo.emplace_back(&(*s)[0], k);
            continue;
        }
        if (!s->is_object()) continue;  // kept whole
        k->whole_ = false;
        for (const auto& [name, sub] : s->items()) {
            JsonKeep& child = k->members_[name];
            todo.emplace_back(&sub, &child);
        }
    }
    return out;
}

std::shared_ptr<const JsonKeep> JsonKeep::by_look(std::shared_ptr<const JsonKeep> look, Pick pick) {
    auto out = std::make_shared<JsonKeep>();
    out->look_ = std::move(look);
    out->pick_ = std::move(pick);
    return out;
}

std::shared_ptr<const JsonKeep> JsonKeep::whole_value() {
    static const auto whole = std::make_shared<const JsonKeep>();
    return whole;
}

const JsonKeep* JsonKeep::member(std::string_view name) const {
    if (whole_) return this;
    auto it = members_.find(name);
    if (it == members_.end()) it = members_.find("*");
    return it == members_.end() ? nullptr : &it->second;
}

namespace {

// Builds what `keep` names of a value nlohmann's reader reads, and reads
// past the rest; a dropped value's scalars and containers are read but never
// made. `kept` counts the values built, with those the message built before.
class KeepingBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    KeepingBuilder(Json& root, const JsonKeep& keep, std::size_t& kept) : root_(root), next_(&keep), kept_(kept) {}

    bool null() { return put(nullptr); }
    bool boolean(bool b) { return put(b); }
    bool number_integer(number_integer_t n) { return put(n); }
    bool number_unsigned(number_unsigned_t n) { return put(n); }
    bool number_float(number_float_t n, const string_t&) { return put(n); }
    bool string(string_t& s) {
        if (dropping()) return true;
        if (s.size() >= kMoveFrom) return put(std::move(s));
        return put(s);
    }
    bool binary(binary_t&) { return put(nullptr); }  // never in JSON text
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool key(string_t& k) {
        if (skipping_ > 0) return true;
        Frame& top = stack_.back();
        next_ = top.keep->member(k);
        if (next_) member_ = &top.value->get_ref<Json::object_t&>()[k];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() { return close(); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        failed_ = true;
        return false;
    }
    bool failed() const { return failed_; }

private:
    static constexpr std::size_t kMoveFrom = 4096;
    struct Frame {
        Json* value;
        const JsonKeep* keep;
    };

    // Whether the value starting now is dropped (inside a dropped one, or a
    // member the keep does not name); a dropped scalar ends its drop here.
    bool dropping() {
        if (skipping_ > 0) return true;
        if (!next_) {
            restore_next();
            return true;
        }
        return false;
    }
    // After a value of an object the next member's key sets `next_`; after
    // an array's item the next item is kept as the array's items are.
    // An array holding as many items as its keep's `most` drops the rest.
    void restore_next() {
        if (!stack_.empty() && stack_.back().value->is_array()) next_ = item_keep(stack_.back());
    }
    static const JsonKeep* item_keep(const Frame& f) {
        return f.value->size() < f.keep->most() ? f.keep : nullptr;
    }

    template <class V>
    Json* place(V&& v) {
        if (stack_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json& top = *stack_.back().value;
        if (top.is_array()) return &top.get_ref<Json::array_t&>().emplace_back(std::forward<V>(v));
        *member_ = Json(std::forward<V>(v));
        return member_;
    }
    // Counts one more value kept; past the most a message may keep, the
    // parse ends here and the message is refused.
    bool over_most() {
        if (++kept_ <= kJsonKeptValuesMost) return false;
        failed_ = true;
        return true;
    }
    template <class V>
    bool put(V&& v) {
        if (dropping()) return true;
        if (over_most()) return false;
        (void)place(std::forward<V>(v));
        restore_next();
        return true;
    }
    bool open(Json::value_t kind) {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (!next_) {
            skipping_ = 1;
            return true;
        }
        if (over_most()) return false;
        const JsonKeep* keep = next_;
        stack_.push_back({place(kind), keep});
        next_ = kind == Json::value_t::array ? item_keep(stack_.back()) : nullptr;
        return true;
    }
    bool close() {
        if (skipping_ > 0) {
            if (--skipping_ == 0) restore_next();
            return true;
        }
        stack_.pop_back();
        restore_next();
        return true;
    }

    Json& root_;
    std::vector<Frame> stack_;
    const JsonKeep* next_;  // what is kept of the value starting next; none: dropped
    Json* member_ = nullptr;
    std::size_t skipping_ = 0;  // depth inside a dropped container
    std::size_t& kept_;         // values built so far
    bool failed_ = false;
};

// Reads a message in one pass, building what a keep names. What it drops is
// checked as JSON (each string's UTF-8, escapes and control characters, each
// number's form, literals, nesting) by loops that make nothing: nlohmann's
// reader builds every string it reads, even one it is told to drop, and a
// peer's 16 MiB text nobody reads cost most of a second of one core. What is
// kept whole, and every kept scalar, is built by nlohmann's reader from its
// own text, so a kept value reads exactly as everywhere else.
class KeepReader {
public:
    explicit KeepReader(std::string_view text) : text_(text) {}

    std::optional<Json> read(const JsonKeep& keep) {
        Json root;
        space();
        if (!value(keep, root, 0)) return std::nullopt;
        space();
        // A NUL byte ends the text, as it does for the whole reader: some
        // peers send a text with the NUL that ends it in C. What follows is
        // still held to the whole reader's limit on nesting.
        if (at_ != text_.size() &&
            (text_[at_] != '\0' || json_text_depth(text_.substr(at_)) > kJsonMaxDepth))
            return std::nullopt;
        return root;
    }

private:
    bool more() const { return at_ < text_.size(); }
    char peek() const { return text_[at_]; }
    bool eat(char c) {
        if (!more() || peek() != c) return false;
        ++at_;
        return true;
    }
    void space() {
        while (more() && (peek() == ' ' || peek() == '\n' || peek() == '\r' || peek() == '\t')) ++at_;
    }

    // One value at `depth` containers deep, built into `out` as `keep` says.
    bool value(const JsonKeep& keep, Json& out, int depth) {
        if (!more()) return false;
        const char c = peek();
        if (keep.whole() || (c != '{' && c != '[')) return built(keep, out, depth);
        if (depth >= kJsonMaxDepth || over_most()) return false;
        ++at_;
        space();
        if (c == '{') {
            out = Json::object();
            auto& members = out.get_ref<Json::object_t&>();
            if (eat('}')) return true;
            std::string escaped;
            for (;;) {
                std::string_view name;
                if (!key(name, escaped)) return false;
                const JsonKeep* sub = keep.member(name);
                if (sub ? !value(*sub, members[std::string(name)], depth + 1) : !skip(depth + 1)) return false;
                space();
                if (!eat(',')) return eat('}');
                space();
            }
        }
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        if (eat(']')) return true;
        for (;;) {
            if (items.size() < keep.most() ? !value(keep, items.emplace_back(), depth + 1) : !skip(depth + 1))
                return false;
            space();
            if (!eat(',')) return eat(']');
            space();
        }
    }

    // A value kept whole (or a scalar): checked and measured here, then built
    // by nlohmann's reader from its text.
    bool built(const JsonKeep& keep, Json& out, int depth) {
        const std::size_t start = at_;
        if (!skip(depth)) return false;
        const std::string_view own = text_.substr(start, at_ - start);
        KeepingBuilder builder(out, keep, kept_);
        try {
            if (!Json::sax_parse(own.begin(), own.end(), &builder, nlohmann::detail::input_format_t::json, true,
                                 false))
                return false;
        } catch (const nlohmann::json::exception&) {
            return false;
        }
        return !builder.failed();
    }

    bool over_most() { return ++kept_ > kJsonKeptValuesMost; }

    // A member's name and the colon after it; `name` views the text unless
    // the name holds an escape, when it is read into `escaped`.
    bool key(std::string_view& name, std::string& escaped) {
        if (!more() || peek() != '"') return false;
        const std::size_t start = at_;
        bool has_escape = false;
        if (!string(&has_escape)) return false;
        if (!has_escape) {
            name = text_.substr(start + 1, at_ - start - 2);
        } else {
            const std::string_view quoted = text_.substr(start, at_ - start);
            Json read = Json::parse(quoted.begin(), quoted.end(), nullptr, false);
            if (!read.is_string()) return false;
            escaped = read.get<std::string>();
            name = escaped;
        }
        space();
        if (!eat(':')) return false;
        space();
        return true;
    }

    // Reads past one value at `depth` containers deep, checking it is JSON.
    bool skip(int depth) {
        std::array<bool, kJsonMaxDepth + 1> in_object{};  // per container open here: an object?
        int open = 0;
        for (;;) {
            if (!more()) return false;
            const char c = peek();
            if (c == '{' || c == '[') {
                if (depth + open >= kJsonMaxDepth) return false;
                ++at_;
                space();
                if (eat(c == '{' ? '}' : ']')) {
                    // empty: a whole value ends here
                } else {
                    in_object[static_cast<std::size_t>(open++)] = c == '{';
                    if (c == '{' && !member_name()) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // After a value: the next item or member, or the ends of the
            // containers it closes.
            for (;;) {
                if (open == 0) return true;
                space();
                const bool object = in_object[static_cast<std::size_t>(open - 1)];
                if (eat(',')) {
                    space();
                    if (object && !member_name()) return false;
                    break;
                }
                if (!eat(object ? '}' : ']')) return false;
                --open;
            }
        }
    }
    bool member_name() {
        if (!more() || peek() != '"' || !string(nullptr)) return false;
        space();
        if (!eat(':')) return false;
        space();
        return true;
    }

    bool scalar() {
        switch (peek()) {
        case '"': return string(nullptr);
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number();
        }
    }
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    bool number() {
        const std::size_t n = json_number_length(text_, at_);
        at_ += n;
        return n > 0;
    }

    // A string from its opening quote: UTF-8, no control character, and
    // escapes JSON knows, a surrogate pair's halves together.
    bool string(bool* has_escape) {
        ++at_;
        for (;;) {
            at_ = plain_end(at_);
            if (!more()) return false;
            const auto b = static_cast<unsigned char>(peek());
            if (b == '"') {
                ++at_;
                return true;
            }
            if (b < 0x20) return false;
            if (b == '\\') {
                if (has_escape) *has_escape = true;
                if (!escape()) return false;
                continue;
            }
            const std::size_t start = at_;
            const char32_t cp = utf8_next(text_, at_);
            if (utf8_replaced(text_, start, at_, cp)) return false;
        }
    }
    // Past the run of plain characters from `at`, looked at eight bytes at a
    // time: a long text is most of what a big message holds.
    std::size_t plain_end(std::size_t at) const {
        constexpr std::uint64_t kOnes = 0x0101010101010101u;
        constexpr std::uint64_t kHighs = 0x8080808080808080u;
        auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
        while (text_.size() - at >= 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, text_.data() + at, 8);
            const std::uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHighs;
            if ((w & kHighs) | below_space | zero_byte(w ^ ('"' * kOnes)) | zero_byte(w ^ ('\\' * kOnes))) break;
            at += 8;
        }
        while (at < text_.size() && plain(text_[at])) ++at;
        return at;
    }
    static bool plain(char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
    }
    bool escape() {
        ++at_;
        if (!more()) return false;
        const char c = text_[at_++];
        if (c != 'u') return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
        const std::optional<unsigned> unit = hex4();
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
        if (*unit < 0xD800 || *unit > 0xDBFF) return true;
        if (!literal("\\u")) return false;
        const std::optional<unsigned> low = hex4();
        return low && *low >= 0xDC00 && *low <= 0xDFFF;
    }
    std::optional<unsigned> hex4() {
        if (text_.size() - at_ < 4) return std::nullopt;
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t kept_ = 0;  // values built so far
};

}  // namespace

namespace {

// `text` is mended already: a look and its pick read the same text.
std::optional<Json> parse_keeping(std::string_view text, const JsonKeep& keep) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return std::nullopt;
    if (!keep.look()) return KeepReader(text).read(keep);
    std::optional<Json> look = KeepReader(text).read(*keep.look());
    if (!look) return std::nullopt;
    JsonKeepPtr picked = keep.pick() ? keep.pick()(*look) : nullptr;
    if (!picked) return Json();
    return parse_keeping(text, *picked);
}

}  // namespace

std::optional<Json> json_parse_keeping(std::string_view text, const JsonKeep& keep) {
    // Mended as the whole reader mends (a lone surrogate's escape, a number
    // past a double's range); the copy is made only for a text that needs it.
    std::optional<std::string> mended = json_peer_text_mended(text);
    if (mended) text = *mended;
    return parse_keeping(text, keep);
}

std::optional<Json> json_take_keeping(std::string& text, const JsonKeep& keep) {
    json_mend_peer_text(text);
    return parse_keeping(text, keep);
}

std::size_t json_weight(const Json& v) {
    // Each allocation costs its header besides what it holds.
    constexpr std::size_t kBlock = 16;
    constexpr std::size_t kMapNode = 32 + sizeof(std::string) + sizeof(Json) + kBlock;
    std::size_t total = sizeof(Json);
    std::vector<const Json*> todo{&v};
    auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 + kBlock : 0; };
    while (!todo.empty()) {
        const Json* n = todo.back();
        todo.pop_back();
        switch (n->type()) {
        case Json::value_t::object: {
            const auto& o = n->get_ref<const Json::object_t&>();
            total += sizeof(Json::object_t) + kBlock;
            for (const auto& [k, child] : o) {
                total += kMapNode + text(k);
                todo.push_back(&child);
            }
            break;
        }
        case Json::value_t::array: {
            const auto& a = n->get_ref<const Json::array_t&>();
            total += sizeof(Json::array_t) + kBlock + a.capacity() * sizeof(Json);
            for (const auto& child : a) todo.push_back(&child);
            break;
        }
        case Json::value_t::string:
            total += sizeof(std::string) + kBlock + text(n->get_ref<const std::string&>());
            break;
        default: break;
        }
    }
    return total;
}

}  // namespace morvik
