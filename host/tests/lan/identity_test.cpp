#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "core/vault.hpp"
#include "lan/identity.hpp"
#include "support/log_capture.hpp"
#include "support/pinned_file.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
namespace fs = std::filesystem;

namespace {

class TagProtector : public KeyProtector {
public:
    Result<std::string> protect(std::string_view bytes) override { return "wrapped:" + std::string(bytes); }
    std::expected<std::string, UnprotectError> unprotect(std::string_view blob) override {
        if (!blob.starts_with("wrapped:")) return std::unexpected(UnprotectError{true, Error("not ours")});
        return std::string(blob.substr(8));
    }
};

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::vector<std::string> names_with(const fs::path& dir, std::string_view part) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// A self-signed certificate over `key` and the key (PKCS#8), both DER; the key is freed.
std::pair<std::string, std::string> self_signed(EVP_PKEY* key) {
    std::pair<std::string, std::string> out;
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    out.first.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    der = nullptr;
    n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    out.second.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override { load_key(keys.path() / "one"); }
    void TearDown() override { vault_key_forget_for_tests(); }
    void load_key(const fs::path& key_dir) {
        vault_key_forget_for_tests();
        TagProtector p;
        ASSERT_TRUE(vault_key_load(key_dir, p).has_value());
    }
    TempDir keys;
    TempDir dir;
    fs::path data() const { return dir.path() / "data"; }
};

TEST_F(IdentityTest, FirstStartMintsSealedIdentityAndSecondStartKeepsIt) {
    LogCapture log;
    auto first = load_identity(data());
    ASSERT_TRUE(first.has_value()) << first.error().report();
    EXPECT_EQ(log.matching("[identity] new host identity minted at").size(), 1u);
    EXPECT_EQ((*first)->fingerprint, cert_fingerprint((*first)->certificate));
    EXPECT_EQ((*first)->fingerprint.size(), 64u);
    EXPECT_EQ(mode_of(data()), 0700u);
    EXPECT_EQ(mode_of(data() / "identity.cert.der"), 0600u);
    EXPECT_EQ(mode_of(data() / "identity.key.der"), 0600u);
    EXPECT_TRUE(is_sealed(read_file(data() / "identity.key.der").value()));

    // The certificate is what phones see: P-256, self-signed, the fixed names and dates.
    const auto* p = reinterpret_cast<const unsigned char*>((*first)->certificate.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>((*first)->certificate.size()));
    ASSERT_NE(x, nullptr);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "morvik-deck-host");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
    EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
    auto* san = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(san, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(san), 1);
    auto* dns = sk_GENERAL_NAME_value(san, 0);
    EXPECT_EQ(dns->type, GEN_DNS);
    GENERAL_NAMES_free(san);
    ASN1_TIME* start = ASN1_TIME_new();
    ASN1_TIME_set_string_X509(start, "19750101000000Z");
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(x), start), 0);
    ASN1_TIME_set_string_X509(start, "40960101000000Z");
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x), start), 0);
    ASN1_TIME_free(start);
    X509_free(x);

    log.clear();
    auto second = load_identity(data());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)->fingerprint, (*first)->fingerprint);
    EXPECT_TRUE(log.matching("[identity]").empty());
}

// Half of the identity, or something that is not a file at either path:
// whatever stands there goes aside under one suffix (only moved, never
// opened or written through), the log names it and says that paired phones
// must pair again, and the new pair is written where nothing of the user's
// stands; the start after keeps it.
TEST_F(IdentityTest, HalfAnIdentityOrAnythingButTwoFilesIsKeptAsideAndANewPairMade) {
    ASSERT_TRUE(load_identity(data()).has_value());
    const std::string sealed = read_file(data() / "identity.key.der").value();
    const std::string cert = read_file(data() / "identity.cert.der").value();
    enum class Put { nothing, file, folder, fifo, dangling_link };
    struct Case {
        const char* name;
        Put cert, key;
        std::string why;
    };
    const Case cases[] = {
        {"the certificate alone", Put::file, Put::nothing, "identity.key.der is missing"},
        {"the key alone", Put::nothing, Put::file, "identity.cert.der is missing"},
        {"the key a folder", Put::file, Put::folder, "identity.key.der is a folder, not a regular file"},
        {"the key a FIFO", Put::file, Put::fifo, "identity.key.der is a FIFO, not a regular file"},
        {"the key a link to nothing", Put::file, Put::dangling_link,
         "identity.key.der is a link to nothing, not a regular file"},
        {"the certificate a folder", Put::folder, Put::file, "identity.cert.der is a folder, not a regular file"},
        {"the key missing, the certificate a FIFO", Put::fifo, Put::nothing,
         "identity.key.der is missing, and identity.cert.der is a FIFO, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const fs::path d = folder.path() / "data";
        fs::create_directories(d);
        std::vector<std::string> there;
        for (auto [put, name, bytes] : {std::tuple{c.cert, "identity.cert.der", cert},
                                        std::tuple{c.key, "identity.key.der", sealed}}) {
            const fs::path p = d / name;
            switch (put) {
                case Put::nothing: continue;
                case Put::file: ASSERT_TRUE(write_whole_file(p, bytes, 0600).has_value()); break;
                case Put::folder: fs::create_directories(p / "inside"); break;
                case Put::fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
                case Put::dangling_link: fs::create_symlink(folder.path() / "gone", p); break;
            }
            there.push_back(name);
        }
        LogCapture log;
        auto id = load_identity(d);
        ASSERT_TRUE(id.has_value()) << id.error().report();
        auto aside = names_with(d, ".unreadable-");
        ASSERT_EQ(aside.size(), there.size());
        const std::string suffix = aside[0].substr(there[0].size());
        std::string names;
        for (size_t i = 0; i < there.size(); ++i) {
            EXPECT_EQ(aside[i], there[i] + suffix);
            names += (i ? " and " : "") + aside[i];
        }
        // Each moved as it was.
        for (auto [put, name, bytes] : {std::tuple{c.cert, "identity.cert.der", cert},
                                        std::tuple{c.key, "identity.key.der", sealed}}) {
            const fs::path p = d / (std::string(name) + suffix);
            if (put == Put::file) {
                EXPECT_EQ(read_file(p).value(), bytes);
            } else if (put == Put::folder) {
                EXPECT_TRUE(fs::exists(p / "inside"));
            } else if (put == Put::fifo) {
                EXPECT_EQ(fs::symlink_status(p).type(), fs::file_type::fifo);
            } else if (put == Put::dangling_link) {
                EXPECT_EQ(fs::symlink_status(p).type(), fs::file_type::symlink);
            }
        }
        EXPECT_EQ(log.matching("[identity] this PC can't read its saved identity (" + c.why + "); it is kept aside as " +
                               names + " and a new one is made, so paired phones must pair again")
                      .size(),
                  1u)
            << testing::PrintToString(log.lines());
        EXPECT_TRUE(fs::is_regular_file(d / "identity.cert.der"));
        EXPECT_TRUE(is_sealed(read_file(d / "identity.key.der").value()));

        log.clear();
        auto again = load_identity(d);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ((*again)->fingerprint, (*id)->fingerprint);
        EXPECT_TRUE(log.matching("[identity]").empty());
    }
}

TEST_F(IdentityTest, KeySealedElsewhereIsSetAsideWithItsCertificate) {
    auto first = load_identity(data());
    ASSERT_TRUE(first.has_value());
    load_key(keys.path() / "two");  // another PC's vault key
    LogCapture log;
    auto second = load_identity(data());
    ASSERT_TRUE(second.has_value()) << second.error().report();
    EXPECT_NE((*second)->fingerprint, (*first)->fingerprint);
    auto aside = names_with(data(), ".unreadable-");
    ASSERT_EQ(aside.size(), 2u);
    // One shared suffix for both files.
    EXPECT_EQ(aside[0].substr(std::string("identity.cert.der").size()),
              aside[1].substr(std::string("identity.key.der").size()));
    EXPECT_EQ(log.matching("[identity] this PC can't read its saved identity").size(), 1u);
    EXPECT_EQ(log.matching("minted").size(), 1u);
}

// A key file damaged on disk is kept aside by the vault itself; its
// certificate joins it under the same suffix and the start goes on.
TEST_F(IdentityTest, DamagedKeyIsSetAsideWithItsCertificate) {
    auto first = load_identity(data());
    ASSERT_TRUE(first.has_value());
    const fs::path key = data() / "identity.key.der";
    std::string sealed = read_file(key).value();
    sealed.back() ^= 0x01;
    ASSERT_TRUE(write_whole_file(key, sealed).has_value());
    LogCapture log;
    auto second = load_identity(data());
    ASSERT_TRUE(second.has_value()) << second.error().report();
    EXPECT_NE((*second)->fingerprint, (*first)->fingerprint);
    auto aside = names_with(data(), ".unreadable-");
    ASSERT_EQ(aside.size(), 2u);
    EXPECT_EQ(aside[0].substr(std::string("identity.cert.der").size()),
              aside[1].substr(std::string("identity.key.der").size()));
    EXPECT_EQ(read_file(data() / aside[1]).value(), sealed);
    EXPECT_EQ(log.matching("[identity] this PC can't read its saved identity (identity.key.der is damaged").size(), 1u);
    EXPECT_EQ(log.matching("minted").size(), 1u);
}

// What a power cut, a stray editor or an older host that sealed whatever it
// found can leave of the identity's files: each start after it keeps both
// files aside under one suffix (the key never sealed over), makes a new
// identity whose key and certificate belong together, says that paired
// phones must pair again, and the start after that keeps the new one.
TEST_F(IdentityTest, AnIdentityThatCannotBeUsedIsKeptAsideAndANewOneMade) {
    ASSERT_TRUE(load_identity(data()).has_value());
    const std::string sealed = read_file(data() / "identity.key.der").value();
    const std::string cert = read_file(data() / "identity.cert.der").value();
    const std::string key_der = vault_load_or_migrate(data() / "identity.key.der").value();
    ASSERT_NE(key_der, sealed);
    ASSERT_TRUE(vault_save(dir.path() / "junk", "junk").has_value());
    const std::string junk_sealed = read_file(dir.path() / "junk").value();
    auto minted = identity_mint();
    ASSERT_TRUE(minted);
    const std::string other_cert = minted->cert_der;
    const auto rsa1024 = self_signed(EVP_RSA_gen(1024));
    const auto k1 = self_signed(EVP_EC_gen("secp256k1"));
    std::string zeroed = sealed, marked = sealed;
    std::fill_n(zeroed.begin(), 4, '\0');
    marked[0] = 'N';
    std::string random(sealed.size(), '\0');
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 131 + 7) & 0xff);

    const std::string key_file = "identity.key.der ";
    const std::string cert_file = "identity.cert.der ";
    const std::string damaged(kVaultDamagedProblem);
    const std::string not_a_key = "is not a private key (damaged, or not this host's key file)";
    struct Case {
        const char* name;
        std::string key, cert;
        std::string why;
    };
    const Case cases[] = {
        {"the key's first 4 bytes zeroed", zeroed, cert, key_file + not_a_key},
        {"the key's mark changed", marked, cert, key_file + not_a_key},
        {"the key cut short", sealed.substr(0, sealed.size() / 2), cert, key_file + damaged},
        {"the key cut inside its head", sealed.substr(0, 10), cert, key_file + damaged},
        {"the key random bytes", random, cert, key_file + not_a_key},
        {"the key behind a byte-order mark", "\xEF\xBB\xBF" + sealed, cert, key_file + not_a_key},
        {"the key plain JSON", "{\"key\": \"x\"}", cert, key_file + not_a_key},
        {"the key empty", "", cert, key_file + not_a_key},
        {"the key sealed over junk by an older host", junk_sealed, cert, key_file + not_a_key},
        {"the key with a byte after it", key_der + "x", cert, key_file + not_a_key},
        {"the certificate zeroed", sealed, std::string(cert.size(), '\0'), cert_file +
             "is not a certificate (damaged, or not this host's certificate file)"},
        {"the certificate of another key", sealed, other_cert, cert_file + "is not the certificate of the saved key"},
        // Checked before sealing: the plain key goes aside as it was.
        {"a plain key with the certificate of another key", key_der, other_cert,
         cert_file + "is not the certificate of the saved key"},
        // Pairs that belong together but that TLS 1.3 here cannot serve with.
        {"an RSA-1024 key", rsa1024.second, rsa1024.first, key_file + "can't be served over TLS"},
        {"a secp256k1 key", k1.second, k1.first, key_file + "is on the curve secp256k1, which phones can't connect with"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const fs::path d = folder.path() / "data";
        fs::create_directories(d);
        ASSERT_TRUE(write_whole_file(d / "identity.key.der", c.key, 0600).has_value());
        ASSERT_TRUE(write_whole_file(d / "identity.cert.der", c.cert, 0600).has_value());
        LogCapture log;
        auto id = load_identity(d);
        ASSERT_TRUE(id.has_value()) << id.error().report();
        EXPECT_NE((*id)->certificate, cert);

        // The new pair belongs together, as the LAN listener needs it.
        const auto* kp = reinterpret_cast<const unsigned char*>((*id)->private_key.data());
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>((*id)->private_key.size()));
        const auto* cp = reinterpret_cast<const unsigned char*>((*id)->certificate.data());
        X509* x = d2i_X509(nullptr, &cp, static_cast<long>((*id)->certificate.size()));
        ASSERT_TRUE(key && x);
        EXPECT_EQ(X509_check_private_key(x, key), 1);
        EVP_PKEY_free(key);
        X509_free(x);

        // Both files aside under one suffix, the key as it was (or, when it
        // opened to junk, its plain bytes), never sealed over.
        auto aside = names_with(d, ".unreadable-");
        ASSERT_EQ(aside.size(), 2u);
        const std::string suffix = aside[0].substr(std::string("identity.cert.der").size());
        EXPECT_EQ(aside[1], "identity.key.der" + suffix);
        EXPECT_EQ(read_file(d / aside[0]).value(), c.cert);
        const std::string kept_key = read_file(d / aside[1]).value();
        EXPECT_TRUE(kept_key == c.key || kept_key == "junk") << kept_key.size();
        EXPECT_TRUE(log.matching("encrypted now").empty());
        EXPECT_EQ(log.matching("[identity] this PC can't read its saved identity (" + c.why).size(), 1u)
            << testing::PrintToString(log.lines());
        EXPECT_EQ(log.matching("); it is kept aside as " + aside[0] + " and " + aside[1] +
                               " and a new one is made, so paired phones must pair again")
                      .size(),
                  1u);

        // The next start keeps the new identity.
        log.clear();
        auto again = load_identity(d);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ((*again)->fingerprint, (*id)->fingerprint);
        EXPECT_TRUE(log.matching("[identity]").empty());
        EXPECT_EQ(names_with(d, ".unreadable-").size(), 2u);
    }
}

// A half that says it is small and reads on (a link to a file of the
// system's, of size 0) is cut off at the cap while it is read, and the pair
// goes aside as any pair past its cap does: the start goes on with a new one.
TEST_F(IdentityTest, AHalfThatReadsOnPastItsCapIsKeptAsideWithTheOther) {
    ASSERT_EQ(fs::file_size("/proc/self/pagemap"), 0u);
    for (const std::string half : {"identity.key.der", "identity.cert.der"}) {
        SCOPED_TRACE(half);
        TempDir folder;
        const fs::path d = folder.path() / "data";
        ASSERT_TRUE(load_identity(d).has_value());
        fs::remove(d / half);
        fs::create_symlink("/proc/self/pagemap", d / half);
        LogCapture log;
        auto id = load_identity(d);
        ASSERT_TRUE(id.has_value()) << id.error().report();
        auto aside = names_with(d, ".unreadable-");
        ASSERT_EQ(aside.size(), 2u);
        EXPECT_EQ(log.matching("[identity] this PC can't read its saved identity (" + half +
                               " is 1.0 MiB, far more than a key or certificate holds); it is kept aside as " +
                               aside[0] + " and " + aside[1])
                      .size(),
                  1u)
            << testing::PrintToString(log.lines());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d / half)));
    }
}

// When the second half cannot be moved aside after the first was, the
// first goes back: the pair stays one pair, where it was, and the start
// says which could not move. Once it can, both go aside under one suffix.
TEST_F(IdentityTest, APairThatCannotAllGoAsideStaysTogether) {
    TempDir folder;
    const fs::path d = folder.path() / "data";
    ASSERT_TRUE(load_identity(d).has_value());
    const std::string cert = read_file(d / "identity.cert.der").value();
    const std::string damaged(read_file(d / "identity.key.der").value().size(), '\0');
    ASSERT_TRUE(write_whole_file(d / "identity.key.der", damaged, 0600).has_value());
    test::PinnedFile pin(d / "identity.key.der");
    if (!pin.immutable()) GTEST_SKIP() << "this file system cannot pin one file alone";
    auto id = load_identity(d);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(), "cannot set " + (d / "identity.key.der").string() + " aside");
    EXPECT_EQ(names_with(d, ".unreadable-"), std::vector<std::string>{});
    EXPECT_EQ(read_file(d / "identity.cert.der").value(), cert);
    EXPECT_EQ(read_file(d / "identity.key.der").value(), damaged);

    pin.unpin();
    ASSERT_TRUE(load_identity(d).has_value());
    auto aside = names_with(d, ".unreadable-");
    ASSERT_EQ(aside.size(), 2u);
    const std::string suffix = aside[0].substr(std::string("identity.cert.der").size());
    EXPECT_EQ(aside[1], "identity.key.der" + suffix);
    EXPECT_EQ(read_file(d / aside[0]).value(), cert);
    EXPECT_EQ(read_file(d / aside[1]).value(), damaged);
}

TEST_F(IdentityTest, KeyTheSystemCannotReadStopsWithoutANewIdentity) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    auto first = load_identity(data());
    ASSERT_TRUE(first.has_value());
    fs::permissions(data() / "identity.key.der", fs::perms::none);
    auto second = load_identity(data());
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().message().find("identity.key.der"), std::string::npos);
    EXPECT_TRUE(names_with(data(), ".unreadable-").empty());
    fs::permissions(data() / "identity.key.der", fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(IdentityTest, PlainKeyFromEarlierRunIsSealedInPlaceAndKept) {
    vault_key_forget_for_tests();  // a run that wrote the key plain
    auto first = load_identity(data());
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(is_sealed(read_file(data() / "identity.key.der").value()));
    load_key(keys.path() / "one");
    auto second = load_identity(data());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)->fingerprint, (*first)->fingerprint);
    EXPECT_TRUE(is_sealed(read_file(data() / "identity.key.der").value()));
}

TEST_F(IdentityTest, PairedDevicesAreSavedAsPrettyJsonAndReplacedOnRepair) {
    auto id = load_identity(data()).value();
    const std::string fp(64, 'a');
    ASSERT_TRUE(paired_add(*id, fp, "Anna").has_value());
    ASSERT_TRUE(paired_add(*id, fp, "Anna's phone").has_value());
    auto rows = paired_list(*id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].nickname, "Anna's phone");
    EXPECT_TRUE(rows[0].paired_at.starts_with("unix:"));
    const std::string text = read_file(data() / "surfaces.json").value();
    EXPECT_EQ(text, "{\n  \"" + fp + "\": {\n    \"nickname\": \"Anna's phone\",\n    \"paired_at\": \"" +
                        rows[0].paired_at + "\"\n  }\n}");
    EXPECT_EQ(mode_of(data() / "surfaces.json"), 0600u);
    EXPECT_TRUE(is_paired(*id, fp));
    EXPECT_FALSE(is_paired(*id, std::string(64, 'A')));  // case matters

    auto again = load_identity(data()).value();
    EXPECT_TRUE(is_paired(*again, fp));
}

// The file is the list: what the user takes out of it while the host runs
// is out at the next look, and no later write brings it back.
TEST_F(IdentityTest, APhoneTakenOffTheListStaysOff) {
    auto id = load_identity(data()).value();
    const std::string anna(64, 'a'), ben(64, 'b'), cleo(64, 'c');
    ASSERT_TRUE(paired_add(*id, anna, "Anna").has_value());
    ASSERT_TRUE(paired_add(*id, ben, "Ben").has_value());
    // Ben taken out by hand.
    const Json left = {{anna, {{"nickname", "Anna"}, {"paired_at", "unix:1"}}}};
    ASSERT_TRUE(write_whole_file(data() / "surfaces.json", left.dump(), 0600).has_value());
    EXPECT_FALSE(is_paired(*id, ben));
    EXPECT_TRUE(is_paired(*id, anna));
    ASSERT_EQ(paired_list(*id).size(), 1u);
    ASSERT_TRUE(paired_add(*id, cleo, "Cleo").has_value());
    Json saved = Json::parse(read_file(data() / "surfaces.json").value());
    EXPECT_FALSE(saved.contains(ben)) << saved;
    EXPECT_TRUE(saved.contains(anna) && saved.contains(cleo)) << saved;

    // Anna taken off through the host: gone from the file and the list; a
    // phone not on it is said to be so.
    LogCapture log;
    EXPECT_TRUE(paired_remove(*id, anna).value());
    EXPECT_FALSE(is_paired(*id, anna));
    EXPECT_FALSE(paired_remove(*id, anna).value());
    EXPECT_FALSE(paired_remove(*id, ben).value());
    saved = Json::parse(read_file(data() / "surfaces.json").value());
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved.contains(cleo)) << saved;
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[identity] 'Anna' (aaaaaaaaaaaaaaaa) is no longer paired"});

    // The whole file gone by hand: nobody is paired; a file that is not
    // paired devices pairs nobody until it is, and is left as it is.
    fs::remove(data() / "surfaces.json");
    EXPECT_FALSE(is_paired(*id, cleo));
    ASSERT_TRUE(write_whole_file(data() / "surfaces.json", "{\"" + cleo + "\":{", 0600).has_value());
    EXPECT_FALSE(is_paired(*id, cleo));
    EXPECT_EQ(read_file(data() / "surfaces.json").value(), "{\"" + cleo + "\":{");
    ASSERT_TRUE(write_whole_file(data() / "surfaces.json", left.dump(), 0600).has_value());
    EXPECT_TRUE(is_paired(*id, anna));

    auto again = load_identity(data()).value();
    EXPECT_TRUE(is_paired(*again, anna));
    EXPECT_FALSE(is_paired(*again, ben));
}

// A list an editor saved with a byte order mark is the list it holds, at
// start and at every look while the host runs, and nothing is said of it.
TEST_F(IdentityTest, AListSavedWithAByteOrderMarkIsReadAtEveryLook) {
    auto id = load_identity(data()).value();
    const std::string anna(64, 'a'), ben(64, 'b');
    ASSERT_TRUE(paired_add(*id, anna, "Anna").has_value());
    ASSERT_TRUE(paired_add(*id, ben, "Ben").has_value());
    const Json left = {{anna, {{"nickname", "Anna"}, {"paired_at", "unix:1"}}}};
    const std::string saved = "\xEF\xBB\xBF" + left.dump(2);
    LogCapture log;
    ASSERT_TRUE(write_whole_file(data() / "surfaces.json", saved, 0600).has_value());
    EXPECT_TRUE(is_paired(*id, anna));
    EXPECT_FALSE(is_paired(*id, ben));
    EXPECT_EQ(paired_list(*id).size(), 1u);
    // A start right after the save: its read, and the looks that follow
    // while the file's time is too recent to be trusted.
    auto again = load_identity(data()).value();
    for (int look = 0; look < 3; ++look) {
        EXPECT_TRUE(is_paired(*again, anna));
        EXPECT_FALSE(is_paired(*again, ben));
    }
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    EXPECT_EQ(read_file(data() / "surfaces.json").value(), saved);
}

// What keeps the list from being read while the host runs is said once,
// again when it changes, and once more when the file can be used again.
TEST_F(IdentityTest, AListThatDoesNotReadIsSaidOnceAndAgainWhenItChanges) {
    auto id = load_identity(data()).value();
    const std::string anna(64, 'a');
    ASSERT_TRUE(paired_add(*id, anna, "Anna").has_value());
    const fs::path path = data() / "surfaces.json";
    const std::string good = read_file(path).value();
    const std::string half = "{\"" + anna + "\": {";
    LogCapture log;
    // Each save a different size, so each look reads the file again.
    for (int look = 0; look < 3; ++look) {
        ASSERT_TRUE(write_whole_file(path, half + std::string(static_cast<size_t>(look), ' '), 0600).has_value());
        EXPECT_FALSE(is_paired(*id, anna));
    }
    const std::string not_paired =
        "[identity] " + path.string() + " does not hold paired devices; no phone is paired until it does";
    EXPECT_EQ(log.lines(), std::vector<std::string>{not_paired});
    // Past the reader's cap: another reason, said once.
    ASSERT_TRUE(write_whole_file(path, std::string((std::size_t{16} << 20) + 1, ' '), 0600).has_value());
    EXPECT_FALSE(is_paired(*id, anna));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_TRUE(log.lines()[1].starts_with("[identity] cannot read " + path.string())) << log.lines()[1];
    ASSERT_TRUE(write_whole_file(path, good, 0600).has_value());
    EXPECT_TRUE(is_paired(*id, anna));
    EXPECT_TRUE(is_paired(*id, anna));
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[2], "[identity] surfaces.json can be used again (after 4 failed tries)");
    // And the first reason again, as new.
    ASSERT_TRUE(write_whole_file(path, half, 0600).has_value());
    EXPECT_FALSE(is_paired(*id, anna));
    EXPECT_EQ(log.lines().size(), 4u);
    EXPECT_EQ(log.lines().back(), not_paired);
}

TEST_F(IdentityTest, PairingThatCannotBeSavedIsNotPaired) {
    auto id = load_identity(data()).value();
    fs::create_directory(data() / "surfaces.json");  // nothing can be written there
    LogCapture log;
    auto added = paired_add(*id, std::string(64, 'b'), "Ben");
    EXPECT_FALSE(added.has_value());
    EXPECT_FALSE(is_paired(*id, std::string(64, 'b')));
    EXPECT_EQ(log.matching("[identity] could not save the paired devices").size(), 1u);
    // Nor is a removal: the phone stays paired.
    fs::remove(data() / "surfaces.json");
    ASSERT_TRUE(paired_add(*id, std::string(64, 'c'), "Cleo").has_value());
    test::PinnedFile pin(data() / "surfaces.json");
    if (!pin.pinned()) GTEST_SKIP() << "this file system cannot pin a file";
    EXPECT_FALSE(paired_remove(*id, std::string(64, 'c')).has_value());
    pin.unpin();
    EXPECT_TRUE(is_paired(*id, std::string(64, 'c')));
    EXPECT_EQ(log.matching("the phone is still paired").size(), 1u);
}

TEST_F(IdentityTest, UnreadableSurfacesFileIsSetAsideNotEmptied) {
    ASSERT_TRUE(load_identity(data()).has_value());
    for (std::string bad : {std::string("[]"), std::string("{\"x\":{\"nickname\":\"n\"}}"), std::string("\xff\xfe{}")}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(write_whole_file(data() / "surfaces.json", bad).has_value());
        LogCapture log;
        auto id = load_identity(data());
        ASSERT_TRUE(id.has_value());
        EXPECT_TRUE(paired_list(**id).empty());
        EXPECT_FALSE(fs::exists(data() / "surfaces.json"));
        auto aside = names_with(data(), "surfaces.json.unreadable-");
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(log.matching("[identity] ").size(), 1u);
        bool kept = false;
        for (auto& a : aside) kept |= read_file(data() / a).value() == bad;
        EXPECT_TRUE(kept);
    }
}

TEST_F(IdentityTest, HostLabelIsCleanedAndDefaultsToFingerprint) {
    auto id = load_identity(data()).value();
    const std::string def = "Morvik-" + id->fingerprint.substr(0, 4);
    EXPECT_EQ(host_label(*id), def);
    EXPECT_FALSE(fs::exists(data() / "host-label.txt"));

    struct Case {
        std::string wanted, stored;
    } cases[] = {
        {"  Studio PC\n", "Studio PC"},
        {"Stu\tdio", "Studio"},
        {std::string(40, 'x'), std::string(32, 'x')},
        {"   ", def},
        {"Ärger-Über-Straße", "Ärger-Über-Straße"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        auto set = host_label_set(*id, c.wanted);
        ASSERT_TRUE(set.has_value());
        EXPECT_EQ(*set, c.stored);
        EXPECT_EQ(read_file(data() / "host-label.txt").value(), c.stored);
        EXPECT_EQ(host_label(*id), c.stored);
    }
    // Written by hand in an editor that starts the file with a byte order mark.
    ASSERT_TRUE(write_whole_file(data() / "host-label.txt", "\xEF\xBB\xBFStudio PC\r\n").has_value());
    EXPECT_EQ(host_label(*id), "Studio PC");
}

TEST_F(IdentityTest, HostLabelThatCannotBeWrittenFails) {
    auto id = load_identity(data()).value();
    fs::create_directory(data() / "host-label.txt");
    auto set = host_label_set(*id, "Desk");
    ASSERT_FALSE(set.has_value());
    EXPECT_TRUE(set.error().message().starts_with("cannot write host label to "));
}

}  // namespace

// A host label or a paired-phones file that is not a regular file is named
// in the log and never waited on: phones see the default name, and nothing
// is paired.
TEST_F(IdentityTest, ALabelOrPairedPhonesFileThatIsNotARegularFileIsNamed) {
    auto id = load_identity(data()).value();
    const fs::path label = data() / "host-label.txt", surfaces = data() / "surfaces.json";
    ASSERT_EQ(::mkfifo(label.c_str(), 0600), 0);
    fs::create_directories(surfaces);
    LogCapture log;
    EXPECT_EQ(host_label(*id), "Morvik-" + id->fingerprint.substr(0, 4));
    auto again = load_identity(data());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(paired_list(**again).empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[identity] cannot read " + label.string() +
                                   ": it is a FIFO, not a regular file; phones see the default name",
                               "[identity] cannot read " + surfaces.string() +
                                   ": it is a folder, not a regular file; it is left as it is and phones pair again"}));
    EXPECT_EQ(fs::symlink_status(label).type(), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_directory(surfaces));
}
