#pragma once
// An integration's settings as its handle keeps them: the record, the file it
// is saved to, a revision that moves with every change from the Bench (the
// client task compares it with the one it connected with and starts again),
// and the started flag of its starter.
//
// Reading at start: a missing file leaves the integration not set up. A file
// the vault cannot open, or whose text the integration's parser refuses (not
// UTF-8, not JSON, nesting past 128, a member of the wrong kind), is kept
// aside and never sealed; the vault logs it and the status says what was
// wrong until the next save. The path is kept whatever the file held, so a
// later save from the Bench writes there.
//
// Changes from the Bench save first: the file is written (sealed) before the
// record changes, so a failed write changes nothing (record, revision, file)
// and answers with its error. A clear drops the record at once; a deletion
// that fails for any reason but absence is the clear's error, so a sealed
// secret is never left on disk behind a "removed".
//
// Every move of the revision notifies `changed()`, so a client that waits
// for new settings sleeps until they come (see `revision_wait` in backoff).
//
// Use:
//   SettingsCell<obs::Settings> settings;          // a handle member
//   if (settings.start_once(path, obs_settings_parse)) spawn the client;
//   auto [s, rev] = settings.read();                // a client pass
//   settings.save([&](const std::optional<S>& now) -> Result<S> {...}, to_bytes);
//   settings.clear();
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/vault.hpp"

namespace morvik {

class Signal;  // core/async
// The cell's change signal, made and notified here so this header stays light.
std::shared_ptr<Signal> settings_signal_new();
void settings_signal_notify(Signal& s);

// A settings file as read at start: its text, or none; and, when the file
// was kept aside (damaged, sealed under another key, or content its reader
// refused: never sealed, logged by the vault), where and why.
struct SettingsFileRead {
    std::optional<std::string> text;
    std::optional<std::filesystem::path> kept_as;
    std::string problem;  // worded to follow the file's name
    // The file could be neither read nor kept aside: it stays, and saves over
    // it are refused (`save_refusal`).
    bool save_refused = false;
};
// Reads the file through the vault; `check` is its reader's own verdict on
// its text (none: the reader takes it), so that nothing the reader refuses is
// sealed. Text that is not UTF-8 never reaches `check`.
SettingsFileRead settings_file_read(const std::filesystem::path& path, const VaultPlainCheck& check);
// A settings file this host saved, read back as JSON (tools and tests): none
// when it is missing or is not JSON.
std::optional<Json> settings_file_json(const std::filesystem::path& path);
// A reader's refusal of a member or of the file's shape: "can't be used: "
// and `rule`, worded as the Bench words its own refusals ("\"url\" must be text").
Error settings_refused(std::string_view rule);
// The rule for a member that is not of its kind: "\"<name>\" must be <kind>".
Error settings_member_refused(std::string_view name, std::string_view kind);
// An integration's status while its settings file found at start is kept
// aside: its not-set-up text, then what was wrong and where the file is kept.
std::string settings_damaged_status(std::string_view not_set_up, const std::filesystem::path& kept_as,
                                    std::string_view problem);
// The same for a file that could not be kept aside either: its not-set-up
// text, the file's name, what is wrong, and that nothing is saved over it.
std::string settings_refused_status(std::string_view not_set_up, const std::filesystem::path& file,
                                    std::string_view problem);
// A reader's result as a `Result`: readers that still answer with an
// optional refuse with one general rule.
template <class S>
Result<S> settings_result(Result<S> r) {
    return r;
}
template <class S>
Result<S> settings_result(std::optional<S> r) {
    if (r) return std::move(*r);
    return std::unexpected(settings_refused("it doesn't hold these settings"));
}
// A settings file's text read as JSON by `parse` (const Json&) -> Result<S>
// (or std::optional<S>); with `unrepeated` a top-level member given twice is
// refused too.
template <class S, class Parse>
Result<S> settings_json_parse(std::string_view text, Parse&& parse, bool unrepeated = false) {
    Result<Json> doc = plain_json_read(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    if (unrepeated && json_top_member_twice(text)) return std::unexpected(settings_refused("a member is given twice"));
    return settings_result<S>(parse(*doc));
}
// Reads the file through the vault with its reader `parse` (std::string_view)
// -> Result<S> (or std::optional<S>) as the check: the record it gives, or
// none; `read` tells where and why a file was kept aside.
template <class S, class Parse>
std::optional<S> settings_file_parse(const std::filesystem::path& path, Parse&& parse, SettingsFileRead& read) {
    read = settings_file_read(path, [&](std::string_view text) -> std::optional<std::string> {
        Result<S> r = settings_result<S>(parse(text));
        if (r) return std::nullopt;
        return r.error().message();
    });
    if (!read.text) return std::nullopt;
    Result<S> r = settings_result<S>(parse(std::string_view(*read.text)));
    if (!r) return std::nullopt;
    return std::move(*r);
}
// Text that is not UTF-8, or holds a NUL: `kVaultDamagedProblem`; none for text.
std::optional<std::string> settings_text_damage(std::string_view bytes);
template <class T>
std::optional<std::string> settings_verdict(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error().message();
}
// A plain settings file's check for `plain_file_read`: damaged when it is not
// text, else the refusal of its reader `parse` (std::string_view) -> Result<S>.
template <class Parse>
VaultPlainCheck plain_settings_check(Parse parse) {
    return [parse](std::string_view bytes) -> std::optional<std::string> {
        if (auto damage = settings_text_damage(bytes)) return damage;
        return settings_verdict(parse(bytes));
    };
}
// A plain settings file as read at start with its reader `parse`: its value,
// or none when the file is missing or was kept aside (unreadable, too large,
// or refused by `parse`: kept as it is and logged under `tag`); `read`, when
// given, tells where and why.
template <class Parse>
auto plain_settings_read(const std::filesystem::path& path, Parse parse, std::string_view tag, VaultRead* read)
    -> std::optional<typename std::invoke_result_t<Parse, std::string_view>::value_type> {
    VaultRead got = plain_file_read(path, plain_settings_check(parse), tag);
    std::optional<typename std::invoke_result_t<Parse, std::string_view>::value_type> out;
    if (got.bytes)
        if (auto value = parse(*got.bytes)) out = std::move(*value);
    if (read) *read = std::move(got);
    return out;
}
// Deletes a settings file; a file that is already gone is success. The
// error names the file and the system's reason. A link to a file goes with
// the file it leads to, which holds what the writer wrote through it (a
// secret must not stay in the user's sync folder); the next save then
// writes a plain file.
Status settings_file_remove(const std::filesystem::path& path);
// A settings file the user keeps elsewhere and linked in (a sync folder) is
// written through the link by every save, so forgetting its settings ends
// it through the link too, and the link stays the user's: the file it leads
// to is given `none`, what the file's reader takes for nothing set up, by
// `write` (the file's own save); a link that leads nowhere is left as it
// is. None when `path` is no link: the caller deletes the file.
using SettingsWrite = std::function<Status(const std::filesystem::path&, std::string_view)>;
std::optional<Status> settings_link_end(const std::filesystem::path& path, std::string_view none,
                                        const SettingsWrite& write);

template <class S>
class SettingsCell {
public:
    SettingsCell() = default;
    SettingsCell(const SettingsCell&) = delete;
    SettingsCell& operator=(const SettingsCell&) = delete;

    // The record and the revision it belongs to, read together.
    std::pair<std::optional<S>, uint64_t> read() const {
        std::lock_guard lk(mu_);
        return {settings_, revision_.load()};
    }
    std::optional<S> copy() const {
        std::lock_guard lk(mu_);
        return settings_;
    }
    bool present() const {
        std::lock_guard lk(mu_);
        return settings_.has_value();
    }
    uint64_t revision() const { return revision_.load(); }
    const std::atomic<uint64_t>& revision_counter() const { return revision_; }
    // Notified (every waiter) after each move of the revision.
    const std::shared_ptr<Signal>& changed() const { return changed_; }
    std::optional<std::filesystem::path> path() const {
        std::lock_guard lk(file_mu_);
        return path_;
    }
    // The status while there are no settings: `not_set_up`, or, when the
    // file was found damaged at start and nothing was saved since, a text
    // that also says where it was kept.
    std::string unset_status(std::string_view not_set_up) const {
        std::lock_guard lk(mu_);
        if (damaged_ && refused_) return settings_refused_status(not_set_up, damaged_->first, damaged_->second);
        if (damaged_) return settings_damaged_status(not_set_up, damaged_->first, damaged_->second);
        return std::string(not_set_up);
    }

    // The starter's part, once per cell: false (and nothing done) when it
    // already ran. `parse` (const Json&) -> Result<S> (or std::optional<S>);
    // its refusal is the file's problem (`settings_refused`).
    template <class Parse>
    bool start_once(std::optional<std::filesystem::path> path, Parse parse) {
        return start_once_text(std::move(path),
                               [&](std::string_view text) { return settings_json_parse<S>(text, parse); });
    }
    // The same for a file whose rules make a member given twice unreadable.
    template <class Parse>
    bool start_once_unrepeated(std::optional<std::filesystem::path> path, Parse parse) {
        return start_once_text(std::move(path),
                               [&](std::string_view text) { return settings_json_parse<S>(text, parse, true); });
    }
    // The same for a parser that reads the file's UTF-8 text itself (one that
    // refuses a duplicated member, which parsed JSON no longer shows).
    // `parse` (std::string_view) -> Result<S> (or std::optional<S>).
    template <class Parse>
    bool start_once_text(std::optional<std::filesystem::path> path, Parse parse) {
        if (started_.exchange(true)) return false;
        if (path) {
            SettingsFileRead read;
            std::optional<S> parsed = settings_file_parse<S>(*path, parse, read);
            std::lock_guard lk(mu_);
            if (parsed) settings_ = std::move(parsed);
            if (read.kept_as) damaged_.emplace(std::move(*read.kept_as), std::move(read.problem));
            if (read.save_refused) {
                damaged_.emplace(*path, std::move(read.problem));
                refused_ = true;
            }
        }
        std::lock_guard lk(file_mu_);
        path_ = std::move(path);
        return true;
    }

    // A save from the Bench. `make` (const std::optional<S>& current) ->
    // Result<S> builds the new record or refuses; `bytes` (const S&) ->
    // std::string is the file's plain text. The settings lock is held
    // throughout, the file lock inside it for the write.
    template <class Make, class Bytes>
    Status save(Make make, Bytes bytes) {
        std::lock_guard lk(mu_);
        Result<S> next = make(static_cast<const std::optional<S>&>(settings_));
        if (!next) return std::unexpected(std::move(next).error());
        {
            std::lock_guard file(file_mu_);
            if (path_) {
                if (Status saved = vault_save(*path_, bytes(*next)); !saved) return saved;
            }
        }
        settings_ = std::move(*next);
        damaged_.reset();
        refused_ = false;
        revision_.fetch_add(1);
        settings_signal_notify(*changed_);
        return {};
    }

    // Drops the record and deletes the file. The record is gone and the
    // revision moves even when the deletion fails; its error is returned.
    Status clear() {
        std::lock_guard lk(mu_);
        settings_.reset();
        Status removed;
        {
            std::lock_guard file(file_mu_);
            if (path_) removed = settings_file_remove(*path_);
        }
        // A file that could not be kept aside stays named until it is gone.
        if (removed || !refused_) {
            damaged_.reset();
            refused_ = false;
        }
        revision_.fetch_add(1);
        settings_signal_notify(*changed_);
        return removed;
    }

    // For tests and tools: the record as is, without a file or a revision.
    void put_for_tests(std::optional<S> s) {
        std::lock_guard lk(mu_);
        settings_ = std::move(s);
    }

private:
    mutable std::mutex mu_;       // the settings lock
    mutable std::mutex file_mu_;  // the file lock, taken inside the settings lock
    std::optional<S> settings_;
    // Where a file found unusable at start was kept and why, until a save or
    // clear; with `refused_`, the file itself, which could not be moved.
    std::optional<std::pair<std::filesystem::path, std::string>> damaged_;
    bool refused_ = false;
    std::optional<std::filesystem::path> path_;
    std::atomic<uint64_t> revision_{0};
    std::atomic<bool> started_{false};
    std::shared_ptr<Signal> changed_ = settings_signal_new();
};

}  // namespace morvik
