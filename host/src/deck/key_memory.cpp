#include "deck/key_memory.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <condition_variable>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread_group.hpp"
#include "core/vault.hpp"
#include "deck/deck_names.hpp"

namespace morvik {

namespace {

constexpr std::string_view kTag = "keys";
constexpr std::size_t kKindMost = 64;
constexpr std::size_t kHolderChars = 8;
constexpr std::size_t kSlugMost = 48;
// A write that failed is tried again after this, doubling up to the most.
constexpr auto kRetryFirst = std::chrono::seconds(1);
constexpr auto kRetryMost = std::chrono::seconds(30);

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
    uint64_t passed = 0;   // `changes` as last seen by the saver
    std::condition_variable_any changed;
    // Said once a run: every record is in use and a new slug is not remembered.
    bool told_full = false;
    std::optional<std::filesystem::path> path;
};

// Never destroyed: a saver thread still waiting on it when the process ends
// (a hub a test let go without its stop) would otherwise hold the exit in the
// destruction of the condition it waits on.
Memory& memory() {
    static Memory* m = new Memory;
    return *m;
}

// Why the last write failed, as told; empty after one that worked. Only the
// saver's thread and the stop write, one after the other.
std::string& last_failure() {
    static std::string told;
    return told;
}

std::string record_key(std::string_view kind, std::string_view slug) {
    std::string k(kind);
    k += ' ';
    k += slug;
    return k;
}

using RecordRow = std::array<std::string, 3>;

// What a file's text gave: its records, oldest first, and what kept the rest
// from being read (none when the text is the file's whole shape).
struct Parsed {
    std::vector<RecordRow> records;
    std::optional<std::string> problem;
};

constexpr std::string_view kRule = "it must be an object whose \"held\" is a list of [kind, slug, holder]";

// One record as the file holds it; none when `e` is not [text, text, text].
std::optional<RecordRow> record_of(const Json& e) {
    if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_string() || !e[2].is_string())
        return std::nullopt;
    return RecordRow{e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>()};
}

// A record this host would never write names nothing it keys: passed over.
bool record_usable(const RecordRow& r) { return key_kind_ok(r[0]) && key_slug_ok(r[1]) && key_holder_ok(r[2]); }

// The records of a file's text. A damaged file loses only what is damaged:
// a record of the wrong shape costs that record, and a text that is no
// longer JSON (cut short, a crash's zero-filled tail, a line mangled) gives
// the records of the lines that still read as one, as the host writes one
// record a line.
Parsed records_parse(std::string_view text) {
    Parsed out;
    // A crash can leave the file's end zero-filled: the text before is read.
    std::string_view body = text;
    while (!body.empty() && (body.back() == '\0' || body.back() == '\n' || body.back() == ' ' || body.back() == '\r' ||
                             body.back() == '\t'))
        body.remove_suffix(1);
    const std::size_t zeros = static_cast<std::size_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(body.size()), text.end(), '\0'));
    std::size_t bad = 0;
    Result<Json> doc = plain_json_read(body);
    const Json* held = doc && doc->is_object() ? json_member(*doc, "held") : nullptr;
    if (held && held->is_array()) {
        for (const Json& e : *held) {
            std::optional<RecordRow> r = record_of(e);
            if (!r) ++bad;
            else if (record_usable(*r)) out.records.push_back(std::move(*r));
        }
        if (bad == 0 && zeros == 0) return out;
        std::string why;
        if (bad) why = fmt::format("holds {} record{} not of the shape [kind, slug, holder]", bad, bad == 1 ? "" : "s");
        if (zeros) why += fmt::format("{}ends in {} zero byte{}", why.empty() ? "" : " and ", zeros, zeros == 1 ? "" : "s");
        out.problem = fmt::format("{}, so the {} record{} read from it {} used", why, out.records.size(),
                                  out.records.size() == 1 ? "" : "s", out.records.size() == 1 ? "is" : "are");
        return out;
    }
    std::string why = doc ? fmt::format("can't be used: {}", kRule) : doc.error().message();
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = trim_space(body.substr(start, end - start));
        start = end + 1;
        if (line.ends_with(',')) line.remove_suffix(1);
        if (!line.starts_with('[') || !line.ends_with(']')) continue;
        Result<Json> one = plain_json_read(line);
        if (!one) continue;
        if (std::optional<RecordRow> r = record_of(*one); r && record_usable(*r)) out.records.push_back(std::move(*r));
    }
    if (out.records.empty())
        out.problem = fmt::format("{}, and the keys of names that share a slug are chosen again", why);
    else
        out.problem = fmt::format("{}, so only the {} record{} still read from its lines {} used", why,
                                  out.records.size(), out.records.size() == 1 ? "" : "s",
                                  out.records.size() == 1 ? "is" : "are");
    return out;
}

// Makes room for one more record; false when every record is in use.
bool room_for_one(Memory& m) {
    if (m.records.size() < kKeyMemoryMost) return true;
    if (m.idle.empty()) return false;
    auto oldest = m.idle.begin();
    m.records.erase(oldest->second);
    m.idle.erase(oldest);
    ++m.changes;
    return true;
}

// A record met in this run: in use from now on and, the first time, the
// newest by age, so the records that go to make room are those used longest
// ago rather than those made first.
const std::string& record_use(Memory& m, Record& r) {
    if (!r.live) {
        m.idle.erase(r.age);
        r.live = true;
        r.age = m.next_age++;
        ++m.changes;
        m.changed.notify_all();
    }
    return r.holder;
}

void record_add(Memory& m, std::string key, std::string holder) {
    m.records.emplace(std::move(key), Record{std::move(holder), m.next_age++, true});
    ++m.changes;
    m.changed.notify_all();
}

}  // namespace

bool key_kind_ok(std::string_view kind) {
    if (kind.empty() || kind.size() > kKindMost) return false;
    for (char c : kind)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
    return true;
}

bool key_holder_ok(std::string_view holder) {
    if (holder.empty()) return true;
    if (holder.size() != kHolderChars) return false;
    for (char c : holder)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// A slug as `slug` gives one: what the file may hold as a plain segment.
bool key_slug_ok(std::string_view s) {
    return is_short_id(s, kSlugMost) && s.front() != '_' && s.back() != '_' && s.find("__") == std::string_view::npos;
}

std::optional<std::string> key_memory_holder(std::string_view kind, std::string_view slug,
                                             const std::function<std::optional<std::string>()>& decide) {
    Memory& m = memory();
    std::lock_guard lk(m.mu);
    std::string key = record_key(kind, slug);
    if (auto it = m.records.find(key); it != m.records.end()) return record_use(m, it->second);
    std::optional<std::string> holder = decide();
    if (!holder) return std::nullopt;
    if (!room_for_one(m)) {
        // What the list would decide is not remembered, so it could change
        // with the next list: every name of the slug keys by its whole name.
        if (!m.told_full)
            logf(kTag,
                 "the {} records of which names hold their keys are all in use; names of a slug not held yet get "
                 "keys made from their whole names until records free up",
                 kKeyMemoryMost);
        m.told_full = true;
        return std::string();
    }
    record_add(m, std::move(key), *holder);
    return holder;
}

std::optional<std::string> key_memory_find(std::string_view kind, std::string_view slug) {
    Memory& m = memory();
    std::lock_guard lk(m.mu);
    if (auto it = m.records.find(record_key(kind, slug)); it != m.records.end()) return record_use(m, it->second);
    return std::nullopt;
}

std::string key_memory_adopt(std::string_view kind, std::string_view slug, std::string_view holder) {
    Memory& m = memory();
    std::lock_guard lk(m.mu);
    std::string key = record_key(kind, slug);
    if (auto it = m.records.find(key); it != m.records.end()) return record_use(m, it->second);
    (void)room_for_one(m);
    record_add(m, std::move(key), std::string(holder));
    return std::string(holder);
}

std::vector<std::string> key_memory_slugs_headed(std::string_view kind, std::string_view head) {
    Memory& m = memory();
    std::vector<std::string> out;
    std::lock_guard lk(m.mu);
    for (const auto& [key, r] : m.records) {
        if (key.size() <= kind.size() || !key.starts_with(kind) || key[kind.size()] != ' ') continue;
        std::string_view s = std::string_view(key).substr(kind.size() + 1);
        if (s.starts_with(head)) out.emplace_back(s);
    }
    return out;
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
    // The check reads the records once: a file kept aside still gives those
    // it holds whole, and its bytes stay beside it as they were.
    Parsed parsed;
    VaultRead read = plain_file_read(
        path,
        [&parsed](std::string_view text) -> std::optional<std::string> {
            parsed = records_parse(text);
            return parsed.problem;
        },
        kTag, kKeyMemoryFileMax);
    std::vector<RecordRow>& loaded = parsed.records;
    std::lock_guard lk(m.mu);
    m.records.clear();
    m.idle.clear();
    m.next_age = 0;
    m.told_full = false;
    // A file holding more than this host keeps (written by hand) gives its
    // newest records.
    const std::size_t skip = loaded.size() > kKeyMemoryMost ? loaded.size() - kKeyMemoryMost : 0;
    for (std::size_t i = skip; i < loaded.size(); ++i) {
        auto& [kind, slug, holder] = loaded[i];
        const uint64_t age = m.next_age++;
        auto [it, added] = m.records.emplace(record_key(kind, slug), Record{std::move(holder), age, false});
        if (added) m.idle.emplace(age, it->first);
    }
    m.changes = m.written = m.passed = 0;
    // What was read from a file kept aside is written anew at once.
    if (read.kept_as && !m.records.empty()) m.changes = 1;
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
    std::string& told = last_failure();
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

void key_memory_saver_start(ThreadGroup& threads, std::function<void()> changed) {
    threads.start("keys", [changed = std::move(changed)](std::stop_token stop) {
        Memory& m = memory();
        auto retry = std::chrono::steady_clock::duration(kRetryFirst);
        for (;;) {
            {
                std::unique_lock lk(m.mu);
                if (!m.changed.wait(lk, stop, [&] { return m.changes != m.passed; })) break;
            }
            // A list keys its names in one go: they are written together.
            if (!sleep_unless_stopped(stop, kKeyMemorySaveGather)) break;
            {
                std::lock_guard lk(m.mu);
                m.passed = m.changes;
            }
            const bool saved = key_memory_save_now();
            if (changed) changed();
            if (saved) retry = kRetryFirst;
            else retry = std::min<std::chrono::steady_clock::duration>(retry * 2, kRetryMost);
            if (!sleep_unless_stopped(stop, saved ? std::chrono::steady_clock::duration(kKeyMemorySaveSpacing) : retry))
                break;
            if (!saved) {
                // Tried again even when nothing new came.
                std::lock_guard lk(m.mu);
                if (m.changes != m.written) m.passed = m.changes - 1;
            }
        }
        key_memory_save_now();
    });
}

bool key_memory_final_save() {
    Memory& m = memory();
    if (key_memory_save_now()) return true;
    std::size_t count = 0;
    std::optional<std::filesystem::path> path;
    {
        std::lock_guard lk(m.mu);
        count = m.records.size();
        path = m.path;
    }
    const std::string why = last_failure();
    logf(kTag, "the stop could not write which names hold their keys ({} record{}) to {}: {}", count,
         count == 1 ? "" : "s", path ? display_path(*path) : std::string("keys.json"), log_escape(why));
    return false;
}

void key_memory_reset_for_tests() {
    Memory& m = memory();
    std::lock_guard lk(m.mu);
    m.records.clear();
    m.idle.clear();
    m.next_age = 0;
    m.changes = m.written = m.passed = 0;
    m.told_full = false;
    m.path.reset();
}

}  // namespace morvik
