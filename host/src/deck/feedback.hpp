#pragma once
// The host's side of the feedback-expression compiler: key resolvers that
// ask the key schema what a key holds, with the three slot numberings the
// host uses (a page's slot table, the condition evaluator's key list, and
// the checking form that only needs to know whether a text compiles), and
// the step from a state value to a value of the expression machine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// A state value as the machine sees it: a JSON number is a number, a JSON
// bool a bool; anything else (absent, null, text, arrays, objects) is missing.
FeedbackValue feedback_value(const Json* value);

}  // namespace morvik
