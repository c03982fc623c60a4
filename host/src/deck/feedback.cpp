#include "deck/feedback.hpp"

#include "state/state_keys.hpp"

namespace morvik {

FeedbackKeyKind feedback_key_kind(std::string_view key) {
    const KeyInfo info = key_kind(key);
    if (info.unknown()) return FeedbackKeyKind::NotAKey;
    switch (info.kind) {
        case KeyKind::Number: return FeedbackKeyKind::Number;
        case KeyKind::Bool: return FeedbackKeyKind::Bool;
        case KeyKind::Text: return FeedbackKeyKind::Text;
    }
    return FeedbackKeyKind::NotAKey;
}

std::optional<std::uint16_t> slot_table_find_or_add(SlotTable& table, std::string_view key) {
    // The index holds whole key texts: one reused text to look up with keeps
    // a hit from allocating.
    thread_local std::string probe;
    probe.assign(key);
    if (auto it = table.index.find(probe); it != table.index.end()) return it->second;
    if (table.keys.size() >= kFeedbackMaxSlots) return std::nullopt;
    const auto slot = static_cast<std::uint16_t>(table.keys.size());
    table.keys.push_back(probe);
    table.index.emplace(probe, slot);
    return slot;
}

namespace {

// Texts longer than this are compiled straight against the table: they are
// not the short conditions a deck repeats, and keeping their keys twice
// would only cost.
constexpr std::size_t kCachedTextMax = 4096;

// The load operands of a program rewritten through `slot_of` (a position in
// the text's own numbering -> the table's slot); false when the bytes are not
// a program this walk reads.
template <class SlotOf>
bool loads_renumber(FeedbackBytecode& code, SlotOf slot_of) {
    std::size_t at = 0;
    while (at < code.size()) {
        const auto op = static_cast<FeedbackOp>(code[at++]);
        switch (op) {
            case FeedbackOp::LoadF:
            case FeedbackOp::LoadB: {
                if (at + 2 > code.size()) return false;
                const std::uint16_t slot = slot_of(static_cast<std::uint16_t>(code[at] | (code[at + 1] << 8)));
                code[at] = static_cast<std::uint8_t>(slot & 0xff);
                code[at + 1] = static_cast<std::uint8_t>(slot >> 8);
                at += 2;
                break;
            }
            case FeedbackOp::PushF: at += 4; break;
            case FeedbackOp::PushB: at += 1; break;
            case FeedbackOp::End:
            case FeedbackOp::Lt:
            case FeedbackOp::Le:
            case FeedbackOp::Ge:
            case FeedbackOp::Gt:
            case FeedbackOp::And:
            case FeedbackOp::Or:
            case FeedbackOp::Not:
            case FeedbackOp::Eq:
            case FeedbackOp::Ne: break;
            default: return false;
        }
    }
    return at == code.size();
}

}  // namespace

std::expected<FeedbackBytecode, std::string> FeedbackCompileCache::compile(std::string_view text, SlotTable& table) {
    auto code = compile_view(text, table);
    if (!code) return std::unexpected(std::move(code.error()));
    return FeedbackBytecode(code->begin(), code->end());
}

std::expected<std::span<const std::uint8_t>, std::string> FeedbackCompileCache::compile_view(std::string_view text,
                                                                                             SlotTable& table) {
    using View = std::expected<std::span<const std::uint8_t>, std::string>;
    last_ = nullptr;
    auto direct = [&]() -> View {
        SlotTableResolver resolver(table);
        auto code = expr_compile(text, resolver);
        if (!code) return std::unexpected(std::move(code.error()));
        direct_ = std::move(*code);
        return std::span<const std::uint8_t>(direct_);
    };
    if (text.size() > kCachedTextMax) return direct();
    auto it = entries_.find(text);
    if (it == entries_.end()) {
        Entry entry;
        SlotTable own;
        SlotTableResolver resolver(own);
        if (auto code = expr_compile(text, resolver)) {
            entry.ok = loads_renumber(*code, [](std::uint16_t slot) { return slot; });
            entry.code = std::move(*code);
            entry.keys = std::move(own.keys);
        }
        it = entries_.emplace(std::string(text), std::move(entry)).first;
    }
    Entry& entry = it->second;
    if (!entry.ok) return direct();
    // The bytes given out last still hold when the table has every key at
    // the slot it had then: a compile against the table adds nothing and
    // finds those slots.
    auto last_holds = [&] {
        if (!entry.given) return false;
        for (std::size_t i = 0; i < entry.keys.size(); ++i) {
            const std::uint16_t slot = entry.last_slots[i];
            if (slot >= table.keys.size() || table.keys[slot] != entry.keys[i]) return false;
        }
        return true;
    };
    if (last_holds()) {
        last_ = &entry;
        return std::span<const std::uint8_t>(entry.last_code);
    }
    // The table's slots for the text's keys, added in the order a compile
    // against the table adds them.
    entry.given = false;
    entry.last_slots.clear();
    entry.last_text.clear();
    for (const std::string& key : entry.keys) {
        auto slot = slot_table_find_or_add(table, key);
        if (!slot) return direct();
        entry.last_slots.push_back(*slot);
    }
    entry.last_code = entry.code;
    loads_renumber(entry.last_code, [&](std::uint16_t own) { return entry.last_slots[own]; });
    entry.given = true;
    last_ = &entry;
    return std::span<const std::uint8_t>(entry.last_code);
}

std::expected<std::string_view, std::string> FeedbackCompileCache::compile_text(std::string_view text,
                                                                                SlotTable& table) {
    auto code = compile_view(text, table);
    if (!code) return std::unexpected(std::move(code.error()));
    std::string& out = last_ ? last_->last_text : direct_text_;
    if (!last_ || out.empty()) {
        out.clear();
        feedback_code_text(out, *code);
    }
    return std::string_view(out);
}

void feedback_code_text(std::string& out, std::span<const std::uint8_t> code) {
    out += '[';
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (i) out += ',';
        const std::uint8_t b = code[i];
        if (b >= 100) out += static_cast<char>('0' + b / 100);
        if (b >= 10) out += static_cast<char>('0' + b / 10 % 10);
        out += static_cast<char>('0' + b % 10);
    }
    out += ']';
}

FeedbackValue feedback_value(const Json* value) {
    if (value == nullptr) return FeedbackValue::missing();
    if (value->is_boolean()) return FeedbackValue::of_bool(value->get<bool>());
    if (value->is_number()) return FeedbackValue::of_number(value->get<double>());
    return FeedbackValue::missing();
}

}  // namespace morvik
