#pragma once
// Deck import and export: a whole deck or one page written as a file the user
// can carry to another PC, named "<name> (Morvik Deck).json" (" 2" … " 99"
// when taken, never over an existing file), and such a file read back.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "deck/deck.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/known_folders.hpp"

namespace morvik {

inline constexpr size_t kImportMaxBytes = 50'331'648;  // 48 MiB

// Writes the deck, or the page `page_id` of it with the flows it runs, into
// `folder` (made when missing). Returns the written file's path.
Result<std::filesystem::path> deck_export_write(const Deck& deck, std::optional<std::string_view> page_id,
                                                const std::filesystem::path& folder);

// The export folder: `override` (--export-dir) as given, else the desktop's
// Downloads folder, else "Downloads" in the home folder; none when no folder
// can be found.
std::optional<std::filesystem::path> downloads_dir(const std::optional<std::filesystem::path>& override_dir,
                                                   KnownFolders& folders);

// True when a "system.web" action with a non-blank "headers" text stands
// anywhere in `value`, so the user can be warned the file carries them.
bool value_has_web_headers(const Json& value);

struct ImportedDeck {
    Deck deck;
    std::string kind;  // "deck" or "page"
};
// Reads an exported file's text. Failures are sentences for the user.
Result<ImportedDeck> deck_import_read(std::string_view text);

// The file-name base of an export: the title cleaned for a file name, at most
// 60 characters, with " (Morvik Deck)" or " (Morvik Deck page)" after it.
std::string export_file_base(std::string_view title, bool page);

}  // namespace morvik
