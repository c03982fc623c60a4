/*
 * Turns the text of a feedback expression into postfix bytecode in two passes. expr_lex cuts the
 * whole text into tokens first, so a lexical error is reported before any key is looked up.
 * Compiler then walks the tokens once by recursive descent, appending operands before the operator
 * that uses them and closing with End. Failures travel up as the error of a std::expected, and the
 * first one ends the work. The resolver numbers the keys; slot_table_intern and slot_list_intern
 * are two first-use numberings for it.
 */
#include "ir/expr.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace morvik {
namespace {

using TK = FeedbackToken::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The whole character that starts at `i`, for an error message: one ASCII
// byte, one well-formed UTF-8 sequence, or U+FFFD for a byte that starts none.
std::string_view char_at(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b < 0x80) return text.substr(i, 1);
    // 0xC0 and 0xC1 are left out because they could only start overlong forms, and 0x80 to 0xBF
    // are continuation bytes. `min` is the smallest code point that needs each length.
    if (b >= 0xC2 && b <= 0xDF) len = 2, min = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, min = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, min = 0x10000;
    if (len == 0 || text.size() - i < len) return "\xEF\xBF\xBD";
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For
    // E2 82 AC, cp runs 0x2, 0x82, 0x20AC.
    std::uint32_t cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return "\xEF\xBF\xBD";
        cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms, such as E0 80 80 decoding to 0 where min is 0x800, as well as
    // surrogates and values past the Unicode range.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return "\xEF\xBF\xBD";
    return text.substr(i, len);
}

std::string unexpected_character(std::string_view text, std::size_t i) {
    std::string msg = "unexpected character '";
    msg += char_at(text, i);
    msg += "' in feedback expression";
    return msg;
}

// Reads a number's text: an optional leading minus, digits with at most one
// point, at least one digit. A value beyond the double range reads as an
// infinity, one below it as zero, as a decimal reader would round it.
std::optional<double> read_number(std::string_view s) {
    // `s` must not be empty. Whatever is not a point counts as a digit, which holds because the
    // lexer passes only digits and points after the first character.
    std::size_t digits = 0, points = 0;
    bool nonzero_before_point = false;
    for (std::size_t k = (s.front() == '-' ? 1 : 0); k < s.size(); ++k) {
        if (s[k] == '.') {
            ++points;
        } else {
            ++digits;
            if (points == 0 && s[k] != '0') nonzero_before_point = true;
        }
    }
    if (digits == 0 || points > 1) return std::nullopt;
    double v = 0.0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves v untouched here and does not say in which direction it failed, so the
        // digits decide: a nonzero one before the point means too large, otherwise too small.
        v = nonzero_before_point ? std::numeric_limits<double>::infinity() : 0.0;
        if (s.front() == '-') v = -v;
    } else if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// Rounds to the nearest 32-bit float the way IEEE 754 does, without the
// undefined conversion of a double beyond the float range.
float narrow_to_f32(double d) {
    constexpr double kFloatMax = std::numeric_limits<float>::max();
    // Halfway between the largest float and 2^128: from here on, rounding gives infinity.
    constexpr double kOverflow = 340282356779733661637539395458142568448.0;
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    const double mag = std::fabs(d);
    if (mag > kFloatMax) {
        // Between the largest float and the midpoint, rounding goes down: 3.40282356e38 gives the
        // largest float, while the midpoint itself ties to infinity.
        const float big = mag >= kOverflow ? std::numeric_limits<float>::infinity()
                                           : std::numeric_limits<float>::max();
        return d < 0 ? -big : big;
    }
    return static_cast<float>(d);
}

// Recursive-descent parser that emits code as it parses, without building a tree. One object
// serves one compile(), which moves out_ away. It holds references, so the tokens and the resolver
// must outlive it.
class Compiler {
public:
    Compiler(const std::vector<FeedbackToken>& tokens, FeedbackKeyResolver& resolver)
        : tokens_(tokens), resolver_(resolver) {}

    std::expected<FeedbackBytecode, std::string> compile() {
        if (tokens_.empty()) return std::unexpected("empty feedback expression");
        if (auto r = or_level(); !r) return std::unexpected(std::move(r.error()));
        if (pos_ < tokens_.size()) return std::unexpected("trailing tokens in feedback expression");
        out_.push_back(static_cast<std::uint8_t>(FeedbackOp::End));
        return std::move(out_);
    }

private:
    using Step = std::expected<void, std::string>;

    bool next_is(TK kind) const { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }
    void emit(FeedbackOp op) { out_.push_back(static_cast<std::uint8_t>(op)); }

    // operand (tok operand op)*, left to right.
    Step chain(Step (Compiler::*operand)(), TK tok, FeedbackOp op) {
        // The operator byte follows its right operand, which makes the chain left-associative: A
        // or B or C becomes A B or C or. Both operands are emitted in full, with no jump to skip
        // the right one.
        if (auto r = (this->*operand)(); !r) return r;
        while (next_is(tok)) {
            ++pos_;
            if (auto r = (this->*operand)(); !r) return r;
            emit(op);
        }
        return {};
    }

    // Each level calls the next tighter one, which sets the precedence: or, and, comparison, not.
    // "A or B and C" therefore emits A B C and or.
    Step or_level() { return chain(&Compiler::and_level, TK::Or, FeedbackOp::Or); }
    Step and_level() { return chain(&Compiler::comparison, TK::And, FeedbackOp::And); }

    // Takes at most one operator, so comparisons do not chain: in "a < n < x" the second < is left
    // over and compile() refuses it.
    Step comparison() {
        if (auto r = unary(); !r) return r;
        if (pos_ >= tokens_.size()) return {};
        FeedbackOp op;
        switch (tokens_[pos_].kind) {
            case TK::Lt: op = FeedbackOp::Lt; break;
            case TK::Le: op = FeedbackOp::Le; break;
            case TK::Ge: op = FeedbackOp::Ge; break;
            case TK::Gt: op = FeedbackOp::Gt; break;
            case TK::EqEq: op = FeedbackOp::Eq; break;
            case TK::Ne: op = FeedbackOp::Ne; break;
            default: return {};
        }
        ++pos_;
        if (auto r = unary(); !r) return r;
        emit(op);
        return {};
    }

    // Binds tighter than a comparison: "not a == 1" emits a, not, 1, eq, and negating the whole
    // comparison takes parentheses.
    Step unary() {
        if (!next_is(TK::Not)) return primary();
        ++pos_;
        // The counter is shared with parentheses, so 200 open levels of either kind pass and the
        // 201st fails. It is not restored on this return, as an error ends the compile.
        if (++depth_ > kFeedbackMaxDepth) return std::unexpected("feedback expression nested too deeply");
        auto r = unary();
        --depth_;
        if (!r) return r;
        emit(FeedbackOp::Not);
        return {};
    }

    Step primary() {
        if (pos_ >= tokens_.size()) return std::unexpected("unexpected token None in feedback expression");
        const FeedbackToken& t = tokens_[pos_++];
        switch (t.kind) {
            case TK::Num: {
                emit(FeedbackOp::PushF);
                // The 32 bits go out lowest byte first whatever the machine's byte order: 1.0 is
                // 0x3F800000 and is written 00 00 80 3F.
                const auto bits = std::bit_cast<std::uint32_t>(narrow_to_f32(t.num));
                for (int k = 0; k < 4; ++k) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
                return {};
            }
            case TK::True:
            case TK::False:
                emit(FeedbackOp::PushB);
                out_.push_back(t.kind == TK::True ? 1 : 0);
                return {};
            case TK::Key: return key(t.key);
            case TK::LParen: {
                if (++depth_ > kFeedbackMaxDepth) return std::unexpected("feedback expression nested too deeply");
                auto r = or_level();
                --depth_;
                if (!r) return r;
                if (!next_is(TK::RParen)) return std::unexpected("missing ')'");
                ++pos_;
                return {};
            }
            default: {
                std::string msg = "unexpected token Some(";
                msg += feedback_token_name(t.kind);
                msg += ") in feedback expression";
                return std::unexpected(std::move(msg));
            }
        }
    }

    Step key(const std::string& name) {
        FeedbackOp op;
        // The kind is checked before a slot is asked for, so a misspelled or text key never takes
        // up a slot.
        switch (resolver_.key_kind(name)) {
            case FeedbackKeyKind::Number: op = FeedbackOp::LoadF; break;
            case FeedbackKeyKind::Bool: op = FeedbackOp::LoadB; break;
            case FeedbackKeyKind::Text:
                return std::unexpected("'" + name +
                                       "' holds a string, and v1 feedback has no string operations (LOADS is "
                                       "reserved, unimplemented). For voice indicators bind to "
                                       "persona.ch.<n>.live instead");
            case FeedbackKeyKind::NotAKey:
            default:
                return std::unexpected("'" + name +
                                       "' is not a state key (see PROTOCOL.md section 2.2) -- a bare word or a "
                                       "misspelled name here is usually a typo'd operand");
        }
        // Slots are 16-bit: a key past the last slot is refused rather than
        // wrapped round onto another key's slot.
        const auto slot = resolver_.key_slot(name);
        if (!slot)
            return std::unexpected("too many state keys: '" + name +
                                   "' does not fit in the 65536 slots of a feedback numbering");
        emit(op);
        // Low byte first, as with the number bits: slot 258 is written 02 01.
        out_.push_back(static_cast<std::uint8_t>(*slot & 0xff));
        out_.push_back(static_cast<std::uint8_t>(*slot >> 8));
        return {};
    }

    const std::vector<FeedbackToken>& tokens_;
    FeedbackKeyResolver& resolver_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    FeedbackBytecode out_;
};

}  // namespace

std::string_view feedback_token_name(FeedbackToken::Kind kind) {
    // Indexed by the enum value, so the order must match FeedbackToken::Kind exactly; RParen, for
    // example, is 13 in both.
    static constexpr std::string_view kNames[] = {"Num", "True", "False", "Lt",     "Le",     "Ge",
                                                  "Gt",  "EqEq", "Ne",    "And",    "Or",     "Not",
                                                  "LParen", "RParen", "Key"};
    return kNames[static_cast<std::size_t>(kind)];
}

// Each pass of the loop consumes at least one character or returns an error. Blank text gives an
// empty list, which compile() turns into an error.
std::expected<std::vector<FeedbackToken>, std::string> expr_lex(std::string_view text) {
    std::vector<FeedbackToken> out;
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto next_is = [&](char c) { return i + 1 < n && text[i + 1] == c; };
    auto simple = [&](TK kind, std::size_t len) {
        out.push_back(FeedbackToken{kind, 0.0, {}});
        i += len;
    };
    while (i < n) {
        const char c = text[i];
        switch (c) {
            case ' ':
            case '\t': ++i; continue;
            // The two-character form is tried first, or "!=" would become Not and a stray '='.
            case '!': next_is('=') ? simple(TK::Ne, 2) : simple(TK::Not, 1); continue;
            case '&':
                if (!next_is('&')) return std::unexpected("single '&' (use '&&' or 'and')");
                simple(TK::And, 2);
                continue;
            case '|':
                if (!next_is('|')) return std::unexpected("single '|' (use '||' or 'or')");
                simple(TK::Or, 2);
                continue;
            case '=':
                if (!next_is('=')) return std::unexpected("single '=' in feedback expression (use '==')");
                simple(TK::EqEq, 2);
                continue;
            case '<': next_is('=') ? simple(TK::Le, 2) : simple(TK::Lt, 1); continue;
            case '>': next_is('=') ? simple(TK::Ge, 2) : simple(TK::Gt, 1); continue;
            case '(': simple(TK::LParen, 1); continue;
            case ')': simple(TK::RParen, 1); continue;
            default: break;
        }
        // A minus belongs to the number after it, as there is no subtraction: "x -1" is a key and
        // a number, and "x - 1" fails on a lone '-'.
        if (c == '-' || is_digit(c)) {
            std::size_t end = i + 1;
            while (end < n && (is_digit(text[end]) || text[end] == '.')) ++end;
            const std::string_view num = text.substr(i, end - i);
            auto v = read_number(num);
            if (!v) return std::unexpected("bad number '" + std::string(num) + "'");
            out.push_back(FeedbackToken{TK::Num, *v, {}});
            i = end;
            continue;
        }
        if (is_letter(c) || c == '_') {
            std::size_t end = i + 1;
            while (end < n && (is_letter(text[end]) || is_digit(text[end]) || text[end] == '.' || text[end] == '_'))
                ++end;
            const std::string_view word = text.substr(i, end - i);
            // The whole word is compared, with case: "order" and "AND" are keys.
            if (word == "or") out.push_back(FeedbackToken{TK::Or, 0.0, {}});
            else if (word == "and") out.push_back(FeedbackToken{TK::And, 0.0, {}});
            else if (word == "not") out.push_back(FeedbackToken{TK::Not, 0.0, {}});
            else if (word == "true") out.push_back(FeedbackToken{TK::True, 0.0, {}});
            else if (word == "false") out.push_back(FeedbackToken{TK::False, 0.0, {}});
            else out.push_back(FeedbackToken{TK::Key, 0.0, std::string(word)});
            i = end;
            continue;
        }
        return std::unexpected(unexpected_character(text, i));
    }
    return out;
}

std::expected<FeedbackBytecode, std::string> expr_compile(std::string_view text,
                                                           FeedbackKeyResolver& resolver) {
    auto tokens = expr_lex(text);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    return Compiler(*tokens, resolver).compile();
}

std::optional<std::uint16_t> slot_table_intern(SlotTable& table, std::string_view key) {
    std::string k(key);
    if (auto it = table.index.find(k); it != table.index.end()) return it->second;
    // Must come before the cast: with 65536 keys held, the next slot would wrap to 0 and alias the
    // first key.
    if (table.keys.size() >= kFeedbackMaxSlots) return std::nullopt;
    const auto slot = static_cast<std::uint16_t>(table.keys.size());
    // keys[slot] and index must stay in step. keys takes its copy first, because the next line
    // moves k away.
    table.keys.push_back(k);
    table.index.emplace(std::move(k), slot);
    return slot;
}

std::optional<std::uint16_t> slot_list_intern(std::vector<std::string>& list, std::string_view key) {
    // A caller's list may be longer than the slot range; positions that do not fit 16 bits are not
    // searched. The first of equal entries wins.
    const std::size_t searched = std::min(list.size(), kFeedbackMaxSlots);
    for (std::size_t i = 0; i < searched; ++i)
        if (list[i] == key) return static_cast<std::uint16_t>(i);
    if (list.size() >= kFeedbackMaxSlots) return std::nullopt;
    list.emplace_back(key);
    return static_cast<std::uint16_t>(list.size() - 1);
}

}  // namespace morvik
