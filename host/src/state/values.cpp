#include "state/values.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"

namespace morvik {

namespace fs = std::filesystem;

namespace {

// Far above what buttons set: a larger file is kept aside unread.
constexpr std::uintmax_t kValuesFileMax = std::uintmax_t{64} << 20;

bool is_saved_key(std::string_view key) { return key.starts_with("var.") || key.starts_with("text."); }

// Same keys with equal values, by the tree's own equality (1 is not 1.0).
bool same_set(const Json& a, const Json& b) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !state_value_equal(*ia, *ib)) return false;
    return true;
}

void values_saver(std::stop_token stop, StateHandle state, fs::path path, Json last,
                  std::chrono::milliseconds interval) {
    ::pthread_setname_np(::pthread_self(), "values");
    std::mutex m;
    std::condition_variable_any wake;
    // A stop saves what changed since the last look, so a value set just
    // before the host ends is kept.
    for (bool last_look = false; !last_look;) {
        {
            std::unique_lock lock(m);
            wake.wait_for(lock, stop, interval, [] { return false; });
        }
        last_look = stop.stop_requested();
        Json now = state->with([](StateTree& t) { return vars_collect(t); });
        if (same_set(now, last)) continue;
        if (auto saved = vault_save(path, json_dump(now)); saved) {
            last = std::move(now);
        } else {
            logf("values", "couldn't save the variables: {}", error_chain_text(saved.error()));
        }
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
    VaultRead read = vault_read(path, plain_json_object, kValuesFileMax);
    std::optional<Json> doc;
    if (read.bytes && utf8_valid(*read.bytes)) doc = json_try_parse(*read.bytes);
    if (!read.kept_as && !read.save_refused && (read.unreadable || (read.bytes && !doc))) set_aside(path);

    if (doc) {
        size_t kept = 0;
        {
            auto t = state->lock();
            if (doc->is_object()) {
                for (auto& [key, value] : doc->items()) {
                    bool fits = (key.starts_with("var.") && value.is_number()) ||
                                (key.starts_with("text.") && value.is_string());
                    if (fits && set_user_key(*t, key, value)) ++kept;
                }
            }
        }
        logf("values", "{} variables kept from before", kept);
    }

    Json last = state->with([](StateTree& t) { return vars_collect(t); });
    try {
        return std::jthread(values_saver, state, path, std::move(last), interval);
    } catch (const std::system_error& e) {
        logf("values", "couldn't start the saver, so changed variables aren't kept: {}", e.what());
        return {};
    }
}

void vars_restore(const StateHandle& state, const fs::path& path, ThreadGroup& threads) {
    threads.adopt(vars_restore_with(state, path, kValuesSaveInterval));
}

}  // namespace morvik
