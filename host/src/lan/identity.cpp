#include "lan/identity.hpp"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"

namespace morvik {

namespace fs = std::filesystem;

std::string openssl_error_text(std::string_view what) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

namespace {

constexpr std::string_view kHostName = "morvik-deck-host";

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

uint64_t unix_secs() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace

Result<MintedIdentity> identity_mint() {
    PkeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) return fail(openssl_error_text("cannot make a P-256 key"));
    X509Ptr cert(X509_new(), &X509_free);
    if (!cert) return fail(openssl_error_text("cannot make a certificate"));
    X509* x = cert.get();
    bool ok = X509_set_version(x, X509_VERSION_3) == 1;
    unsigned char serial[8];
    random_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    ok = ok && ASN1_TIME_set_string_X509(X509_getm_notBefore(x), "19750101000000Z") == 1;
    ok = ok && ASN1_TIME_set_string_X509(X509_getm_notAfter(x), "40960101000000Z") == 1;
    X509_NAME* name = X509_get_subject_name(x);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(kHostName.data()),
                                          static_cast<int>(kHostName.size()), -1, 0) == 1;
    ok = ok && X509_set_issuer_name(x, name) == 1;
    ok = ok && X509_set_pubkey(x, key.get()) == 1;
    if (ok) {
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:morvik-deck-host");
        ok = san && X509_add_ext(x, san, -1) == 1;
        X509_EXTENSION_free(san);
    }
    ok = ok && X509_sign(x, key.get(), EVP_sha256()) > 0;
    if (!ok) return fail(openssl_error_text("cannot make the host certificate"));

    MintedIdentity out;
    int n = i2d_X509(x, nullptr);
    if (n <= 0) return fail(openssl_error_text("cannot encode the host certificate"));
    out.cert_der.resize(static_cast<size_t>(n));
    auto* p = reinterpret_cast<unsigned char*>(out.cert_der.data());
    i2d_X509(x, &p);

    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
    if (!p8) return fail(openssl_error_text("cannot encode the host key"));
    n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
    if (n > 0) {
        out.key_der.resize(static_cast<size_t>(n));
        auto* q = reinterpret_cast<unsigned char*>(out.key_der.data());
        i2d_PKCS8_PRIV_KEY_INFO(p8, &q);
    }
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (n <= 0) return fail(openssl_error_text("cannot encode the host key"));
    return out;
}

namespace {

// The largest identity file read (a key or certificate is a few hundred
// bytes), of the paired phones and of the host label.
constexpr std::size_t kIdentityFileMax = std::size_t{1} << 20;
constexpr std::size_t kSurfacesFileMax = std::size_t{16} << 20;
constexpr std::size_t kHostLabelFileMax = std::size_t{64} << 10;

// What stands at a path the identity uses.
struct Found {
    enum class Kind { missing, file, other } kind = Kind::missing;
    std::string what;  // for `other`: "a folder", "a FIFO", "a link to nothing", …
    std::uintmax_t size = 0;
};

std::string mode_text(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

Found look(const fs::path& p) {
    Found out;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return out;
        out.kind = Found::Kind::other;
        out.what = fmt::format("something that can't be looked at ({})", std::strerror(errno));
        return out;
    }
    const bool link = S_ISLNK(st.st_mode);
    if (link && ::stat(p.c_str(), &st) != 0) {
        out.kind = Found::Kind::other;
        out.what = "a link to nothing";
        return out;
    }
    if (S_ISREG(st.st_mode)) {
        out.kind = Found::Kind::file;
        out.size = static_cast<std::uintmax_t>(st.st_size);
        return out;
    }
    out.kind = Found::Kind::other;
    out.what = link ? "a link to " + mode_text(st.st_mode) : mode_text(st.st_mode);
    if (out.what == "a link to not a regular file") out.what = "a link to something that is not a regular file";
    return out;
}

// "it is a FIFO" for a path that holds something other than a regular file,
// in the words the other readers use; none for a regular or missing file.
std::optional<std::string> not_regular_text(const fs::path& p) {
    Found f = look(p);
    if (f.kind != Found::Kind::other) return std::nullopt;
    return f.what;
}

// The paired devices of a "surfaces.json" text; none when it is not an
// object of complete records.
std::optional<std::map<std::string, PairedDevice, std::less<>>> paired_from_text(std::string_view text) {
    if (!utf8_valid(text)) return std::nullopt;
    auto parsed = json_try_parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::map<std::string, PairedDevice, std::less<>> out;
    for (const auto& [fp, rec] : parsed->items()) {
        if (!rec.is_object()) return std::nullopt;
        const std::string* nick = json_member_str(rec, "nickname");
        const std::string* at = json_member_str(rec, "paired_at");
        if (!nick || !at) return std::nullopt;
        out.emplace(fp, PairedDevice{*nick, *at});
    }
    return out;
}

std::string paired_text(const std::map<std::string, PairedDevice, std::less<>>& map) {
    Json doc = Json::object();
    for (const auto& [fp, dev] : map) doc[fp] = Json{{"nickname", dev.nickname}, {"paired_at", dev.paired_at}};
    return json_pretty(doc);
}

// The DER of a private key, whole (nothing after it); none when it is not one.
PkeyPtr key_from_der(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), &EVP_PKEY_free);
    ERR_clear_error();
    if (key && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) key.reset();
    return key;
}

// What the key file holds when plain: a private key's DER.
std::optional<std::string> identity_key_problem(std::string_view bytes) {
    if (key_from_der(bytes)) return std::nullopt;
    return std::string("is not a private key (damaged, or not this host's key file)");
}

// A key that reads, and the certificate beside it: none when they belong
// together, else what is wrong with the certificate.
std::optional<std::string> identity_pair_problem(std::string_view cert_der, std::string_view key_der) {
    PkeyPtr key = key_from_der(key_der);
    const auto* p = reinterpret_cast<const unsigned char*>(cert_der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())), &X509_free);
    const bool whole = cert && p == reinterpret_cast<const unsigned char*>(cert_der.data()) + cert_der.size();
    const bool pair = whole && key && X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    if (!whole) return std::string("is not a certificate (damaged, or not this host's certificate file)");
    if (!pair) return std::string("is not the certificate of the saved key");
    return std::nullopt;
}

// Why the TLS layer cannot serve with this key and certificate: a key too
// weak for its rules (RSA under 2048 bits) or of a kind TLS 1.3 has no
// signature for (an elliptic curve other than P-256, P-384 and P-521, DSA);
// none when it can.
std::optional<std::string> identity_tls_problem(std::string_view cert_der, std::string_view key_der) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (!ctx) return openssl_error_text("cannot check the host key");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    const auto* cp = reinterpret_cast<const unsigned char*>(cert_der.data());
    if (SSL_CTX_use_certificate_ASN1(ctx.get(), static_cast<int>(cert_der.size()), cp) != 1)
        return openssl_error_text("can't be served over TLS");
    PkeyPtr key = key_from_der(key_der);
    if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
        return openssl_error_text("can't be served over TLS");
    ERR_clear_error();
    switch (EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_RSA_PSS:
        case EVP_PKEY_ED25519:
        case EVP_PKEY_ED448: return std::nullopt;
        case EVP_PKEY_EC: {
            char group[64] = {};
            size_t len = 0;
            if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) == 1) {
                const std::string_view g(group, len);
                if (g == "prime256v1" || g == "P-256" || g == "secp384r1" || g == "P-384" || g == "secp521r1" ||
                    g == "P-521")
                    return std::nullopt;
                return fmt::format("is on the curve {}, which phones can't connect with", g);
            }
            return std::string("is on a curve phones can't connect with");
        }
        default: break;
    }
    return std::string("is of a kind phones can't connect with");
}

// Reads "surfaces.json": missing gives an empty map, a read failure stops,
// content that is not paired devices is set aside (never overwritten), and
// something that is not a regular file is named and left alone.
Result<std::map<std::string, PairedDevice, std::less<>>> read_paired(const fs::path& path) {
    std::map<std::string, PairedDevice, std::less<>> empty;
    if (auto other = not_regular_text(path)) {
        logf("identity", "cannot read {}: it is {}, not a regular file; it is left as it is and phones pair again",
             display_path(path), *other);
        return empty;
    }
    VaultRead read = plain_file_read(
        path,
        [](std::string_view text) -> std::optional<std::string> {
            if (paired_from_text(text)) return std::nullopt;
            return std::string("does not hold paired devices");
        },
        "identity", kSurfacesFileMax, " and phones pair again");
    if (read.save_refused) return fail(Error(read.problem).context(fmt::format("cannot read {}", display_path(path))));
    if (!read.bytes) return empty;
    if (auto map = paired_from_text(*read.bytes)) return std::move(*map);
    return empty;
}

std::int64_t stamp_ns(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// What stands at "surfaces.json" now; a path that cannot be looked at counts
// as no file.
PairedFileStamp paired_stamp(const fs::path& path) {
    PairedFileStamp s;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = static_cast<std::uint64_t>(st.st_dev);
    s.ino = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_ns = stamp_ns(st.st_mtim);
    s.ctime_ns = stamp_ns(st.st_ctim);
    return s;
}

// The paired list as the file holds it now, for a look while the host runs,
// read as the start reads it (the same cap, a byte order mark read past, the
// same check): nothing is set aside or written here (the user may be editing
// the file), and a file that is not paired devices pairs no phone until it
// is. Phones look at every visit, so what is wrong is said once, again when
// it changes, and when the file can be used again.
std::map<std::string, PairedDevice, std::less<>> paired_on_disk(const HostIdentity& id, const fs::path& path,
                                                                const PairedFileStamp& stamp) {
    if (!stamp.exists) {
        id.paired_log.worked();
        return {};
    }
    // Named once by the start's read; a later look stays quiet about it.
    if (not_regular_text(path)) return {};
    auto text = read_user_file(path, kSurfacesFileMax);
    if (!text) {
        id.paired_log.failed(fmt::format("cannot read {} ({}); no phone is paired until it reads", display_path(path),
                                         std::error_code(text.error()).message()));
        return {};
    }
    auto map = paired_from_text(*text);
    if (!map) {
        id.paired_log.failed(
            fmt::format("{} does not hold paired devices; no phone is paired until it does", display_path(path)));
        return {};
    }
    id.paired_log.worked();
    return std::move(*map);
}

// File times move in steps of the kernel's coarse clock: a file changed less
// than this before a look may change again without a new time.
constexpr std::int64_t kStampStepNs = 2'000'000'000;

void paired_seen_set(const HostIdentity& id, const PairedFileStamp& stamp) {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
    id.paired_seen = stamp;
    id.paired_seen_recent = stamp.exists && (now_ns - std::max(stamp.mtime_ns, stamp.ctime_ns) < kStampStepNs);
}

// Takes up what the user changed in "surfaces.json" since the host last read
// or wrote it. Under the paired lock.
void paired_refresh(const HostIdentity& id) {
    const fs::path path = id.data_folder / kSurfacesFile;
    // Looked at before the read: a change made during the read shows at the
    // next look.
    PairedFileStamp now = paired_stamp(path);
    if (now == id.paired_seen && !id.paired_seen_recent) return;
    id.paired = paired_on_disk(id, path, now);
    paired_seen_set(id, now);
}

// The list the file holds for a change about to be written: read whole, and
// content that is not paired devices set aside as at start (never written
// over). Under the paired lock.
Result<std::map<std::string, PairedDevice, std::less<>>> paired_for_change(const HostIdentity& id) {
    auto current = read_paired(id.data_folder / kSurfacesFile);
    if (!current) logf("identity", "could not read the paired devices ({})", error_chain_text(current.error()));
    return current;
}

// Writes the list and takes it as the one the file holds.
Status paired_write(const HostIdentity& id, std::map<std::string, PairedDevice, std::less<>> next) {
    const fs::path path = id.data_folder / kSurfacesFile;
    auto written = atomic_write(path, paired_text(next), 0600);
    if (!written) return written;
    id.paired = std::move(next);
    paired_seen_set(id, paired_stamp(path));
    return {};
}

}  // namespace

std::string cert_fingerprint(std::string_view der) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

namespace {

// The saved key and certificate when both are there and belong together as
// a pair the TLS layer serves with; else why not, for the log. Reads that
// fail for the system's reasons stop the start: the files may be fine.
struct SavedIdentity {
    std::optional<std::pair<std::string, std::string>> pair;  // certificate, plain key
    bool sealed = false;                                      // the key file as found
    std::string why;
};

std::string half_too_big(const std::string& name, std::uintmax_t size) {
    return fmt::format("{} is {}, far more than a key or certificate holds", name, size_text(size));
}

Result<SavedIdentity> saved_identity(const fs::path& cert_path, const fs::path& key_path, const Found& cert,
                                     const Found& key) {
    SavedIdentity out;
    const std::string key_name(kIdentityKeyFile), cert_name(kIdentityCertFile);
    auto half = [](const std::string& name, const Found& f) -> std::optional<std::string> {
        if (f.kind == Found::Kind::missing) return name + " is missing";
        if (f.kind == Found::Kind::other) return fmt::format("{} is {}, not a regular file", name, f.what);
        if (f.size > kIdentityFileMax) return half_too_big(name, f.size);
        return std::nullopt;
    };
    if (auto k = half(key_name, key)) {
        out.why = *k;
        if (auto c = half(cert_name, cert)) out.why += ", and " + *c;
        return out;
    }
    if (auto c = half(cert_name, cert)) {
        out.why = *c;
        return out;
    }
    // A key the system cannot read (permissions, a failing disk) stops the
    // start: a new identity would un-pair every phone for nothing.
    // The caps hold while reading too: a file that says it is small and reads
    // on (a link to a file of the system's) is cut off at them.
    auto past_cap = [](const std::string& name, const std::error_code& ec) { return half_too_big(name, too_big_size(ec)); };
    auto raw = read_file(key_path, kIdentityFileMax);
    if (!raw && is_too_big(raw.error())) {
        out.why = past_cap(key_name, raw.error());
        return out;
    }
    if (!raw) return fail(ctx_cannot_read(key_path, raw.error()));
    out.sealed = is_sealed(*raw);
    std::string plain;
    if (out.sealed) {
        auto opened = vault_open(*raw);
        if (!opened) {
            out.why = opened.error().message() == kVaultOtherKey
                          ? std::string("copied from another PC or Windows account?")
                          : fmt::format("{} {}", key_name, kVaultDamagedProblem);
            return out;
        }
        plain = std::move(*opened);
    } else {
        plain = std::move(*raw);
    }
    if (auto bad_key = identity_key_problem(plain)) {
        out.why = fmt::format("{} {}", key_name, *bad_key);
        return out;
    }
    auto cert_bytes = read_file(cert_path, kIdentityFileMax);
    if (!cert_bytes && is_too_big(cert_bytes.error())) {
        out.why = past_cap(cert_name, cert_bytes.error());
        return out;
    }
    if (!cert_bytes) return fail(ctx_cannot_read(cert_path, cert_bytes.error()));
    if (auto wrong = identity_pair_problem(*cert_bytes, plain)) {
        out.why = fmt::format("{} {}", cert_name, *wrong);
        return out;
    }
    if (auto weak = identity_tls_problem(*cert_bytes, plain)) {
        out.why = fmt::format("{} {}", key_name, *weak);
        return out;
    }
    out.pair.emplace(std::move(*cert_bytes), std::move(plain));
    return out;
}

// Moves whatever stands at each path to the path and one suffix shared by
// all, free at every path: only the entries move, nothing is opened. When one
// cannot move, those moved before it go back, so the pair is never split
// between its place and a suffix (or between two suffixes at a later start).
Result<std::vector<fs::path>> keep_aside_together(const std::vector<fs::path>& paths) {
    std::string suffix;
    for (unsigned n = 1;; ++n) {
        fs::path first = unreadable_path_for(paths.front());
        suffix = first.filename().string().substr(paths.front().filename().string().size());
        if (n > 1) suffix += fmt::format("-{}", n);
        bool free = true;
        for (const auto& p : paths) {
            fs::path aside = p;
            aside += suffix;
            struct stat st {};
            if (::lstat(aside.c_str(), &st) == 0 || errno != ENOENT) free = false;
        }
        if (free) break;
    }
    std::vector<fs::path> out;
    for (const auto& p : paths) {
        fs::path aside = p;
        aside += suffix;
        if (auto m = rename_no_replace(p, aside); !m) {
            for (size_t i = 0; i < out.size(); ++i) (void)rename_no_replace(out[i], paths[i]);
            return fail(Error(fmt::format("cannot set {} aside", display_path(p)), {Error::from_code(m.error()).message()}));
        }
        out.push_back(std::move(aside));
    }
    return out;
}

}  // namespace

Result<IdentityHandle> load_identity(const fs::path& data_folder) {
    if (auto made = create_dirs(data_folder, 0700); !made)
        return fail(ctx_error("cannot create data dir", data_folder, made.error()));
    const fs::path cert_path = data_folder / kIdentityCertFile;
    const fs::path key_path = data_folder / kIdentityKeyFile;

    auto id = std::make_shared<HostIdentity>();
    id->data_folder = data_folder;
    const Found cert = look(cert_path), key = look(key_path);
    bool have = false;
    if (cert.kind != Found::Kind::missing || key.kind != Found::Kind::missing) {
        auto saved = saved_identity(cert_path, key_path, cert, key);
        if (!saved) return fail(std::move(saved).error());
        if (saved->pair) {
            id->certificate = std::move(saved->pair->first);
            id->private_key = std::move(saved->pair->second);
            have = true;
            // Sealed only once the pair is known good, so a key kept aside
            // is always the user's own bytes.
            if (!saved->sealed && vault_key_loaded()) {
                if (auto sealed = vault_save(key_path, id->private_key))
                    logf("vault", "{} is encrypted now", kIdentityKeyFile);
                else
                    logf("vault", "couldn't seal {} yet ({}); it stays as it was and is tried again next time",
                         display_path(key_path), error_chain_text(sealed.error()));
            }
        } else {
            // Whatever of the pair stands goes aside under one suffix, so the
            // new identity is written only where nothing of the user's is.
            std::vector<fs::path> there;
            if (cert.kind != Found::Kind::missing) there.push_back(cert_path);
            if (key.kind != Found::Kind::missing) there.push_back(key_path);
            auto kept = keep_aside_together(there);
            if (!kept) return fail(std::move(kept).error());
            std::string names;
            for (size_t i = 0; i < kept->size(); ++i) {
                if (i) names += " and ";
                names += (*kept)[i].filename().string();
            }
            logf("identity",
                 "this PC can't read its saved identity ({}); it is kept aside as {} and a new one is made, so paired "
                 "phones must pair again",
                 saved->why, names);
        }
    }
    if (!have) {
        auto minted = identity_mint();
        if (!minted) return fail(std::move(minted).error());
        if (auto w = atomic_write(cert_path, minted->cert_der, 0600); !w) return fail(std::move(w).error());
        if (auto w = vault_save(key_path, minted->key_der); !w) return fail(std::move(w).error());
        id->certificate = std::move(minted->cert_der);
        id->private_key = std::move(minted->key_der);
        logf("identity", "new host identity minted at {} -- deleting these files un-pairs every device",
             display_path(data_folder));
    }
    id->fingerprint = cert_fingerprint(id->certificate);
    auto paired = read_paired(data_folder / kSurfacesFile);
    if (!paired) return fail(std::move(paired).error());
    id->paired = std::move(*paired);
    paired_seen_set(*id, paired_stamp(data_folder / kSurfacesFile));
    return id;
}

Status paired_add(HostIdentity& id, std::string_view fingerprint, std::string_view nickname) {
    std::lock_guard lk(id.paired_mu);
    auto next = paired_for_change(id);
    if (!next) return fail(std::move(next).error());
    (*next)[std::string(fingerprint)] = PairedDevice{std::string(nickname), fmt::format("unix:{}", unix_secs())};
    auto written = paired_write(id, std::move(*next));
    if (!written)
        logf("identity", "could not save the paired devices ({}); the phone is not paired",
             error_chain_text(written.error()));
    return written;
}

Result<bool> paired_remove(HostIdentity& id, std::string_view fingerprint) {
    std::lock_guard lk(id.paired_mu);
    auto next = paired_for_change(id);
    if (!next) return fail(std::move(next).error());
    auto it = next->find(fingerprint);
    if (it == next->end()) {
        id.paired = std::move(*next);
        paired_seen_set(id, paired_stamp(id.data_folder / kSurfacesFile));
        return false;
    }
    const std::string nickname = it->second.nickname;
    next->erase(it);
    if (auto written = paired_write(id, std::move(*next)); !written) {
        logf("identity", "could not save the paired devices ({}); the phone is still paired",
             error_chain_text(written.error()));
        return fail(std::move(written).error());
    }
    logf("identity", "'{}' ({}) is no longer paired", log_cut(nickname), fingerprint.substr(0, 16));
    return true;
}

std::vector<PairedRow> paired_list(const HostIdentity& id) {
    std::lock_guard lk(id.paired_mu);
    paired_refresh(id);
    std::vector<PairedRow> out;
    for (const auto& [fp, dev] : id.paired) out.push_back(PairedRow{fp, dev.nickname, dev.paired_at});
    return out;
}

bool is_paired(const HostIdentity& id, std::string_view fingerprint) {
    std::lock_guard lk(id.paired_mu);
    paired_refresh(id);
    return id.paired.find(fingerprint) != id.paired.end();
}

std::string host_label_clean(std::string_view text) {
    std::string kept = drop_controls(text);
    return std::string(take_chars(trim_space(kept), 32));
}

namespace {
std::string default_label(const HostIdentity& id) { return "Morvik-" + id.fingerprint.substr(0, 4); }
}  // namespace

std::string host_label(const HostIdentity& id) {
    const fs::path path = id.data_folder / kHostLabelFile;
    if (auto other = not_regular_text(path)) {
        logf("identity", "cannot read {}: it is {}, not a regular file; phones see the default name",
             display_path(path), *other);
        return default_label(id);
    }
    auto text = read_user_file(path, kHostLabelFileMax);
    if (!text && is_too_big(text.error()))
        logf("identity", "{} is {}, far more than a name; phones see the default name", display_path(path),
             size_text(too_big_size(text.error())));
    if (text && utf8_valid(*text)) {
        std::string label = host_label_clean(*text);
        if (!label.empty()) return label;
    }
    return default_label(id);
}

Result<std::string> host_label_set(const HostIdentity& id, std::string_view wanted) {
    std::string label = host_label_clean(wanted);
    if (label.empty()) label = default_label(id);
    const fs::path path = id.data_folder / kHostLabelFile;
    if (auto w = atomic_write(path, label, 0600); !w)
        return fail(std::move(w).error().context(fmt::format("cannot write host label to {}", display_path(path))));
    return label;
}

}  // namespace morvik
