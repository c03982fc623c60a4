#include "core/vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace morvik {

namespace {

// Associated data of every sealed file: fixed, never stored (19 bytes).
constexpr std::string_view kSealedAad = "morvik-deck vault 1";
static_assert(kSealedAad.size() == 19);

// The nonce is 8 random bytes and a 4-byte check of the key over them. A file
// whose seal does not open is then told apart: with the check right the key
// is this one and the file itself is damaged; with it wrong the file was
// sealed under another key (another PC or account, or before the check).
// 8 random bytes keep nonces apart for far more saves than a settings file
// ever sees under one key.
constexpr size_t kNonceRandom = 8;
constexpr size_t kKeyCheckSize = kGcmNonceSize - kNonceRandom;
constexpr std::string_view kKeyCheckLabel = "morvik-deck vault key check";

constexpr std::string_view kKeyMagic = "MKK1";
// A key file is some hundred bytes; a larger one is read no further.
constexpr std::size_t kKeyFileMax = std::size_t{64} << 10;
constexpr char kMethodProtected = 'D';
constexpr char kMethodPlain = 'P';

std::mutex g_key_mutex;
std::optional<VaultKey> g_key;

// The name the damaged key file was kept under, when this start replaced
// one: files sealed under the key it held are told so, not as another PC's.
std::optional<std::string> g_key_damaged_as;

std::optional<VaultKey> current_key() {
    std::lock_guard lock(g_key_mutex);
    return g_key;
}

// Why a file sealed under another key cannot be read, worded to follow its name.
std::string other_key_problem() {
    std::lock_guard lock(g_key_mutex);
    if (!g_key_damaged_as) return std::string(kVaultOtherKeyProblem);
    return fmt::format("was sealed with the key that vault.key held, which is damaged (it is kept as {}), so it "
                       "can't be read",
                       *g_key_damaged_as);
}

std::string_view key_view(const VaultKey& k) {
    return {reinterpret_cast<const char*>(k.data()), k.size()};
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* ubytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Error os_error(const std::error_code& ec) { return Error::from_code(ec); }

// Key material and sealed files: folders 0700, files 0600. The temporary file
// is always made new, so a leftover one cannot hand its wider mode to it.
// Failures come back as the system's own error; callers name the file.
Status write_private(const std::filesystem::path& path, std::string_view bytes) {
    if (const auto parent = path.parent_path(); !parent.empty()) {
        if (auto r = create_dirs(parent, 0700); !r) return fail(os_error(r.error()));
    }
    // A link the user made is written through: the file it leads to is
    // replaced, beside itself, and the link stays.
    auto real = write_target(path);
    if (!real) return fail(std::move(real.error()));
    const auto parent = real->parent_path();
    const auto tmp = tmp_path_for(*real);
    if (auto w = write_new_file(tmp, bytes, 0600); !w) {
        if (w.error().created) ::unlink(tmp.c_str());
        return fail(os_error(w.error().ec));
    }
    if (::rename(tmp.c_str(), real->c_str()) != 0) {
        auto e = Error::from_errno(errno);
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    }
    // The rename survives a power cut only once its folder is flushed.
    if (int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return {};
}

std::string file_name_text(const std::filesystem::path& p) {
    if (!p.has_filename()) return {};
    return p.filename().string();
}

uint64_t unix_seconds_now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// "MKK1", "D" and the protected blob of the key.
Result<std::string> protected_key_file(std::string_view key, KeyProtector& protector) {
    auto blob = protector.protect(key);
    if (!blob) return fail(std::move(blob.error()));
    std::string file;
    file += kKeyMagic;
    file += kMethodProtected;
    file += *blob;
    return file;
}

void install_key(const VaultKey& key) {
    std::lock_guard lock(g_key_mutex);
    if (!g_key) g_key = key;
}

}  // namespace

// ---- AES-256-GCM ----

namespace {

// One pass of AES-256-GCM in either direction. Sealing writes the tag into
// `tag`; opening checks `tag` against the data.
std::optional<std::string> gcm_run(bool seal, std::string_view key, std::string_view nonce, std::string_view aad,
                                   std::string_view in, unsigned char* tag) {
    if (key.size() != 32 || nonce.size() != kGcmNonceSize) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    const int enc = seal ? 1 : 0;
    std::string out(in.size(), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, ubytes(key), ubytes(nonce), enc) != 1)
        return std::nullopt;
    if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, ubytes(aad), static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    // EVP takes int lengths: large inputs go in pieces.
    size_t done = 0;
    while (done < in.size()) {
        int piece = static_cast<int>(std::min<size_t>(in.size() - done, size_t{1} << 30));
        if (EVP_CipherUpdate(ctx.get(), o + done, &len, ubytes(in) + done, piece) != 1) return std::nullopt;
        done += static_cast<size_t>(len);
    }
    if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) != 1)
        return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), o + done, &len) != 1) return std::nullopt;
    if (seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag) != 1)
        return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> gcm_seal(std::string_view key, std::string_view nonce, std::string_view aad,
                                    std::string_view plain) {
    unsigned char tag[kGcmTagSize];
    auto out = gcm_run(true, key, nonce, aad, plain, tag);
    if (out) out->append(reinterpret_cast<const char*>(tag), kGcmTagSize);
    return out;
}

std::optional<std::string> gcm_open(std::string_view key, std::string_view nonce, std::string_view aad,
                                    std::string_view sealed) {
    if (sealed.size() < kGcmTagSize) return std::nullopt;
    unsigned char tag[kGcmTagSize];
    std::memcpy(tag, sealed.data() + sealed.size() - kGcmTagSize, kGcmTagSize);
    return gcm_run(false, key, nonce, aad, sealed.substr(0, sealed.size() - kGcmTagSize), tag);
}

std::optional<std::string> os_random(size_t n) {
    std::string out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        return std::nullopt;
    return out;
}

// ---- sealed files ----

bool is_sealed(std::string_view bytes) { return bytes.starts_with(kSealedMagic); }

namespace {

// The check of `key` over a nonce's random bytes.
std::string key_check(const VaultKey& key, std::string_view random) {
    std::string data(kKeyCheckLabel);
    data += random;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), ubytes(data), data.size(), mac, &len) ||
        len < kKeyCheckSize)
        return {};
    return std::string(reinterpret_cast<const char*>(mac), kKeyCheckSize);
}

}  // namespace

Result<std::string> vault_seal(const VaultKey& key, std::string_view plain) {
    auto nonce = os_random(kNonceRandom);
    if (!nonce) return fail("no random numbers");
    const std::string check = key_check(key, *nonce);
    if (check.empty()) return fail("couldn't seal");
    *nonce += check;
    auto body = gcm_seal(key_view(key), *nonce, kSealedAad, plain);
    if (!body) return fail("couldn't seal");
    std::string out;
    out.reserve(kSealedMagic.size() + nonce->size() + body->size());
    out += kSealedMagic;
    out += *nonce;
    out += *body;
    return out;
}

Result<std::string> vault_open(std::string_view sealed) {
    if (!is_sealed(sealed)) return fail("not sealed");
    if (sealed.size() < kSealedMagic.size() + kGcmNonceSize) return fail(std::string(kVaultTooShort));
    auto key = current_key();
    if (!key) return fail(std::string(kVaultOtherKey));
    auto nonce = sealed.substr(kSealedMagic.size(), kGcmNonceSize);
    auto rest = sealed.substr(kSealedMagic.size() + kGcmNonceSize);
    auto plain = gcm_open(key_view(*key), nonce, kSealedAad, rest);
    if (plain) return std::move(*plain);
    const bool this_key = key_check(*key, nonce.substr(0, kNonceRandom)) == nonce.substr(kNonceRandom);
    return fail(std::string(this_key ? kVaultDamaged : kVaultOtherKey));
}

namespace {
constexpr std::string_view kUnreadableMark = ".unreadable-";
}  // namespace

std::filesystem::path unreadable_path_for(const std::filesystem::path& path) {
    auto base = path;
    base += fmt::format("{}{}", kUnreadableMark, unix_seconds_now());
    auto aside = base;
    std::error_code ec;
    for (unsigned n = 2; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n) {
        aside = base;
        aside += fmt::format("-{}", n);
    }
    return aside;
}

bool is_unreadable_name_of(std::string_view name, std::string_view of) {
    return name.size() > of.size() + kUnreadableMark.size() && name.starts_with(of) &&
           name.substr(of.size()).starts_with(kUnreadableMark);
}

std::expected<std::filesystem::path, std::error_code> set_aside_unreadable(
    const std::filesystem::path& path, const std::function<void(const std::filesystem::path&)>& announce) {
    // Only a file is ever kept aside: a folder, a FIFO, a socket or a device
    // (or a link to one) is the user's own thing, named and left alone.
    if (struct stat st {}; ::stat(path.c_str(), &st) == 0) {
        if (auto kind = file_kind_error(st.st_mode)) return std::unexpected(kind);
    }
    for (;;) {
        auto aside = unreadable_path_for(path);
        if (announce) announce(aside);
        auto moved = rename_no_replace(path, aside);
        if (moved) return aside;
        if (moved.error() != std::errc::file_exists) return std::unexpected(moved.error());
    }
}

// ---- the key ----

bool vault_key_loaded() { return current_key().has_value(); }

void vault_key_forget_for_tests() {
    std::lock_guard lock(g_key_mutex);
    g_key.reset();
    g_key_damaged_as.reset();
}

namespace {

// The key bytes of a key file that reads whole, with the reason when it does
// not. `fatal` is set when the protector itself cannot work, so that the
// caller never replaces a key that may well be fine.
struct KeyFileRead {
    std::optional<std::string> key;
    std::string reason;
    std::optional<Error> fatal;
    // The file itself is damaged (cut, zero-filled, not a key file), not
    // merely protected for another account or PC.
    bool damaged = false;
};

KeyFileRead key_file_parse(std::string_view v, KeyProtector& protector) {
    KeyFileRead out;
    if (v.empty()) {
        out.reason = "the key file is damaged: it is empty";
        out.damaged = true;
    } else if (v.find_first_not_of('\0') == std::string_view::npos) {
        out.reason = "the key file is damaged: it holds only zero bytes";
        out.damaged = true;
    } else if (v.size() < 4 || !v.starts_with(kKeyMagic)) {
        out.reason = "the key file is damaged: it is not a key file";
        out.damaged = true;
    } else if (v.size() == 4) {
        out.reason = "the key file is damaged: it holds no key";
        out.damaged = true;
    } else if (v[4] == kMethodProtected) {
        auto opened = protector.unprotect(v.substr(5));
        if (opened) {
            out.key = std::move(*opened);
        } else if (!opened.error().refused) {
            out.fatal = std::move(opened.error().error).context("couldn't read the saved key");
            return out;
        } else {
            out.reason = opened.error().error.message();
        }
    } else if (v[4] == kMethodPlain) {
        out.key = std::string(v.substr(5));
    } else {
        out.reason = "a key kept some other way";
    }
    if (out.key && out.key->size() != kVaultKeySize) {
        out.key.reset();
        out.reason = "the key file is damaged: its key is of the wrong size";
        out.damaged = true;
    }
    return out;
}

}  // namespace

Result<VaultKey> vault_key_create(const std::filesystem::path& key_path, KeyProtector& protector) {
    auto bytes = os_random(kVaultKeySize);
    if (!bytes) return fail("no random numbers");
    auto file = protected_key_file(*bytes, protector);
    if (!file) return fail(std::move(file.error()));
    // Written whole beside the key's place, then moved there only while no
    // key is there: of two creators at once, the later one never replaces
    // the key the earlier one may already be sealing with, and takes that
    // key instead of its own.
    const auto parent = key_path.parent_path();
    if (!parent.empty()) {
        if (auto r = create_dirs(parent, 0700); !r) return fail(os_error(r.error()));
    }
    const auto tmp = tmp_path_for(key_path);
    if (auto w = write_new_file(tmp, *file, 0600); !w) {
        if (w.error().created) ::unlink(tmp.c_str());
        return fail(ctx_cannot_write(key_path, w.error().ec));
    }
    auto placed = rename_no_replace(tmp, key_path);
    if (!placed) {
        ::unlink(tmp.c_str());
        if (placed.error() != std::errc::file_exists) return fail(ctx_cannot_write(key_path, placed.error()));
        auto winner = read_file(key_path, kKeyFileMax);
        // Something stands at the key's name that cannot be read (a link
        // to nowhere, say): the error names it.
        if (!winner) return fail(ctx_cannot_read(key_path, winner.error()).context("couldn't read the saved key"));
        KeyFileRead read = key_file_parse(*winner, protector);
        if (read.fatal) return fail(std::move(*read.fatal));
        if (!read.key) return fail(Error("couldn't read the saved key", {read.reason}));
        VaultKey key{};
        std::memcpy(key.data(), read.key->data(), key.size());
        return key;
    }
    if (int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    VaultKey key{};
    std::memcpy(key.data(), bytes->data(), key.size());
    return key;
}

Status vault_key_load(const std::filesystem::path& data_dir, KeyProtector& protector) {
    if (auto r = create_dirs(data_dir, 0700); !r) return fail(os_error(r.error()));
    const auto key_path = data_dir / "vault.key";

    std::string raw;
    std::optional<std::string> key_bytes;
    std::string reason;
    bool too_big = false;
    bool damaged = false;
    if (auto read = read_file(key_path, kKeyFileMax); read) {
        raw = std::move(*read);
    } else if (is_too_big(read.error())) {
        // Far too large to be a key: set aside like any key file that doesn't read.
        too_big = true;
        damaged = true;
        reason = fmt::format("a file of {}, far more than a key", size_text(too_big_size(read.error())));
    } else if (read.error() == std::errc::no_such_file_or_directory) {
        auto made = vault_key_create(key_path, protector);
        if (!made) return fail(std::move(made.error()));
        key_bytes.emplace(reinterpret_cast<const char*>(made->data()), made->size());
    } else {
        // Access denied, an I/O error: the key may be fine, so it is never replaced here.
        return fail(ctx_cannot_read(key_path, read.error()).context("couldn't read the saved key"));
    }

    if (!key_bytes && !too_big) {
        std::string_view v = raw;
        KeyFileRead read = key_file_parse(v, protector);
        // The protector could not work at all (its own secret is unreadable or
        // exposed): replacing the key now would throw away every saved password.
        if (read.fatal) return fail(std::move(*read.fatal));
        key_bytes = std::move(read.key);
        reason = std::move(read.reason);
        damaged = read.damaged;
        if (key_bytes && v[4] == kMethodPlain) {
            auto file = protected_key_file(*key_bytes, protector);
            if (!file) return fail(std::move(file.error()));
            (void)write_private(key_path, *file);  // the key works either way; the rewrite is tried next start
        }
    }

    if (!key_bytes) {
        auto aside = set_aside_unreadable(key_path, [&](const std::filesystem::path& name) {
            logf("vault",
                 "this PC can't read its saved key ({}); it is kept as {} and a new one is made. Saved passwords "
                 "must be typed again.",
                 reason, display_path(name));
        });
        if (!aside) return fail(os_error(aside.error()).context("couldn't set the unreadable key aside"));
        if (damaged) {
            std::lock_guard lock(g_key_mutex);
            g_key_damaged_as = aside->filename().string();
        }
        auto made = vault_key_create(key_path, protector);
        if (!made) return fail(std::move(made.error()));
        key_bytes.emplace(reinterpret_cast<const char*>(made->data()), made->size());
    }

    if (key_bytes->size() != kVaultKeySize) return fail("a vault key is 32 bytes");
    VaultKey key{};
    std::memcpy(key.data(), key_bytes->data(), key.size());
    install_key(key);
    return {};
}

// ---- reading and writing ----

std::string error_chain_text(const Error& e) {
    std::string out = e.message();
    for (const auto& c : e.causes()) {
        out += ": ";
        out += c;
    }
    return out;
}

Result<std::optional<std::string>> vault_read_optional(const std::filesystem::path& path) {
    auto read = read_file(path, static_cast<std::size_t>(kSettingsFileMax));
    if (read) return std::optional<std::string>(std::move(*read));
    if (read.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return fail(ctx_cannot_read(path, read.error()));
}

namespace {

// Seals a plain file in place, checking the sealed copy reads back the same
// before it replaces the original.
Status seal_in_place(const std::filesystem::path& path, const VaultKey& key, std::string_view plain) {
    auto sealed = vault_seal(key, plain);
    if (!sealed) return fail(std::move(sealed.error()));
    auto real = write_target(path);
    if (!real) return fail(std::move(real.error()));
    const auto tmp = tmp_path_for(*real);
    bool created = false;
    auto attempt = [&]() -> Status {
        auto w = write_new_file(tmp, *sealed, 0600);
        created = w || w.error().created;
        if (!w) return fail(os_error(w.error().ec));
        auto back = read_file(tmp);
        if (!back) return fail(os_error(back.error()));
        auto opened = vault_open(*back);
        if (!opened) return fail(std::move(opened.error()));
        if (*opened != plain) return fail("the sealed copy didn't read back the same");
        std::error_code ec;
        std::filesystem::rename(tmp, *real, ec);
        if (ec) return fail(os_error(ec));
        return {};
    };
    auto done = attempt();
    if (!done && created) ::unlink(tmp.c_str());
    return done;
}

}  // namespace

namespace {

// Files found at start that could be neither read nor kept aside, each with
// the refusal of any save over it.
struct Refusal {
    std::string why;
    // Found not a regular file: the refusal goes once a file stands there.
    bool until_regular = false;
    // Found a link to nothing: what it leads to once it leads somewhere
    // again (a disk mounted) was never read, so it is not saved over.
    bool dangling = false;
};
std::mutex g_refused_mutex;
std::map<std::filesystem::path, Refusal> g_refused;

void refuse_saves(const std::filesystem::path& path, std::string why, bool until_regular = false,
                  bool dangling = false) {
    std::lock_guard lock(g_refused_mutex);
    g_refused[path] = Refusal{std::move(why), until_regular, dangling};
}

// "Permission denied" as it reads inside a sentence.
std::string lower_first(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// A file that gives the caller nothing goes aside as it is (sealed stays
// sealed), so the next save cannot take what is left of it. Where even the
// move fails, it stays and every save over it is refused.
void keep_aside(const std::filesystem::path& path, VaultRead& out, std::string problem, std::string_view tag,
                bool sealed = false, std::string_view then = {}) {
    out.unreadable = true;
    out.problem = std::move(problem);
    auto aside = set_aside_unreadable(path);
    if (aside) {
        logf(tag, "{} {}; it is kept{} as {}{}", display_path(path), out.problem, sealed ? ", still encrypted," : "",
             display_path(*aside), then);
        out.kept_as = std::move(*aside);
        return;
    }
    const std::string why = lower_first(aside.error().message());
    logf(tag, "{} {}, and it couldn't be set aside ({}); nothing is saved over it until it is mended or removed",
         display_path(path), out.problem, why);
    out.save_refused = true;
    refuse_saves(path, fmt::format("{} {}, and it couldn't be set aside ({}), so nothing is saved over it: mend or "
                                   "remove it first",
                                   display_path(path), out.problem, why));
}

// The bytes of a file kept by the rules of `vault_read`: none when it is
// missing, or (already logged, `out` filled) when it is too large, cannot be
// read, or is not a regular file.
std::optional<std::string> fetch_for_keeping(const std::filesystem::path& path, std::uintmax_t most, VaultRead& out,
                                             std::string_view tag, std::string_view then = {}) {
    // The size is checked before a byte is read: a stray huge file costs nothing.
    auto read = read_user_file(path, static_cast<std::size_t>(most));
    if (read) return std::move(*read);
    const std::error_code ec = read.error();
    if (is_dangling_link(ec)) {
        // A file the user keeps on a disk that is not there now: the link
        // is theirs, so it stays, and no save takes the place of the file
        // it leads to.
        out.problem = dangling_link_text(path).substr(3);  // without "it "
        const std::string said = fmt::format("{} {}", display_path(path), out.problem);
        logf(tag, "{}; it is left as it is, and nothing is saved to it until it leads to a file again", said);
        out.unreadable = true;
        out.save_refused = true;
        refuse_saves(path, fmt::format("{}, so nothing is saved to it", said), false, true);
        return std::nullopt;
    }
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    if (is_too_big(ec)) {
        const std::uintmax_t size = too_big_size(ec);
        keep_aside(path, out,
                   fmt::format("is {} ({} bytes), far more than a settings file holds ({} at most), so it isn't read",
                               size_text(size), size, size_text(most)),
                   tag, false, then);
        return std::nullopt;
    }
    if (ec.category() == not_regular_category() || ec == std::errc::is_a_directory) {
        // Nothing of the user's can be read in it, and it is never opened to
        // write through, moved aside or replaced by a save.
        const std::string said = error_chain_text(ctx_cannot_read(path, ec));
        logf(tag, "{}; it is left alone, and nothing is saved over it until it is removed", said);
        out.unreadable = true;
        out.save_refused = true;
        out.problem = ec == std::errc::is_a_directory ? std::string("is a folder, not a regular file")
                                                      : ec.message().substr(ec.message().starts_with("it ") ? 3 : 0);
        refuse_saves(path, fmt::format("{}, so nothing is saved over it: remove it first", said), true);
        return std::nullopt;
    }
    keep_aside(path, out, "can't be read: " + lower_first(ec.message()), tag, false, then);
    return std::nullopt;
}

}  // namespace

std::optional<Error> save_refusal(const std::filesystem::path& path) {
    std::lock_guard lock(g_refused_mutex);
    auto it = g_refused.find(path);
    if (it == g_refused.end()) return std::nullopt;
    struct stat st {};
    const bool gone = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    if (gone || (it->second.until_regular && S_ISREG(st.st_mode))) {
        g_refused.erase(it);
        return std::nullopt;
    }
    if (it->second.dangling && ::stat(path.c_str(), &st) == 0) {
        // The link leads somewhere again, to a file this host has not read:
        // a save now would put what it holds in place of what is there.
        return Error(fmt::format("{} leads to a file again, which this host has not read since it started, so "
                                 "nothing is saved to it: start the host again to use it",
                                 display_path(path)));
    }
    return Error(it->second.why);
}

namespace {

// "... at line 3, column 7: ..." or "... at line 1 column 1" in the reader's
// text; none when it names no place.
std::optional<std::pair<unsigned long, unsigned long>> reader_place(std::string_view text) {
    const size_t at = text.find("at line ");
    if (at == std::string_view::npos) return std::nullopt;
    const char* p = text.data() + at + 8;
    const char* end = text.data() + text.size();
    char* next = nullptr;
    const unsigned long line = std::strtoul(p, &next, 10);
    if (next == p) return std::nullopt;
    std::string_view rest(next, static_cast<size_t>(end - next));
    if (rest.starts_with(",")) rest.remove_prefix(1);
    if (!rest.starts_with(" column ")) return std::nullopt;
    p = rest.data() + 8;
    const unsigned long column = std::strtoul(p, &next, 10);
    if (next == p) return std::nullopt;
    return std::pair{line, column};
}

}  // namespace

Result<Json> plain_json_read(std::string_view bytes) {
    if (!utf8_valid(bytes) || bytes.find('\0') != std::string_view::npos)
        return fail(std::string(kVaultDamagedProblem));
    auto doc = json_parse(bytes);
    if (doc) return std::move(*doc);
    if (auto place = reader_place(doc.error().message()))
        return fail(fmt::format("is not valid JSON at line {}, column {}", place->first, place->second));
    return fail("is not valid JSON");
}

std::optional<std::string> plain_json_object(std::string_view bytes) {
    auto doc = plain_json_read(bytes);
    if (!doc) return doc.error().message();
    if (!doc->is_object()) return "can't be used: it must be a JSON object ({ ... })";
    return std::nullopt;
}

VaultRead vault_read(const std::filesystem::path& path, const VaultPlainCheck& plain_check, std::uintmax_t most,
                     std::string_view then) {
    VaultRead out;
    auto fetched = fetch_for_keeping(path, most, out, "vault", then);
    if (!fetched) return out;
    std::string bytes = std::move(*fetched);
    auto key = current_key();
    if (key && is_sealed(bytes)) {
        auto opened = vault_open(bytes);
        if (!opened) {
            const bool other = opened.error().message() == kVaultOtherKey;
            keep_aside(path, out, other ? other_key_problem() : std::string(kVaultDamagedProblem), "vault", false, then);
            return out;
        }
        // Sealed, but not what its reader takes (a newer host's file): the
        // sealed bytes go aside as they are, so its secrets stay sealed.
        if (plain_check) {
            if (auto problem = plain_check(*opened)) {
                keep_aside(path, out, std::move(*problem), "vault", true, then);
                return out;
            }
        }
        out.bytes = std::move(*opened);
        return out;
    }
    // Without a key a sealed file cannot be told apart from a damaged one:
    // it comes back as it is, for the caller's reader to refuse.
    if (!key && is_sealed(bytes)) {
        out.bytes = std::move(bytes);
        return out;
    }
    // Neither sealed nor what the file holds when written by hand: sealing it
    // would dress the damage up as a good file, and hide a hand-written
    // mistake from the user who made it.
    if (plain_check) {
        if (auto problem = plain_check(bytes)) {
            keep_aside(path, out, std::move(*problem), "vault", false, then);
            return out;
        }
    }
    if (!key) {
        out.bytes = std::move(bytes);
        return out;
    }
    if (auto sealed = seal_in_place(path, *key, bytes)) {
        logf("vault", "{} is encrypted now", file_name_text(path));
    } else {
        logf("vault", "couldn't seal {} yet ({}); it stays as it was and is tried again next time",
             display_path(path), error_chain_text(sealed.error()));
    }
    out.bytes = std::move(bytes);
    return out;
}

VaultRead plain_file_read(const std::filesystem::path& path, const VaultPlainCheck& check, std::string_view tag,
                          std::uintmax_t most, std::string_view then) {
    VaultRead out;
    auto fetched = fetch_for_keeping(path, most, out, tag, then);
    if (!fetched) return out;
    if (check) {
        if (auto problem = check(*fetched)) {
            keep_aside(path, out, std::move(*problem), tag, false, then);
            return out;
        }
    }
    out.bytes = std::move(*fetched);
    return out;
}

std::optional<std::string> vault_load_or_migrate(const std::filesystem::path& path, const VaultPlainCheck& plain_check) {
    return vault_read(path, plain_check).bytes;
}

Status vault_save(const std::filesystem::path& path, std::string_view bytes) {
    if (auto refused = save_refusal(path)) return fail(std::move(*refused));
    // A folder that is gone refuses before the bytes are sealed for nothing.
    if (auto moved = data_folder_check(path)) return fail(ctx_error("cannot save", path, moved));
    auto key = current_key();
    Status written;
    if (!key) {
        written = write_private(path, bytes);
    } else {
        auto sealed = vault_seal(*key, bytes);
        if (!sealed) return fail(std::move(sealed.error()));
        written = write_private(path, *sealed);
    }
    if (!written) return fail(ctx_error("cannot save", path, written.error()));
    return {};
}

}  // namespace morvik
