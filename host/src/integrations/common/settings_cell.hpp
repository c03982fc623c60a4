#pragma once
// An integration's settings as its handle keeps them: the record, the file it
// is saved to, a revision that moves with every change from the Bench (the
// client task compares it with the one it connected with and starts again),
// and the started flag of its starter.
//
// Reading at start is lenient: a missing file, one the vault cannot open,
// bytes that are not UTF-8 or not JSON (nesting past 128 included), or JSON
// the integration's parser refuses leave the integration not set up, without
// a log line of its own (the vault logs its own troubles). The path is kept
// whatever the file held, so a later save from the Bench writes there.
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
#include <memory>
#include <mutex>
#include <optional>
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

// A settings file as read at start: its UTF-8 text, or none; and where the
// vault kept the file when it was damaged (neither sealed data that opens
// nor a JSON object or array: never sealed, set aside and logged).
struct SettingsFileRead {
    std::optional<std::string> text;
    std::optional<std::filesystem::path> kept_as;
};
SettingsFileRead settings_file_read(const std::filesystem::path& path);
// The file's JSON: read through the vault (a plain file is sealed in place),
// none when it is missing, unreadable, damaged, not UTF-8 or not JSON.
std::optional<Json> settings_file_json(const std::filesystem::path& path);
// The file's bytes through the vault, none when missing, unreadable, damaged or not UTF-8.
std::optional<std::string> settings_file_text(const std::filesystem::path& path);
// An integration's status while its settings file found damaged at start is
// kept aside: its not-set-up text, then what became of the file.
std::string settings_damaged_status(std::string_view not_set_up, const std::filesystem::path& kept_as);
// Deletes a settings file; a file that is already gone is success. The
// error names the file and the system's reason.
Status settings_file_remove(const std::filesystem::path& path);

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
        if (damaged_) return settings_damaged_status(not_set_up, *damaged_);
        return std::string(not_set_up);
    }

    // The starter's part, once per cell: false (and nothing done) when it
    // already ran. `parse` (const Json&) -> std::optional<S>.
    template <class Parse>
    bool start_once(std::optional<std::filesystem::path> path, Parse parse) {
        return start_once_text(std::move(path), [&](std::string_view text) -> std::optional<S> {
            std::optional<Json> doc = json_try_parse(text);
            if (!doc) return std::nullopt;
            return parse(*doc);
        });
    }
    // The same for a file whose rules make a member given twice unreadable.
    template <class Parse>
    bool start_once_unrepeated(std::optional<std::filesystem::path> path, Parse parse) {
        return start_once_text(std::move(path), [&](std::string_view text) -> std::optional<S> {
            if (json_top_member_twice(text)) return std::nullopt;
            std::optional<Json> doc = json_try_parse(text);
            if (!doc) return std::nullopt;
            return parse(*doc);
        });
    }
    // The same for a parser that reads the file's UTF-8 text itself (one that
    // refuses a duplicated member, which parsed JSON no longer shows).
    // `parse` (std::string_view) -> std::optional<S>.
    template <class Parse>
    bool start_once_text(std::optional<std::filesystem::path> path, Parse parse) {
        if (started_.exchange(true)) return false;
        if (path) {
            SettingsFileRead read = settings_file_read(*path);
            if (read.text) {
                std::optional<S> parsed = parse(std::string_view(*read.text));
                if (parsed) {
                    std::lock_guard lk(mu_);
                    settings_ = std::move(parsed);
                }
            }
            if (read.kept_as) {
                std::lock_guard lk(mu_);
                damaged_ = std::move(read.kept_as);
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
        revision_.fetch_add(1);
        settings_signal_notify(*changed_);
        return {};
    }

    // Drops the record and deletes the file. The record is gone and the
    // revision moves even when the deletion fails; its error is returned.
    Status clear() {
        std::lock_guard lk(mu_);
        settings_.reset();
        damaged_.reset();
        Status removed;
        {
            std::lock_guard file(file_mu_);
            if (path_) removed = settings_file_remove(*path_);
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
    std::optional<std::filesystem::path> damaged_;  // where a damaged file was kept, until a save or clear
    std::optional<std::filesystem::path> path_;
    std::atomic<uint64_t> revision_{0};
    std::atomic<bool> started_{false};
    std::shared_ptr<Signal> changed_ = settings_signal_new();
};

}  // namespace morvik
