#include "state/values.hpp"

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/fsutil.hpp"
#include "core/json_peer.hpp"
#include "core/json_sink.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"

namespace morvik {

namespace fs = std::filesystem;

namespace {

// Far above what buttons set: a larger file is kept aside unread.
constexpr std::uintmax_t kValuesFileMax = std::uintmax_t{64} << 20;
// What the saver writes always fits under the cap, sealed; a sealed file
// under the cap never holds more than the bound.
static_assert(kSavedValuesTextMost + kSealedMagic.size() + kGcmNonceSize + kGcmTagSize == kValuesFileMax);

// "64.0 MiB (67108833 bytes)": a size near a bound, where the rounded text
// alone would read the same on both sides of it.
std::string size_and_bytes(std::uintmax_t n) {
    const std::string rounded = size_text(n);
    return n < 1024 ? rounded : fmt::format("{} ({} bytes)", rounded, n);
}

// Walks the members of a saved set's text without building it: each member
// of the object goes to `take` in the file's order, with its value when it
// is of the kind the restore takes (a number for a "var." key, a text for a
// "text." key) and none when it is not; nested values are read past, never
// built. The text is JSON as the host's reader takes it (checked by the
// caller for its nesting).
template <class Take>
class SavedSetWalk : public nlohmann::json_sax<Json> {
public:
    explicit SavedSetWalk(Take& take) : take_(take) {}
    bool object = false;  // the text is one JSON object

    bool null() override { return other(); }
    bool boolean(bool) override { return other(); }
    bool number_integer(number_integer_t n) override { return number(Json(n)); }
    bool number_unsigned(number_unsigned_t n) override { return number(Json(n)); }
    bool number_float(number_float_t n, const string_t&) override { return number(Json(n)); }
    bool string(string_t& s) override {
        if (depth_ != 1) return true;
        if (key_.starts_with("text.")) return take_(key_, std::optional<Json>(Json(std::move(s))));
        return take_(key_, std::optional<Json>());
    }
    bool binary(binary_t&) override { return other(); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) object = true;
        if (depth_ == 1 && !other()) return false;
        ++depth_;
        return true;
    }
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override {
        if (depth_ == 1 && !other()) return false;
        return ++depth_, true;
    }
    bool end_array() override { return --depth_, true; }
    bool key(string_t& k) override {
        if (depth_ == 1) key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // A member's value of a kind no saved variable holds.
    bool other() { return depth_ == 1 ? take_(key_, std::optional<Json>()) : true; }
    bool number(Json&& n) {
        if (depth_ != 1) return true;
        if (key_.starts_with("var.")) return take_(key_, std::optional<Json>(std::move(n)));
        return take_(key_, std::optional<Json>());
    }

    Take& take_;
    int depth_ = 0;
    std::string key_;
};

// Walks `text` (see `SavedSetWalk`); false when it is not JSON as the host
// reads it. `object` tells whether it is one object.
template <class Take>
bool saved_set_walk(std::string_view text, Take take, bool& object) {
    text = text_past_bom(text);
    // nlohmann's reader stops at a NUL byte as at the end of the text: a
    // file holding one is damaged, as every reader of the host takes it, not
    // read up to it (and sealed without what came after).
    if (text.find('\0') != std::string_view::npos || json_text_depth(text) > kJsonMaxDepth) return false;
    // Half a surrogate pair reads as U+FFFD, as every JSON reader of the
    // host takes it: a text cut inside an emoji by another tool costs that
    // character, not the file. Only such a text is copied to be mended.
    const std::optional<std::string> mended = json_peer_text_mended(text);
    if (mended) text = *mended;
    SavedSetWalk<Take> walk(take);
    bool read = false;
    try {
        read = Json::sax_parse(text.begin(), text.end(), &walk, nlohmann::detail::input_format_t::json, true, false);
    } catch (...) {
        read = false;
    }
    object = walk.object;
    return read;
}

// The vault's check of the file's plain bytes: JSON holding one object, and
// no more saved values than the host keeps (a file written by hand or by an
// older host). Read through once without building anything.
std::optional<std::string> values_check(std::string_view bytes) {
    size_t count = 0, members = 0;
    bool object = false;
    // A name written twice counts once, by its last member, as the restore
    // keeps it.
    std::unordered_map<std::string, size_t> sizes;
    const bool json = saved_set_walk(
        bytes,
        [&](const std::string& key, std::optional<Json>&& value) {
            const size_t size = value ? saved_entry_size(key, *value) : 0;
            auto [at, first] = sizes.try_emplace(key, size);
            if (!first) {
                count -= at->second > 0 ? 1 : 0;
                members -= at->second;
                at->second = size;
            }
            count += size > 0 ? 1 : 0;
            members += size;
            return true;
        },
        object);
    // Only a file that is not JSON is read whole, for the reader's words;
    // the walk alone decides, as the restore reads by it.
    if (!json) return plain_json_object(bytes).value_or("is not valid JSON");
    if (!object) return "can't be used: it must be a JSON object ({ ... })";
    if (count > kSavedValuesMost || members + 1 > kSavedValuesTextMost)
        return fmt::format("holds {} saved variables taking {}, more than the host keeps: {} of them, {}", count,
                           size_and_bytes(members + 1), kSavedValuesMost, size_and_bytes(kSavedValuesTextMost));
    return std::nullopt;
}

// The saved values' text as the saver writes it, straight from the tree
// (the caller holds the state lock): one compact JSON object, members in
// key order ("text." before "var.").
std::string saved_values_text(const StateTree& t) {
    std::string out;
    out.reserve(t.saved_bytes + 2);
    out += '{';
    for (std::string_view prefix : {std::string_view("text."), std::string_view("var.")}) {
        for (auto it = t.values.lower_bound(prefix);
             it != t.values.end() && std::string_view(it->first).starts_with(prefix); ++it) {
            if (it->second.is_null()) continue;
            if (out.size() > 1) out += ',';
            json_write_string(out, it->first);
            out += ':';
            json_dump_append(out, it->second);
        }
    }
    out += '}';
    return out;
}

using TextDigest = std::array<unsigned char, 32>;

TextDigest digest_of(std::string_view text) {
    TextDigest d{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), d.data(), &size, EVP_sha256(), nullptr);
    return d;
}

// What the saver last wrote (or found at start): the tree's saved-values
// step it looked at, and the digest of the text, so a change undone before
// the next look writes nothing.
struct SavedMark {
    uint64_t rev = 0;
    std::optional<TextDigest> digest;  // none: write at the first look
};

// Why a save of `plain_size` plain bytes to `path` would be refused now,
// found by looks that cost no write: a file the start could not set aside,
// the data folder no longer at its path, or a disk that is read-only or has
// no room for the file. Worded as the save's own error. None does not
// promise the save works (a folder not made yet, a quota, an I/O error).
std::optional<Error> save_check(const fs::path& path, std::uintmax_t plain_size) {
    if (auto refused = save_refusal(path)) return refused;
    if (auto moved = data_folder_check(path)) return ctx_error("cannot save", path, moved);
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    struct statvfs disk {};
    // A folder that is not there yet is made by the save, which says why
    // when it cannot be.
    if (::statvfs(parent.c_str(), &disk) != 0) return std::nullopt;
    if (disk.f_flag & ST_RDONLY)
        return ctx_error("cannot save", path, std::make_error_code(std::errc::read_only_file_system));
    // The new file is written beside the old one before it replaces it, so
    // the whole of it must fit. A file system that tells no size (some
    // network and FUSE ones say 0 blocks) is left to the write.
    const std::uintmax_t size =
        plain_size + (vault_key_loaded() ? kSealedMagic.size() + kGcmNonceSize + kGcmTagSize : 0);
    const std::uintmax_t free_blocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
    if (disk.f_blocks > 0 && free_blocks * disk.f_frsize < size)
        return ctx_error("cannot save", path, std::make_error_code(std::errc::no_space_on_device));
    return std::nullopt;
}

// After a save the system refused, the same values wait before they are
// written again: each try rebuilds, digests and seals the whole file, which
// for tens of MiB costs a core while the refusal lasts. The pause starts
// past what a passing trouble lasts and doubles up to its longest; a changed
// value is tried at the next look, and the stop always tries.
constexpr int kRetryFirstLooks = 30;
constexpr int kRetryMostLooks = 600;

std::string variables_text(size_t n) { return fmt::format("{} variable{}", n, n == 1 ? "" : "s"); }

void values_saver(std::stop_token stop, StateHandle state, fs::path path, SavedMark last,
                  std::chrono::milliseconds interval) {
    ::pthread_setname_np(::pthread_self(), "values");
    using Clock = std::chrono::steady_clock;
    std::mutex m;
    std::condition_variable_any wake;
    // A failure is logged once, and again only when it changes: a refusal
    // lasting an hour is one line, not 3,600.
    std::string told;
    // The values whose save failed (their step), when they may be tried
    // again, and the pause after the next failure.
    uint64_t failed_rev = 0;
    // (The earliest time point stands for no pause: GCC at -O3 took an
    // optional one for a value read before it was set.)
    Clock::time_point retry_at = Clock::time_point::min();
    int pause_looks = kRetryFirstLooks;
    // A stop saves what changed since the last look, so a value set just
    // before the host ends is kept.
    for (bool last_look = false; !last_look;) {
        {
            std::unique_lock lock(m);
            wake.wait_for(lock, stop, interval, [] { return false; });
        }
        last_look = stop.stop_requested();
        size_t plain_size = 0;
        const uint64_t seen = state->with([&](StateTree& t) {
            plain_size = t.saved_bytes + 2;
            return t.saved_rev;
        });
        if (seen == last.rev && last.digest) continue;
        if (!last_look && seen == failed_rev && Clock::now() < retry_at) continue;
        // The looks that cost no write come first: while the folder is gone
        // or the disk is full, nothing is built only to be refused. The stop
        // goes on to the save itself, which tells for sure.
        std::optional<Error> refused = last_look ? std::nullopt : save_check(path, plain_size);
        uint64_t rev = seen;
        size_t count = 0;
        if (!refused) {
            std::optional<std::string> text;
            rev = state->with([&](StateTree& t) {
                text = saved_values_text(t);
                count = t.saved_count;
                return t.saved_rev;
            });
            const TextDigest digest = digest_of(*text);
            if (last.digest && digest == *last.digest) {
                last.rev = rev;
                retry_at = Clock::time_point::min();
                continue;
            }
            Status saved;
            // The tree keeps within the bound; a text past it would be kept
            // aside unread at the next start, so it is never written.
            if (text->size() > kSavedValuesTextMost)
                saved = fail(fmt::format("they would take {}, more than {} may hold",
                                         size_and_bytes(text->size()), display_path(path)));
            else
                saved = vault_save(path, *text);
            if (saved) {
                last = SavedMark{rev, digest};
                told.clear();
                retry_at = Clock::time_point::min();
                pause_looks = kRetryFirstLooks;
                continue;
            }
            refused = std::move(saved.error());
            failed_rev = rev;
            retry_at = Clock::now() + interval * pause_looks;
            pause_looks = std::min(pause_looks * 2, kRetryMostLooks);
        }
        std::string why = error_chain_text(*refused);
        if (last_look) {
            // Whatever was said before, the values this stop leaves unsaved
            // are named: the next start reads the file of the last good save.
            logf("values", "{} could not be saved as the host stopped, so {} since the last save {} lost: {}",
                 variables_text(count), rev - last.rev == 1 ? "the change" : fmt::format("{} changes", rev - last.rev),
                 rev - last.rev == 1 ? "is" : "are", log_escape(why));
        } else if (why != told) {
            logf("values", "couldn't save the variables: {}", log_escape(why));
        }
        told = std::move(why);
    }
}

// A file that exists but gives no values would be replaced by the first save;
// it is moved aside instead, so the user's values can still be recovered.
// `problem` is worded to follow the file's name.
void set_aside(const fs::path& path, const std::string& problem) {
    auto aside = set_aside_unreadable(path);
    if (!aside) {
        logf("values", "{} {}, and it couldn't be set aside ({}); the next save replaces it", display_path(path),
             problem, aside.error().message());
        return;
    }
    logf("values", "{} {}; it is kept as {} and the variables start empty", display_path(path), problem,
         display_path(*aside));
}

// What became of a name of the file at the restore.
enum class Fate { kept, no_room, dropped };

// Names for a log line: the first few, each as JSON writes it, then how
// many more there are.
std::string names_text(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    constexpr size_t kShown = 10;
    std::string out;
    for (size_t i = 0; i < names.size() && i < kShown; ++i) {
        if (i > 0) out += ", ";
        json_write_string(out, names[i]);
    }
    if (names.size() > kShown) out += fmt::format(" and {} more", names.size() - kShown);
    return out;
}

// Tells, once, what of the file the restore took otherwise than it stands:
// members that are no saved variable are dropped (the next save leaves them
// out), and of a name written more than once the last member counts.
void restore_told(const fs::path& path, const std::unordered_map<std::string, Fate>& fates,
                  std::vector<std::string> twice) {
    std::vector<std::string> dropped;
    for (const auto& [key, fate] : fates)
        if (fate == Fate::dropped) dropped.push_back(key);
    if (!dropped.empty()) {
        const size_t n = dropped.size();
        logf("values",
             "{} holds {} that {} no saved variable (a number under a \"var.\" name, a text under a \"text.\" "
             "name), so {} dropped and left out of the next save: {}",
             display_path(path), n == 1 ? std::string("a member") : fmt::format("{} members", n),
             n == 1 ? "is" : "are", n == 1 ? "it is" : "they are", log_escape(names_text(std::move(dropped))));
    }
    if (!twice.empty()) {
        std::sort(twice.begin(), twice.end());
        twice.erase(std::unique(twice.begin(), twice.end()), twice.end());
        const size_t n = twice.size();
        logf("values", "{} holds {} more than once; the last member of {} is the one read: {}", display_path(path),
             n == 1 ? std::string("a name") : fmt::format("{} names", n), n == 1 ? "it" : "each",
             log_escape(names_text(std::move(twice))));
    }
}

}  // namespace

Json vars_collect(const StateTree& t) {
    Json out = Json::object();
    for (const auto& [key, value] : t.values)
        if (is_saved_key(key) && !value.is_null()) out[key] = value;
    return out;
}

std::jthread vars_restore_with(const StateHandle& state, const fs::path& path, std::chrono::milliseconds interval) {
    VaultRead read = vault_read(path, values_check, kValuesFileMax, " and the variables start empty");
    // The check read the file through already: what it passed is JSON within
    // the bound, unless it comes sealed while no key is loaded.
    std::optional<size_t> kept;
    size_t refused = 0;
    std::string problem = "can't be read";
    // What became of each name of the file. A name written twice is what
    // its last member says, as the host's JSON reader reads it: an earlier
    // value is replaced, or let go when the last member is of no kind the
    // host keeps.
    std::unordered_map<std::string, Fate> fates;
    std::vector<std::string> twice;
    if (read.bytes) {
        // Mended in place, so the walk makes no copy of it.
        json_mend_peer_text(*read.bytes);
        auto t = state->lock();
        bool object = false;
        const bool json = saved_set_walk(
            *read.bytes,
            [&](const std::string& key, std::optional<Json>&& value) {
                auto [at, first] = fates.try_emplace(key, Fate::dropped);
                if (!first) twice.push_back(key);
                const bool held = at->second == Fate::kept;
                Fate now = Fate::dropped;
                if (value) {
                    auto r = user_key_store(*t, key, std::move(*value));
                    now = !r ? Fate::no_room : *r ? Fate::kept : Fate::dropped;
                }
                if (held && now != Fate::kept) state_set(*t, key, Json());
                at->second = now;
                return true;
            },
            object);
        if (json) {
            kept = 0;
            for (const auto& [key, fate] : fates) {
                if (fate == Fate::kept) ++*kept;
                if (fate == Fate::no_room) ++refused;
            }
        }
        // Only bytes that came sealed while no key is loaded fail here: the
        // check passed everything else by this same walk.
        else if (is_sealed(*read.bytes)) problem = "is encrypted, and no key is loaded to read it";
        else problem = values_check(*read.bytes).value_or(problem);
    }
    if (!read.kept_as && !read.save_refused && (read.unreadable || (read.bytes && !kept))) set_aside(path, problem);
    if (kept) {
        logf("values", "{} variables kept from before", *kept);
        restore_told(path, fates, std::move(twice));
    }
    // Values set before the restore (an automation at start) can leave no
    // room for some saved ones: those are named, and the file they came from
    // is the one the next save replaces.
    if (refused > 0)
        logf("values", "{} saved variables had no room beside the ones set before them, and are not kept", refused);

    SavedMark last;
    std::optional<std::string> text;
    last.rev = state->with([&](StateTree& t) {
        text = saved_values_text(t);
        return t.saved_rev;
    });
    last.digest = digest_of(*text);
    text.reset();
    try {
        return std::jthread(values_saver, state, path, last, interval);
    } catch (const std::system_error& e) {
        logf("values", "couldn't start the saver, so changed variables aren't kept: {}", e.what());
        return {};
    }
}

void vars_restore(const StateHandle& state, const fs::path& path, ThreadGroup& threads) {
    threads.adopt(vars_restore_with(state, path, kValuesSaveInterval));
}

}  // namespace morvik
