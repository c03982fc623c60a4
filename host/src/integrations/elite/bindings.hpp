#pragma once
// Elite Dangerous' key-binding files: which file is in use, and the keyboard
// keys (modifiers first) a control is bound to.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/desktop.hpp"

namespace morvik {

// Why a control gives no keys: its element is missing ("unbound"), it has no
// usable keyboard binding ("not_keyboard"), or a key is one the host cannot
// press ("unknown").
enum class EliteBindingFailure { Unbound, NotKeyboard, Unknown };

using EliteKeys = std::vector<InputKey>;
using EliteBinding = std::variant<EliteKeys, EliteBindingFailure>;

// The largest binding file read: the game's own are a few hundred KB.
inline constexpr std::size_t kEliteBindingsMost = 4u * 1024u * 1024u;
// The largest start file read (the game's hold one name).
inline constexpr std::size_t kEliteStartPresetMost = 64u * 1024u;

// The binding file to use: the start preset's file, else the newest ".binds".
// Blocking: it lists the folder and reads the start file.
std::optional<std::filesystem::path> elite_bindings_read(const std::filesystem::path& folder);
// The keys bound to `binding_name` in the file's text.
EliteBinding elite_binding_parse(std::string_view text, std::string_view binding_name);
// An attribute of a start tag's text, or none.
std::optional<std::string_view> elite_xml_attr(std::string_view tag, std::string_view name);
// The key a game key name stands for, or none.
std::optional<InputKey> elite_key_name(std::string_view name);

}  // namespace morvik
