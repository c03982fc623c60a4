/*
 * Checks how decks and single pages are written to files, read back, refused, and where the
 * downloads folder is looked up. Export tests write into a temporary folder through
 * deck_export_write, then compare the file with values built from the same in-memory deck, and
 * some feed that text on to deck_import_read. Import tests start from literal JSON text and
 * compare whole error messages, so a change of wording in the library has to be made here too.
 * Downloads tests change process-wide environment variables, which EnvScope restores when each
 * test's scope ends.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "deck/deck.hpp"
#include "deck/deck_io.hpp"
#include "core/fsutil.hpp"
#include "platform/known_folders.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
namespace fs = std::filesystem;

namespace {

// A deck that fails to read is recorded as a non-fatal failure and replaced by an empty Deck, so
// the calling test runs on and may report further mismatches that follow from the first. The
// message is fetched under a condition because error() may be called only on a failed result.
Deck read_deck(std::string_view text) {
    auto deck = deck_read(json_parse(text).value());
    EXPECT_TRUE(deck) << (deck ? "" : deck.error().message());
    return deck.value_or(Deck{});
}

// A deck with a custom page running flow "a" (which runs "b"), a plain page,
// a mixer page, and a flow "c" that no page runs.
Deck show_deck(std::string_view name) {
    // The fixture's odd values carry the tests. The name of "main" is three blanks, so its export
    // must fall back to "Page". Flow "b" is listed before "a" although following "main" reaches
    // "a" first, which tells deck order from order of discovery.
    Json doc = json_parse(R"({
      "schema": 2, "deck_id": "show", "open": "main",
      "pages": [
        {"page_id": "main", "name": "   ", "tiles": [
          {"id": "t1", "kind": "button", "triggers": {"down": [
            {"action": "logic.run_flow", "settings": {"flow": "a"}}]}}]},
        {"page_id": "quiet", "name": "Quiet", "tiles": [{"id": "t2", "kind": "button"}]},
        {"page_id": "mix", "name": "Mixer", "kind": "mixer", "tiles": []}
      ],
      "flows": [
        {"id": "c", "steps": []},
        {"id": "b", "steps": [{"action": "system.hotkey", "settings": {"keys": "F1"}}]},
        {"id": "a", "steps": [{"action": "logic.run_flow", "settings": {"flow": "b"}}]}
      ],
      "hw_outputs": 4, "automations": []
    })")
                   .value();
    // Set on the parsed value and then dumped, so quotes or backslashes in a name are escaped;
    // pasted into the literal above they would break the JSON.
    doc["name"] = std::string(name);
    return read_deck(doc.dump());
}

// An unreadable file yields a text that is neither empty nor JSON, so comparisons with it fail
// visibly and text.back() stays valid.
std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// Stands in for the platform's folder lookup. Tests change the public field between calls; while
// it is empty the lookup reports no downloads folder, which is what sends downloads_dir on to
// HOME.
class FakeFolders : public KnownFolders {
public:
    std::optional<fs::path> down;
    std::optional<fs::path> downloads() override { return down; }
    std::optional<fs::path> app_data() override { return std::nullopt; }
};

// Sets environment variables for one scope and puts the old values back.
class EnvScope {
public:
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        // The old value is copied into a string before the change, since setenv and unsetenv may
        // invalidate the pointer getenv returned. A variable that was not set is kept as nullopt,
        // distinct from one set to an empty text.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvScope() {
        // Undone newest first, because one name can be set twice. With HOME set to "/home/someone"
        // and later unset, the saved values are the real HOME and then "/home/someone"; going
        // backwards the real one is written last and stays.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(DeckExport, WholeDeckRoundTripsThroughImport) {
    TempDir out;
    Deck deck = show_deck("Show: Main/Backup?");
    // Neither "new" nor "folder" exists yet, so the export has to create both levels itself.
    auto path = deck_export_write(deck, std::nullopt, out.path() / "new" / "folder");
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, out.path() / "new" / "folder" / "Show Main Backup (Morvik Deck).json");

    const std::string text = slurp(*path);
    // The file must match byte for byte: the deck's own value plus the "exported" mark,
    // pretty-printed, with no newline at the end.
    Json expected = deck_to_value(deck).value();
    expected["exported"] = Json{{"by", "Morvik Deck"}, {"of", "deck"}};
    EXPECT_EQ(text, json_pretty(expected));
    EXPECT_NE(text.back(), '\n');

    auto imported = deck_import_read(text);
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(imported->kind, "deck");
    EXPECT_EQ(imported->deck, deck);
    // The mark describes the file, not the deck. Left among the extra fields it would make the
    // imported deck differ from the one exported, and it would be saved along with it.
    EXPECT_FALSE(imported->deck.extra.contains("exported"));
}

TEST(DeckExport, PageCarriesItsFlowsAndOutputs) {
    TempDir out;
    Deck deck = show_deck("Show");
    auto path = deck_export_write(deck, "main", out.path());
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(path->filename(), "Page (Morvik Deck page).json");

    Json doc = json_parse(slurp(*path)).value();
    EXPECT_EQ(doc["name"], "Page");
    // A page's file has the shape of a deck with one page, but the id is blank and deck-wide
    // fields such as "open" and "automations" are left out. The output count stays.
    EXPECT_EQ(doc["deck_id"], "");
    EXPECT_EQ(doc["schema"], 2);
    EXPECT_FALSE(doc.contains("open"));
    EXPECT_FALSE(doc.contains("automations"));
    EXPECT_EQ(doc["hw_outputs"], 4);
    EXPECT_EQ(doc["exported"], (Json{{"by", "Morvik Deck"}, {"of", "page"}}));
    ASSERT_EQ(doc["pages"].size(), 1u);
    EXPECT_EQ(doc["pages"][0], page_to_value(deck.pages[0]).value());
    // Flows are followed through other flows: "main" runs "a" and "a" runs "b", so both travel
    // with the page, while "c", which nothing runs, stays behind.
    ASSERT_EQ(doc["flows"].size(), 2u);
    EXPECT_EQ(doc["flows"][0]["id"], "b");  // the deck's order, not the order found
    EXPECT_EQ(doc["flows"][1]["id"], "a");

    auto imported = deck_import_read(slurp(*path));
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->kind, "page");
    EXPECT_EQ(imported->deck.pages[0].page_id, "main");

    // This page runs no flow, so the "flows" key is absent rather than an empty list.
    auto quiet = deck_export_write(deck, "quiet", out.path());
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->filename(), "Quiet (Morvik Deck page).json");
    EXPECT_FALSE(json_parse(slurp(*quiet)).value().contains("flows"));
}

TEST(DeckExport, PagesThatCannotBeExportedAlone) {
    TempDir out;
    Deck deck = show_deck("Show");
    EXPECT_EQ(deck_export_write(deck, "mix", out.path()).error().message(),
              "Mixer and Persona are made from your Morvik, so export your whole deck to keep their settings.");
    EXPECT_EQ(deck_export_write(deck, "gone", out.path()).error().message(), "That page isn't on your deck anymore.");
    // Both refusals must come before anything touches the disk, so no empty or partial file is
    // left.
    EXPECT_TRUE(fs::is_empty(out.path()));

    auto whole = deck_export_write(deck, std::nullopt, out.path());
    ASSERT_TRUE(whole);
    EXPECT_EQ(json_parse(slurp(*whole)).value()["pages"].size(), 3u);
}

TEST(DeckExport, FileNameBases) {
    struct Case {
        std::string title;
        bool page;
        std::string base;
    };
    // Blanks and dots are trimmed at both ends, and runs of blanks or replaced characters become
    // one blank. When nothing remains, a deck is called "My deck" and a page "Page". The base is
    // cut at 60 characters and trimmed again: 59 letters plus " b" is 61 long, the cut leaves a
    // blank at the end, and 59 letters remain.
    const Case cases[] = {
        {"Show: Main/Backup?", false, "Show Main Backup (Morvik Deck)"},
        {"...", false, "My deck (Morvik Deck)"},
        {"   ", true, "Page (Morvik Deck page)"},
        {" .My\t\tshow. \n", false, "My show (Morvik Deck)"},
        {"Café \"live\"", false, "Café live (Morvik Deck)"},
        {std::string(70, 'a'), false, std::string(60, 'a') + " (Morvik Deck)"},
        {std::string(59, 'a') + " b", false, std::string(59, 'a') + " (Morvik Deck)"},
    };
    for (const auto& c : cases) EXPECT_EQ(export_file_base(c.title, c.page), c.base) << c.title;
}

TEST(DeckExport, NeverOverwritesAndStopsAfterNinetyNine) {
    TempDir out;
    Deck deck = show_deck("X");
    const fs::path first = out.path() / "X (Morvik Deck).json";
    ASSERT_TRUE(write_whole_file(first, "mine"));
    auto second = deck_export_write(deck, std::nullopt, out.path());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->filename(), "X (Morvik Deck) 2.json");
    EXPECT_EQ(slurp(first), "mine");

    // The unnumbered file, number 2 and these 97 make 99, so every name the export may try is
    // taken.
    for (int n = 3; n <= 99; ++n) std::ofstream(out.path() / fmt::format("X (Morvik Deck) {}.json", n)) << "mine";
    auto full = deck_export_write(deck, std::nullopt, out.path());
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(),
              "there are already 99 files named X (Morvik Deck) in " + out.path().string());
    // Still 99 entries: the refused export added nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 99);
}

TEST(DeckExport, FailuresNameTheFolderOrFile) {
    TempDir out;
    Deck deck = show_deck("X");
    ASSERT_TRUE(write_whole_file(out.path() / "file", "x"));
    // "file" is a regular file, so no folder can be made beneath it, whatever rights the test runs
    // with.
    auto folder = deck_export_write(deck, std::nullopt, out.path() / "file" / "sub");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "could not make " + (out.path() / "file" / "sub").string());
    EXPECT_EQ(folder.error().causes().size(), 1u);

    // A write that fails part-way (the file-size limit) removes its partial file.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The limit is set in a forked child because it would otherwise hold for the rest of the test
    // process. With SIGXFSZ ignored, a write past the limit returns an error instead of killing
    // the child.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // At 100 bytes the limit is well below the size of this deck's JSON, so the file is begun
        // but can't be finished.
        rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto r = deck_export_write(deck, std::nullopt, out.path());
        // The result goes back as an exit status, since a failed expectation in the child would
        // not reach the parent's report. Leaving by _exit runs no destructors, so the child's copy
        // of TempDir does no cleanup while the parent still uses the folder.
        bool ok = !r && r.error().message() == "could not write " + (out.path() / "X (Morvik Deck).json").string() &&
                  r.error().causes().size() == 1 && !fs::exists(out.path() / "X (Morvik Deck).json");
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal fails here as well, because WIFEXITED is then false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(DeckImport, RefusesWhatIsNotADeckFile) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string not_deck = "That file isn't a Morvik Deck file.";
    // The order of checks shows in the first case: schema 3 with no pages is reported as newer,
    // not as empty. A schema given as the text "3" is not taken for a newer version, and a page
    // without "page_id" makes the whole file a non-deck.
    const Case cases[] = {
        {R"({"schema": 3, "pages": []})",
         "That file was made by a newer Morvik Deck. Update Morvik Deck on this PC to import it."},
        {R"({"schema": 2, "pages": []})", "That file has no pages in it."},
        {R"({"pages": {}})", not_deck},
        {"[]", not_deck},
        // Text that is not JSON: the reader's words, with its line and column.
        {"not json", not_deck + " It isn't JSON: parse error at line 1, column 2: syntax error while parsing value - "
                                "invalid literal; last read: 'no'."},
        {R"({"schema": 2, "pages": [{"page_id": "p"}]} x)",
         not_deck + " It isn't JSON: parse error at line 1, column 44: syntax error while parsing value - invalid "
                    "literal; last read: '\"p\"}]} x'; expected end of input."},
        {"{\n  \"schema\": 2,\n  \"name\": \"D\",\n  \"pages\": [{\"page_id\": \"p\"},],\n}\n",
         not_deck + " It isn't JSON: parse error at line 4, column 30: syntax error while parsing value - unexpected "
                    "']'; expected '[', '{', or a literal."},
        {R"({"schema": "3", "pages": [{"page_id": "p"}]})", not_deck},
        {R"({"schema": 2, "pages": [{"tiles": []}]})", not_deck},
    };
    for (const auto& c : cases) {
        auto r = deck_import_read(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
        // The message already holds the parser's words, so no separate cause may repeat them.
        EXPECT_TRUE(r.error().causes().empty());
    }
}

TEST(DeckImport, KindMarksAndByteOrderMarks) {
    const std::string page = R"({"schema": 2, "pages": [{"page_id": "p"}], "exported": {"of": "page"}})";
    const std::string upper = R"({"schema": 2, "pages": [{"page_id": "p"}], "exported": {"of": "Page"}})";
    const std::string bare = R"({"schema": 2, "pages": [{"page_id": "p"}]})";
    EXPECT_EQ(deck_import_read(page).value().kind, "page");
    // The mark is compared exactly: "Page" is not "page", so the file counts as a deck, yet the
    // mark is still removed from the extra fields.
    EXPECT_EQ(deck_import_read(upper).value().kind, "deck");
    EXPECT_FALSE(deck_import_read(upper).value().deck.extra.contains("exported"));
    EXPECT_EQ(deck_import_read(bare).value().kind, "deck");
    // Repeated byte order marks are all skipped, here two in a row, and a newline after the JSON
    // does no harm.
    EXPECT_EQ(deck_import_read("\xEF\xBB\xBF\xEF\xBB\xBF" + page + "\n").value().kind, "page");
}

TEST(DeckImport, SizeLimitIsFortyEightMebibytes) {
    std::string text = R"({"schema": 2, "pages": [{"page_id": "p"}]})";
    // Padding with blanks keeps the JSON valid, so size alone decides: exactly the limit is
    // accepted and one byte more is refused.
    text.resize(kImportMaxBytes, ' ');
    EXPECT_TRUE(deck_import_read(text));
    text.push_back(' ');
    EXPECT_EQ(deck_import_read(text).error().message(), "That file is too big to be a Morvik Deck file.");
}

TEST(DeckExport, WebHeadersAreFoundAtAnyDepth) {
    struct Case {
        const char* json;
        bool has;
    };
    // Headers count when they are a non-blank string inside the "settings" of a "system.web"
    // action. Objects, lists, blank text, other actions and a "headers" key beside "settings"
    // don't count.
    const Case cases[] = {
        {R"({"pages":[{"tiles":[{"triggers":{"down":[{"action":"system.web","settings":{"headers":"X-Key: 1"}}]}}]}]})",
         true},
        {R"([{"action":"system.web","settings":{"headers":"  \n "}}])", false},
        {R"([{"action":"system.web","settings":{"headers":{"X-Key":"1"}}}])", false},
        {R"([{"action":"system.web","settings":{"headers":["X-Key: 1"]}}])", false},
        {R"([{"action":"system.open","settings":{"headers":"X-Key: 1"}}])", false},
        {R"({"action":"system.web","headers":"X-Key: 1"})", false},
        {R"("system.web")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(value_has_web_headers(json_parse(c.json).value()), c.has) << c.json;
}

TEST(Downloads, OverrideThenKnownFolderThenHome) {
    EnvScope env;
    env.set("HOME", "/home/someone");
    FakeFolders folders;
    EXPECT_EQ(downloads_dir(fs::path("/x/exports"), folders), fs::path("/x/exports"));
    EXPECT_EQ(downloads_dir(std::nullopt, folders), fs::path("/home/someone/Downloads"));
    folders.down = "/data/dl";
    EXPECT_EQ(downloads_dir(std::nullopt, folders), fs::path("/data/dl"));
    folders.down.reset();
    // With no override, no known folder and no HOME, the result is empty rather than a made-up
    // path.
    env.set("HOME", std::nullopt);
    EXPECT_FALSE(downloads_dir(std::nullopt, folders));
}

TEST(Downloads, XdgUserDirs) {
    TempDir home;
    EnvScope env;
    env.set("HOME", home.path().string());
    // Cleared so that the settings of whoever runs the tests can't decide the outcome.
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("XDG_DOWNLOAD_DIR", std::nullopt);
    // One object serves every step below while the environment and the file change, so its answers
    // must be worked out at each call; a cached one would fail here.
    XdgKnownFolders folders;
    EXPECT_EQ(folders.app_data(), home.path() / ".config");
    EXPECT_FALSE(folders.downloads());

    fs::create_directories(home.path() / ".config");
    ASSERT_TRUE(write_whole_file(home.path() / ".config" / "user-dirs.dirs",
                                 "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                 "XDG_DOWNLOAD_DIR=\"$HOME/Fetched files\"\n"));
    // $HOME is expanded, the blank inside the quotes is kept, and the comment and desktop lines
    // are passed over.
    EXPECT_EQ(folders.downloads(), home.path() / "Fetched files");
    // Past the 64 KiB read the file is not read at all: a stray huge one
    // costs no memory at each export. The line at its end names nothing then.
    constexpr std::size_t kUserDirsFileMax = std::size_t{64} << 10;
    ASSERT_TRUE(write_whole_file(home.path() / ".config" / "user-dirs.dirs",
                                 std::string(kUserDirsFileMax, '#') + "\nXDG_DOWNLOAD_DIR=\"$HOME/Far\"\n"));
    EXPECT_FALSE(folders.downloads());
    // The rest of the text is 31 bytes, so the file is 65536 - 40 + 31 = 65527 bytes, 9 under the
    // limit, and its last line is read.
    ASSERT_TRUE(write_whole_file(home.path() / ".config" / "user-dirs.dirs",
                                 std::string(kUserDirsFileMax - 40, '#') + "\nXDG_DOWNLOAD_DIR=\"$HOME/Near\"\n"));
    EXPECT_EQ(folders.downloads(), home.path() / "Near");

    env.set("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    EXPECT_EQ(folders.app_data(), home.path() / "cfg");
    // The lookup follows XDG_CONFIG_HOME: "cfg" holds no user-dirs.dirs, and the one still in
    // .config is not used instead.
    EXPECT_FALSE(folders.downloads());
    // The variable answers by itself, with no file in the configured folder.
    env.set("XDG_DOWNLOAD_DIR", "/srv/downloads");
    EXPECT_EQ(folders.downloads(), fs::path("/srv/downloads"));
}
