#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/fsutil.hpp"
#include "platform/key_protector.hpp"
#include "state/state.hpp"
#include "support/held_data_folder.hpp"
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
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[values] 3 variables kept from before",
                  "[values] " + file.string() +
                      R"( holds 2 members that are no saved variable (a number under a "var." name, a text under a )"
                      R"("text." name), so they are dropped and left out of the next save: "other", "var.c")"}));
}

// Members that are no saved variable are named once, in one line, however
// many there are; a name written more than once is read by its last member,
// as the host's JSON reader reads it, is counted once and told once.
TEST_F(ValuesTest, DroppedMembersAndNamesWrittenTwiceAreToldOnceAndTheLastMemberCounts) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, Json>> held;  // null: not held
        std::vector<std::string> lines;
    };
    const std::string f = file.string();
    const std::string dropped = R"(no saved variable (a number under a "var." name, a text under a "text." name), so )";
    const Case cases[] = {
        {R"({"text.n":5,"var.s":"7","var.My Score":1,"var.big":1e400,"var.ok":3})",
         {{"var.ok", 3}, {"var.s", nullptr}, {"var.big", nullptr}},
         {"[values] 1 variables kept from before",
          "[values] " + f + " holds 4 members that are " + dropped +
              R"(they are dropped and left out of the next save: "text.n", "var.My Score", "var.big", "var.s")"}},
        {R"({"var.a":1,"var.a":2})",
         {{"var.a", 2}},
         {"[values] 1 variables kept from before",
          "[values] " + f + R"( holds a name more than once; the last member of it is the one read: "var.a")"}},
        {R"({"var.a":0,"var.a":""})",
         {{"var.a", nullptr}},
         {"[values] 0 variables kept from before",
          "[values] " + f + " holds a member that is " + dropped + R"(it is dropped and left out of the next save: "var.a")",
          "[values] " + f + R"( holds a name more than once; the last member of it is the one read: "var.a")"}},
        {R"({"var.a":"","var.a":4,"var.b":1,"var.b":2,"var.b":3})",
         {{"var.a", 4}, {"var.b", 3}},
         {"[values] 2 variables kept from before",
          "[values] " + f + R"( holds 2 names more than once; the last member of each is the one read: "var.a", "var.b")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        state = state_handle_new();
        ASSERT_TRUE(write_whole_file(file, c.text));
        log.clear();
        { auto saver = restore(); }
        auto t = state->lock();
        for (const auto& [key, value] : c.held) {
            const Json* got = state_get(*t, key);
            if (value.is_null()) EXPECT_TRUE(!got || got->is_null()) << key;
            else if (!got) ADD_FAILURE() << key << " is not held";
            else EXPECT_EQ(*got, value) << key;
        }
        EXPECT_EQ(t->saved_count, c.held.size() - std::count_if(c.held.begin(), c.held.end(), [](const auto& h) {
                                      return h.second.is_null();
                                  }));
        EXPECT_EQ(log.lines(), c.lines);
    }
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
                               aside[0].string() + " and the variables start empty"}));

    set("var.new", 1);
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
    EXPECT_EQ(file_text(aside[0]), sealed_elsewhere);
}

// When the folder's entries changed last: each save, failed or not, makes
// and removes a file there.
static std::filesystem::file_time_type values_folder_touched(const fs::path& folder) {
    return fs::last_write_time(folder);
}

// A save the system refuses is told once, and again only when the failure
// changes; it is not tried again at each look but after a pause, or at once
// when a value changes.
TEST_F(ValuesTest, FailedSavesAreToldOnceAndRetriedAfterAPauseOrAChange) {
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

    // Another failure is told: a folder where the file goes. The change of
    // value is tried at once.
    fs::remove(dir.path() / "sub");
    fs::create_directories(inside / "x");
    set("var.x", 2);
    ASSERT_TRUE(eventually([&] { return log.matching(line).size() == 2; }));
    // The file and the system's error follow the line's own words.
    EXPECT_EQ(log.matching(line)[1],
              line + Error::from_code(std::make_error_code(std::errc::is_a_directory)).message());
    EXPECT_TRUE(fs::is_directory(inside));

    // Each try writes the whole file beside the target before the refusal:
    // in the pause after it, nothing is written.
    const auto touched = values_folder_touched(inside.parent_path());
    std::this_thread::sleep_for(kLook * 20);
    EXPECT_EQ(values_folder_touched(inside.parent_path()), touched);

    // With nothing changed, the pause ends by itself and the save is made.
    fs::remove_all(inside);
    ASSERT_TRUE(eventually([&] { return file_text(inside) == R"({"var.x":2})"; }, 10s));
    // Once saves work again, a new failure is told again.
    fs::remove(inside);
    fs::create_directories(inside / "x");
    set("var.x", 3);
    ASSERT_TRUE(eventually([&] { return log.matching(line).size() == 3; }));
}

// The data folder moved away: each look asks the folder first and builds
// nothing; the values are saved at the first look once it is back, and a
// stop while it is gone names what it could not save and where.
TEST_F(ValuesTest, AFolderMovedAwayIsLookedAtFirstAndTheStopNamesWhatWasNotSaved) {
    const fs::path data = dir.path() / "data";
    const fs::path away = dir.path() / "data.away";
    fs::create_directories(data);
    morvik::test::HeldDataFolder held(data);
    const fs::path values = data / "values.json";
    auto saver = vars_restore_with(state, values, kLook);
    fs::rename(data, away);
    set("var.a", 1);
    const std::string moved = Error::from_code(data_folder_moved_error()).message();
    const std::string refused =
        "[values] couldn't save the variables: cannot save " + values.string() + ": " + moved;
    ASSERT_TRUE(eventually([&] { return !log.matching("[values] ").empty(); }));
    std::this_thread::sleep_for(kLook * 10);
    EXPECT_EQ(log.matching("[values] "), std::vector<std::string>{refused});
    EXPECT_FALSE(fs::exists(away / "values.json"));

    fs::rename(away, data);
    ASSERT_TRUE(eventually([&] { return file_text(values) == R"({"var.a":1})"; }));

    // Gone again, and the stop comes with ten changes unsaved.
    fs::rename(data, away);
    for (int i = 2; i <= 11; ++i) set("var.a", i);
    set("var.b", 1);
    ASSERT_TRUE(eventually([&] { return log.matching(refused).size() == 2; }));
    log.clear();
    saver.request_stop();
    saver.join();
    EXPECT_EQ(log.matching("[values] "),
              std::vector<std::string>{"[values] 2 variables could not be saved as the host stopped, so 11 changes "
                                       "since the last save are lost: cannot save " +
                                       values.string() + ": " + moved});
    EXPECT_EQ(file_text(away / "values.json"), R"({"var.a":1})");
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
    // The sizes either side of the bound round alike: the bytes tell them apart.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[vault] " + file.string() + " holds 2 saved variables taking 64.0 MiB (" +
                               std::to_string(kSavedValuesTextMost + 1) + " bytes), more than the host keeps: " +
                               std::to_string(kSavedValuesMost) + " of them, 64.0 MiB (" +
                               std::to_string(kSavedValuesTextMost) + " bytes); it is kept as " + aside[0].string() +
                               " and the variables start empty"});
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

// The pause after a refused save at its real length: the looks of the next
// seconds write nothing, and a changed value is tried at the next look.
TEST_F(ValuesTest, ARefusedSaveIsNotWrittenAgainEachSecond) {
    const fs::path inside = dir.path() / "sub" / "values.json";
    auto saver = vars_restore_with(state, inside, kValuesSaveInterval);
    fs::create_directories(inside / "x");  // a folder where the file goes
    set("var.x", 1);
    const std::string line = "[values] couldn't save the variables: cannot save " + inside.string() + ": ";
    ASSERT_TRUE(eventually([&] { return !log.matching(line).empty(); }, 5s));
    const auto touched = values_folder_touched(inside.parent_path());
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(values_folder_touched(inside.parent_path()), touched);

    fs::remove_all(inside);
    set("var.x", 2);
    ASSERT_TRUE(eventually([&] { return file_text(inside) == R"({"var.x":2})"; }, 3s));
    EXPECT_EQ(log.matching(line).size(), 1u);
}

// Half a surrogate pair (a text cut inside an emoji by another tool, or by
// hand) reads as U+FFFD, by the check and the restore alike: the file is
// sealed as any other, every value in it is kept, nothing is set aside.
TEST_F(ValuesTest, HalfASurrogatePairCostsOneCharacterNotTheFile) {
    TempDir state_dir;
    AccountKeyProtector protector(state_dir.path());
    ASSERT_TRUE(vault_key_load(dir.path(), protector));
    log.clear();
    const std::string text = R"({"var.score":7,"text.note":"hi","x\udc00":1,"text.cut":"a\ud83d","text.pair":"\ud83d\ude00"})";
    ASSERT_TRUE(write_whole_file(file, text));
    auto saver = restore();
    const std::pair<std::string, Json> kept[] = {{"var.score", 7},
                                                 {"text.note", "hi"},
                                                 {"text.cut", "a\xEF\xBF\xBD"},
                                                 {"text.pair", "\xF0\x9F\x98\x80"}};
    for (const auto& [key, value] : kept) {
        const Json* got = state_get(*state->lock(), key);
        ASSERT_NE(got, nullptr) << key;
        EXPECT_EQ(*got, value) << key;
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[vault] values.json is encrypted now", "[values] 4 variables kept from before",
                               "[values] " + file.string() +
                                   R"( holds a member that is no saved variable (a number under a "var." name, a )"
                                   R"(text under a "text." name), so it is dropped and left out of the next save: )"
                                   "\"x\xEF\xBF\xBD\""}));
    EXPECT_EQ(vault_load_or_migrate(file).value_or(""), text);
    for (auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("values.json.unreadable-")) << e.path();
}

// A file the restore cannot read is set aside with the reason.
TEST_F(ValuesTest, AFileSetAsideAtTheRestoreSaysWhy) {
    VaultKey other{};
    other.fill(3);
    ASSERT_TRUE(write_whole_file(file, vault_seal(other, R"({"var.kept":1})").value()));
    auto saver = restore();
    const auto lines = log.matching("[values] ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[values] " + file.string() +
                                     " is encrypted, and no key is loaded to read it; it is kept as " + file.string() +
                                     ".unreadable-"))
        << lines[0];
}

// A NUL byte is no end of the text (a file zero-filled after a crash, or
// with more after it): the file is damaged, as every reader of the host
// takes it, and is kept aside as it is, not sealed and cut there.
TEST_F(ValuesTest, ANulByteIsDamageNotTheEndOfTheFile) {
    TempDir state_dir;
    AccountKeyProtector protector(state_dir.path());
    ASSERT_TRUE(vault_key_load(dir.path(), protector));
    log.clear();
    const std::string text("{\"var.a\":1}\0{\"var.b\":2}", 23);
    ASSERT_TRUE(write_whole_file(file, text));
    auto saver = restore();
    EXPECT_EQ(state_get(*state->lock(), "var.a"), nullptr);
    std::vector<fs::path> aside;
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("values.json.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(file_text(aside[0]), text);  // in plain, as it was
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vault] " + file.string() + " " +
                                                     std::string(kVaultDamagedProblem) + "; it is kept as " +
                                                     aside[0].string() + " and the variables start empty"}));
}
