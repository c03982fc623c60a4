#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include <filesystem>
#include <algorithm>
#include <regex>
#include <thread>
#include <atomic>

#include "core/fsutil.hpp"
#include "platform/key_protector.hpp"
#include "support/log_capture.hpp"
#include "support/tempdir.hpp"
#include "core/vault.hpp"

using namespace morvik;
namespace fs = std::filesystem;

namespace {

// Wraps by tagging; can be told to refuse or to fail outright.
class FakeProtector : public KeyProtector {
public:
    enum class Mode { works, refuses, broken };
    Mode mode = Mode::works;
    int protects = 0;

    Result<std::string> protect(std::string_view bytes) override {
        ++protects;
        if (mode != Mode::works) return fail("this PC wouldn't protect the key");
        return "wrapped:" + std::string(bytes);
    }
    std::expected<std::string, UnprotectError> unprotect(std::string_view blob) override {
        if (mode == Mode::broken)
            return std::unexpected(UnprotectError{false, Error("cannot read the account secret")});
        if (mode == Mode::refuses || !blob.starts_with("wrapped:"))
            return std::unexpected(UnprotectError{true, Error("this PC wouldn't open the key for this account")});
        return std::string(blob.substr(8));
    }
};

std::string slurp(const fs::path& p) { return read_file(p).value(); }
void put(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(write_whole_file(p, bytes).has_value()); }
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
std::vector<fs::path> set_aside_keys(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("vault.key.unreadable-")) out.push_back(e.path());
    return out;
}
VaultKey other_key() {
    VaultKey k{};
    k.fill(0x5a);
    return k;
}

std::vector<fs::path> kept_aside(const fs::path& file) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with(file.filename().string() + ".unreadable-")) out.push_back(e.path());
    return out;
}

// A read that found `file` unusable: nothing read, the file moved aside with
// `bytes` (its own, sealed or not), and one line that says what was
// wrong and where it is kept.
void expect_kept_aside(const VaultRead& read, const fs::path& file, const std::string& bytes, const LogCapture& log,
                       const std::string& problem = std::string(kVaultDamagedProblem), bool opened = false) {
    EXPECT_FALSE(read.bytes);
    EXPECT_TRUE(read.unreadable);
    auto aside = kept_aside(file);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                                 std::regex(std::regex_replace(file.filename().string(), std::regex("\\."), "\\.") +
                                            "\\.unreadable-[0-9]+")));
    EXPECT_EQ(read.kept_as, aside[0]);
    EXPECT_EQ(slurp(aside[0]), bytes);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read.problem, problem);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vault] " + file.string() + " " + problem + "; it is kept" +
                                                    (opened ? ", still encrypted, as " : " as ") +
                                                    aside[0].string()});
}

// Any JSON text.
std::optional<std::string> any_json(std::string_view bytes) {
    auto doc = plain_json_read(bytes);
    if (doc) return std::nullopt;
    return doc.error().message();
}

class VaultTest : public ::testing::Test {
protected:
    void SetUp() override { vault_key_forget_for_tests(); }
    void TearDown() override { vault_key_forget_for_tests(); }
    void load_key() { ASSERT_TRUE(vault_key_load(dir.path(), protector).has_value()); }

    TempDir dir;
    FakeProtector protector;
    LogCapture log;
};

}  // namespace

TEST_F(VaultTest, SealedFileLayoutAndRoundTrip) {
    load_key();
    VaultKey key{};
    key.fill(1);
    auto empty = vault_seal(key, "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 32u);
    EXPECT_TRUE(empty->starts_with("MKV1"));

    // Sealed under the loaded key: opens, 32 bytes longer, a fresh nonce each time.
    vault_save(dir.path() / "a.json", "{\"password\":\"hunter2\"}").value();
    vault_save(dir.path() / "b.json", "{\"password\":\"hunter2\"}").value();
    auto a = slurp(dir.path() / "a.json"), b = slurp(dir.path() / "b.json");
    EXPECT_EQ(a.size(), 22u + 32u);
    EXPECT_EQ(a.find("hunter2"), std::string::npos);
    EXPECT_NE(a.substr(4, 12), b.substr(4, 12));
    EXPECT_EQ(vault_open(a).value(), "{\"password\":\"hunter2\"}");

    auto saved_empty = dir.path() / "empty";
    vault_save(saved_empty, "").value();
    EXPECT_EQ(slurp(saved_empty).size(), 32u);
    EXPECT_EQ(vault_load_or_migrate(saved_empty).value(), "");

    EXPECT_EQ(vault_open("plain").error().message(), "not sealed");
    EXPECT_EQ(vault_open("MKV1short").error().message(), "too short");
    EXPECT_EQ(vault_open(a.substr(0, 20)).error().message(), "damaged");
    EXPECT_EQ(vault_open(vault_seal(other_key(), "x").value()).error().message(), "can't be opened with this key");
}

// Files sealed by earlier hosts carry a nonce of 12 random bytes, with no
// check of the key in it: they still open, and still read back.
TEST_F(VaultTest, FilesSealedWithAWhollyRandomNonceStillOpen) {
    load_key();
    const std::string key_file = slurp(dir.path() / "vault.key");
    ASSERT_TRUE(key_file.starts_with("MKK1Dwrapped:"));
    const std::string key = key_file.substr(13);
    ASSERT_EQ(key.size(), kVaultKeySize);
    for (int i = 0; i < 8; ++i) {
        const std::string nonce = os_random(kGcmNonceSize).value();
        const std::string plain = "{\"token\":\"abc" + std::to_string(i) + "\"}";
        const std::string sealed = "MKV1" + nonce + gcm_seal(key, nonce, "morvik-deck vault 1", plain).value();
        EXPECT_EQ(vault_open(sealed).value(), plain);
        auto file = dir.path() / "old.json";
        put(file, sealed);
        EXPECT_EQ(vault_load_or_migrate(file).value(), plain);
        EXPECT_EQ(slurp(file), sealed);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(VaultTest, SaveWritesPlainUntilTheKeyIsLoadedThenSealedAndPrivate) {
    auto file = dir.path() / "deep" / "er" / "obs.json";
    vault_save(file, "{\"url\":\"ws://x\"}").value();
    EXPECT_EQ(slurp(file), "{\"url\":\"ws://x\"}");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "deep"), 0700u);

    load_key();
    vault_save(file, "{\"url\":\"ws://x\"}").value();
    EXPECT_TRUE(slurp(file).starts_with("MKV1"));
    EXPECT_FALSE(fs::exists(tmp_path_for(file)));
    EXPECT_EQ(mode_of(dir.path() / "vault.key"), 0600u);

    // A parent that is a file: the folder cannot be made and nothing is written.
    put(dir.path() / "blocker", "x");
    EXPECT_FALSE(vault_save(dir.path() / "blocker" / "obs.json", "{}"));
}

TEST_F(VaultTest, SaveFailuresNameTheFileOverTheSystemsError) {
    auto os_text = [](std::errc e) { return Error::from_code(std::make_error_code(e)).message(); };
    auto failed = [](const fs::path& p, const std::string& os) { return "cannot save " + p.string() + ": " + os; };
    put(dir.path() / "blocker", "x");
    auto no_folder = vault_save(dir.path() / "blocker" / "obs.json", "{}");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(error_chain_text(no_folder.error()),
              failed(dir.path() / "blocker" / "obs.json", os_text(std::errc::not_a_directory)));

    auto file = dir.path() / "obs.json";
    put(file, "old");
    fs::create_directories(tmp_path_for(file) / "x");
    auto no_write = vault_save(file, "{}");
    ASSERT_FALSE(no_write);
    // The temporary file is made new and never over what stands there.
    EXPECT_EQ(error_chain_text(no_write.error()), failed(file, os_text(std::errc::file_exists)));
    EXPECT_EQ(slurp(file), "old");

    fs::remove_all(tmp_path_for(file));
    fs::create_directories(dir.path() / "taken" / "x");
    auto no_rename = vault_save(dir.path() / "taken", "{}");
    ASSERT_FALSE(no_rename);
    EXPECT_EQ(error_chain_text(no_rename.error()), failed(dir.path() / "taken", os_text(std::errc::is_a_directory)));
    EXPECT_FALSE(fs::exists(tmp_path_for(dir.path() / "taken")));
}

TEST_F(VaultTest, PlainSettingsFileIsSealedInPlaceAndReadsBackIdentically) {
    auto file = dir.path() / "obs.json";
    const std::string plain = "{\"url\":\"ws://127.0.0.1:4455\",\"password\":\"pw\"}";
    put(file, plain);
    load_key();
    log.clear();

    EXPECT_EQ(vault_load_or_migrate(file).value(), plain);
    auto on_disk = slurp(file);
    EXPECT_TRUE(on_disk.starts_with("MKV1"));
    EXPECT_EQ(on_disk.size(), plain.size() + 32);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_FALSE(fs::exists(tmp_path_for(file)));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vault] obs.json is encrypted now"});

    log.clear();
    EXPECT_EQ(vault_load_or_migrate(file).value(), plain);
    EXPECT_EQ(slurp(file), on_disk);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(VaultTest, FailedMigrationKeepsThePlainFileAndSaysSo) {
    auto file = dir.path() / "obs.json";
    put(file, "{}");
    // The temporary file cannot be written where a folder stands in its way.
    fs::create_directories(tmp_path_for(file) / "x");
    load_key();
    log.clear();
    EXPECT_EQ(vault_load_or_migrate(file).value(), "{}");
    EXPECT_EQ(slurp(file), "{}");
    auto lines = log.matching("couldn't seal");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[vault] couldn't seal " + file.string() + " yet ("));
    EXPECT_TRUE(lines[0].ends_with("); it stays as it was and is tried again next time"));
}

TEST_F(VaultTest, MissingFileGivesNoneWithoutALineOrAFile) {
    load_key();
    log.clear();
    EXPECT_FALSE(vault_load_or_migrate(dir.path() / "nope.json"));
    EXPECT_FALSE(fs::exists(dir.path() / "nope.json"));
    EXPECT_TRUE(log.lines().empty());
}

// A sealed file that does not open reads as none and is kept aside as it is,
// so the next save does not replace it: one sealed under another key
// (another PC or account) is said so, one whose body was cut or changed is
// said to be damaged.
TEST_F(VaultTest, SealedFileThatDoesNotOpenIsToldDamagedOrSealedElsewhere) {
    load_key();
    vault_save(dir.path() / "good.json", "{\"token\":\"abc\"}").value();
    const std::string good = slurp(dir.path() / "good.json");
    std::string flipped = good, flipped_tag = good;
    flipped[20] ^= 0x01;
    flipped_tag.back() ^= 0x80;

    struct Case {
        const char* name;
        std::string bytes;
        bool damaged;
    };
    const Case cases[] = {
        {"another key", vault_seal(other_key(), "{\"token\":\"abc\"}").value(), false},
        {"one flipped byte", flipped, true},
        {"a flipped tag", flipped_tag, true},
        {"cut to 20 bytes", good.substr(0, 20), true},
        {"cut to 10 bytes", good.substr(0, 10), true},
        {"cut by one byte", good.substr(0, good.size() - 1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        auto file = folder.path() / "twitch.json";
        put(file, c.bytes);
        log.clear();
        auto read = vault_read(file, any_json);
        // Both go aside: the first save from the Bench would replace either.
        expect_kept_aside(read, file, c.bytes, log,
                          std::string(c.damaged ? kVaultDamagedProblem : kVaultOtherKeyProblem));
        // The next read finds no file, and says nothing.
        log.clear();
        EXPECT_FALSE(vault_load_or_migrate(file));
        EXPECT_TRUE(log.lines().empty());
    }
}

// A file that is neither sealed data nor what its reader takes goes aside
// with its bytes as they were and is never sealed, which would pass damage
// off as a good file or hide a mistake from the hand that wrote it: what a
// power cut leaves (zeros), a sealed file whose leading mark changed, one cut
// inside its mark, text that is not JSON, JSON of the wrong shape. The line
// says what is wrong. A plain file of the right shape is still sealed.
TEST_F(VaultTest, PlainBytesTheReaderRefusesAreKeptAsideAndNeverSealed) {
    load_key();
    vault_save(dir.path() / "good.json", "{\"url\":\"ws://127.0.0.1:4455\",\"password\":\"pw\"}").value();
    const std::string sealed = slurp(dir.path() / "good.json");
    std::string mark_changed = sealed;
    mark_changed[0] = 'N';

    const std::string damaged(kVaultDamagedProblem);
    struct Case {
        const char* name;
        std::string bytes;
        VaultPlainCheck check;
        std::string problem;  // empty: taken and sealed
    };
    const Case cases[] = {
        {"zeros as long as the sealed file", std::string(sealed.size(), '\0'), any_json, damaged},
        {"an empty file", "", any_json, "is not valid JSON at line 1, column 1"},
        {"a changed leading mark", mark_changed, any_json, damaged},
        {"cut to 2 bytes", sealed.substr(0, 2), any_json, "is not valid JSON at line 1, column 1"},
        {"JSON not in UTF-8", "{\"url\":\"\xff\"}", any_json, damaged},
        {"a byte-order mark, which is read past", "\xEF\xBB\xBF{\"url\":\"ws://a\"}", any_json, ""},
        {"a comment", "// mine\n{\"url\":\"ws://a\"}", any_json, "is not valid JSON at line 1, column 1"},
        {"a comma before the end", "{\n  \"url\": \"ws://a\",\n}", any_json, "is not valid JSON at line 3, column 1"},
        {"a number where an object belongs", "42", plain_json_object,
         "can't be used: it must be a JSON object ({ ... })"},
        {"an array where an object belongs", "[1]", plain_json_object,
         "can't be used: it must be a JSON object ({ ... })"},
        {"an object written by hand", "{\"url\":\"ws://a\"}", plain_json_object, ""},
        {"an array written by hand", "[\"127.0.0.1\",8099]", any_json, ""},
        {"anything, with no check", std::string(8, '\0'), VaultPlainCheck{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        auto file = folder.path() / "obs.json";
        put(file, c.bytes);
        log.clear();
        auto read = vault_read(file, c.check);
        if (c.problem.empty()) {
            const std::string plain = c.bytes.starts_with(kUtf8Bom) ? c.bytes.substr(kUtf8Bom.size()) : c.bytes;
            EXPECT_EQ(read.bytes, plain);
            EXPECT_FALSE(read.kept_as);
            EXPECT_TRUE(kept_aside(file).empty());
            EXPECT_TRUE(slurp(file).starts_with("MKV1"));
            EXPECT_EQ(vault_open(slurp(file)).value(), plain);
            EXPECT_EQ(log.lines(), std::vector<std::string>{"[vault] obs.json is encrypted now"});
            continue;
        }
        expect_kept_aside(read, file, c.bytes, log, c.problem);
        EXPECT_FALSE(slurp(read.kept_as.value_or(file)).starts_with("MKV1"));
    }
}

// A file sealed by a host that read it differently (a newer host's file
// read by an older one) holding what this reader refuses goes aside as it
// was: sealed, so its secrets never lie in the folder in plain.
TEST_F(VaultTest, SealedContentTheReaderRefusesIsKeptAsideStillSealed) {
    load_key();
    const fs::path file = dir.path() / "values.json";
    vault_save(file, "[\"not\", \"an object\"]").value();
    const std::string sealed = slurp(file);
    log.clear();
    auto read = vault_read(file, plain_json_object);
    expect_kept_aside(read, file, sealed, log, "can't be used: it must be a JSON object ({ ... })", true);
    EXPECT_TRUE(slurp(read.kept_as.value()).starts_with("MKV1"));
}

// Two creators of one key file at once, as two hosts started together on a
// new data folder: the later never replaces the earlier's key, and both end
// up with the key on disk, so nothing is sealed with a key that is gone.
TEST_F(VaultTest, TwoKeyCreatorsEndWithTheOneKeyOnDisk) {
    auto key_on_disk = [&](const fs::path& p) {
        std::string file = slurp(p);
        EXPECT_TRUE(file.starts_with("MKK1Dwrapped:"));
        VaultKey k{};
        std::string bytes = file.substr(13);
        if (bytes.size() == k.size()) std::copy(bytes.begin(), bytes.end(), k.begin());
        return k;
    };
    auto first = vault_key_create(dir.path() / "vault.key", protector);
    ASSERT_TRUE(first);
    const std::string file = slurp(dir.path() / "vault.key");
    auto again = vault_key_create(dir.path() / "vault.key", protector);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(slurp(dir.path() / "vault.key"), file);

    for (int round = 0; round < 50; ++round) {
        TempDir folder;
        const fs::path key_path = folder.path() / "vault.key";
        FakeProtector mine, theirs;  // one each: a protector is not shared between threads
        std::atomic<int> ready{0};
        std::optional<Result<VaultKey>> a, b;
        auto creator = [&](FakeProtector& p, std::optional<Result<VaultKey>>& out) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            out = vault_key_create(key_path, p);
        };
        std::thread one(creator, std::ref(mine), std::ref(a));
        std::thread two(creator, std::ref(theirs), std::ref(b));
        one.join();
        two.join();
        ASSERT_TRUE(*a) << a->error().report();
        ASSERT_TRUE(*b) << b->error().report();
        EXPECT_EQ(**a, **b) << "round " << round;
        EXPECT_EQ(**a, key_on_disk(key_path)) << "round " << round;
        // No temporary file is left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
    }
}

TEST_F(VaultTest, WithoutAKeySealedFilesComeBackRaw) {
    auto sealed = vault_seal(other_key(), "x").value();
    put(dir.path() / "a.json", sealed);
    EXPECT_EQ(vault_load_or_migrate(dir.path() / "a.json").value(), sealed);
}

// Anything but a regular file in place of a settings file (a folder, a
// FIFO, a socket, a link to a FIFO) meets one rule: named in the log, never
// moved or opened to write through, and no save goes over it until a file
// or nothing stands there again.
TEST_F(VaultTest, WhatIsNotARegularFileIsNamedAndLeftAlone) {
    enum class Put { folder, fifo, socket, link_to_fifo };
    const std::pair<Put, std::string> cases[] = {
        {Put::folder, Error::from_code(std::make_error_code(std::errc::is_a_directory)).message()},
        {Put::fifo, "it is a FIFO, not a regular file"},
        {Put::socket, "it is a socket, not a regular file"},
        {Put::link_to_fifo, "it is a FIFO, not a regular file"},
    };
    load_key();
    for (const auto& [put_kind, why] : cases) {
        SCOPED_TRACE(why);
        TempDir folder;
        const fs::path file = folder.path() / "obs.json";
        int sock = -1;
        switch (put_kind) {
            case Put::folder: fs::create_directories(file / "inside"); break;
            case Put::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
            case Put::socket: {
                sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                ASSERT_LT(file.string().size(), sizeof addr.sun_path);
                std::strcpy(addr.sun_path, file.c_str());
                ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
                break;
            }
            case Put::link_to_fifo:
                ASSERT_EQ(::mkfifo((folder.path() / "pipe").c_str(), 0600), 0);
                fs::create_symlink(folder.path() / "pipe", file);
                break;
        }
        const auto type = fs::symlink_status(file).type();
        log.clear();
        auto read = vault_read(file, any_json);
        EXPECT_FALSE(read.bytes);
        EXPECT_TRUE(read.unreadable);
        EXPECT_FALSE(read.kept_as);
        EXPECT_TRUE(read.save_refused);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[vault] cannot read " + file.string() + ": " + why +
                                                        "; it is left alone, and nothing is saved over it until it "
                                                        "is removed"});
        // Nothing moved, and a save does not take its place.
        EXPECT_EQ(fs::symlink_status(file).type(), type);
        EXPECT_EQ(kept_aside(file).size(), 0u);
        EXPECT_FALSE(set_aside_unreadable(file).has_value());
        auto saved = vault_save(file, "{}");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(), "cannot read " + file.string() + ": " + why +
                                               ", so nothing is saved over it: remove it first");
        EXPECT_EQ(fs::symlink_status(file).type(), type);
        // Once it is gone the save goes through.
        if (sock >= 0) ::close(sock);
        fs::remove_all(file);
        EXPECT_TRUE(vault_save(file, "{}"));
        EXPECT_TRUE(fs::is_regular_file(file));
    }
}

TEST_F(VaultTest, KeyFileIsMadeOnceAndOpensAgainNextStart) {
    load_key();
    auto key_file = slurp(dir.path() / "vault.key");
    EXPECT_TRUE(key_file.starts_with("MKK1Dwrapped:"));
    EXPECT_EQ(key_file.size(), 5u + 8u + 32u);
    vault_save(dir.path() / "obs.json", "{\"a\":1}").value();

    // A second load in one process keeps the first key.
    ASSERT_TRUE(vault_key_load(dir.path(), protector));
    EXPECT_EQ(slurp(dir.path() / "vault.key"), key_file);

    vault_key_forget_for_tests();
    load_key();
    EXPECT_EQ(slurp(dir.path() / "vault.key"), key_file);
    EXPECT_EQ(vault_load_or_migrate(dir.path() / "obs.json").value(), "{\"a\":1}");
}

TEST_F(VaultTest, PlainKeyFileIsUsedThenRewrittenProtected) {
    VaultKey k = other_key();
    put(dir.path() / "vault.key", "MKK1P" + std::string(k.begin(), k.end()));
    put(dir.path() / "obs.json", vault_seal(k, "{\"b\":2}").value());
    load_key();
    EXPECT_EQ(slurp(dir.path() / "vault.key"), "MKK1Dwrapped:" + std::string(k.begin(), k.end()));
    EXPECT_EQ(vault_load_or_migrate(dir.path() / "obs.json").value(), "{\"b\":2}");
    EXPECT_TRUE(set_aside_keys(dir.path()).empty());
}

TEST_F(VaultTest, PlainKeyThatCannotBeProtectedStopsWithoutAKey) {
    put(dir.path() / "vault.key", "MKK1P" + std::string(32, 'k'));
    protector.mode = FakeProtector::Mode::refuses;
    auto r = vault_key_load(dir.path(), protector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "this PC wouldn't protect the key");
    EXPECT_FALSE(vault_key_loaded());
}

TEST_F(VaultTest, UnreadableKeyFileIsSetAsideAndANewKeyMade) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"3 bytes", "MKK", "the key file is damaged: it is not a key file"},
        {"other magic", "XXXXD" + std::string(40, 'a'), "the key file is damaged: it is not a key file"},
        {"zero-filled", std::string(62, '\0'), "the key file is damaged: it holds only zero bytes"},
        {"empty", "", "the key file is damaged: it is empty"},
        {"just the magic", "MKK1", "the key file is damaged: it holds no key"},
        {"other method", "MKK1Q" + std::string(32, 'a'), "a key kept some other way"},
        {"31-byte plain key", "MKK1P" + std::string(31, 'a'), "the key file is damaged: its key is of the wrong size"},
        {"33-byte protected key", "MKK1Dwrapped:" + std::string(33, 'a'),
         "the key file is damaged: its key is of the wrong size"},
        {"blob of another account", "MKK1Dsomeone else's",
         "this PC wouldn't open the key for this account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        vault_key_forget_for_tests();
        put(data.path() / "vault.key", c.bytes);
        log.clear();
        ASSERT_TRUE(vault_key_load(data.path(), protector));
        EXPECT_TRUE(vault_key_loaded());

        auto aside = set_aside_keys(data.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex("vault\\.key\\.unreadable-[0-9]+")));
        EXPECT_EQ(slurp(aside[0]), c.bytes);
        EXPECT_TRUE(slurp(data.path() / "vault.key").starts_with("MKK1Dwrapped:"));
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"[vault] this PC can't read its saved key (" + std::string(c.reason) +
                                           "); it is kept as " + aside[0].string() +
                                           " and a new one is made. Saved passwords must be typed again."});
    }
}

TEST_F(VaultTest, KeyFileThatCannotBeReadStopsStartUpAndMovesNothing) {
    fs::create_directories(dir.path() / "vault.key");
    auto r = vault_key_load(dir.path(), protector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "couldn't read the saved key");
    EXPECT_FALSE(r.error().causes().empty());
    EXPECT_TRUE(set_aside_keys(dir.path()).empty());
    EXPECT_FALSE(vault_key_loaded());
}

TEST_F(VaultTest, ProtectorThatCannotWorkStopsStartUpInsteadOfReplacingTheKey) {
    load_key();
    vault_key_forget_for_tests();
    const auto before = slurp(dir.path() / "vault.key");
    protector.mode = FakeProtector::Mode::broken;
    auto r = vault_key_load(dir.path(), protector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "couldn't read the saved key");
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{"cannot read the account secret"});
    EXPECT_EQ(slurp(dir.path() / "vault.key"), before);
    EXPECT_TRUE(set_aside_keys(dir.path()).empty());
}

TEST_F(VaultTest, DataFolderIsMadePrivate) {
    auto data = dir.path() / "new" / "morvik-deck";
    ASSERT_TRUE(vault_key_load(data, protector));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "vault.key"), 0600u);
}

// ---- the account-bound key wrap ----

class AccountProtectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        vault_key_forget_for_tests();
        put(root.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
        put(root.path() / "other-machine-id", "fedcba9876543210fedcba9876543210\n");
    }
    void TearDown() override { vault_key_forget_for_tests(); }
    fs::path state() const { return root.path() / "state" / "morvik-deck"; }
    AccountKeyProtector protector(uid_t uid = ::geteuid(), const char* machine = "machine-id") const {
        return AccountKeyProtector(state(), root.path() / machine, uid);
    }

    TempDir root;
};

TEST_F(AccountProtectorTest, WrapsForThisAccountAndMachineOnly) {
    auto p = protector();
    auto blob = p.protect("32 bytes of key material, really").value();
    EXPECT_EQ(blob.find("key material"), std::string::npos);
    EXPECT_EQ(p.unprotect(blob).value(), "32 bytes of key material, really");

    EXPECT_EQ(mode_of(state()), 0700u);
    EXPECT_EQ(mode_of(state() / "account-secret"), 0600u);
    EXPECT_EQ(fs::file_size(state() / "account-secret"), 32u);

    // Another account, another machine, or a damaged blob: refused, and the key is gone for good.
    auto other_uid = protector(::geteuid() + 1);
    auto other_machine = protector(::geteuid(), "other-machine-id");
    std::string damaged = blob;
    damaged.back() ^= 1;
    for (auto r : {other_uid.unprotect(blob), other_machine.unprotect(blob), p.unprotect(damaged),
                   p.unprotect("short")}) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().refused);
        EXPECT_EQ(r.error().error.message(), "this PC wouldn't open the key for this account");
    }
}

TEST_F(AccountProtectorTest, UnprotectNeverMakesTheSecret) {
    auto p = protector();
    auto r = p.unprotect(std::string(60, 'x'));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().refused);
    EXPECT_FALSE(fs::exists(state()));
}

TEST_F(AccountProtectorTest, ExposedOrDamagedSecretIsAnErrorNotARefusal) {
    auto p = protector();
    auto blob = p.protect(std::string(32, 'k')).value();
    auto secret = state() / "account-secret";

    fs::permissions(secret, fs::perms(0644));
    auto exposed = p.unprotect(blob);
    ASSERT_FALSE(exposed);
    EXPECT_FALSE(exposed.error().refused);
    EXPECT_NE(exposed.error().error.message().find("only it can read"), std::string::npos);
    EXPECT_FALSE(p.protect("x"));

    fs::permissions(secret, fs::perms(0600));
    put(secret, "short");
    auto damaged = p.unprotect(blob);
    ASSERT_FALSE(damaged);
    EXPECT_FALSE(damaged.error().refused);

    // A link in place of the secret is not followed.
    fs::remove(secret);
    put(root.path() / "elsewhere", std::string(32, 's'));
    ::chmod((root.path() / "elsewhere").c_str(), 0600);
    fs::create_symlink(root.path() / "elsewhere", secret);
    auto linked = p.unprotect(blob);
    ASSERT_FALSE(linked);
    EXPECT_FALSE(linked.error().refused);

    // Nor is a FIFO waited on.
    fs::remove(secret);
    ASSERT_EQ(::mkfifo(secret.c_str(), 0600), 0);
    auto fifo = p.unprotect(blob);
    ASSERT_FALSE(fifo);
    EXPECT_FALSE(fifo.error().refused);
    EXPECT_NE(fifo.error().error.message().find("only it can read"), std::string::npos);
}

TEST_F(AccountProtectorTest, DataFolderCopiedToAnotherAccountGetsANewKey) {
    TempDir data;
    auto mine = protector();
    ASSERT_TRUE(vault_key_load(data.path(), mine));
    vault_save(data.path() / "obs.json", "{\"password\":\"pw\"}").value();
    vault_key_forget_for_tests();

    // Same account next start: the same key.
    ASSERT_TRUE(vault_key_load(data.path(), mine));
    EXPECT_EQ(vault_load_or_migrate(data.path() / "obs.json").value(), "{\"password\":\"pw\"}");
    vault_key_forget_for_tests();

    // The account secret lives outside the data folder: elsewhere it is another one.
    TempDir elsewhere;
    AccountKeyProtector theirs(elsewhere.path() / "morvik-deck", root.path() / "machine-id", ::geteuid());
    LogCapture log;
    ASSERT_TRUE(vault_key_load(data.path(), theirs));
    ASSERT_EQ(log.matching("can't read its saved key (this PC wouldn't open the key for this account: there is no "
                           "account secret at " + (elsewhere.path() / "morvik-deck" / "account-secret").string() + ")")
                  .size(),
              1u);
    EXPECT_FALSE(vault_load_or_migrate(data.path() / "obs.json"));
}

TEST_F(AccountProtectorTest, ALostAccountSecretIsNamedWhenTheKeyIsSetAside) {
    TempDir data;
    auto p = protector();
    ASSERT_TRUE(vault_key_load(data.path(), p));
    vault_key_forget_for_tests();
    fs::remove(state() / "account-secret");

    LogCapture log;
    ASSERT_TRUE(vault_key_load(data.path(), p));
    auto aside = set_aside_keys(data.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "[vault] this PC can't read its saved key (this PC wouldn't open the key for this account: there is "
                  "no account secret at " + (state() / "account-secret").string() + "); it is kept as " +
                  aside[0].string() + " and a new one is made. Saved passwords must be typed again."});
}

TEST_F(AccountProtectorTest, MachineIdFallsBackAndAKeyMadeWithoutOneSurvivesItsComing) {
    const fs::path etc = root.path() / "etc-machine-id", dbus = root.path() / "dbus-machine-id";
    auto with = [&](const fs::path& primary, const fs::path& fallback) {
        return AccountKeyProtector(state(), primary, ::geteuid(), fallback);
    };
    const std::string key(32, 'k');

    // A missing or empty first file: the second one's id binds the key.
    put(dbus, "0123456789abcdef0123456789abcdef\n");
    for (std::string_view first : {"missing", "", " \n"}) {
        SCOPED_TRACE(first);
        fs::remove(etc);
        if (first != "missing") put(etc, first);
        auto blob = with(etc, dbus).protect(key).value();
        EXPECT_EQ(with(root.path() / "machine-id", "").unprotect(blob).value(), key);      // the same id
        EXPECT_FALSE(with(root.path() / "other-machine-id", "").unprotect(blob));          // another machine
        EXPECT_FALSE(with(root.path() / "none", root.path() / "none").unprotect(blob));    // no id any more
    }

    // No machine id at all: the key is made unbound and still opens once an id appears.
    fs::remove(etc);
    fs::remove(dbus);
    auto blob = with(etc, dbus).protect(key).value();
    put(etc, "fedcba9876543210fedcba9876543210\n");
    EXPECT_EQ(with(etc, dbus).unprotect(blob).value(), key);
    // What the blob records cannot be changed to loosen it.
    std::string claimed_bound = blob;
    claimed_bound[4] = 'M';
    EXPECT_FALSE(with(etc, dbus).unprotect(claimed_bound));
}

TEST_F(VaultTest, TwoKeysSetAsideInOneSecondAreBothKept) {
    TempDir data;
    const std::string first = "MKK1Q" + std::string(32, '1'), second = "MKK1Q" + std::string(32, '2');
    put(data.path() / "vault.key", first);
    ASSERT_TRUE(vault_key_load(data.path(), protector));
    vault_key_forget_for_tests();
    put(data.path() / "vault.key", second);
    ASSERT_TRUE(vault_key_load(data.path(), protector));

    auto aside = set_aside_keys(data.path());
    ASSERT_EQ(aside.size(), 2u);
    std::vector<std::string> kept{slurp(aside[0]), slurp(aside[1])};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{first, second}));
    // In one second the second name is the first one with "-2".
    std::sort(aside.begin(), aside.end());
    if (aside[1].string() == aside[0].string() + "-2") {
        EXPECT_EQ(slurp(aside[1]), second);
    }
}

TEST(KeyStateDir, FollowsXdgStateHomeElseHome) {
    auto saved = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    auto restore = [](const char* name, const std::optional<std::string>& v) {
        if (v) ::setenv(name, v->c_str(), 1);
        else ::unsetenv(name);
    };
    auto old_state = saved("XDG_STATE_HOME"), old_home = saved("HOME");
    ::setenv("HOME", "/tmp/home", 1);
    ::setenv("XDG_STATE_HOME", "/tmp/xdg-state", 1);
    EXPECT_EQ(key_state_dir_default().value(), fs::path("/tmp/xdg-state/morvik-deck"));
    ::setenv("XDG_STATE_HOME", "relative/state", 1);
    EXPECT_EQ(key_state_dir_default().value(), fs::path("/tmp/home/.local/state/morvik-deck"));
    ::unsetenv("HOME");
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_FALSE(key_state_dir_default());
    EXPECT_FALSE(key_protector_default());
    restore("XDG_STATE_HOME", old_state);
    restore("HOME", old_home);
}

namespace {

// Runs `f` on a thread of its own without the powers to read, search or move
// past a file's permissions, as an ordinary account runs (root's tests too).
template <class F>
void as_ordinary_account(F f) {
    std::thread t([&] {
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (::syscall(SYS_capget, &head, caps) == 0) {
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
                caps[cap / 32].effective &= ~(1u << (cap % 32));
            EXPECT_EQ(::syscall(SYS_capset, &head, caps), 0);
        }
        f();
    });
    t.join();
}

}  // namespace

// A settings file this account cannot read (copied in with sudo, say) goes
// aside by a rename, which needs only the folder, so no save replaces it.
// Where even that is refused, the file stays and every save over it is
// refused with its name and why, until it is gone.
TEST_F(VaultTest, AFileThatCannotBeReadIsKeptAsideElseNothingIsSavedOverIt) {
    load_key();
    const fs::path file = dir.path() / "obs.json";
    const std::string bytes = "{\"url\":\"ws://a\"}";
    put(file, bytes);
    fs::permissions(file, fs::perms::none);
    log.clear();
    VaultRead read;
    as_ordinary_account([&] { read = vault_read(file, any_json); });
    ASSERT_TRUE(read.kept_as);
    fs::permissions(*read.kept_as, fs::perms::owner_read | fs::perms::owner_write);
    expect_kept_aside(read, file, bytes, log, "can't be read: permission denied");
    EXPECT_FALSE(read.save_refused);

    if (::geteuid() != 0) GTEST_SKIP() << "the rest needs a file and folder of another account";
    // A shared folder with the sticky bit, neither it nor the file this account's.
    const fs::path shared = dir.path() / "shared", theirs = shared / "obs.json";
    fs::create_directories(shared);
    put(theirs, bytes);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    log.clear();
    Status saved;
    as_ordinary_account([&] {
        read = vault_read(theirs, any_json);
        saved = vault_save(theirs, "{}");
    });
    EXPECT_FALSE(read.bytes);
    EXPECT_FALSE(read.kept_as);
    EXPECT_TRUE(read.save_refused);
    EXPECT_EQ(slurp(theirs), bytes);
    std::string why = std::make_error_code(std::errc::operation_not_permitted).message();
    why[0] = static_cast<char>(std::tolower(why[0]));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vault] " + theirs.string() +
                                                    " can't be read: permission denied, and it couldn't be set "
                                                    "aside (" + why + "); nothing is saved over it until it is "
                                                    "mended or removed"});
    ASSERT_FALSE(saved);
    EXPECT_EQ(error_chain_text(saved.error()), theirs.string() +
                                                   " can't be read: permission denied, and it couldn't be set aside (" +
                                                   why + "), so nothing is saved over it: mend or remove it first");
    // Once the file is gone, saves go ahead.
    fs::remove(theirs);
    EXPECT_TRUE(vault_save(theirs, "{}").has_value());
}

// A file far larger than any settings file is kept aside unread, sealed
// reader or plain, with one line naming it and its size; one at the cap is read.
TEST_F(VaultTest, AFileLargerThanItsCapIsKeptAsideUnread) {
    load_key();
    constexpr std::uintmax_t kGiB = std::uintmax_t{1} << 30;
    for (bool sealed_reader : {true, false}) {
        SCOPED_TRACE(sealed_reader ? "sealed" : "plain");
        TempDir folder;
        const fs::path file = folder.path() / "midi.json";
        put(file, "");
        fs::resize_file(file, kGiB);  // sparse: no room taken
        log.clear();
        auto read = sealed_reader ? vault_read(file, any_json) : plain_file_read(file, any_json, "vault");
        EXPECT_FALSE(read.bytes);
        ASSERT_TRUE(read.kept_as);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(fs::file_size(*read.kept_as), kGiB);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[vault] " + file.string() +
                                                        " is 1 GiB (1073741824 bytes), far more than a settings "
                                                        "file holds (16 MiB at most), so it isn't read; it is kept "
                                                        "as " +
                                                        read.kept_as->string()});
        put(file, std::string(100, ' ') + "{}");
        read = sealed_reader ? vault_read(file, any_json, 102) : plain_file_read(file, any_json, "vault", 102);
        EXPECT_EQ(read.bytes.value_or(""), std::string(100, ' ') + "{}");
        read = sealed_reader ? vault_read(file, any_json, 101) : plain_file_read(file, any_json, "vault", 101);
        EXPECT_TRUE(read.kept_as);
    }
}

// A plain settings file is never sealed: its bytes when its check takes
// them, else kept aside as it was under the reader's own tag; a FIFO in its
// place is named at once and left where it is.
TEST_F(VaultTest, PlainSettingsFilesAreKeptAsideAsTheyWereAndNeverSealed) {
    load_key();
    const fs::path file = dir.path() / "mackie.json";
    put(file, "{\"to_daw\": \"A\"}");
    log.clear();
    auto read = plain_file_read(file, plain_json_object, "mackie");
    EXPECT_EQ(read.bytes, "{\"to_daw\": \"A\"}");
    EXPECT_EQ(slurp(file), "{\"to_daw\": \"A\"}");
    EXPECT_TRUE(log.lines().empty());

    put(file, "[1]");
    read = plain_file_read(file, plain_json_object, "mackie", kSettingsFileMax, " and it starts empty");
    ASSERT_TRUE(read.kept_as);
    EXPECT_EQ(slurp(*read.kept_as), "[1]");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[mackie] " + file.string() +
                                                    " can't be used: it must be a JSON object ({ ... }); it is kept "
                                                    "as " + read.kept_as->string() + " and it starts empty"});

    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    log.clear();
    read = plain_file_read(file, plain_json_object, "mackie");
    EXPECT_TRUE(read.unreadable);
    EXPECT_FALSE(read.kept_as);
    EXPECT_EQ(fs::status(file).type(), fs::file_type::fifo);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[mackie] cannot read " + file.string() +
                                                    ": it is a FIFO, not a regular file; it is left alone, and "
                                                    "nothing is saved over it until it is removed"});
}

// A key file that is itself damaged (zeros a power cut left, a cut file) is
// replaced, and a file sealed under the key it held is told so: not as a
// file of another PC or account, which a damaged key is not.
TEST_F(VaultTest, AFileSealedUnderADamagedKeyIsToldSoNotAsAnotherPcs) {
    load_key();
    const fs::path file = dir.path() / "values.json";
    vault_save(file, R"({"var.a":1})").value();
    const std::string sealed = slurp(file);
    put(dir.path() / "vault.key", std::string(62, '\0'));
    vault_key_forget_for_tests();
    load_key();
    const auto keys = set_aside_keys(dir.path());
    ASSERT_EQ(keys.size(), 1u);
    log.clear();
    auto read = vault_read(file, any_json, kSettingsFileMax, " and the variables start empty");
    const std::string problem = "was sealed with the key that vault.key held, which is damaged (it is kept as " +
                                keys[0].filename().string() + "), so it can't be read";
    EXPECT_EQ(read.problem, problem);
    ASSERT_TRUE(read.kept_as);
    EXPECT_EQ(slurp(*read.kept_as), sealed);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vault] " + file.string() + " " + problem + "; it is kept as " +
                                                    read.kept_as->string() + " and the variables start empty"});

    // A key protected for another account is no damage: the old words stay.
    TempDir other;
    const std::string elsewhere = vault_seal(other_key(), R"({"var.a":1})").value();
    put(other.path() / "values.json", elsewhere);
    EXPECT_EQ(vault_read(other.path() / "values.json", any_json).problem, problem);
    put(other.path() / "values.json", elsewhere);
    vault_key_forget_for_tests();
    put(dir.path() / "vault.key", "MKK1Dsomeone else's");
    load_key();
    EXPECT_EQ(vault_read(other.path() / "values.json", any_json).problem, std::string(kVaultOtherKeyProblem));
}

// A settings file the user keeps elsewhere and linked in: read through the
// link, sealed and saved where it leads, and the link stays. A link that
// leads nowhere (a disk not mounted) is named, left as it is, and every save
// to it is refused with the reason; once it leads to a file again, that
// file, never read by this run, is not saved over either.
TEST_F(VaultTest, ALinkedFileIsWrittenWhereTheLinkLeadsAndALinkToNothingIsLeftAlone) {
    load_key();
    TempDir elsewhere;
    const fs::path real = elsewhere.path() / "obs.json";
    const fs::path link = dir.path() / "obs.json";
    put(real, "\xEF\xBB\xBF{\"url\":\"ws://a\"}");
    fs::create_symlink(real, link);
    log.clear();
    auto read = vault_read(link, any_json);
    ASSERT_TRUE(read.bytes);
    EXPECT_EQ(*read.bytes, R"({"url":"ws://a"})");  // past the byte order mark
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(is_sealed(slurp(real)));  // sealed where it is
    ASSERT_TRUE(vault_save(link, R"({"url":"ws://b"})"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), real);
    EXPECT_EQ(vault_load_or_migrate(link).value_or(""), R"({"url":"ws://b"})");
    EXPECT_EQ(mode_of(real), 0600u);
    for (auto& e : fs::directory_iterator(elsewhere.path())) EXPECT_EQ(e.path(), real);  // no temporary file left

    const fs::path gone = dir.path() / "twitch.json";
    fs::create_symlink("/media/not-mounted/twitch.json", gone);
    log.clear();
    read = vault_read(gone, any_json);
    EXPECT_FALSE(read.bytes);
    EXPECT_TRUE(read.save_refused);
    const std::string said = gone.string() + " is a link to /media/not-mounted/twitch.json, which is not there";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vault] " + said + "; it is left as it is, and nothing is "
                                                    "saved to it until it leads to a file again"});
    for (int i = 0; i < 3; ++i) {
        auto saved = vault_save(gone, "{}");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(), said + ", so nothing is saved to it");
    }
    EXPECT_EQ(fs::read_symlink(gone), "/media/not-mounted/twitch.json");
    EXPECT_FALSE(fs::exists(gone));

    // The disk is back: what the link leads to was never read here.
    fs::remove(gone);
    put(elsewhere.path() / "twitch.json", "theirs");
    fs::create_symlink(elsewhere.path() / "twitch.json", gone);
    auto saved = vault_save(gone, "{}");
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().message(), testing::HasSubstr("leads to a file again, which this host has not read"));
    EXPECT_EQ(slurp(elsewhere.path() / "twitch.json"), "theirs");
    // Once the link is gone the place is the host's again.
    fs::remove(gone);
    EXPECT_TRUE(vault_save(gone, "{}"));
}
