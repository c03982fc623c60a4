#include "state/values.hpp"

#include <openssl/evp.h>
#include <pthread.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "core/fsutil.hpp"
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

// Walks the members of a saved set's text without building it: each member
// the restore takes (a "var." key with a number, a "text." key with a text)
// goes to `take`, and everything else, nested values included, is read past.
// The text is JSON as the host's reader takes it (checked by the caller for
// its nesting and a byte-order mark).
template <class Take>
class SavedSetWalk : public nlohmann::json_sax<Json> {
public:
    explicit SavedSetWalk(Take& take) : take_(take) {}
    bool object = false;  // the text is one JSON object

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t n) override { return number(Json(n)); }
    bool number_unsigned(number_unsigned_t n) override { return number(Json(n)); }
    bool number_float(number_float_t n, const string_t&) override { return number(Json(n)); }
    bool string(string_t& s) override {
        if (depth_ == 1 && key_.starts_with("text.")) return take_(key_, Json(std::move(s)));
        return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        if (depth_ == 0) object = true;
        ++depth_;
        return true;
    }
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override { return ++depth_, true; }
    bool end_array() override { return --depth_, true; }
    bool key(string_t& k) override {
        if (depth_ == 1) key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool scalar() { return true; }
    bool number(Json&& n) {
        if (depth_ == 1 && key_.starts_with("var.")) return take_(key_, std::move(n));
        return true;
    }

    Take& take_;
    int depth_ = 0;
    std::string key_;
};

// Walks `text` (see `SavedSetWalk`); false when it is not JSON as the host
// reads it. `object` tells whether it is one object.
template <class Take>
bool saved_set_walk(std::string_view text, Take take, bool& object) {
    const bool bom = text.starts_with("\xEF\xBB\xBF");
    if (bom || json_text_depth(text) > kJsonMaxDepth) return false;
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
    const bool json = saved_set_walk(
        bytes,
        [&](const std::string& key, const Json& value) {
            ++count;
            members += saved_entry_size(key, value);
            return true;
        },
        object);
    // Only a file that is not JSON is read whole, for the reader's words.
    if (!json) return plain_json_object(bytes);
    if (!object) return "can't be used: it must be a JSON object ({ ... })";
    if (count > kSavedValuesMost || members + 1 > kSavedValuesTextMost)
        return fmt::format("holds {} saved variables taking {}, more than the host keeps ({} of them, {})", count,
                           size_text(members + 1), kSavedValuesMost, size_text(kSavedValuesTextMost));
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

void values_saver(std::stop_token stop, StateHandle state, fs::path path, SavedMark last,
                  std::chrono::milliseconds interval) {
    ::pthread_setname_np(::pthread_self(), "values");
    std::mutex m;
    std::condition_variable_any wake;
    // A failure is logged once, and again only when it changes: a refusal
    // lasting an hour is one line, not 3,600.
    std::string told;
    // A stop saves what changed since the last look, so a value set just
    // before the host ends is kept.
    for (bool last_look = false; !last_look;) {
        {
            std::unique_lock lock(m);
            wake.wait_for(lock, stop, interval, [] { return false; });
        }
        last_look = stop.stop_requested();
        std::optional<std::string> text;
        const uint64_t rev = state->with([&](StateTree& t) {
            if (t.saved_rev != last.rev || !last.digest) text = saved_values_text(t);
            return t.saved_rev;
        });
        if (!text) continue;
        const TextDigest digest = digest_of(*text);
        if (last.digest && digest == *last.digest) {
            last.rev = rev;
            continue;
        }
        Status saved;
        // The tree keeps within the bound; a text past it would be kept
        // aside unread at the next start, so it is never written.
        if (text->size() > kSavedValuesTextMost)
            saved = fail(fmt::format("they would take {}, more than {} may hold", size_text(text->size()),
                                     display_path(path)));
        else
            saved = vault_save(path, *text);
        if (saved) {
            last = SavedMark{rev, digest};
            told.clear();
            continue;
        }
        std::string why = error_chain_text(saved.error());
        if (why != told) logf("values", "couldn't save the variables: {}", log_escape(why));
        told = std::move(why);
    }
}

// A file that exists but gives no values would be replaced by the first save;
// it is moved aside instead, so the user's values can still be recovered.
void set_aside(const fs::path& path) {
    auto aside = set_aside_unreadable(path);
    if (!aside) {
        logf("values", "couldn't set {} aside ({}); the next save replaces it", display_path(path),
             aside.error().message());
        return;
    }
    logf("values", "{} can't be read; it is kept as {} and the variables start empty", display_path(path),
         display_path(*aside));
}

}  // namespace

Json vars_collect(const StateTree& t) {
    Json out = Json::object();
    for (const auto& [key, value] : t.values)
        if (is_saved_key(key) && !value.is_null()) out[key] = value;
    return out;
}

std::jthread vars_restore_with(const StateHandle& state, const fs::path& path, std::chrono::milliseconds interval) {
    VaultRead read = vault_read(path, values_check, kValuesFileMax);
    // The check read the file through already: what it passed is JSON within
    // the bound, unless it comes sealed while no key is loaded.
    std::optional<size_t> kept;
    size_t refused = 0;
    if (read.bytes) {
        auto t = state->lock();
        size_t stored = 0;
        bool object = false;
        const bool json = saved_set_walk(
            *read.bytes,
            [&](const std::string& key, Json&& value) {
                auto r = user_key_store(*t, key, std::move(value));
                if (!r) ++refused;
                else if (*r) ++stored;
                return true;
            },
            object);
        if (json) kept = stored;
    }
    if (!read.kept_as && !read.save_refused && (read.unreadable || (read.bytes && !kept))) set_aside(path);
    if (kept) logf("values", "{} variables kept from before", *kept);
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
