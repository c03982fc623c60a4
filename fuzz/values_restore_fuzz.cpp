// values.json as a hand edit, another tool or an older host may leave it,
// read at the start the way the host reads it: through the vault (its check,
// and the seal in place while a key is loaded), then the restore; and, when
// it was sealed, read again at the next start. The first byte's low bit says
// whether the vault's key is loaded; the rest is the file.
//
// Besides not crashing: what the check passes the restore reads (a file is
// sealed only when its values were kept); a file the restore cannot read is
// never sealed, at its place or where it is kept aside; the values kept are
// the members the host's JSON reader reads in the file (the last of a name
// written twice), every such member is kept, the log's count is theirs, and
// what was dropped or written twice is told once; and the next start
// keeps the same ones from the sealed file.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/vault.hpp"
#include "fuzz_support.hpp"
#include "platform/key_protector.hpp"
#include "state/state.hpp"
#include "state/values.hpp"

namespace {

using namespace morvik;
namespace fs = std::filesystem;

std::vector<std::string> g_lines;

void keep_line(std::string_view line, void*) { g_lines.emplace_back(line); }

struct Folders {
    fs::path data, keys;
};

const Folders& folders() {
    static const Folders made = [] {
        char pattern[] = "/tmp/values_restore_fuzz.XXXXXX";
        const char* root = ::mkdtemp(pattern);
        if (!root) fuzz::fail("no temporary folder");
        Folders f{fs::path(root) / "data", fs::path(root) / "keys"};
        fs::create_directories(f.data);
        fs::create_directories(f.keys);
        log_set_sink(keep_line, nullptr);
        return f;
    }();
    return made;
}

void key_loaded(bool loaded) {
    if (vault_key_loaded() == loaded) return;
    if (!loaded) {
        vault_key_forget_for_tests();
        return;
    }
    AccountKeyProtector protector(folders().keys / "state");
    if (!vault_key_load(folders().keys, protector)) fuzz::fail("the vault's key could not be loaded");
}

bool kept_line() {
    for (const std::string& line : g_lines)
        if (line.find("variables kept from before") != std::string::npos) return true;
    return false;
}

// How many lines hold `text`.
size_t lines_with(std::string_view text) {
    size_t n = 0;
    for (const std::string& line : g_lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// The count the restore's line gives.
std::optional<size_t> kept_count() {
    constexpr std::string_view kTail = " variables kept from before";
    for (const std::string& line : g_lines) {
        const size_t at = line.find(kTail);
        if (at == std::string::npos) continue;
        const size_t from = line.rfind(' ', at - 1);
        return std::stoul(line.substr(from + 1, at - from - 1));
    }
    return std::nullopt;
}

// One start: the restore of the file, its saver stopped at once. The saved
// values the tree holds then, or none when the restore kept nothing.
std::optional<Json> start(const fs::path& file) {
    g_lines.clear();
    StateHandle state = state_handle_new();
    { std::jthread saver = vars_restore_with(state, file, std::chrono::hours(1)); }
    if (!kept_line()) return std::nullopt;
    Json kept = state->with([](StateTree& t) { return vars_collect(t); });
    // Told once each, and the count is of the values held.
    if (kept_count() != kept.size()) fuzz::fail("the log's count differs from the values kept");
    if (lines_with("more than once") > 1) fuzz::fail("names written twice were told more than once");
    if (lines_with("no saved variable") > 1) fuzz::fail("dropped members were told more than once");
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Folders& f = folders();
    key_loaded(data[0] & 1);
    for (const auto& entry : fs::directory_iterator(f.data)) fs::remove_all(entry.path());
    const fs::path file = f.data / "values.json";
    if (!write_whole_file(file, bytes)) fuzz::fail("values.json could not be written");
    const bool came_sealed = is_sealed(bytes);

    const std::optional<Json> kept = start(file);
    const std::string now = read_file(file).value_or("");
    const bool sealed_now = !came_sealed && fs::exists(file) && is_sealed(now);
    if (sealed_now && !kept) fuzz::fail("the check passed a file the restore did not read, and it was sealed");
    if (!kept && !came_sealed)
        for (const auto& entry : fs::directory_iterator(f.data))
            if (is_sealed(read_file(entry.path()).value_or(""))) fuzz::fail("a file the restore could not read was sealed");
    if (!kept) return 0;

    // The values kept are members of the file as the host's reader reads it.
    // The vault reads past an editor's byte order mark, as the reader is handed the text.
    std::string_view text = bytes;
    text = text_past_bom(text);
    auto doc = plain_json_read(text);
    if (!doc || !doc->is_object()) fuzz::fail("the restore kept values from a file the host's reader refuses");
    for (const auto& [key, value] : kept->items()) {
        const Json* read = json_member(*doc, key);
        if (!read || *read != value) fuzz::fail("a value kept differs from the file's", key.c_str());
    }
    // And every member the reader reads as a saved variable is kept: of a
    // name written twice the restore keeps what the reader reads, the last.
    StateTree empty = state_new();
    for (const auto& [key, value] : doc->items()) {
        if (kept->contains(key)) continue;
        const bool kind = (key.starts_with("var.") && value.is_number()) || (key.starts_with("text.") && value.is_string());
        if (kind && user_key_store(empty, key, value).value_or(false))
            fuzz::fail("a member the host's reader reads as a saved variable was not kept", key.c_str());
    }
    if (!sealed_now) return 0;
    const std::optional<Json> again = start(file);
    if (!again) fuzz::fail("the next start could not read the file sealed at this one");
    if (*again != *kept) fuzz::fail("the next start kept other values from the sealed file");
    return 0;
}
