// Lexer and compiler on arbitrary text. Properties: no crash, no undefined
// behaviour, and every program the compiler emits passes the checker with the
// keys it recorded, ends with END, never uses LOADS, and runs on the machine
// without error.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "ir/bytecode.hpp"
#include "ir/expr.hpp"

namespace {

using namespace morvik;

// Key kinds from the key's text, so the fuzzer can reach every branch.
class FuzzResolver : public FeedbackKeyResolver {
public:
    std::vector<std::string> keys;
    FeedbackKeyKind key_kind(std::string_view key) const override {
        switch (key.size() % 4) {
            case 0: return FeedbackKeyKind::Number;
            case 1: return FeedbackKeyKind::Bool;
            case 2: return key.front() == 's' ? FeedbackKeyKind::Text : FeedbackKeyKind::Number;
            default: return key.front() == 'x' ? FeedbackKeyKind::NotAKey : FeedbackKeyKind::Bool;
        }
    }
    std::optional<std::uint16_t> key_slot(std::string_view key) override {
        return slot_list_intern(keys, key);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FuzzResolver resolver;
    auto bytes = expr_compile(text, resolver);
    if (!bytes) {
        if (bytes.error().empty()) fuzz::fail("empty error text");
        return 0;
    }
    if (bytes->empty() || bytes->back() != 0) fuzz::fail("program does not end with END");
    auto ops = expr_bytecode_check(*bytes, resolver.keys.size());
    if (!ops) fuzz::fail("compiled program refused by the checker:", ops.error().c_str());
    for (auto op : *ops)
        if (op == static_cast<std::uint8_t>(FeedbackOp::LoadS)) fuzz::fail("compiler emitted LOADS");
    if (ops->back() != 0 || ops->size() > bytes->size()) fuzz::fail("checker stopped before END");
    const auto seed = static_cast<std::uint8_t>(size);
    auto load = [&](std::uint16_t slot) { return fuzz::seeded_value(slot, seed); };
    auto result = expr_vm(*bytes, load);
    if (!result) fuzz::fail("compiled program failed on the machine:", result.error().c_str());
    return 0;
}
