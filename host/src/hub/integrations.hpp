#pragma once
// The built-in catalogue of integrations, their display order and groups,
// and the user's choice of which of them the Bench shows as added (kept in
// "integrations.json" in the data folder).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "deck/deck.hpp"
#include "hub/hub.hpp"

namespace morvik {

// One catalogue row. `setup` is the `SetupKind` text that tells the Bench
// which setup form the integration needs: "none", "soundboard",
// "app_server", "twitch", "mackie", "calendar", "lights", "midi",
// "app_allow" (and "pack" for shortcut packs in the list).
struct IntegrationInfo {
    std::string_view id;
    std::string_view name;
    std::string_view blurb;
    std::string_view setup;
    std::string_view prefix;
};

std::span<const IntegrationInfo> integration_catalogue();

// What the catalogue needs of an application's shortcut pack: views of the
// shortcut catalogue's own records, which live until the process ends.
struct ShortcutPackInfo {
    std::string_view id;
    std::string_view name;
    std::optional<std::string_view> win;  // the Windows executable; none: not an integration
    std::string_view source;
    bool global = false;
    std::optional<std::string_view> follows;
    std::vector<std::string_view> labels;  // the shortcuts' labels, in order
};

// The shortcut packs of the built-in shortcut catalogue, in its order, from
// the source the start-up hands in (the catalogue is parsed on the source's
// first call, not before); none while no source is set.
using ShortcutPackSource = std::span<const ShortcutPackInfo> (*)();
std::span<const ShortcutPackInfo> shortcut_packs();
void shortcut_packs_source(ShortcutPackSource source);

// The 26 catalogue ids, and "pack_" plus the id of a pack with a Windows app.
bool integration_known(std::string_view id, std::span<const ShortcutPackInfo> packs = shortcut_packs());
// Its display position; none for an id that is not known or not listed.
std::optional<size_t> integration_rank(std::string_view id,
                                       std::span<const ShortcutPackInfo> packs = shortcut_packs());
// Its group, "More" for ids the table does not list.
std::string_view integration_group(std::string_view id);
// Some action's verb in the deck's compact text starts with `prefix`.
bool integration_used(std::string_view deck_text, std::string_view prefix);
bool integration_used(const Deck& deck, std::string_view prefix);

// Reads the file into the hub's `added` (none when it cannot be read, is not
// JSON or has no "added" array) and keeps its path.
void integrations_load(IntegrationHub& hub, const std::filesystem::path& path,
                       std::span<const ShortcutPackInfo> packs = shortcut_packs());
// The explicit list, or the default one: catalogue ids that are set up or
// whose prefix the deck uses, in display order.
std::vector<std::string> integrations_added(IntegrationHub& hub, const Deck* deck,
                                            std::span<const std::string_view> set_up,
                                            std::span<const ShortcutPackInfo> packs = shortcut_packs());
// Adds or removes one id and writes the file; the error's text, or none.
std::optional<std::string> integration_set_added(IntegrationHub& hub, std::string_view id, bool add,
                                                 const Deck* deck, std::span<const std::string_view> set_up,
                                                 std::span<const ShortcutPackInfo> packs = shortcut_packs());
// The Bench's reply {"t": "integrations", "list": [...]}.
Json integrations_list(IntegrationHub& hub, const Deck* deck, std::span<const std::string_view> set_up,
                       std::span<const ShortcutPackInfo> packs = shortcut_packs());

}  // namespace morvik
