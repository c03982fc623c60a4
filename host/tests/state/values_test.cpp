#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/fsutil.hpp"
#include "platform/key_protector.hpp"
#include "state/state.hpp"
#include "support/log_capture.hpp"
#include "support/tempdir.hpp"
#include "state/values.hpp"
#include "core/vault.hpp"

using namespace morvik;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLook = 10ms;

// Waits up to `limit` for `ok`.
template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = 2s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (ok()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return ok();
}

std::string file_text(const fs::path& p) { return read_file(p).value_or("<missing>"); }

class ValuesTest : public ::testing::Test {
protected:
    void SetUp() override { vault_key_forget_for_tests(); }
    void TearDown() override { vault_key_forget_for_tests(); }

    void set(std::string_view key, Json v) {
        auto t = state->lock();
        state_set(*t, key, std::move(v));
    }
    std::jthread restore() { return vars_restore_with(state, file, kLook); }

    TempDir dir;
    fs::path file = dir.path() / "values.json";
    StateHandle state = state_handle_new();
    LogCapture log;
};

}  // namespace

TEST_F(ValuesTest, RestoresNumbersAndTextsOnlyAndCountsThem) {
    ASSERT_TRUE(write_whole_file(file, R"({"other":2,"text.b":"x","var.a":1,"var.c":"no","var.f":2.5})"));
    auto saver = restore();
    auto t = state->lock();
    EXPECT_EQ(*state_get(*t, "var.a"), Json(1));
    EXPECT_EQ(*state_get(*t, "text.b"), Json("x"));
    EXPECT_TRUE(state_get(*t, "var.f")->is_number_float());
    EXPECT_EQ(state_get(*t, "var.c"), nullptr);
    EXPECT_EQ(state_get(*t, "other"), nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[values] 3 variables kept from before"});
}

TEST_F(ValuesTest, NothingSavedUntilAValueChanges) {
    auto saver = restore();
    std::this_thread::sleep_for(kLook * 8);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(log.lines().empty());

    set("var.count", 3);
    set("text.title", "Live");
    ASSERT_TRUE(eventually([&] { return file_text(file) == R"({"text.title":"Live","var.count":3})"; }));
}

TEST_F(ValuesTest, UnchangedValuesAreNotRewrittenAndChangesAre) {
    // The skipped member shows whether the file was rewritten.
    const std::string before = R"({"other":1,"var.count":3})";
    ASSERT_TRUE(write_whole_file(file, before));
    auto saver = restore();
    std::this_thread::sleep_for(kLook * 8);
    EXPECT_EQ(file_text(file), before);

    {
        // A change undone before the saver looks is never written.
        auto t = state->lock();
        state_set(*t, "var.count", 4);
        state_set(*t, "var.count", 3);
    }
    std::this_thread::sleep_for(kLook * 8);
    EXPECT_EQ(file_text(file), before);

    set("var.count", 4);
    ASSERT_TRUE(eventually([&] { return file_text(file) == R"({"var.count":4})"; }));
    set("var.count", 4.0);  // another number form is another value
    ASSERT_TRUE(eventually([&] { return file_text(file) == R"({"var.count":4.0})"; }));
}

TEST_F(ValuesTest, NullValuesLeaveTheFile) {
    ASSERT_TRUE(write_whole_file(file, R"({"text.a":"x","text.b":"y"})"));
    auto saver = restore();
    set("text.a", nullptr);
    ASSERT_TRUE(eventually([&] { return file_text(file) == R"({"text.b":"y"})"; }));
}

TEST_F(ValuesTest, SealedWithTheVaultKeyAndReadBack) {
    TempDir state_dir;
    AccountKeyProtector protector(state_dir.path());
    ASSERT_TRUE(vault_key_load(dir.path(), protector));
    {
        auto saver = restore();
        set("var.n", 7);
        ASSERT_TRUE(eventually([&] { return file_text(file).starts_with("MKV1"); }));
    }
    EXPECT_EQ(vault_load_or_migrate(file).value(), R"({"var.n":7})");

    StateHandle next = state_handle_new();
    auto saver = vars_restore_with(next, file, kLook);
    EXPECT_EQ(*state_get(*next->lock(), "var.n"), Json(7));
}

TEST_F(ValuesTest, ValuesThatCannotBeOpenedAreSetAsideBeforeTheFirstSave) {
    VaultKey other{};
    other.fill(9);
    const std::string sealed_elsewhere = vault_seal(other, R"({"var.kept":1})").value();
    ASSERT_TRUE(write_whole_file(file, sealed_elsewhere));
    TempDir state_dir;
    AccountKeyProtector protector(state_dir.path());
    ASSERT_TRUE(vault_key_load(dir.path(), protector));
    log.clear();

    auto saver = restore();
    std::vector<fs::path> aside;
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("values.json.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(file_text(aside[0]), sealed_elsewhere);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[vault] " + file.string() +
                               " was saved on another PC or user account, and this one can't read it; it is kept as " +
                               aside[0].string()}));

    set("var.new", 1);
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
    EXPECT_EQ(file_text(aside[0]), sealed_elsewhere);
}

// A save that fails is retried every look, but told once, and again only
// when the failure changes: a refusal that lasts is not a line a second.
TEST_F(ValuesTest, FailedSavesAreToldOnceAndRetried) {
    // The file in a folder of its own, which a plain file takes the place of.
    const fs::path inside = dir.path() / "sub" / "values.json";
    auto saver = vars_restore_with(state, inside, kLook);
    ASSERT_TRUE(write_whole_file(dir.path() / "sub", "a file"));
    set("var.x", 1);
    const std::string line = "[values] couldn't save the variables: cannot save " + inside.string() + ": ";
    ASSERT_TRUE(eventually([&] { return !log.matching(line).empty(); }));
    std::this_thread::sleep_for(kLook * 20);
    EXPECT_EQ(log.matching(line), std::vector<std::string>{line + Error::from_code(std::make_error_code(
                                                                     std::errc::not_a_directory)).message()});

    // Another failure is told: a folder where the file goes.
    fs::remove(dir.path() / "sub");
    fs::create_directories(inside / "x");
    ASSERT_TRUE(eventually([&] { return log.matching(line).size() == 2; }));
    std::this_thread::sleep_for(kLook * 20);
    ASSERT_EQ(log.matching(line).size(), 2u);
    // The file and the system's error follow the line's own words.
    EXPECT_EQ(log.matching(line)[1],
              line + Error::from_code(std::make_error_code(std::errc::is_a_directory)).message());
    EXPECT_TRUE(fs::is_directory(inside));

    fs::remove_all(inside);
    ASSERT_TRUE(eventually([&] { return file_text(inside) == R"({"var.x":1})"; }));
    // Once saves work again, a new failure is told again.
    fs::remove(inside);
    fs::create_directories(inside / "x");
    set("var.x", 2);
    ASSERT_TRUE(eventually([&] { return log.matching(line).size() == 3; }));
}

// What the saver writes at the bound, sealed, the next start reads back
// whole; a file holding more than the bound (written by hand, or by an
// older host) is kept aside as it is, and nothing in it is sealed.
TEST_F(ValuesTest, WhatIsSavedAtTheBoundIsWhatTheNextStartReads) {
    TempDir state_dir;
    AccountKeyProtector protector(state_dir.path());
    ASSERT_TRUE(vault_key_load(dir.path(), protector));
    // {"text.big":"…","var.n":7} fills the file's text to the byte.
    const std::string big(kSavedValuesTextMost - 15 - 10, 'x');
    {
        auto saver = restore();
        set("text.big", big);
        set("var.n", 7);
        // 64 MiB sealed and written: slow on a busy machine.
        ASSERT_TRUE(eventually([&] { return fs::exists(file) && fs::file_size(file) == (64u << 20); }, 90s));
    }
    StateHandle next = state_handle_new();
    auto saver = vars_restore_with(next, file, kLook);
    EXPECT_EQ(log.matching("[values] "), std::vector<std::string>{"[values] 2 variables kept from before"});
    EXPECT_EQ(*state_get(*next->lock(), "var.n"), Json(7));
    EXPECT_EQ(state_get(*next->lock(), "text.big")->get_ref<const std::string&>().size(), big.size());
    saver = {};

    // One byte more than the bound, in plain: far from the cap, but not kept.
    vault_key_forget_for_tests();
    const std::string over = R"({"text.big":")" + big + R"(","var.n":17})";
    ASSERT_EQ(over.size(), kSavedValuesTextMost + 1);
    ASSERT_TRUE(write_whole_file(file, over));
    ASSERT_TRUE(vault_key_load(dir.path(), protector));
    log.clear();
    StateHandle third = state_handle_new();
    saver = vars_restore_with(third, file, kLook);
    EXPECT_EQ(state_get(*third->lock(), "var.n"), nullptr);
    std::vector<fs::path> aside;
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("values.json.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(file_text(aside[0]), over);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[vault] " + file.string() + " holds 2 saved variables taking " +
                               size_text(kSavedValuesTextMost + 1) + ", more than the host keeps (" +
                               std::to_string(kSavedValuesMost) + " of them, " + size_text(kSavedValuesTextMost) +
                               "); it is kept as " + aside[0].string()});
}

// The host's end stops the saver: what changed since its last look is
// saved as it ends, so a value set just before a Ctrl-C is not lost.
TEST_F(ValuesTest, AStopSavesWhatChangedSinceTheLastLook) {
    auto saver = vars_restore_with(state, file, std::chrono::milliseconds(60'000));
    set("var.last", 5);
    saver.request_stop();
    saver.join();
    EXPECT_EQ(file_text(file), R"({"var.last":5})");
}

// The one test at the saver's real pace: a change is on disk within about a
// second, and not at once.
TEST_F(ValuesTest, TheSaverLooksOnceASecond) {
    auto started = std::chrono::steady_clock::now();
    auto saver = vars_restore_with(state, file, kValuesSaveInterval);
    set("var.x", 1);
    std::this_thread::sleep_until(started + 700ms);
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(eventually([&] { return file_text(file) == R"({"var.x":1})"; }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1600ms);
}
