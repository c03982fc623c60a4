#include "deck/label.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "deck/deck.hpp"
#include "ir/taper.hpp"
#include "state/state.hpp"
#include "core/text.hpp"

namespace morvik {

Result<std::optional<LabelPieces>> label_parse(std::string_view text) {
    if (text.find('{') == std::string_view::npos) return std::optional<LabelPieces>();
    LabelPieces pieces;
    // A literal before each placeholder and one after the last, in one go.
    const auto opens = static_cast<size_t>(std::count(text.begin(), text.end(), '{'));
    pieces.reserve(2 * std::min(opens, kLabelMaxPlaceholders + 1) + 1);
    size_t placeholders = 0;
    std::string_view rest = text;
    while (true) {
        size_t open = rest.find('{');
        if (open == std::string_view::npos) {
            if (!rest.empty()) pieces.push_back({false, std::string(rest)});
            break;
        }
        if (open > 0) pieces.push_back({false, std::string(rest.substr(0, open))});
        size_t close = rest.find('}', open + 1);
        if (close == std::string_view::npos) return fail("a { in the label has no } to close it");
        std::string_view key = trim_space(rest.substr(open + 1, close - open - 1));
        KeyInfo info = key_kind(key);
        if (info.unknown()) return fail(fmt::format("its label reads \"{}\", which is nothing Morvik Deck knows", key));
        if (info.meter()) {
            return fail(fmt::format(
                "its label reads \"{}\", a meter; a label shows settings and names, which change when they do", key));
        }
        if (++placeholders > kLabelMaxPlaceholders) {
            return fail(fmt::format("a label reads at most {} live values", kLabelMaxPlaceholders));
        }
        pieces.push_back({true, std::string(key)});
        rest.remove_prefix(close + 1);
    }
    return std::optional<LabelPieces>(std::move(pieces));
}

namespace {

// Rounds half away from zero and writes a whole number, clamped to the signed
// 64-bit range; a negative zero is written 0.
std::string whole_text(double x) {
    double r = std::round(x);
    if (r >= 9223372036854775807.0) return "9223372036854775807";
    if (r <= -9223372036854775808.0) return "-9223372036854775808";
    return fmt::format("{}", static_cast<int64_t>(r));
}

// A whole number that `whole_text` writes as itself, not clamped.
bool whole_in_range(double x) { return std::trunc(x) == x && std::abs(x) < 9223372036854775808.0; }

// Whole floating-point numbers inside arrays and objects as integers, which
// the JSON writer writes as `whole_text` does.
void whole_numbers_as_integers(Json& v) {
    if (v.is_number_float()) {
        if (const double x = v.get<double>(); whole_in_range(x)) v = static_cast<int64_t>(x);
        return;
    }
    if (v.is_array() || v.is_object())
        for (auto& e : v) whole_numbers_as_integers(e);
}

// `get(key)` answers something that tests as found and dereferences to the
// value: a pointer under the caller's lock, or a copy.
template <class Get>
std::string render_with(const LabelPieces& pieces, Get&& get) {
    std::string out;
    size_t room = kLabelMaxChars;
    auto add = [&](std::string_view text) {
        const std::string_view kept = take_chars(text, room);
        room -= char_count(kept);
        out += kept;
    };
    for (const auto& piece : pieces) {
        if (room == 0) break;
        if (!piece.placeholder) {
            add(piece.text);
            continue;
        }
        const std::string& key = piece.text;
        auto value = get(key);
        if (value) {
            // A text is cut before it is copied.
            if (value->is_string()) add(value->template get_ref<const std::string&>());
            else add(label_value_text(key, &*value));
            continue;
        }
        // K_db with no value of its own shows the level of the fader position under K.
        if (key.size() >= 3 && key.ends_with("_db")) {
            auto base = get(std::string_view(key).substr(0, key.size() - 3));
            if (auto x = base ? json_as_number(*base) : std::nullopt) {
                Json db = fader_to_db(*x);
                add(label_value_text(key, &db));
                continue;
            }
        }
        add(label_value_text(key, nullptr));
    }
    return out;
}

}  // namespace

std::string label_render(const LabelPieces& pieces, const StateTree& tree) {
    return render_with(pieces, [&](std::string_view key) { return state_get(tree, key); });
}

std::optional<Json> label_state_value(SharedState& state, std::string_view key) {
    return state.with([&](const StateTree& tree) -> std::optional<Json> {
        const Json* v = state_get(tree, key);
        return v ? std::optional<Json>(*v) : std::nullopt;
    });
}

std::optional<Json> label_placeholder_value(SharedState& state, std::string_view key) {
    if (auto value = label_state_value(state, key)) return value;
    if (key.size() >= 3 && key.ends_with("_db")) {
        auto base = label_state_value(state, key.substr(0, key.size() - 3));
        if (auto x = base ? json_as_number(*base) : std::nullopt) return Json(fader_to_db(*x));
    }
    return std::nullopt;
}

std::string label_render_shared(const LabelPieces& pieces, SharedState& state) {
    return render_with(pieces, [&](std::string_view key) { return label_state_value(state, key); });
}

std::string label_value_text(std::string_view key, const Json* value) {
    if (!value || value->is_null()) return key.starts_with("var.") ? "0" : "--";
    if (value->is_boolean()) return value->get<bool>() ? "On" : "Off";
    if (auto x = json_as_number(*value)) {
        if (key.ends_with("_db")) return *x <= -60.0 ? "-inf dB" : whole_text(*x) + " dB";
        if (key.ends_with(".volume")) return whole_text(*x * 100.0) + "%";
        if (std::trunc(*x) == *x) return whole_text(*x);
        return fmt::format("{:.1f}", std::round(*x * 10.0) / 10.0);
    }
    if (value->is_string()) return value->get<std::string>();
    if (json_deeper_than(*value, kJsonMaxDepth)) return "--";  // not JSON: never dumped
    return json_dump(*value);
}

std::string label_json_value(const Json& value) {
    if (value.is_number_float() && whole_in_range(value.get<double>())) return whole_text(value.get<double>());
    if (!value.is_array() && !value.is_object()) return json_dump(value);
    // Deeper than JSON may be is not JSON: never copied or dumped.
    if (json_deeper_than(value, kJsonMaxDepth)) return "null";
    Json copy = value;
    whole_numbers_as_integers(copy);
    return json_dump(copy);
}

}  // namespace morvik
