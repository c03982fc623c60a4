#pragma once
// Protection of the vault key by the operating system's account: a blob that
// only this account on this machine can open again.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morvik {

// Why a blob did not open.
struct UnprotectError {
    // True: the blob is not this account's (another machine or account, a lost
    // or replaced account secret, a damaged blob); the key inside is gone for good.
    // False: the protector could not do its work (an unreadable or exposed
    // account secret); the blob may still be fine, so nothing may be replaced.
    bool refused = true;
    Error error;
};

class KeyProtector {
public:
    virtual ~KeyProtector() = default;
    // The protected blob of `bytes`. Error: "this PC wouldn't protect the key".
    virtual Result<std::string> protect(std::string_view bytes) = 0;
    // The bytes inside a blob made by `protect`. Refusal text:
    // "this PC wouldn't open the key for this account".
    virtual std::expected<std::string, UnprotectError> unprotect(std::string_view blob) = 0;
};

// Folder of the account secret: "${XDG_STATE_HOME:-~/.local/state}/morvik-deck";
// none when neither a usable XDG_STATE_HOME nor a home folder is known.
std::optional<std::filesystem::path> key_state_dir_default();

// The account-bound key wrap: a 32-byte account secret kept outside the data
// folder, in `state_dir` ("account-secret", folder 0700, file 0600, owner and
// mode checked on every read); the wrapping key is HKDF-SHA256 of the secret
// with the machine id (read from `machine_id_file`, or from
// `fallback_machine_id_file` when that is missing or empty) and `uid` mixed
// in; blobs are AES-256-GCM and record whether a machine id was bound. Only
// `protect` ever creates the secret.
class AccountKeyProtector final : public KeyProtector {
public:
    explicit AccountKeyProtector(std::filesystem::path state_dir,
                                 std::filesystem::path machine_id_file = "/etc/machine-id",
                                 std::optional<uid_t> uid = std::nullopt,
                                 std::filesystem::path fallback_machine_id_file = "/var/lib/dbus/machine-id");
    Result<std::string> protect(std::string_view bytes) override;
    std::expected<std::string, UnprotectError> unprotect(std::string_view blob) override;

    std::filesystem::path secret_path() const { return state_dir_ / "account-secret"; }

private:
    std::string machine_id() const;
    Result<std::string> wrapping_key(std::string_view secret, std::string_view machine) const;

    std::filesystem::path state_dir_;
    std::filesystem::path machine_id_file_;
    std::filesystem::path fallback_machine_id_file_;
    uid_t uid_;
};

// The protector this platform uses: the account-bound key wrap in the default
// state folder. Error when no such folder can be found.
Result<std::unique_ptr<KeyProtector>> key_protector_default();

}  // namespace morvik
