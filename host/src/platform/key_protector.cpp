#include "platform/key_protector.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"

namespace morvik {

namespace {

constexpr size_t kSecretSize = 32;
// Fixed texts bound into every wrapped key: the HKDF salt and, as the blob's
// associated data, the 24-byte entropy text that also names what it protects.
constexpr std::string_view kWrapSalt = "morvik-deck account key wrap";
constexpr std::string_view kWrapEntropy = "morvik-deck vault key v1";
static_assert(kWrapEntropy.size() == 24);

constexpr std::string_view kProtectRefused = "this PC wouldn't protect the key";
constexpr std::string_view kUnprotectRefused = "this PC wouldn't open the key for this account";

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

struct SecretRead {
    enum class Kind { ok, missing, failed } kind = Kind::failed;
    std::string secret;
    Error error;
};

// Reads the account secret, refusing anything that is not a private regular
// file of this account: a secret others can read or replace protects nothing.
// The open never waits, so a FIFO in its place is refused, not waited on.
SecretRead read_secret(const std::filesystem::path& path) {
    SecretRead out;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            out.kind = SecretRead::Kind::missing;
            return out;
        }
        out.error = ctx_cannot_read(path, last_error());
        return out;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        out.error = ctx_cannot_read(path, last_error());
        ::close(fd);
        return out;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        out.error = Error(fmt::format("{} must be a file of this account that only it can read (mode 0600)",
                                      display_path(path)));
        return out;
    }
    if (st.st_size != static_cast<off_t>(kSecretSize)) {
        ::close(fd);
        out.error = Error(fmt::format("{} is damaged (it is not {} bytes)", display_path(path), kSecretSize));
        return out;
    }
    std::string secret(kSecretSize, '\0');
    size_t got = 0;
    while (got < kSecretSize) {
        ssize_t n = ::read(fd, secret.data() + got, kSecretSize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out.error = ctx_cannot_read(path, n < 0 ? last_error() : std::make_error_code(std::errc::io_error));
            ::close(fd);
            return out;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.kind = SecretRead::Kind::ok;
    out.secret = std::move(secret);
    return out;
}

// Makes the secret when there is none yet. It is written whole into a
// private temporary file and then linked into place, which fails when the
// secret already exists: a crash never leaves half a secret, and of two
// processes racing here both end up with the one that was published first.
Status create_secret(const std::filesystem::path& dir, const std::filesystem::path& path) {
    if (auto r = create_dirs(dir, 0700); !r) return fail(ctx_cannot_create(dir, r.error()));
    auto secret = os_random(kSecretSize);
    if (!secret) return fail("no random numbers");
    auto tmp = dir / fmt::format(".account-secret.{}.tmp", random_hex(12));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(ctx_cannot_write(tmp, last_error()));
    std::error_code ec;
    ssize_t n = ::write(fd, secret->data(), secret->size());
    if (n != static_cast<ssize_t>(secret->size())) ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
    else if (::fsync(fd) != 0) ec = last_error();
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (!ec && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ec = last_error();
    ::unlink(tmp.c_str());
    if (ec) return fail(ctx_cannot_write(path, ec));
    return {};
}

// The machine id: the first of the files that holds one; empty when neither does.
std::string read_machine_id(const std::filesystem::path& file, const std::filesystem::path& fallback) {
    for (const auto* f : {&file, &fallback}) {
        if (f->empty()) continue;
        if (auto id = read_file(*f)) {
            std::string_view trimmed = trim_space(*id);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    return {};
}

// A blob says which bindings made it, so that a machine id that appears
// later does not orphan a key wrapped while there was none: "MKW2", then "M"
// (bound to the machine id) or "N" (no machine id was there), then the
// nonce and the sealed key. Blobs without the mark are bound to the machine
// id as it reads now.
constexpr std::string_view kBlobMark = "MKW2";
constexpr char kBoundToMachine = 'M';
constexpr char kNoMachine = 'N';

}  // namespace

AccountKeyProtector::AccountKeyProtector(std::filesystem::path state_dir, std::filesystem::path machine_id_file,
                                         std::optional<uid_t> uid, std::filesystem::path fallback_machine_id_file)
    : state_dir_(std::move(state_dir)),
      machine_id_file_(std::move(machine_id_file)),
      fallback_machine_id_file_(std::move(fallback_machine_id_file)),
      uid_(uid.value_or(::geteuid())) {}

std::string AccountKeyProtector::machine_id() const {
    return read_machine_id(machine_id_file_, fallback_machine_id_file_);
}

Result<std::string> AccountKeyProtector::wrapping_key(std::string_view secret, std::string_view machine) const {
    std::string info = fmt::format("machine-id={};uid={};{}", machine, uid_, kWrapEntropy);
    std::string out(32, '\0');
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(kWrapSalt.data()),
                                          static_cast<int>(kWrapSalt.size())) == 1 &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(secret.data()),
                                         static_cast<int>(secret.size())) == 1 &&
              EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                          static_cast<int>(info.size())) == 1;
    size_t len = out.size();
    ok = ok && EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1 && len == out.size();
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return fail("the key derivation failed");
    return out;
}

Result<std::string> AccountKeyProtector::protect(std::string_view bytes) {
    auto refused = [](Error cause) { return fail(std::move(cause).context(std::string(kProtectRefused))); };
    const auto path = secret_path();
    auto secret = read_secret(path);
    if (secret.kind == SecretRead::Kind::missing) {
        if (auto made = create_secret(state_dir_, path); !made) return refused(std::move(made.error()));
        secret = read_secret(path);
    }
    if (secret.kind != SecretRead::Kind::ok) {
        if (secret.kind == SecretRead::Kind::missing) return refused(Error(fmt::format("{} vanished", display_path(path))));
        return refused(std::move(secret.error));
    }
    const std::string machine = machine_id();
    auto wrap = wrapping_key(secret.secret, machine);
    if (!wrap) return refused(std::move(wrap.error()));
    auto nonce = os_random(kGcmNonceSize);
    if (!nonce) return refused(Error("no random numbers"));
    auto body = gcm_seal(*wrap, *nonce, kWrapEntropy, bytes);
    if (!body) return refused(Error("the cipher failed"));
    return std::string(kBlobMark) + (machine.empty() ? kNoMachine : kBoundToMachine) + *nonce + *body;
}

std::expected<std::string, UnprotectError> AccountKeyProtector::unprotect(std::string_view blob) {
    auto refused = [] { return std::unexpected(UnprotectError{true, Error(std::string(kUnprotectRefused))}); };
    const auto path = secret_path();
    auto secret = read_secret(path);
    // No secret at all: this account never protected this key here, or the
    // secret was lost. Say where it was looked for.
    if (secret.kind == SecretRead::Kind::missing) {
        return std::unexpected(UnprotectError{
            true, Error(fmt::format("{}: there is no account secret at {}", kUnprotectRefused, display_path(path)))});
    }
    if (secret.kind == SecretRead::Kind::failed) return std::unexpected(UnprotectError{false, std::move(secret.error)});

    // The machine ids to try: the one the blob was made with, as far as it says.
    const std::string machine = machine_id();
    std::vector<std::string> machines{machine};
    if (blob.starts_with(kBlobMark) && blob.size() > kBlobMark.size()) {
        char bound = blob[kBlobMark.size()];
        blob.remove_prefix(kBlobMark.size() + 1);
        if (bound == kNoMachine) machines = {std::string()};
        else if (bound != kBoundToMachine || machine.empty()) return refused();
    } else if (!machine.empty()) {
        // An unmarked blob may have been made while the machine id was missing.
        machines.emplace_back();
    }
    if (blob.size() < kGcmNonceSize + kGcmTagSize) return refused();
    for (const auto& m : machines) {
        auto wrap = wrapping_key(secret.secret, m);
        if (!wrap) return std::unexpected(UnprotectError{false, std::move(wrap.error())});
        auto plain = gcm_open(*wrap, blob.substr(0, kGcmNonceSize), kWrapEntropy, blob.substr(kGcmNonceSize));
        if (plain) return std::move(*plain);
    }
    return refused();
}

std::optional<std::filesystem::path> key_state_dir_default() {
    // XDG: a relative XDG_STATE_HOME is invalid and ignored.
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') return std::filesystem::path(x) / "morvik-deck";
    if (const char* h = std::getenv("HOME"); h && *h == '/')
        return std::filesystem::path(h) / ".local" / "state" / "morvik-deck";
    return std::nullopt;
}

Result<std::unique_ptr<KeyProtector>> key_protector_default() {
    auto dir = key_state_dir_default();
    if (!dir) return fail("no folder for this account's key secret: set HOME or XDG_STATE_HOME");
    return std::unique_ptr<KeyProtector>(std::make_unique<AccountKeyProtector>(*dir));
}

}  // namespace morvik
