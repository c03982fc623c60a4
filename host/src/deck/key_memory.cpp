#include "deck/key_memory.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/thread_group.hpp"
#include "core/vault.hpp"
#include "deck/deck_names.hpp"

namespace morvik {

namespace {

constexpr std::string_view kTag = "keys";
constexpr std::size_t kKindMost = 64;
constexpr std::size_t kHolderChars = 8;
// Changes are written this long after they come, so a list of many new
// names costs one write.
constexpr auto kSavePause = std::chrono::seconds(1);

struct Record {
    std::string holder;
    uint64_t age = 0;
    // Used by a list since the start: never the one to make room.
    bool live = false;
};

struct Memory {
    std::mutex mu;
    // By kind, a blank (in no kind or slug), then the slug.
    std::unordered_map<std::string, Record> records;
    // The records no list used since the start, oldest first: the ones that
    // make room, each found without a walk of the rest.
    std::map<uint64_t, std::string> idle;
    uint64_t next_age = 0;
    uint64_t changes = 0;  // moves with every change
    uint64_t written = 0;  // `changes` as last written
    std::optional<std::filesystem::path> path;
};

Memory& memory() {
    static Memory m;
    return m;
}

std::string record_key(std::string_view kind, std::string_view slug) {
    std::string k(kind);
    k += ' ';
    k += slug;
    return k;
}

bool kind_ok(std::string_view kind) {
    if (kind.empty() || kind.size() > kKindMost) return false;
    for (char c : kind)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
    return true;
}

bool holder_ok(std::string_view holder) {
    if (holder.empty()) return true;
    if (holder.size() != kHolderChars) return false;
    for (char c : holder)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// A slug as `slug` gives one: what the file may hold as a plain segment.
bool slug_ok(std::string_view s) {
    return is_short_id(s, 48) && s.front() != '_' && s.back() != '_' && s.find("__") == std::string_view::npos;
}

// The records of a file's text, oldest first; an error when it is not
// the file's shape.
Result<std::vector<std::array<std::string, 3>>> records_parse(std::string_view text) {
    Result<Json> doc = plain_json_read(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    constexpr std::string_view kRule =
        "can't be used: it must be an object whose \"held\" is a list of [kind, slug, holder]";
    const Json* held = doc->is_object() ? json_member(*doc, "held") : nullptr;
    if (!held || !held->is_array()) return fail(std::string(kRule));
    std::vector<std::array<std::string, 3>> out;
    for (const Json& e : *held) {
        if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_string() || !e[2].is_string())
            return fail(std::string(kRule));
        std::array<std::string, 3> r{e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>()};
        // A record this host would never write names nothing it keys.
        if (kind_ok(r[0]) && slug_ok(r[1]) && holder_ok(r[2])) out.push_back(std::move(r));
    }
    return out;
}

// Makes room for one more record; false when every record is in use.
bool room_for_one(Memory& m) {
    if (m.records.size() < kKeyMemoryMost) return true;
    if (m.idle.empty()) return false;
    auto oldest = m.idle.begin();
    m.records.erase(oldest->second);
    m.idle.erase(oldest);
    return true;
}

}  // namespace

std::optional<std::string> key_memory_holder(std::string_view kind, std::string_view slug,
                                             const std::function<std::optional<std::string>()>& decide) {
    Memory& m = memory();
    std::lock_guard lk(m.mu);
    std::string key = record_key(kind, slug);
    if (auto it = m.records.find(key); it != m.records.end()) {
        if (!it->second.live) {
            m.idle.erase(it->second.age);
            it->second.live = true;
        }
        return it->second.holder;
    }
    std::optional<std::string> holder = decide();
    if (!holder) return std::nullopt;
    if (room_for_one(m)) {
        m.records.emplace(std::move(key), Record{*holder, m.next_age++, true});
        ++m.changes;
    }
    return holder;
}

std::string key_memory_text() {
    Memory& m = memory();
    std::vector<std::pair<uint64_t, const std::pair<const std::string, Record>*>> by_age;
    std::lock_guard lk(m.mu);
    by_age.reserve(m.records.size());
    for (const auto& r : m.records) by_age.emplace_back(r.second.age, &r);
    std::sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // One record a line, oldest first: what makes room at the next start
    // too. Kinds, slugs and tags are plain ASCII, never escaped.
    std::string out = "{\"held\": [";
    bool first = true;
    for (const auto& [age, r] : by_age) {
        const std::string& key = r->first;
        const std::size_t blank = key.find(' ');
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += fmt::format("[\"{}\", \"{}\", \"{}\"]", key.substr(0, blank), key.substr(blank + 1), r->second.holder);
    }
    out += first ? "]}\n" : "\n]}\n";
    return out;
}

void key_memory_load(const std::filesystem::path& path) {
    Memory& m = memory();
    VaultRead read = plain_file_read(
        path,
        [](std::string_view text) -> std::optional<std::string> {
            auto r = records_parse(text);
            if (r) return std::nullopt;
            return r.error().message();
        },
        kTag, kKeyMemoryFileMax, " and the keys of names that share a slug are chosen again");
    std::vector<std::array<std::string, 3>> loaded;
    if (read.bytes)
        if (auto r = records_parse(*read.bytes)) loaded = std::move(*r);
    std::lock_guard lk(m.mu);
    m.records.clear();
    m.idle.clear();
    m.next_age = 0;
    // A file holding more than this host keeps (written by hand) gives its
    // newest records.
    const std::size_t skip = loaded.size() > kKeyMemoryMost ? loaded.size() - kKeyMemoryMost : 0;
    for (std::size_t i = skip; i < loaded.size(); ++i) {
        auto& [kind, slug, holder] = loaded[i];
        const uint64_t age = m.next_age++;
        auto [it, added] = m.records.emplace(record_key(kind, slug), Record{std::move(holder), age, false});
        if (added) m.idle.emplace(age, it->first);
    }
    m.changes = m.written = 0;
    m.path = path;
}

bool key_memory_save_now() {
    Memory& m = memory();
    std::optional<std::filesystem::path> path;
    uint64_t changes = 0;
    {
        std::lock_guard lk(m.mu);
        if (!m.path || m.changes == m.written) return true;
        path = m.path;
        changes = m.changes;
    }
    const std::string text = key_memory_text();
    Status saved;
    if (auto refused = save_refusal(*path)) saved = fail(std::move(*refused));
    else if (text.size() > kKeyMemoryFileMax)
        saved = fail(fmt::format("it would take {}, more than {} may hold", size_text(text.size()), display_path(*path)));
    else saved = atomic_write(*path, text, 0600);
    static std::string told;
    if (!saved) {
        std::string why = error_chain_text(saved.error());
        if (why != told) logf(kTag, "couldn't save which names hold their keys: {}", log_escape(why));
        told = std::move(why);
        return false;
    }
    told.clear();
    std::lock_guard lk(m.mu);
    m.written = changes;
    return true;
}

void key_memory_saver_start(ThreadGroup& threads) {
    threads.start("keys", [](std::stop_token stop) {
        // Each pass writes what changed; the stop writes a last time.
        while (sleep_unless_stopped(stop, kSavePause)) key_memory_save_now();
        key_memory_save_now();
    });
}

void key_memory_reset_for_tests() {
    Memory& m = memory();
    std::lock_guard lk(m.mu);
    m.records.clear();
    m.idle.clear();
    m.next_age = 0;
    m.changes = m.written = 0;
    m.path.reset();
}

}  // namespace morvik
