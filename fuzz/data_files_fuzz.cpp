// A file of the data folder as the user, a sync tool or a damaged disk may
// leave it, read from a real file the way the host reads it at start. The
// first byte picks the file (its bit 0x80 picks a second way for some); the
// rest is its bytes. The folder is made once and emptied before each input.
//
// Besides not crashing: a file a reader cannot use is kept aside with its
// bytes (never left where the next save would replace it), and whatever the
// host writes over it, its next start reads back as written:
// - "integrations.json": an add writes the list and the ids this host does
//   not know; read again, the same list comes back and writes the same.
// - "morvik.json" (the engine was seen): once the marker is saved, a start
//   reads it as seen.
// - "surfaces.json": the paired phones read, and a phone paired after them,
//   come back from the file the pairing wrote.
// - "decks/current", beside two decks: the deck opened is the one it names,
//   and after a save the saved deck is the one the next start opens.
// - "vault.key": a start gets a key whatever the file holds, a plain key is
//   the key used, and what is sealed under it opens at the next start.
// - "keys.json": every record read is one this host could have written and
//   that the file holds; a file kept aside still gives the records it holds
//   whole (the deck carries them too), written anew at once; the records
//   read, with one more, write a file that reads back to the same records.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/tick_services.hpp"
#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "deck/deck.hpp"
#include "deck/deck_store.hpp"
#include "deck/key_memory.hpp"
#include "fuzz_support.hpp"
#include "hub/hub.hpp"
#include "hub/integrations.hpp"
#include "lan/identity.hpp"
#include "platform/key_protector.hpp"
#include "state/state.hpp"

namespace {

using namespace morvik;
namespace fs = std::filesystem;

// The folders made once: the data folder, emptied before each input, and
// beside it the account secret's folder (made by the protector) and the
// machine id it binds keys to.
struct Place {
    fs::path root;
    fs::path data;
    fs::path state;
};

const Place& place() {
    static const Place p = [] {
        std::string templ = (fs::temp_directory_path() / "morvik-data-files-XXXXXX").string();
        if (!::mkdtemp(templ.data())) fuzz::fail("cannot make a temporary folder");
        Place made{templ, fs::path(templ) / "data", fs::path(templ) / "state"};
        if (!atomic_write(made.root / "machine-id", "0123456789abcdef0123456789abcdef\n"))
            fuzz::fail("cannot write the machine id");
        return made;
    }();
    // Made after the place, so it goes first at the exit: the folder goes.
    static const struct Cleaner {
        fs::path root;
        ~Cleaner() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleaner{p.root};
    return p;
}

void data_empty() {
    std::error_code ec;
    fs::remove_all(place().data, ec);
    fs::create_directories(place().data);
}

void put(const fs::path& p, std::string_view bytes) {
    if (!atomic_write(p, bytes, 0600)) fuzz::fail("cannot write", p.c_str());
}

std::string got(const fs::path& p) {
    auto bytes = read_file(p);
    if (!bytes) fuzz::fail("cannot read back", p.c_str());
    return std::move(*bytes);
}

// The files kept aside for `name` in its folder.
std::vector<fs::path> kept_aside(const fs::path& folder, std::string_view name) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (is_unreadable_name_of(e.path().filename().string(), name)) out.push_back(e.path());
    return out;
}

// A file the reader could not use is gone from its place and kept aside
// as it was; one it used stays.
void aside_or_in_place(const fs::path& p, std::string_view bytes, bool used, const char* file) {
    const std::vector<fs::path> aside = kept_aside(p.parent_path(), p.filename().string());
    if (used) {
        if (!aside.empty()) fuzz::fail("a file the reader used was kept aside:", file);
        return;
    }
    if (fs::exists(fs::symlink_status(p))) fuzz::fail("a file the reader could not use stays where it is:", file);
    if (aside.size() != 1 || got(aside[0]) != bytes) fuzz::fail("a file kept aside lost its bytes:", file);
}

// A bare hub: these readers use its state tree and their own cells only.
HubHandle& hub() {
    static HubHandle h = [] {
        auto made = std::make_shared<IntegrationHub>();
        made->data_folder = place().data;
        made->state = state_handle_new();
        return made;
    }();
    return h;
}

// Packs as the shortcut catalogue gives them: one with a Windows app (an
// integration), one without.
const std::vector<ShortcutPackInfo>& packs() {
    static const std::vector<ShortcutPackInfo> p = {
        {"vs_code", "VS Code", "Code.exe", "code.visualstudio.com", false, std::nullopt, {"Quick open"}},
        {"logic_pro", "Logic Pro", std::nullopt, "apple.com", false, std::nullopt, {"Play"}},
    };
    return p;
}

void integrations_file(std::string_view bytes) {
    const fs::path file = place().data / "integrations.json";
    put(file, bytes);
    IntegrationHub& h = *hub();
    integrations_load(h, file, packs());
    const bool took = h.added.copy().has_value();
    aside_or_in_place(file, bytes, took, "integrations.json");
    std::vector<std::string> list = integrations_added(h, nullptr, {}, packs());
    const std::vector<std::string> kept = h.added_kept.copy();
    if (integration_set_added(h, "twitch", true, nullptr, {}, packs())) fuzz::fail("an add was refused");
    const std::string written = got(file);
    std::vector<std::string> want = integrations_added(h, nullptr, {}, packs());
    if (std::find(want.begin(), want.end(), "twitch") == want.end()) fuzz::fail("the added id is not listed");
    std::erase(list, "twitch");
    std::erase(want, "twitch");
    // The write puts the list in display order; what it holds stays.
    std::vector<std::string> sorted_list = list, sorted_want = want;
    std::sort(sorted_list.begin(), sorted_list.end());
    std::sort(sorted_want.begin(), sorted_want.end());
    if (took && sorted_list != sorted_want) fuzz::fail("an add changed the rest of the list");

    integrations_load(h, file, packs());
    if (!h.added.copy()) fuzz::fail("the file the host wrote is not read");
    if (h.added_kept.copy() != kept) fuzz::fail("the ids this host does not know were not written back");
    std::vector<std::string> again = integrations_added(h, nullptr, {}, packs());
    std::erase(again, "twitch");
    if (again != want) fuzz::fail("the list read back is not the list written");
    if (integration_set_added(h, "twitch", true, nullptr, {}, packs())) fuzz::fail("a second add was refused");
    if (got(file) != written) fuzz::fail("a second write of the same list differs");
}

void seen_marker(std::string_view bytes) {
    const fs::path file = place().data / "morvik.json";
    put(file, bytes);
    IntegrationHub& h = *hub();
    auto engine = [&](bool seen, bool snapshot) {
        h.state->with([&](StateTree& t) {
            t.engine_seen = seen;
            t.snapshot_seen = snapshot;
        });
    };
    engine(false, false);
    const bool seen = seen_marker_load(h, file);
    if (seen != h.state->with([](StateTree& t) { return t.engine_seen; })) fuzz::fail("the marker's answer and the tree differ");
    engine(seen, true);
    if (!seen_marker_save(h)) fuzz::fail("the marker has no path after a load");
    if (seen && got(file) != bytes) fuzz::fail("a marker that said seen was written over");
    engine(false, false);
    if (!seen_marker_load(h, file)) fuzz::fail("the marker written is not read as seen");
}

// The identity's files, made once and written again into each emptied folder.
const MintedIdentity& identity() {
    static const MintedIdentity id = [] {
        auto made = identity_mint();
        if (!made) fuzz::fail("cannot make an identity");
        return *made;
    }();
    return id;
}

std::vector<PairedRow> rows_without(std::vector<PairedRow> rows, std::string_view fp) {
    std::erase_if(rows, [&](const PairedRow& r) { return r.fp == fp; });
    return rows;
}

bool same_rows(const std::vector<PairedRow>& a, const std::vector<PairedRow>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PairedRow& x, const PairedRow& y) {
        return x.fp == y.fp && x.nickname == y.nickname && x.paired_at == y.paired_at;
    });
}

void surfaces_file(std::string_view bytes) {
    const fs::path file = place().data / std::string(kSurfacesFile);
    put(place().data / std::string(kIdentityCertFile), identity().cert_der);
    put(place().data / std::string(kIdentityKeyFile), identity().key_der);
    put(file, bytes);
    auto first = load_identity(place().data);
    if (!first) fuzz::fail("a paired devices file stopped the start");
    const std::vector<PairedRow> read = paired_list(**first);
    aside_or_in_place(file, bytes, fs::exists(file), "surfaces.json");
    if (!fs::exists(file) && !read.empty()) fuzz::fail("phones were read from a file kept aside");
    const std::string fp(64, 'a');
    if (!paired_add(**first, fp, "Phone \xE2\x80\x94 kitchen")) fuzz::fail("a pairing was not written");
    auto again = load_identity(place().data);
    if (!again) fuzz::fail("the paired devices written stopped the start");
    const std::vector<PairedRow> back = paired_list(**again);
    if (!same_rows(back, paired_list(**first))) fuzz::fail("the paired devices read back are not those written");
    if (!same_rows(rows_without(back, fp), rows_without(read, fp))) fuzz::fail("a pairing lost another phone");
}

Deck deck_named(std::string id, std::string name) {
    auto d = deck_read(Json{{"schema", 2}, {"deck_id", std::move(id)}, {"name", std::move(name)}, {"pages", Json::array()}});
    if (!d) fuzz::fail("a deck does not read");
    return *d;
}

// Two decks as saves leave them, written again into each emptied folder.
const std::vector<std::pair<std::string, std::string>>& deck_files() {
    static const std::vector<std::pair<std::string, std::string>> files = [] {
        data_empty();
        std::vector<std::pair<std::string, std::string>> out;
        for (const char* id : {"dk_one", "dk_two"}) {
            Deck d = deck_named(id, id);
            if (!deck_save(place().data, d)) fuzz::fail("a deck was not saved");
            const std::string name = std::string(id) + ".json";
            out.emplace_back(name, got(place().data / "decks" / name));
        }
        return out;
    }();
    return files;
}

std::optional<std::string> opened_id(const fs::path& data, const char* when) {
    auto loaded = decks_load(data);
    if (!loaded) fuzz::fail("the deck store stopped the start", when);
    if (!*loaded) return std::nullopt;
    return (*loaded)->deck_id;
}

void decks_current(std::string_view bytes, bool save_first) {
    const auto& files = deck_files();
    data_empty();
    const fs::path decks = place().data / "decks";
    fs::create_directories(decks);
    for (const auto& [name, text] : files) put(decks / name, text);
    const fs::path current = decks / "current";
    put(current, bytes);
    if (!save_first) {
        const std::optional<std::string> opened = opened_id(place().data, "at the first read");
        if (opened && *opened != trim_space(bytes)) fuzz::fail("a deck opened that `current` does not name:", opened->c_str());
        aside_or_in_place(current, bytes, fs::exists(current), "decks/current");
    }
    Deck two = deck_named("dk_two", "Two");
    if (auto saved = deck_save(place().data, two); !saved)
        fuzz::fail("a save over `current` failed:", error_chain_text(saved.error()).c_str());
    if (opened_id(place().data, "after a save") != "dk_two") fuzz::fail("the deck saved is not the one opened next");
    const std::vector<fs::path> aside = kept_aside(decks, "current");
    if (aside.size() > 1 || (aside.size() == 1 && got(aside[0]) != bytes)) fuzz::fail("a `current` kept aside lost its bytes");
}

// The account-bound wrap, its secret kept in the folder made once.
KeyProtector& protector() {
    static AccountKeyProtector p(place().state, place().root / "machine-id", std::nullopt, place().root / "none");
    return p;
}

void vault_key(std::string_view bytes) {
    const fs::path file = place().data / "vault.key";
    put(file, bytes);
    vault_key_forget_for_tests();
    if (auto loaded = vault_key_load(place().data, protector()); !loaded)
        fuzz::fail("a key file stopped the start:", error_chain_text(loaded.error()).c_str());
    // A plain key of the right size is the key used.
    if (bytes.size() == 5 + kVaultKeySize && bytes.starts_with("MKK1P")) {
        VaultKey plain{};
        std::copy(bytes.begin() + 5, bytes.end(), plain.begin());
        auto sealed = vault_seal(plain, "probe");
        if (!sealed) fuzz::fail("cannot seal");
        auto opened = vault_open(*sealed);
        if (!opened || *opened != "probe") fuzz::fail("a plain key file's key is not the key used");
    }
    const std::vector<fs::path> aside = kept_aside(place().data, "vault.key");
    if (aside.size() > 1 || (aside.size() == 1 && got(aside[0]) != bytes)) fuzz::fail("a key kept aside lost its bytes");
    const fs::path probe = place().data / "probe.json";
    if (!vault_save(probe, "{\"x\": 1}")) fuzz::fail("cannot save under the key");
    vault_key_forget_for_tests();
    if (!vault_key_load(place().data, protector())) fuzz::fail("the key file written stopped the next start");
    auto opened = vault_open(got(probe));
    vault_key_forget_for_tests();
    if (!opened || *opened != "{\"x\": 1}") fuzz::fail("what was sealed does not open at the next start");
}

// Each record of the records' text is one this host writes, and the file's
// bytes hold each of its fields as a JSON text (unless they hold an escape,
// which may spell a field another way): what is read from a damaged file
// comes from it, never made up.
void records_from(std::string_view text, std::string_view bytes) {
    auto doc = json_try_parse(text);
    const Json* held = doc && doc->is_object() ? json_member(*doc, "held") : nullptr;
    if (!held || !held->is_array()) fuzz::fail("the records' text does not read");
    const bool escaped = bytes.find('\\') != std::string_view::npos;
    for (const Json& r : *held) {
        if (!r.is_array() || r.size() != 3 || !r[0].is_string() || !r[1].is_string() || !r[2].is_string())
            fuzz::fail("a record of the wrong shape");
        const std::string kind = r[0].get<std::string>(), slug = r[1].get<std::string>(), holder = r[2].get<std::string>();
        if (!key_kind_ok(kind) || !key_slug_ok(slug) || !key_holder_ok(holder))
            fuzz::fail("a record this host never writes:", json_dump(r).c_str());
        if (escaped) continue;
        const std::string line = "[\"" + kind + "\", \"" + slug + "\", \"" + holder + "\"]";
        auto quoted = [&](const std::string& field) { return bytes.find("\"" + field + "\"") != std::string_view::npos; };
        if (!quoted(kind) || !quoted(slug) || !quoted(holder)) fuzz::fail("a record the file does not hold:", line.c_str());
    }
}

void keys_file(std::string_view bytes) {
    const fs::path file = place().data / "keys.json";
    put(file, bytes);
    key_memory_reset_for_tests();
    const std::string none = key_memory_text();
    key_memory_load(file);
    const std::string read = key_memory_text();
    const bool used = fs::exists(file);
    aside_or_in_place(file, bytes, used, "keys.json");
    records_from(read, bytes);
    // What a file kept aside still held is in its place again before any
    // name is keyed: the next start finds it whatever happens meanwhile.
    if (!used && read != none) {
        if (!key_memory_save_now()) fuzz::fail("the records kept from a file set aside were not written");
        if (!fs::exists(file) || got(file) != read) fuzz::fail("the records kept from a file set aside are not its text");
    }
    // A new name keeps its slug: one more record, written (none when the
    // file already held it).
    (void)key_memory_holder("obs.scene", "new_scene", [] { return std::optional<std::string>(""); });
    if (!key_memory_save_now()) fuzz::fail("the records were not written");
    const std::string held = key_memory_text();
    if (held != read && got(file) != held) fuzz::fail("the file written is not the records' text");
    key_memory_reset_for_tests();
    key_memory_load(file);
    if (!fs::exists(file)) fuzz::fail("the records written were kept aside");
    if (key_memory_text() != held) fuzz::fail("the records read back are not those written");
    key_memory_reset_for_tests();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool second_way = (data[0] & 0x80) != 0;
    switch ((data[0] & 0x7f) % 6) {
        case 0: data_empty(); integrations_file(bytes); break;
        case 1: data_empty(); seen_marker(bytes); break;
        case 2: data_empty(); surfaces_file(bytes); break;
        case 3: decks_current(bytes, second_way); break;
        case 4: data_empty(); vault_key(bytes); break;
        default: data_empty(); keys_file(bytes); break;
    }
    return 0;
}
