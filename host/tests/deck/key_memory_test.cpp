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

// The records are bounded: a new one pushes out the oldest that no list used
// since the start; when every record is in use, a new slug is not held and
// its name gets the key its list gives it.
TEST(KeyMemory, TheOldestRecordNotInUseMakesRoom) {
    TempDir dir;
    const fs::path file = dir.path() / "keys.json";
    std::string text = "{\"held\": [";
    for (std::size_t i = 0; i < kKeyMemoryMost; ++i)
        text += (i ? ",\n" : "\n") + Json::array({"midi.port", "p" + std::to_string(i), ""}).dump();
    text += "]}";
    std::ofstream(file) << text;
    key_memory_load(file);
    EXPECT_EQ(keymem_segment("midi.port", {"p0"}, "p0"), key_segment("p0", true));  // in use from now on
    EXPECT_EQ(keymem_segment("midi.port", {"New"}, "New"), "new");
    const std::string now = key_memory_text();
    EXPECT_NE(now.find("\"p0\""), std::string::npos);
    EXPECT_EQ(now.find("\"p1\""), std::string::npos);
    EXPECT_NE(now.find("\"p2\""), std::string::npos);
    EXPECT_NE(now.find("\"new\""), std::string::npos);

    for (std::size_t i = 2; i < kKeyMemoryMost; ++i) {
        const std::string p = "p" + std::to_string(i);
        ASSERT_EQ(keymem_segment("midi.port", {p}, p), key_segment(p, true));
    }
    EXPECT_EQ(keymem_segment("midi.port", {"Last", "last"}, "Last"), key_segment("Last", true));
    EXPECT_EQ(key_memory_text().find("\"last\""), std::string::npos);
    EXPECT_EQ(key_memory_text(), now);
    ASSERT_TRUE(key_memory_save_now());
    EXPECT_LE(fs::file_size(file), kKeyMemoryFileMax);
}

}  // namespace
}  // namespace morvik
