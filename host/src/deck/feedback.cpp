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

FeedbackValue feedback_value(const Json* value) {
    if (value == nullptr) return FeedbackValue::missing();
    if (value->is_boolean()) return FeedbackValue::of_bool(value->get<bool>());
    if (value->is_number()) return FeedbackValue::of_number(value->get<double>());
    return FeedbackValue::missing();
}

}  // namespace morvik
