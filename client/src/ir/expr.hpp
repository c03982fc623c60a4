#pragma once
// The feedback-expression language: a lexer and a recursive-descent compiler
// from texts such as "obs.connected and mixer.ch.3.muted" or "stats.cpu > 80"
// to FeedbackBytecode (postfix order, ending with END).
//
// Which slot a state key gets, and what kind of value it holds, is asked of a
// FeedbackKeyResolver that the caller passes: the host implements it over its
// key schema, with a page's SlotTable, a plain key list or the checking form.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ir/bytecode.hpp"

namespace morvik {

// One lexical token. The variant names appear in error messages.
struct FeedbackToken {
    enum class Kind : std::uint8_t {
        Num, True, False, Lt, Le, Ge, Gt, EqEq, Ne, And, Or, Not, LParen, RParen, Key,
    };
    Kind kind = Kind::Num;
    double num = 0.0;  // Num
    std::string key;   // Key

    friend bool operator==(const FeedbackToken&, const FeedbackToken&) = default;
};

// The variant name, such as "RParen".
std::string_view feedback_token_name(FeedbackToken::Kind kind);

// Cuts a text into tokens, or gives the first error's text.
std::expected<std::vector<FeedbackToken>, std::string> expr_lex(std::string_view text);

// What the key schema says of a key, as far as the compiler cares.
enum class FeedbackKeyKind : std::uint8_t { NotAKey, Number, Bool, Text };

// The most distinct keys one slot numbering can hold: slots are 16-bit.
inline constexpr std::size_t kFeedbackMaxSlots = 65536;

class FeedbackKeyResolver {
public:
    virtual ~FeedbackKeyResolver() = default;
    // The kind of value the key holds, or NotAKey. Meter keys count as keys.
    virtual FeedbackKeyKind key_kind(std::string_view key) const = 0;
    // The key's slot, recording the key when it is new; none when the
    // numbering is full (kFeedbackMaxSlots keys already).
    virtual std::optional<std::uint16_t> key_slot(std::string_view key) = 0;
};

// A page's slot numbering: keys in slot order (first use from 0) and an index.
struct SlotTable {
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::uint16_t> index;
};

// The key's slot in the table, appending it when new; none when the table is full.
std::optional<std::uint16_t> slot_table_intern(SlotTable& table, std::string_view key);
// The same over a plain list searched from the front.
std::optional<std::uint16_t> slot_list_intern(std::vector<std::string>& list, std::string_view key);

// Nesting of parentheses and "not" deeper than this is refused, so that a
// hostile text cannot exhaust the stack of the recursive-descent compiler.
inline constexpr int kFeedbackMaxDepth = 200;

// Lexes and compiles a text. The resolver may keep keys of a text that then
// failed. Errors are returned as the exact texts users' checks look for.
std::expected<FeedbackBytecode, std::string> expr_compile(std::string_view text,
                                                           FeedbackKeyResolver& resolver);

}  // namespace morvik
