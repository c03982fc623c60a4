#pragma once
// The vault: settings that hold addresses, passwords and tokens are kept
// sealed on disk (AES-256-GCM) under one 32-byte key per machine and account.
// The key lives in the data folder as "vault.key", itself wrapped by the
// platform's KeyProtector, so a copied data folder cannot be opened elsewhere.
//
// Until `vault_key_load` succeeds the readers and writers work plain, so the
// same code serves a process that never loads a key.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "platform/key_protector.hpp"

namespace morvik {

inline constexpr size_t kVaultKeySize = 32;
using VaultKey = std::array<unsigned char, kVaultKeySize>;

// ---- AES-256-GCM, shared with the key protector ----
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
// Ciphertext (as long as `plain`) followed by the 16-byte tag; none when the
// cipher fails. `key` is 32 bytes, `nonce` 12.
std::optional<std::string> gcm_seal(std::string_view key, std::string_view nonce, std::string_view aad,
                                    std::string_view plain);
// The plain bytes; none when `sealed` has no room for a tag or does not authenticate.
std::optional<std::string> gcm_open(std::string_view key, std::string_view nonce, std::string_view aad,
                                    std::string_view sealed);
// `n` bytes from the operating system's random source; none when it fails.
std::optional<std::string> os_random(size_t n);

// ---- the key ----
// Loads "vault.key" from the data folder (making the folder 0700 and the key
// file when missing), rewrites a plain "P" key file as a protected "D" one,
// sets an unreadable key file aside as "vault.key.unreadable-<secs>" and makes
// a new key, then sets the process-wide key (a second load keeps the first).
// Errors stop start-up: the folder cannot be made; "couldn't read the saved
// key" (over the read error, or over why the protector could not work);
// "couldn't set the unreadable key aside"; a failure of `vault_key_create`.
Status vault_key_load(const std::filesystem::path& data_dir, KeyProtector& protector);
// A new random key, written protected ("MKK1" "D" blob, mode 0600) to
// `key_path` only while no key file is there. When another creator got there
// first, its key is read back and returned instead, so every creator ends up
// with the one key on disk.
Result<VaultKey> vault_key_create(const std::filesystem::path& key_path, KeyProtector& protector);
bool vault_key_loaded();
// Forgets the process-wide key. Only for tests, which load many keys in one process.
void vault_key_forget_for_tests();

// ---- sealed files ("MKV1", 12-byte nonce, ciphertext, 16-byte tag) ----
inline constexpr std::string_view kSealedMagic = "MKV1";
bool is_sealed(std::string_view bytes);
// Errors: "no random numbers", "couldn't seal".
Result<std::string> vault_seal(const VaultKey& key, std::string_view plain);
// The errors of `vault_open` beyond "not sealed": a file cut inside its
// head; one sealed under this key whose body no longer opens; one sealed
// under another key.
inline constexpr std::string_view kVaultTooShort = "too short";
inline constexpr std::string_view kVaultDamaged = "damaged";
inline constexpr std::string_view kVaultOtherKey = "can't be opened with this key";
// With the process-wide key. Errors: "not sealed", `kVaultTooShort`,
// `kVaultDamaged`, `kVaultOtherKey`.
Result<std::string> vault_open(std::string_view sealed);

// What became of a file the vault kept aside, each worded to follow the
// file's name: one sealed under another key; one whose sealed body no longer
// opens, or that is no longer text at all.
inline constexpr std::string_view kVaultOtherKeyProblem =
    "was saved on another PC or user account, and this one can't read it";
inline constexpr std::string_view kVaultDamagedProblem =
    "is damaged (cut short or changed since it was saved), so it can't be read";

// What a read through the vault found.
struct VaultRead {
    std::optional<std::string> bytes;  // the plain bytes, or none
    // The file exists but gave nothing: a read error, a sealed file that does
    // not open here, or content its reader cannot take (all already logged).
    bool unreadable = false;
    // Where such a file was kept aside (`set_aside_unreadable`).
    std::optional<std::filesystem::path> kept_as;
    // What is wrong with it, worded to follow its name; empty when nothing is.
    std::string problem;
    // Set when such a file could not be kept aside either: it stays where it
    // is, and every save over it is refused (`save_refusal`) until it is gone.
    bool save_refused = false;
};

// The largest settings file a reader takes, far above any real one: a
// larger file is kept aside unread, so a stray huge file costs no memory.
inline constexpr std::uintmax_t kSettingsFileMax = std::uintmax_t{16} << 20;
// What a caller's file must hold as plain bytes: none when `bytes` is that,
// else what is wrong with them, worded to follow the file's name ("is not
// valid JSON at line 1, column 1", "can't be used: \"url\" must be text").
using VaultPlainCheck = std::function<std::optional<std::string>(std::string_view)>;

// The JSON of a file's plain bytes. Its error is the problem, worded to
// follow the file's name: bytes that are not text (not UTF-8, or holding a
// NUL) are `kVaultDamagedProblem`; text that is not JSON "is not valid JSON
// at line L, column C".
Result<nlohmann::json> plain_json_read(std::string_view bytes);
// The check of a file that holds one JSON object.
std::optional<std::string> plain_json_object(std::string_view bytes);

// Reads a file the vault keeps. A sealed file that opens, or a plain one
// (sealed in place while the key is loaded), gives its bytes when they pass
// `plain_check`. Anything else is moved aside (`set_aside_unreadable`) and
// logged with what is wrong, so that no save replaces it and nothing that is
// not the caller's content is ever sealed: a sealed file that does not open
// (sealed under another key, or damaged) goes as it is; plain bytes the check
// refuses go as they are, and the plain bytes of a sealed file the check
// refuses are written aside in plain, so the user can read and mend them.
//
// Before that, a file larger than `most` is kept aside unread, and a file
// that cannot be read (permissions, an I/O error) is kept aside as well, so
// no save takes its place; one that is not a regular file (a FIFO, a folder,
// a socket, a device, or a link to one) is named in the log and left alone:
// never moved, and every save over it is refused (`save_refused`, with its
// kind as the problem) until a file or nothing stands there. A file that
// cannot be moved aside stays, and every save over it is refused
// (`save_refusal`).
// `then` follows the line of a file kept aside (" and …"). A link that
// leads nowhere is named and left as it is, and every save to it refused,
// as for what is not a regular file. A UTF-8 byte order mark at the start of
// the plain bytes is read past.
VaultRead vault_read(const std::filesystem::path& path, const VaultPlainCheck& plain_check,
                     std::uintmax_t most = kSettingsFileMax, std::string_view then = {});
// The same rules for a plain settings file, which is never sealed: its bytes
// when `check` takes them, else it is kept aside as it is. Lines go out under
// `tag`; `then` follows the line of a file kept aside (" and …").
VaultRead plain_file_read(const std::filesystem::path& path, const VaultPlainCheck& check, std::string_view tag,
                          std::uintmax_t most = kSettingsFileMax, std::string_view then = {});
// Why nothing may be written over `path`: a file found there at start that
// could be neither read nor kept aside. The error names the file and the
// cause. None once nothing stands at `path` any more.
std::optional<Error> save_refusal(const std::filesystem::path& path);
// The file's plain bytes, or none: `vault_read` for callers that only want
// the bytes. Without a check any plain bytes are taken: for reading back
// files this host wrote (tools and tests).
std::optional<std::string> vault_load_or_migrate(const std::filesystem::path& path,
                                                 const VaultPlainCheck& plain_check = {});
// Writes `bytes` sealed (plain while no key is loaded) through a temporary
// file beside `path`, mode 0600, creating missing folders (0700). Errors:
// the refusal of `save_refusal`; "cannot save <path>" over the system's error.
Status vault_save(const std::filesystem::path& path, std::string_view bytes);
// The file's bytes, none when it does not exist, or the read's error.
Result<std::optional<std::string>> vault_read_optional(const std::filesystem::path& path);

// The message followed by each cause, each after ": ", for one log line.
std::string error_chain_text(const Error& e);

// "<name>.unreadable-<secs>" beside `path`, with the whole seconds since 1970
// UTC; when something already has that name, the first of "-2", "-3", … after
// it that is free.
std::filesystem::path unreadable_path_for(const std::filesystem::path& path);
// Whether the file name `name` is one `unreadable_path_for` gives a file
// named `of`.
bool is_unreadable_name_of(std::string_view name, std::string_view of);

// Moves `path` to its unreadable name (`unreadable_path_for`), never over an
// existing file: a name taken in the meantime makes it try the next one.
// Only a file (or a link to one, or to nothing) is moved: anything else is
// left where it is, with the error of its kind (std::errc::is_a_directory or
// a `NotRegular` code). `announce` hears each name just before the move to it. The name it got, or
// the system's error of the move.
std::expected<std::filesystem::path, std::error_code> set_aside_unreadable(
    const std::filesystem::path& path, const std::function<void(const std::filesystem::path&)>& announce = {});

}  // namespace morvik
