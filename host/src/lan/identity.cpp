#include "lan/identity.hpp"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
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

// Reads "surfaces.json": missing gives an empty map, a read failure stops,
// content that is not paired devices is set aside (never overwritten).
Result<std::map<std::string, PairedDevice, std::less<>>> read_paired(const fs::path& path) {
    std::map<std::string, PairedDevice, std::less<>> empty;
    if (!is_file(path)) return empty;
    auto text = read_file(path);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory) return empty;
        return fail(ctx_cannot_read(path, text.error()));
    }
    if (auto map = paired_from_text(*text)) return std::move(*map);
    auto aside = set_aside_unreadable(path);
    if (!aside) return fail(ctx_error("cannot set aside", path, aside.error()));
    logf("identity", "{} does not hold paired devices; it is kept as {} and phones pair again",
         display_path(path), display_path(*aside));
    return empty;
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

Result<IdentityHandle> load_identity(const fs::path& data_folder) {
    if (auto made = create_dirs(data_folder, 0700); !made)
        return fail(ctx_error("cannot create data dir", data_folder, made.error()));
    const fs::path cert_path = data_folder / kIdentityCertFile;
    const fs::path key_path = data_folder / kIdentityKeyFile;

    auto id = std::make_shared<HostIdentity>();
    id->data_folder = data_folder;
    bool have = false;
    if (is_file(cert_path) && is_file(key_path)) {
        // A key the system cannot read (permissions, a failing disk) stops
        // the start: a new identity would un-pair every phone for nothing.
        if (auto raw = read_file(key_path); !raw) return fail(ctx_cannot_read(key_path, raw.error()));
        VaultRead key = vault_read(key_path, identity_key_problem);
        // Why the saved identity can't be used, for the log.
        std::string why = key.problem == kVaultOtherKeyProblem
                              ? std::string("copied from another PC or Windows account?")
                              : fmt::format("{} {}", kIdentityKeyFile, key.problem);
        if (key.bytes) {
            auto cert = read_file(cert_path);
            if (!cert) return fail(ctx_cannot_read(cert_path, cert.error()));
            if (auto bad_key = identity_key_problem(*key.bytes)) {
                why = fmt::format("{} {}", kIdentityKeyFile, *bad_key);
            } else if (auto wrong = identity_pair_problem(*cert, *key.bytes)) {
                why = fmt::format("{} {}", kIdentityCertFile, *wrong);
            } else {
                id->certificate = std::move(*cert);
                id->private_key = std::move(*key.bytes);
                have = true;
            }
        }
        if (!have) {
            // Both files go aside with one suffix: the key's, when the vault
            // has already kept it aside, else the certificate's.
            fs::path cert_aside = unreadable_path_for(cert_path);
            std::string suffix = cert_aside.filename().string().substr(cert_path.filename().string().size());
            std::vector<std::pair<fs::path, fs::path>> moves;
            if (key.kept_as) {
                suffix = key.kept_as->filename().string().substr(key_path.filename().string().size());
                cert_aside = cert_path;
                cert_aside += suffix;
                std::error_code ec;
                if (fs::exists(fs::symlink_status(cert_aside, ec)) || ec) cert_aside = unreadable_path_for(cert_path);
                moves.emplace_back(cert_path, cert_aside);
            } else {
                fs::path key_aside = key_path;
                key_aside += suffix;
                moves.emplace_back(cert_path, cert_aside);
                moves.emplace_back(key_path, key_aside);
            }
            for (const auto& [from, to] : moves) {
                if (auto m = rename_no_replace(from, to); !m)
                    return fail(Error(fmt::format("cannot set {} aside", display_path(from)),
                                      {Error::from_code(m.error()).message()}));
            }
            logf("identity",
                 "this PC can't read its saved identity ({}); it is kept aside as {} and {} and a new one is made, "
                 "so paired phones must pair again",
                 why, cert_aside.filename().string(),
                 (key.kept_as ? *key.kept_as : moves.back().second).filename().string());
        }
    }
    if (!have) {
        auto minted = identity_mint();
        if (!minted) return fail(std::move(minted).error());
        if (auto w = atomic_write(cert_path, minted->cert_der, 0600); !w) return fail(std::move(w).error());
        if (auto w = vault_save(key_path, minted->key_der); !w)
            return fail(std::move(w).error().context(fmt::format("cannot write {}", display_path(key_path))));
        id->certificate = std::move(minted->cert_der);
        id->private_key = std::move(minted->key_der);
        logf("identity", "new host identity minted at {} -- deleting these files un-pairs every device",
             display_path(data_folder));
    }
    id->fingerprint = cert_fingerprint(id->certificate);
    auto paired = read_paired(data_folder / kSurfacesFile);
    if (!paired) return fail(std::move(paired).error());
    id->paired = std::move(*paired);
    return id;
}

Status paired_add(HostIdentity& id, std::string_view fingerprint, std::string_view nickname) {
    std::lock_guard lk(id.paired_mu);
    auto next = id.paired;
    next[std::string(fingerprint)] = PairedDevice{std::string(nickname), fmt::format("unix:{}", unix_secs())};
    const fs::path path = id.data_folder / kSurfacesFile;
    auto written = atomic_write(path, paired_text(next), 0600);
    if (!written) {
        logf("identity", "could not save the paired devices ({}); the phone is not paired",
             error_chain_text(written.error()));
        return written;
    }
    id.paired = std::move(next);
    return {};
}

std::vector<PairedRow> paired_list(const HostIdentity& id) {
    std::lock_guard lk(id.paired_mu);
    std::vector<PairedRow> out;
    for (const auto& [fp, dev] : id.paired) out.push_back(PairedRow{fp, dev.nickname, dev.paired_at});
    return out;
}

bool is_paired(const HostIdentity& id, std::string_view fingerprint) {
    std::lock_guard lk(id.paired_mu);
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
    auto text = read_file(id.data_folder / kHostLabelFile);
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
