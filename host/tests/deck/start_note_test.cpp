#include "deck/start_note.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "support/log_capture.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
namespace fs = std::filesystem;

namespace {

DeckStartNote sn_note(const std::string& text, std::optional<fs::path> kept_as = std::nullopt) {
    DeckStartNote n;
    n.problem = "why: " + text;
    n.kept_as = std::move(kept_as);
    n.text = text;
    return n;
}

std::vector<std::string> sn_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A start's note is kept until the user saves: the next start with nothing
// of its own shows it as it was; one with a problem of its own leads with
// it, names the file kept aside by the earlier one, and is followed by it;
// a start that meets the same again adds nothing; the user's save ends it.
TEST(StartNote, ANoteStaysAcrossStartsUntilTheUserSaves) {
    TempDir data;
    LogCapture log;
    const fs::path aside = data.path() / "decks" / "d.json.unreadable-1";
    auto first = deck_note_carry(data.path(), sn_note("No deck is open: d.json is cut short.", aside));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "No deck is open: d.json is cut short.");
    EXPECT_TRUE(fs::is_regular_file(data.path() / kDeckNoteFile));
    struct stat st {};
    ASSERT_EQ(::stat((data.path() / kDeckNoteFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto second = deck_note_carry(data.path(), std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text, first->text);
    EXPECT_EQ(second->problem, first->problem);
    EXPECT_EQ(second->kept_as, aside);

    for (int start = 3; start <= 4; ++start) {
        SCOPED_TRACE(start);
        auto later = deck_note_carry(data.path(), sn_note("No deck is open: current names d, whose file is not there."));
        ASSERT_TRUE(later);
        EXPECT_EQ(later->text,
                  "No deck is open: current names d, whose file is not there. At an earlier start: No deck is open: "
                  "d.json is cut short.");
        EXPECT_EQ(later->problem, "why: No deck is open: current names d, whose file is not there.");
        EXPECT_EQ(later->kept_as, aside);
    }

    deck_note_forget(data.path());
    EXPECT_FALSE(fs::exists(data.path() / kDeckNoteFile));
    EXPECT_FALSE(deck_note_carry(data.path(), std::nullopt));
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
}

// A note file the host cannot use is kept aside and named, and the start
// goes on with its own note; one that is no file (a folder) is left as it
// is and never written over, nor removed by a save.
TEST(StartNote, ANoteFileThatCannotBeUsedIsNeverWrittenOver) {
    struct Case {
        const char* name;
        std::string bytes;  // empty: a folder stands there
    };
    const Case cases[] = {
        {"not JSON", "{\"notes\": [,]}"},
        {"another shape", "{\"notes\": [{\"text\": 7}]}"},
        {"past its cap", "{\"notes\": []}" + std::string(kDeckNoteFileMost, ' ')},
        {"a folder", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        LogCapture log;
        const fs::path file = data.path() / kDeckNoteFile;
        if (c.bytes.empty()) fs::create_directory(file);
        else ASSERT_TRUE(write_whole_file(file, c.bytes));
        auto shown = deck_note_carry(data.path(), sn_note("No deck is open: d.json is cut short."));
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->text, "No deck is open: d.json is cut short.");
        ASSERT_FALSE(log.lines().empty());
        EXPECT_NE(log.lines()[0].find(file.string()), std::string::npos) << log.lines()[0];
        if (c.bytes.empty()) {
            EXPECT_TRUE(fs::is_directory(file));
            EXPECT_EQ(sn_names(data.path()), std::vector<std::string>{std::string(kDeckNoteFile)});
            deck_note_forget(data.path());
            EXPECT_TRUE(fs::is_directory(file));
        } else {
            // Kept aside as it was; this start's note is kept in its place.
            const std::vector<std::string> names = sn_names(data.path());
            ASSERT_EQ(names.size(), 2u);
            EXPECT_EQ(read_file(data.path() / names[1]).value_or(""), c.bytes);
            EXPECT_TRUE(deck_note_carry(data.path(), std::nullopt));
        }
    }
}

// Starts that each meet something new keep the first start's note and the
// newest ones, never more than the reader takes.
TEST(StartNote, ManyStartsKeepTheFirstAndTheNewest) {
    struct Case {
        std::size_t size;  // of each note's text
        std::size_t kept;
    };
    for (const Case c : {Case{10000, kDeckNotesKept}, Case{60000, 2}}) {
        SCOPED_TRACE(c.size);
        TempDir data;
        const std::size_t starts = kDeckNotesKept + 3;
        for (std::size_t i = 0; i < starts; ++i)
            (void)deck_note_carry(data.path(), sn_note("note " + std::to_string(i) + "." + std::string(c.size, 'x')));
        const std::string text = read_file(data.path() / kDeckNoteFile).value_or("");
        EXPECT_LE(text.size(), kDeckNoteFileMost);
        const Json kept = json_try_parse(text).value_or(Json());
        ASSERT_TRUE(kept.contains("notes")) << text.substr(0, 200);
        const Json& notes = kept["notes"];
        ASSERT_EQ(notes.size(), c.kept);
        EXPECT_TRUE(notes.front()["text"].get<std::string>().starts_with("note 0."));
        EXPECT_TRUE(notes.back()["text"].get<std::string>().starts_with("note " + std::to_string(starts - 1) + "."));
    }
}

// A note file the user keeps elsewhere (a sync folder) and linked in is read
// and written through the link, and the user's save ends it through the link
// too: the link stays, and neither this start nor a later one tells the note
// again. A link that leads nowhere is left as it is.
TEST(StartNote, ANoteKeptThroughALinkIsEndedByTheUsersSave) {
    TempDir data, sync;
    const fs::path file = data.path() / kDeckNoteFile;
    const fs::path kept = sync.path() / "deck-note.json";
    ASSERT_TRUE(deck_note_carry(data.path(), sn_note("No deck is open: d.json is cut short.")));
    fs::rename(file, kept);
    fs::create_symlink(kept, file);
    auto second = deck_note_carry(data.path(), std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text, "No deck is open: d.json is cut short.");

    LogCapture log;
    deck_note_forget(data.path());
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), kept);
    for (int start = 3; start <= 4; ++start) {
        SCOPED_TRACE(start);
        EXPECT_FALSE(deck_note_carry(data.path(), std::nullopt));
    }
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0];

    const fs::path nowhere = sync.path() / "not-mounted" / "deck-note.json";
    fs::remove(file);
    fs::create_symlink(nowhere, file);
    deck_note_forget(data.path());
    EXPECT_EQ(fs::read_symlink(file), nowhere);
    EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}
