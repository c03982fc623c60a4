/*
 * Chooses the bindings file in a folder and turns one control's entry in its text into keys to
 * press. The start file's preset decides the file, with the newest ".binds" as fallback. The text
 * is searched as plain strings rather than parsed as XML: the control's section is cut out, its
 * Primary and then its Secondary element is tried, and each key name is looked up by
 * `elite_key_name`.
 */
#include "integrations/elite/bindings.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "core/text.hpp"

namespace morvik {

namespace fs = std::filesystem;

namespace {

// Gives none when the folder cannot be opened or holds no ".binds" file. A file whose time cannot
// be read is passed over, and of two equal times the one listed later wins.
std::optional<fs::path> newest_binds(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    // The `increment(ec)` form reports a listing error instead of throwing, so the best file found
    // so far is still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.extension() != ".binds") continue;
        std::error_code tec;
        auto t = fs::last_write_time(p, tec);
        if (tec) continue;
        if (!best || t >= best_time) {
            best = p;
            best_time = t;
        }
    }
    return best;
}

}  // namespace

std::optional<fs::path> elite_bindings_read(const fs::path& folder) {
    // The start file names one preset on its first line: a file that is not
    // a small regular one (a FIFO, a device) is as good as none.
    auto start = read_small_file(folder / "StartPreset.4.start", kEliteStartPresetMost);
    // Any failed read of the first name leads here, not just a missing file.
    if (!start) start = read_small_file(folder / "StartPreset.start", kEliteStartPresetMost);
    if (start) {
        std::string_view text = *start;
        // With no newline `find` gives npos, and `substr` then takes the whole text as the first
        // line.
        std::string_view preset = trim_space(text.substr(0, text.find('\n')));
        // A preset name is a file name in this folder, never a path elsewhere.
        if (!preset.empty() && preset.find('/') == std::string_view::npos &&
            preset.find('\\') == std::string_view::npos) {
            // The order is the preference: for a preset "Custom", "Custom.4.2.binds" wins over
            // "Custom.binds" when both exist. If none exists, the newest file is used instead.
            for (std::string_view suffix : {".4.2.binds", ".4.1.binds", ".4.0.binds", ".3.0.binds", ".binds"}) {
                fs::path candidate = folder / (std::string(preset) + std::string(suffix));
                std::error_code ec;
                if (fs::is_regular_file(candidate, ec)) return candidate;
            }
        }
    }
    return newest_binds(folder);
}

// The name must open the text or follow a space, so asking for "Key" does not match the end of a
// longer attribute name. The value is returned as written, with no entities decoded, and is a view
// into `tag`, which must outlive it.
std::optional<std::string_view> elite_xml_attr(std::string_view tag, std::string_view name) {
    std::string pattern = std::string(name) + "=\"";
    size_t start;
    if (tag.starts_with(pattern)) {
        start = pattern.size();
    } else {
        size_t at = tag.find(" " + pattern);
        if (at == std::string_view::npos) return std::nullopt;
        // Skips the space and the pattern, so `start` is the first character of the value.
        start = at + 1 + pattern.size();
    }
    size_t end = tag.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return tag.substr(start, end - start);
}

// Fills one half of the `InputKey` and leaves the other zero: a key code for function, numpad and
// named keys, a character for letters, digits and punctuation.
std::optional<InputKey> elite_key_name(std::string_view name) {
    if (!name.starts_with("Key_")) return std::nullopt;
    std::string_view rest = name.substr(4);
    auto ascii_alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (rest.size() == 1 && ascii_alnum(rest[0])) {
        char c = rest[0];
        // Letters are given in lower case, so "Key_A" becomes 'a' and carries no Shift of its own.
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return InputKey{0, char32_t(c)};
    }
    auto number = [](std::string_view digits) -> std::optional<int> {
        if (digits.empty() || digits.size() > 2) return std::nullopt;
        int n = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        return n;
    };
    if (rest.size() >= 2 && rest[0] == 'F') {
        // "F1" gives 0x70 and "F12" gives 0x7B. The test on the first digit refuses padded forms
        // such as "F05".
        if (auto n = number(rest.substr(1)); n && *n >= 1 && *n <= 12 && rest[1] != '0')
            return InputKey{uint16_t(0x70 + *n - 1), 0};
    }
    if (rest.starts_with("Numpad_")) {
        std::string_view pad = rest.substr(7);
        if (pad.size() == 1 && pad[0] >= '0' && pad[0] <= '9') return InputKey{uint16_t(0x60 + (pad[0] - '0')), 0};
    }
    struct Named {
        std::string_view name;
        InputKey key;
    };
    // The last entry is an empty filler. The search skips empty names, so a bare "Key_" finds
    // nothing instead of a key of two zeros.
    static constexpr std::array<Named, 38> kNamed = {{
        {"Numpad_Add", {0x6B, 0}},       {"Numpad_Subtract", {0x6D, 0}}, {"Numpad_Multiply", {0x6A, 0}},
        {"Numpad_Divide", {0x6F, 0}},    {"Numpad_Decimal", {0x6E, 0}},  {"Space", {0x20, 0}},
        {"Enter", {0x0D, 0}},            {"Tab", {0x09, 0}},             {"Backspace", {0x08, 0}},
        {"Escape", {0x1B, 0}},           {"Delete", {0x2E, 0}},          {"Insert", {0x2D, 0}},
        {"Home", {0x24, 0}},             {"End", {0x23, 0}},             {"PageUp", {0x21, 0}},
        {"PageDown", {0x22, 0}},         {"UpArrow", {0x26, 0}},         {"DownArrow", {0x28, 0}},
        {"LeftArrow", {0x25, 0}},        {"RightArrow", {0x27, 0}},      {"LeftShift", {0xA0, 0}},
        {"RightShift", {0xA1, 0}},       {"LeftControl", {0xA2, 0}},     {"RightControl", {0xA3, 0}},
        {"LeftAlt", {0x12, 0}},          {"RightAlt", {0xA5, 0}},        {"Minus", {0, U'-'}},
        {"Equals", {0, U'='}},           {"LeftBracket", {0, U'['}},     {"RightBracket", {0, U']'}},
        {"SemiColon", {0, U';'}},        {"Apostrophe", {0, U'\''}},     {"Grave", {0, U'`'}},
        {"BackSlash", {0, U'\\'}},       {"Comma", {0, U','}},           {"Period", {0, U'.'}},
        {"Slash", {0, U'/'}},            {"", {0, 0}},
    }};
    for (const Named& n : kNamed)
        if (!n.name.empty() && n.name == rest) return n.key;
    return std::nullopt;
}

namespace {

// The element's text from its start tag on, up to its end tag (or the end).
std::string_view up_to(std::string_view text, std::string_view end_tag) {
    size_t end = text.find(end_tag);
    return end == std::string_view::npos ? text : text.substr(0, end);
}

// None means this element has no keyboard key and the caller may try the next one. `Unknown` means
// it has one that cannot be translated, and that ends the search: a Primary with an unknown key is
// not replaced by the Secondary.
std::optional<EliteBinding> element_keys(std::string_view section, std::string_view element) {
    // The space after the name keeps a longer element name from matching.
    size_t at = section.find(fmt::format("<{} ", element));
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view from = section.substr(at);
    size_t close = from.find('>');
    std::string_view tag = close == std::string_view::npos ? from : from.substr(0, close);
    auto device = elite_xml_attr(tag, "Device");
    auto key = elite_xml_attr(tag, "Key");
    if (!device || *device != "Keyboard" || !key || key->empty()) return std::nullopt;
    std::string_view body;
    // A self-closing element has no body, so the modifier loop below finds nothing and the result
    // is the main key alone.
    if (!tag.ends_with("/") && close != std::string_view::npos)
        body = up_to(from.substr(close + 1), fmt::format("</{}>", element));
    EliteKeys keys;
    size_t piece = body.find("<Modifier ");
    while (piece != std::string_view::npos) {
        std::string_view rest = body.substr(piece + 10);
        size_t next = rest.find("<Modifier ");
        // Each piece stops at the next modifier, so a missing attribute is never filled from the
        // one after it.
        std::string_view part = next == std::string_view::npos ? rest : rest.substr(0, next);
        std::string_view mod_tag = part.substr(0, part.find('>'));
        if (auto mod_device = elite_xml_attr(mod_tag, "Device"); mod_device && *mod_device == "Keyboard") {
            auto mod_key = elite_xml_attr(mod_tag, "Key");
            auto pressed = mod_key ? elite_key_name(*mod_key) : std::nullopt;
            // One untranslatable modifier fails the whole binding, since pressing the key without
            // it would be a different control.
            if (!pressed) return EliteBinding(EliteBindingFailure::Unknown);
            keys.push_back(*pressed);
        }
        // `next` counts from `rest`, which begins 10 characters (the length of "<Modifier ") after
        // `piece`: with `piece` 5 and `next` 40 the following one is at 55.
        piece = next == std::string_view::npos ? next : piece + 10 + next;
    }
    auto main = elite_key_name(*key);
    if (!main) return EliteBinding(EliteBindingFailure::Unknown);
    // The main key goes last, after its modifiers, which is the order callers are promised.
    keys.push_back(*main);
    return EliteBinding(std::move(keys));
}

}  // namespace

EliteBinding elite_binding_parse(std::string_view text, std::string_view binding_name) {
    std::string start = fmt::format("<{}>", binding_name);
    size_t at = text.find(start);
    // The search includes both angle brackets, so a control whose name merely begins with this one
    // is not taken for it.
    if (at == std::string_view::npos) return EliteBindingFailure::Unbound;
    std::string_view section = up_to(text.substr(at + start.size()), fmt::format("</{}>", binding_name));
    for (std::string_view element : {"Primary", "Secondary"})
        if (auto found = element_keys(section, element)) return std::move(*found);
    return EliteBindingFailure::NotKeyboard;
}

}  // namespace morvik
