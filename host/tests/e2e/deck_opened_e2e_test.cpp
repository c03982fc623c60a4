// A deck file the user edited by hand into something that is not JSON (one
// comma too many), met through the real binary where the user looks: the
// Bench learns how the start opened the deck (from which backup, made when,
// and where the file is kept), the deck window and a paired phone are never
// told there is no deck when one was kept aside, the one-shot press says the
// same, and the Bench's import of the same text names its line and column.
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "support/host_e2e.hpp"
#include "support/phone_client.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace deck_opened_e2e {

constexpr const char* kNotOpened = "Your PC's deck couldn't be opened. Open Morvik Deck on your PC to see why.";

class DeckOpenedE2e : public HostE2eTest {
protected:
    fs::path data() const { return tmp.path() / "data"; }
    void start_store() {
        std::vector<std::string> a = host_run_args(tmp.path(), engine.url());
        a.insert(a.end(), {"--lan", "--lan-listen", "127.0.0.1:0"});
        host = std::make_unique<RunningProcess>(a, host_run_env(tmp.path()));
        ASSERT_TRUE(host->wait_for_err("[host] listening on ws://127.0.0.1:", 20s)) << host->err();
        ASSERT_TRUE(host->wait_for_err("[lan] listening on ", 20s)) << host->err();
        std::smatch m;
        const std::string err = host->err();
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on ws://127\.0\.0\.1:([0-9]+))")));
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(\[lan\] listening on 127\.0\.0\.1:([0-9]+))")));
        lan_port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    void stop() {
        host->signal(SIGINT);
        ProcessResult end = host->finish(20s);
        EXPECT_EQ(end.status, 0) << end.err;
    }
    // Saves a deck named `name` through the Bench, from the revision `base`.
    std::string save(const std::string& name, const Json& base) {
        Json deck = json_try_parse(deck_of(Json::array({button("b", 0, name)}))).value_or(Json());
        deck["name"] = name;
        deck["deck_id"] = "dk_mine00000001";
        Json put{{"t", "deck_put"}, {"deck", deck}};
        if (!base.is_null()) put["base_rev"] = base;
        const Json saved = bench_ask(put);
        EXPECT_EQ(saved.value("t", ""), "deck_saved") << saved;
        return saved.value("rev", "");
    }
    // The first answer a deck window's register gets (the notice, or
    // "registered").
    Json window_register() {
        SurfaceClient c(port);
        EXPECT_TRUE(c.next());  // hello
        c.send(R"({"t":"register","caps":{"pages":1},"surface":{"nickname":"desk"}})");
        auto f = c.next(10s);
        return f ? json_try_parse(f->text).value_or(Json()) : Json("(nothing)");
    }
    Json phone_register() {
        PhoneClient phone(cert);
        if (!phone.connect(lan_port)) return Json("(no connection)");
        (void)phone.next();  // hello
        phone.send(Json{{"t", "register"}, {"caps", {{"pages", 1}}}});
        return phone.next(10s).value_or(Json("(nothing)"));
    }
    // The deck file with one comma too many after its last member, as a hand
    // edit leaves it.
    fs::path comma_added() {
        const fs::path file = data() / "decks" / "dk_mine00000001.json";
        std::string text = read_file(file).value_or("");
        const size_t last = text.find_last_not_of(" \n", text.rfind('}') - 1);
        text.insert(last + 1, ",");
        EXPECT_TRUE(write_whole_file(file, text));
        return file;
    }
    std::vector<fs::path> kept_aside_of(const fs::path& file) {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(file.parent_path()))
            if (e.path().filename().string().starts_with(file.filename().string() + ".unreadable-"))
                out.push_back(e.path());
        return out;
    }
    // The place the start's log line names in the file ("line 4, column 20").
    std::string place_in_log() {
        std::smatch m;
        const std::string err = host->err();
        EXPECT_TRUE(std::regex_search(err, m, std::regex(R"(is not JSON: parse error at (line [0-9]+, column [0-9]+))")))
            << err;
        return m.size() > 1 ? m[1].str() : "(no place)";
    }

    std::uint16_t lan_port = 0;
    PhoneCert cert = phone_cert_new();
};

// Saved once, so no backup: the start opens no deck. The Bench's deck_get
// says why and where the file is kept; the window, a paired phone and the
// one-shot press say the deck could not be opened; the Bench's import of the
// file's text names the place the start's line names. A deck saved through
// the Bench ends the note and reaches the window.
TEST_F(DeckOpenedE2e, ADeckFileThatIsNotJsonWithNoBackupIsToldWhereTheUserLooks) {
    fs::create_directories(data());
    const Json paired = {{cert.fingerprint, {{"nickname", "Pixel"}, {"paired_at", "unix:1"}}}};
    ASSERT_TRUE(write_whole_file(data() / "surfaces.json", paired.dump(), 0600));
    ASSERT_NO_FATAL_FAILURE(start_store());
    save("one", Json());
    stop();
    const fs::path file = data() / "decks" / "dk_mine00000001.json";
    ASSERT_TRUE(fs::exists(file));
    ASSERT_FALSE(fs::exists(data() / "backups"));
    comma_added();
    const std::string edited = read_file(file).value_or("");

    ASSERT_NO_FATAL_FAILURE(start_store());
    const std::vector<fs::path> aside = kept_aside_of(file);
    ASSERT_EQ(aside.size(), 1u);
    const std::string place = place_in_log();
    const Json doc = bench_ask(Json{{"t", "deck_get"}});
    const Json start = doc.value("start", Json::object());
    EXPECT_EQ(doc.value("deck", Json("(none)")), Json()) << doc;
    EXPECT_EQ(start.value("kept_as", Json("(none)")), aside[0].string()) << doc;
    EXPECT_EQ(start.value("backup", Json("(none)")), Json()) << doc;
    EXPECT_EQ(start.value("backup_made", Json("(none)")), Json()) << doc;
    EXPECT_THAT(start.value("problem", ""), HasSubstr(file.string() + " is not JSON: parse error at " + place));
    EXPECT_THAT(doc.value("note", ""), HasSubstr("No deck is open: deck file " + file.string() +
                                                 " is not JSON: parse error at " + place));
    EXPECT_THAT(doc.value("note", ""), HasSubstr("it is kept as " + aside[0].string() + "; no backup of it reads."));

    const Json notice{{"t", "notice"}, {"code", "no_deck"}, {"text", kNotOpened}, {"stop", false}};
    EXPECT_EQ(window_register(), notice);
    EXPECT_EQ(phone_register(), notice);
    const ProcessResult pressed = cli({"press", "b"});
    EXPECT_EQ(pressed.status, 1);
    EXPECT_THAT(pressed.err, HasSubstr(kNotOpened));

    const Json imported = bench_ask(Json{{"t", "deck_read"}, {"text", edited}});
    EXPECT_THAT(imported.value("error", ""), HasSubstr("That file isn't a Morvik Deck file. It isn't JSON: parse error at " +
                                                       place + ":"))
        << imported;

    // Started again, twice, with no save between: the note still says why
    // no deck is open and where the file is kept, whatever the later
    // starts met of their own.
    for (const char* which : {"second", "third"}) {
        SCOPED_TRACE(std::string(which) + " start");
        stop();
        ASSERT_NO_FATAL_FAILURE(start_store());
        const Json again = bench_ask(Json{{"t", "deck_get"}});
        EXPECT_EQ(again.value("deck", Json("(none)")), Json()) << again;
        EXPECT_EQ(again.value("start", Json::object()).value("kept_as", Json("(none)")), aside[0].string()) << again;
        EXPECT_THAT(again.value("note", ""), HasSubstr("it is kept as " + aside[0].string() + "; no backup of it reads."));
        EXPECT_EQ(window_register(), notice);
    }

    // The user saves a deck again: the note has done its work, at this
    // start and the next.
    save("again", Json());
    EXPECT_FALSE(bench_ask(Json{{"t", "deck_get"}}).contains("note"));
    EXPECT_EQ(window_register().value("t", ""), "registered");
    stop();
    ASSERT_NO_FATAL_FAILURE(start_store());
    EXPECT_FALSE(bench_ask(Json{{"t", "deck_get"}}).contains("note"));
    stop();
    host_log_on_failure(host->err());
}

// "2025-03-14 09:15:02 UTC" for a file's modification time.
std::string modified_utc(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "(no file)";
    std::tm tm{};
    ::gmtime_r(&st.st_mtim.tv_sec, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return out;
}

// Saved three times, seconds apart: the start opens the save before last
// from its newest backup. The Bench's deck_get shows it with the note naming
// that backup, when the version it opened was saved (not when the backup was
// made, by the save that replaced it) and where the edited file is kept; the
// window shows the deck. The note stays through two more starts with no
// save between; the next Bench save ends it.
TEST_F(DeckOpenedE2e, ADeckOpenedFromItsBackupTellsTheBenchWhichAndFromWhen) {
    ASSERT_NO_FATAL_FAILURE(start_store());
    std::string rev = save("one", Json());
    std::this_thread::sleep_for(1100ms);
    rev = save("two", rev);
    const std::string two_saved = modified_utc(data() / "decks" / "dk_mine00000001.json");
    std::this_thread::sleep_for(1100ms);
    rev = save("three", rev);
    stop();
    const fs::path file = comma_added();
    std::vector<fs::path> backups;
    for (auto& e : fs::directory_iterator(data() / "backups")) backups.push_back(e.path());
    std::sort(backups.begin(), backups.end());
    ASSERT_EQ(backups.size(), 2u);
    const std::string stamp = backups.back().filename().string();
    const std::string made = stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + " " +
                             stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2) + " UTC";
    const fs::path backup = backups.back() / file.filename();

    ASSERT_NE(made, two_saved);

    ASSERT_NO_FATAL_FAILURE(start_store());
    const std::vector<fs::path> aside = kept_aside_of(file);
    ASSERT_EQ(aside.size(), 1u);
    const std::string place = place_in_log();
    Json doc;
    for (const char* which : {"first", "second", "third"}) {
        SCOPED_TRACE(std::string(which) + " start");
        if (std::string_view(which) != "first") {
            stop();
            ASSERT_NO_FATAL_FAILURE(start_store());
        }
        doc = bench_ask(Json{{"t", "deck_get"}});
        const Json start = doc.value("start", Json::object());
        EXPECT_EQ(doc.value("deck", Json::object()).value("name", ""), "two") << doc;
        EXPECT_EQ(start.value("backup", Json("(none)")), backup.string()) << doc;
        EXPECT_EQ(start.value("backup_made", Json("(none)")), made) << doc;
        EXPECT_EQ(start.value("saved", Json("(none)")), two_saved) << doc;
        EXPECT_EQ(start.value("kept_as", Json("(none)")), aside[0].string()) << doc;
        EXPECT_THAT(doc.value("note", ""),
                    HasSubstr("The deck \"two\" opened from its newest backup that reads (" + backup.string() +
                              "), the version saved " + two_saved +
                              ", so what was saved after it is not in it: deck file " + file.string() +
                              " is not JSON: parse error at " + place));
        EXPECT_THAT(doc.value("note", ""), testing::Not(HasSubstr(made)));
        EXPECT_THAT(doc.value("note", ""), HasSubstr("; it is kept as " + aside[0].string() +
                                                     ", and that copy is put in its place."));
        EXPECT_EQ(window_register().value("t", ""), "registered");
    }

    save("four", doc.value("rev", Json()));
    EXPECT_FALSE(bench_ask(Json{{"t", "deck_get"}}).contains("note"));
    stop();
    ASSERT_NO_FATAL_FAILURE(start_store());
    EXPECT_FALSE(bench_ask(Json{{"t", "deck_get"}}).contains("note"));
    stop();
    host_log_on_failure(host->err());
}

}  // namespace deck_opened_e2e
