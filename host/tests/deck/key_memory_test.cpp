#include "deck/key_memory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "deck/deck_names.hpp"
#include "support/log_capture.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

std::string keymem_segment(const char* kind, std::vector<std::string> names, const std::string& name) {
    return KeySegments(kind, names).of(name);
}

std::string keymem_read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> keymem_kept_aside(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("keys.json.unreadable-")) out.push_back(e.path());
    return out;
}

// Who holds a slug outlives the run: after a restart with only the newcomer
// listed, it still gets its own key rather than the one a deck bound to the
// first name.
TEST(KeyMemory, WhoHoldsASlugIsReadBackAtTheNextStart) {
    TempDir dir;
    const fs::path file = dir.path() / "keys.json";
    key_memory_load(file);  // none yet: a new data folder
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(keymem_segment("obs.scene", {"Intro"}, "Intro"), "intro");
    EXPECT_EQ(keymem_segment("obs.scene", {"Intro", "intro"}, "intro"), key_segment("intro", true));
    EXPECT_EQ(keymem_segment("firebot.var", {"Score", "score"}, "Score"), key_segment("Score", true));
    ASSERT_TRUE(key_memory_save_now());
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::optional<Json> doc = json_try_parse(keymem_read(file));
    ASSERT_TRUE(doc && doc->contains("held")) << keymem_read(file);
    EXPECT_EQ((*doc)["held"].size(), 2u);

    // The next start: only the newcomers are listed now.
    key_memory_reset_for_tests();
    key_memory_load(file);
    EXPECT_EQ(keymem_segment("obs.scene", {"intro"}, "intro"), key_segment("intro", true));
    EXPECT_EQ(keymem_segment("obs.scene", {"intro"}, "Intro"), "intro");
    EXPECT_EQ(keymem_segment("firebot.var", {"Score"}, "Score"), key_segment("Score", true));
    // Nothing new: nothing to write, and the file stays as it was.
    const std::string before = keymem_read(file);
    EXPECT_TRUE(key_memory_save_now());
    EXPECT_EQ(keymem_read(file), before);

    // Without the file the newcomer alone would take the plain slug.
    key_memory_reset_for_tests();
    EXPECT_EQ(keymem_segment("obs.scene", {"intro"}, "intro"), "intro");
}

// A file the host cannot use is kept aside and named, and the start goes on
// with no records; records this host would never write are passed over.
TEST(KeyMemory, AnUnusableFileIsKeptAsideAndTheStartGoesOn) {
    const std::string cases[] = {
        "not json",
        R"({"held": 3})",
        R"([["obs.scene", "intro", "00000000"]])",
        R"({"held": [["obs.scene", "intro"]]})",
        "{\"held\": [\"\xff\"]}",
        std::string(kKeyMemoryFileMax + 1, ' '),
    };
    for (const std::string& text : cases) {
        TempDir dir;
        const fs::path file = dir.path() / "keys.json";
        std::ofstream(file, std::ios::binary) << text;
        LogCapture log;
        key_memory_reset_for_tests();
        key_memory_load(file);
        EXPECT_EQ(keymem_kept_aside(dir.path()).size(), 1u) << text.substr(0, 40);
        EXPECT_FALSE(log.matching("keys.json").empty()) << text.substr(0, 40);
        EXPECT_EQ(keymem_segment("obs.scene", {"intro"}, "intro"), "intro");
    }
    TempDir dir;
    const fs::path file = dir.path() / "keys.json";
    std::ofstream(file) << R"({"held": [["obs.scene", "Intro", "00000000"], ["obs.scene", "intro", "0000000"],
                                        ["Obs", "intro", ""], ["obs.scene", "main", ""]]})";
    key_memory_reset_for_tests();
    key_memory_load(file);
    EXPECT_TRUE(keymem_kept_aside(dir.path()).empty());
    EXPECT_EQ(keymem_segment("obs.scene", {"intro"}, "intro"), "intro");
    EXPECT_EQ(keymem_segment("obs.scene", {"main"}, "main"), key_segment("main", true));  // held by none
}

// The records are bounded: a new one pushes out the record used longest ago
// that no list used since the start, so a record used in every run outlives
// those made after it; when every record is in use, a new slug is not held,
// which is said once, and each of its names keys by its whole name.
TEST(KeyMemory, TheRecordUsedLongestAgoMakesRoom) {
    TempDir dir;
    const fs::path file = dir.path() / "keys.json";
    std::string text = "{\"held\": [";
    for (std::size_t i = 0; i < kKeyMemoryMost; ++i)
        text += (i ? ",\n" : "\n") + Json::array({"midi.port", "p" + std::to_string(i), ""}).dump();
    text += "]}";
    std::ofstream(file) << text;
    key_memory_reset_for_tests();
    key_memory_load(file);
    EXPECT_EQ(keymem_segment("midi.port", {"p0"}, "p0"), key_segment("p0", true));  // in use from now on
    EXPECT_EQ(keymem_segment("midi.port", {"New"}, "New"), "new");
    const std::string now = key_memory_text();
    EXPECT_NE(now.find("\"p0\""), std::string::npos);
    EXPECT_EQ(now.find("\"p1\""), std::string::npos);
    EXPECT_NE(now.find("\"new\""), std::string::npos);
    ASSERT_TRUE(key_memory_save_now());

    // The next run: "p0" was used last time, so it is not the first to go
    // although it was made first; "p2" is.
    key_memory_reset_for_tests();
    key_memory_load(file);
    EXPECT_EQ(keymem_segment("midi.port", {"Newer"}, "Newer"), "newer");
    EXPECT_EQ(key_memory_text().find("\"p2\""), std::string::npos);
    EXPECT_EQ(keymem_segment("midi.port", {"p0"}, "p0"), key_segment("p0", true));

    // Every record in use: "Last" and "last" come together, and neither
    // takes the plain slug the list would have given "last".
    for (std::size_t i = 3; i < kKeyMemoryMost; ++i) {
        const std::string p = "p" + std::to_string(i);
        ASSERT_EQ(keymem_segment("midi.port", {p}, p), key_segment(p, true));
    }
    ASSERT_EQ(keymem_segment("midi.port", {"New"}, "New"), "new");
    LogCapture log;
    const std::string full = key_memory_text();
    EXPECT_EQ(keymem_segment("midi.port", {"Last", "last"}, "last"), key_segment("last", true));
    EXPECT_EQ(keymem_segment("midi.port", {"Last", "last"}, "Last"), key_segment("Last", true));
    EXPECT_EQ(keymem_segment("midi.port", {"Zeta"}, "Zeta"), key_segment("Zeta", true));
    EXPECT_EQ(keymem_segment("midi.port", {"Zeta", "zeta"}, "Zeta"), key_segment("Zeta", true));
    EXPECT_EQ(key_memory_text(), full);
    EXPECT_EQ(log.matching("are all in use").size(), 1u);
    ASSERT_TRUE(key_memory_save_now());
    EXPECT_LE(fs::file_size(file), kKeyMemoryFileMax);
}

// A damaged file costs only what is damaged: one record of the wrong shape,
// a crash's zero-filled tail or a cut costs the records it touches. The file
// is kept aside with its bytes, the rest is used, and a new file is written.
TEST(KeyMemory, ADamagedFileLosesOnlyWhatIsDamaged) {
    const std::string intro = Json::array({"obs.scene", "intro", key_name_tag("Intro")}).dump();
    const std::string score = Json::array({"firebot.var", "score", key_name_tag("Score")}).dump();
    const std::string whole = "{\"held\": [\n  " + intro + ",\n  " + score + "\n]}\n";
    struct Case {
        const char* name;
        std::string text;
        bool score_kept;
    };
    const Case cases[] = {
        {"a holder that is a number", "{\"held\": [\n  " + intro + ",\n  [\"firebot.var\", \"score\", 7]\n]}\n", false},
        {"a fourth member",
         "{\"held\": [\n  " + intro + ",\n  [\"firebot.var\", \"score\", \"" + key_name_tag("Score") + "\", 1]\n]}\n",
         false},
        {"a zero-filled tail", whole + std::string(4096, '\0'), true},
        {"zeros over its end", whole.substr(0, whole.size() - 6) + std::string(100, '\0'), false},
        {"cut short", whole.substr(0, whole.size() - 30), false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path file = dir.path() / "keys.json";
        std::ofstream(file, std::ios::binary) << c.text;
        LogCapture log;
        key_memory_reset_for_tests();
        key_memory_load(file);
        const std::vector<fs::path> aside = keymem_kept_aside(dir.path());
        ASSERT_EQ(aside.size(), 1u) << c.name;
        EXPECT_EQ(keymem_read(aside[0]), c.text) << c.name;
        EXPECT_FALSE(log.matching("keys.json").empty()) << c.name;
        EXPECT_EQ(keymem_segment("obs.scene", {"intro", "Intro"}, "Intro"), "intro") << c.name;
        EXPECT_EQ(keymem_segment("firebot.var", {"score", "Score"}, "Score"),
                  c.score_kept ? "score" : key_segment("Score", true))
            << c.name;
        // What was read is written anew, and reads back whole.
        ASSERT_TRUE(key_memory_save_now()) << c.name;
        key_memory_reset_for_tests();
        key_memory_load(file);
        EXPECT_EQ(keymem_kept_aside(dir.path()).size(), 1u) << c.name;
        EXPECT_EQ(keymem_segment("obs.scene", {"intro", "Intro"}, "Intro"), "intro") << c.name;
    }
}

}  // namespace
}  // namespace morvik
