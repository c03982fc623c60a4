#pragma once
// The host's side of the feedback-expression compiler: key resolvers that
// ask the key schema what a key holds, with the three slot numberings the
// host uses (a page's slot table, the condition evaluator's key list, and
// the checking form that only needs to know whether a text compiles), and
// the step from a state value to a value of the expression machine.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ir/bytecode.hpp"
#include "ir/expr.hpp"
#include "core/json.hpp"

namespace morvik {

// The key schema's answer as the compiler needs it: meter keys are keys like
// any other here (labels refuse them, feedback may read them).
FeedbackKeyKind feedback_key_kind(std::string_view key);

// Kinds from the key schema; slots from the subclass.
class SchemaKeyResolver : public FeedbackKeyResolver {
public:
    FeedbackKeyKind key_kind(std::string_view key) const override { return feedback_key_kind(key); }
};

// A page's numbering, shared by every feedback rule and other watched value
// of the page: first use from slot 0.
class SlotTableResolver final : public SchemaKeyResolver {
public:
    explicit SlotTableResolver(SlotTable& table) : table_(table) {}
    std::optional<std::uint16_t> key_slot(std::string_view key) override {
        return slot_table_intern(table_, key);
    }

private:
    SlotTable& table_;
};

// A condition's own key list, fresh for each evaluation.
class SlotListResolver final : public SchemaKeyResolver {
public:
    explicit SlotListResolver(std::vector<std::string>& keys) : keys_(keys) {}
    std::optional<std::uint16_t> key_slot(std::string_view key) override {
        return slot_list_intern(keys_, key);
    }

private:
    std::vector<std::string>& keys_;
};

// For checkers that keep no bytes: every key reads slot 0, nothing is recorded.
class CheckingResolver final : public SchemaKeyResolver {
public:
    std::optional<std::uint16_t> key_slot(std::string_view) override { return 0; }
};

// The key's slot in a page's table, appending it when new; none when the
// table is full. The same as `slot_table_intern`, without building a key
// text for a key the table already holds.
std::optional<std::uint16_t> slot_table_find_or_add(SlotTable& table, std::string_view key);

// Feedback texts compiled once each and renumbered into every page table
// they are compiled against: a deck repeats the same few conditions on many
// tiles. A text is kept by its exact bytes, compiled against a numbering of
// its own (its keys in first-use order); compiling it against a table then
// adds those keys to the table in that order and rewrites the loads' slots,
// which gives the very bytes and table a compile against the table gives.
// A text that does not compile on its own, or whose keys no longer fit the
// table, is compiled against the table directly, so its error is the one
// that compile gives. Not for sharing between threads.
//
// Each text also keeps the slots and bytes it was last given. A table that
// still holds those keys at those slots gets the same bytes again without a
// lookup per key; the check reads the table's keys, so a table cut back or
// refilled since (or another page's table) is never served stale slots.
class FeedbackCompileCache {
public:
    std::expected<FeedbackBytecode, std::string> compile(std::string_view text, SlotTable& table);
    // The same without a copy: the bytes stay valid until the next call.
    std::expected<std::span<const std::uint8_t>, std::string> compile_view(std::string_view text, SlotTable& table);
    // The same bytes as the JSON array a picture carries them in ("[1,2,…]"),
    // valid until the next call.
    std::expected<std::string_view, std::string> compile_text(std::string_view text, SlotTable& table);

private:
    struct Entry {
        bool ok = false;
        FeedbackBytecode code;  // loads name positions in `keys`
        std::vector<std::string> keys;
        // What was given out last, when `given`: the table's slot of each
        // key and the bytes with those slots.
        bool given = false;
        std::vector<std::uint16_t> last_slots;
        FeedbackBytecode last_code;
        std::string last_text;  // `last_code` as text, once asked for
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
    FeedbackBytecode direct_;  // the last text compiled straight against a table
    std::string direct_text_;
    Entry* last_ = nullptr;    // whose bytes the last call gave, none for `direct_`
};

// Appends the bytes as a JSON array of numbers.
void feedback_code_text(std::string& out, std::span<const std::uint8_t> code);

// A state value as the machine sees it: a JSON number is a number, a JSON
// bool a bool; anything else (absent, null, text, arrays, objects) is missing.
FeedbackValue feedback_value(const Json* value);

}  // namespace morvik
