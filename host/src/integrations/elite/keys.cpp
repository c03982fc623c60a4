/*
 * Locates the game's folders and process, and turns its status text into a list of key and value
 * pairs. `elite_status_of` lets through only valid UTF-8 that parses as JSON. `elite_status_parse`
 * then emits the same keys in the same order whatever is missing, so the poll task can compare two
 * lists whole to see whether anything changed.
 */
#include "integrations/elite/keys.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "core/text.hpp"
#include "pc/system.hpp"
#include "state/state_keys.hpp"
#include "platform/process_info.hpp"

namespace morvik {

namespace fs = std::filesystem;

std::optional<ElitePaths> elite_paths_from(const char* userprofile, const char* localappdata, const char* home) {
    // Both variables are needed; with only one set, the search goes on from `home`.
    if (userprofile && localappdata) {
        return ElitePaths{fs::path(userprofile) / "Saved Games" / "Frontier Developments" / "Elite Dangerous",
                          fs::path(localappdata) / "Frontier Developments" / "Elite Dangerous" / "Options" /
                              "Bindings"};
    }
    if (!home || !*home) return std::nullopt;
    // Steam's usual homes on Linux, native first, then the Flatpak one.
    const fs::path base(home);
    for (const fs::path& steam : {base / ".steam" / "steam", base / ".local" / "share" / "Steam",
                                  base / ".var" / "app" / "com.valvesoftware.Steam" / "data" / "Steam"}) {
        fs::path prefix = steam / "steamapps" / "compatdata" / std::string(kEliteSteamApp) / "pfx";
        std::error_code ec;
        // The first Steam folder holding the game's prefix wins. Only the prefix is checked, so
        // the two folders returned may not exist yet.
        if (!fs::is_directory(prefix, ec)) continue;
        fs::path user = prefix / "drive_c" / "users" / "steamuser";
        return ElitePaths{user / "Saved Games" / "Frontier Developments" / "Elite Dangerous",
                          user / "AppData" / "Local" / "Frontier Developments" / "Elite Dangerous" / "Options" /
                              "Bindings"};
    }
    return std::nullopt;
}

std::optional<ElitePaths> elite_paths() {
    return elite_paths_from(std::getenv("USERPROFILE"), std::getenv("LOCALAPPDATA"), std::getenv("HOME"));
}

bool elite_is_running() {
    for (const std::string& exe : running_processes())
        if (name_matches_prefix(app_name_of_path(exe), kEliteProcess)) return true;
    return false;
}

namespace {

// The bit of each flag key, in the key schema's order of the names.
constexpr std::array<int, 18> kFlagBits = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 16, 17, 19, 20, 22, 23, 27, 28};
// Names and bits are paired by index, so a new flag needs an entry at the same place in both
// lists. This catches a difference in length, not in order.
static_assert(kFlagBits.size() == kEliteStatusFlags.size());

// Walks a path such as "/Pips/1": member "Pips", then array index 1. A missing member, an index
// past the end or a step into a plain value gives null. Parts that index an array must be decimal
// digits, as they are not checked.
const Json* at_pointer(const Json& v, std::string_view pointer) {
    const Json* at = &v;
    size_t i = 1;
    while (i <= pointer.size() && at) {
        size_t end = pointer.find('/', i);
        if (end == std::string_view::npos) end = pointer.size();
        std::string_view part = pointer.substr(i, end - i);
        if (at->is_object()) {
            at = json_member(*at, part);
        } else if (at->is_array()) {
            size_t index = 0;
            for (char c : part) index = index * 10 + size_t(c - '0');
            at = index < at->size() ? &(*at)[index] : nullptr;
        } else {
            at = nullptr;
        }
        // After the last part this is one past the pointer's length, which ends the loop.
        i = end + 1;
    }
    return at;
}

// Null keeps "not reported" apart from a real 0.
Json number_or_null(const Json* v, double scale) {
    if (!v || !v->is_number()) return Json();
    return state_number(v->get<double>() * scale);
}

}  // namespace

SimPairs elite_status_parse(const Json& status) {
    SimPairs out;
    // 18 flags, four single values and three pips make 25.
    out.reserve(25);
    const Json* flags_member = json_member(status, "Flags");
    // A missing or non-integer value counts as 0, which turns every flag false rather than null. A
    // value of 5 sets bits 0 and 2, so the first and third flags are true.
    const uint64_t flags = flags_member && flags_member->is_number_integer() ? json_as_uint(*flags_member).value_or(0) : 0;
    for (size_t i = 0; i < kFlagBits.size(); ++i)
        out.emplace_back(fmt::format("elite.{}", kEliteStatusFlags[i]), ((flags >> kFlagBits[i]) & 1) != 0);
    const Json* fuel = at_pointer(status, "/Fuel/FuelMain");
    out.emplace_back("elite.fuel", fuel && fuel->is_number() ? sim_tenths(fuel->get<double>()) : Json());
    out.emplace_back("elite.cargo", number_or_null(json_member(status, "Cargo"), 1.0));
    const Json* group = json_member(status, "FireGroup");
    auto whole = group && group->is_number_integer() ? json_as_uint(*group) : std::nullopt;
    out.emplace_back("elite.fire_group", whole ? Json(sim_plus_one(*whole)) : Json());
    const std::string* legal = json_member_str(status, "LegalState");
    out.emplace_back("elite.legal", legal ? Json(*legal) : Json());
    static constexpr std::array<std::string_view, 3> kPips = {"sys", "eng", "wep"};
    // The file's pips are halved: a raw 3 becomes 1.5.
    for (size_t i = 0; i < kPips.size(); ++i)
        out.emplace_back(fmt::format("elite.pips_{}", kPips[i]),
                         number_or_null(at_pointer(status, fmt::format("/Pips/{}", i)), 0.5));
    return out;
}

// Text caught half written fails to parse and gives none, and the poll task then leaves the
// published values as they were.
std::optional<SimPairs> elite_status_of(std::string_view text) {
    if (!utf8_valid(text)) return std::nullopt;
    std::optional<Json> status = json_try_parse(text);
    if (!status) return std::nullopt;
    return elite_status_parse(*status);
}

}  // namespace morvik
