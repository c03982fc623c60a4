// The calendar list: the address check, adding and removing with the file
// saved first, the reply, forgetting, and the meeting time texts.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "core/vault.hpp"
#include "integrations/calendar/settings.hpp"
#include "support/held_data_folder.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using calendar::Feed;

struct EnvGuard {
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) before_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvGuard() {
        if (before_) setenv(name_, before_->c_str(), 1);
        else unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> before_;
};

TEST(CalendarUrlCheck, AddressRules) {
    struct Case {
        std::string in;
        bool rig;
        std::optional<std::string> out;
    };
    const std::string long_tail(2048 - 8, 'a');
    const Case cases[] = {
        {"webcal://p.example/cal.ics", false, "https://p.example/cal.ics"},
        {"  https://p.example/cal.ics \n", false, "https://p.example/cal.ics"},
        {"WEBCAL://p.example/cal.ics", false, std::nullopt},
        {"HTTPS://p.example/cal.ics", false, std::nullopt},
        {"ftp://x", false, std::nullopt},
        {"http://p.example/cal.ics", true, std::nullopt},
        {"https://p.example/a b", false, std::nullopt},
        {"https://p.example/a\tb", false, std::nullopt},
        {"https://p.example/a\u00a0b", false, std::nullopt},
        {"https://" + long_tail, false, "https://" + long_tail},
        {"https://" + long_tail + "a", false, std::nullopt},
        {"webcal://" + std::string(2040, 'a'), false, "https://" + std::string(2040, 'a')},
        {"http://127.0.0.1:8000/x", false, std::nullopt},
        {"http://127.0.0.1:8000/x", true, "http://127.0.0.1:8000/x"},
        {"http://127.0.0.1/x", true, std::nullopt},
        {"http://127.0.0.1/x", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EnvGuard rig("MORVIK_DECK_RIG_CALENDAR", c.rig ? "1" : nullptr);
        auto got = calendar_url_check(c.in);
        if (c.out) {
            ASSERT_TRUE(got) << c.in;
            EXPECT_EQ(*got, *c.out);
        } else {
            ASSERT_FALSE(got) << c.in;
            EXPECT_EQ(got.error().message(), kCalendarUrlText);
        }
    }
}

TEST(CalendarNames, TrimmedCutOrDefault) {
    EXPECT_EQ(calendar_name_clean(""), "My calendar");
    EXPECT_EQ(calendar_name_clean("   "), "My calendar");
    EXPECT_EQ(calendar_name_clean(" Work "), "Work");
    std::string seventy;
    for (int i = 0; i < 70; ++i) seventy += "é";
    EXPECT_EQ(calendar_name_clean(seventy), seventy.substr(0, 120));
}

CalTime at(int h, int m = 0) { return CalTime(sys_days(2025y / March / 4)) + hours(h) + minutes(m); }

TEST(CalendarList, AddSavesFirstKeepsEightAndRemoves) {
    TempDir dir;
    auto handle = calendar_new();
    calendar_start(*handle, dir.path() / "calendars.json");
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(calendar_add(*handle, Feed{"C" + std::to_string(i), "https://c.example/" + std::to_string(i)}, {}));
    auto ninth = calendar_add(*handle, Feed{"C8", "https://c.example/8"}, {});
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error().message(), kCalendarsFullText);
    auto text = read_file(dir.path() / "calendars.json");
    ASSERT_TRUE(text);
    auto saved = calendar_feeds_read(*text);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), 8u);
    EXPECT_TRUE(text->starts_with(R"([{"name":"C0","url":"https://c.example/0"},)")) << *text;

    for (Json index : {Json(8), Json(-1), Json("1"), Json(1.5), Json()}) {
        Json request = {{"t", "calendar_remove"}};
        if (!index.is_null()) request["index"] = index;
        auto gone = calendar_remove_request(*handle, request);
        ASSERT_FALSE(gone) << index;
        EXPECT_EQ(gone.error().message(), kCalendarGoneText);
    }
    handle->changed = false;
    auto removed = calendar_remove_request(*handle, Json{{"index", 0}});
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["list"].size(), 7u);
    EXPECT_EQ((*removed)["list"][0]["name"], "C1");
    EXPECT_TRUE(handle->changed.load());
    EXPECT_EQ(calendar_feeds_read(*read_file(dir.path() / "calendars.json"))->size(), 7u);
}

// A list its reader refuses is kept aside, and the calendar reply says what
// was wrong until the list is next saved.
TEST(CalendarList, AFileTheReaderRefusesIsKeptAsideAndSaidSoUntilASave) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"name":"Work","url":"https://c.example/w"})", "can't be used: it must be a JSON list ([ ... ]) of calendars"},
        {R"([{"name":"Work"}])", R"(can't be used: "url" of the calendar at 1 must be text)"},
        {R"([{"name":"Work","url":"https://c.example/w"}, 5])", "can't be used: the calendar at 2 must be an object"},
    };
    for (const auto& [text, problem] : cases) {
        SCOPED_TRACE(text);
        TempDir dir;
        const auto file = dir.path() / "calendars.json";
        ASSERT_TRUE(write_whole_file(file, text));
        auto handle = calendar_new();
        calendar_start(*handle, file);
        std::vector<std::filesystem::path> aside;
        for (auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("calendars.json.unreadable-")) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]).value(), text);
        Json reply = calendar_reply(*handle);
        EXPECT_EQ(reply["list"], Json::array());
        EXPECT_EQ(reply.value("status", ""), "No calendars are saved. Its settings file " + problem +
                                                 "; it is kept as " + aside[0].filename().string() + ".");
        ASSERT_TRUE(calendar_add(*handle, Feed{"C", "https://c.example/c"}, {}));
        EXPECT_FALSE(calendar_reply(*handle).contains("status"));
    }
}

TEST(CalendarList, FailedSaveChangesNothing) {
    TempDir dir;
    // The settings file's folder is a plain file: every write fails.
    ASSERT_TRUE(write_whole_file(dir.path() / "blocked", "x"));
    auto handle = calendar_new();
    calendar_start(*handle, dir.path() / "blocked" / "calendars.json");
    handle->feeds = {Feed{"Kept", "https://c.example/kept"}};
    auto added = calendar_add(*handle, Feed{"New", "https://c.example/new"}, {});
    ASSERT_FALSE(added);
    EXPECT_EQ(handle->feeds.size(), 1u);
    EXPECT_TRUE(handle->cache.empty());
    EXPECT_FALSE(handle->changed.load());
    auto removed = calendar_remove(*handle, 0);
    ASSERT_FALSE(removed);
    EXPECT_EQ(handle->feeds.size(), 1u);
}

TEST(CalendarList, StartReadsTheWholeFileOrNothing) {
    TempDir dir;
    std::string ten = "[";
    for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + R"({"url":"https://c/)" + std::to_string(i) +
                                       R"(","name":"N","more":1})";
    ten += "]";
    ASSERT_TRUE(write_whole_file(dir.path() / "ten.json", ten));
    auto handle = calendar_new();
    calendar_start(*handle, dir.path() / "ten.json");
    EXPECT_EQ(handle->feeds.size(), 10u);
    EXPECT_EQ(handle->feeds[3].url, "https://c/3");
    for (std::string bad : {R"([{"name":"N"}])", R"({"name":"N","url":"u"})", "not json", R"([{"name":1,"url":"u"}])"}) {
        ASSERT_TRUE(write_whole_file(dir.path() / "bad.json", bad));
        calendar_start(*handle, dir.path() / "bad.json");
        EXPECT_EQ(handle->feeds.size(), 10u) << bad;
    }
    calendar_start(*handle, dir.path() / "missing.json");
    EXPECT_EQ(handle->feeds.size(), 10u);
    EXPECT_EQ(handle->path, dir.path() / "missing.json");
}

TEST(CalendarReply, EntriesFromTheCache) {
    EnvGuard tz("TZ", "UTC");
    auto handle = calendar_new();
    handle->feeds = {Feed{"Fresh", "https://a.example/x"}, Feed{"Broken", "https://user:pw@b.example:8443/y"},
                     Feed{"Busy", "https://c.example/z"}, Feed{"Quiet", "https://d.example/q"}};
    handle->cache["https://user:pw@b.example:8443/y"] = std::string("b.example:8443 answered 404. Check it.");
    handle->cache["https://c.example/z"] = std::vector<CalendarEvent>{
        {"Earlier", std::nullopt, at(8), at(9)}, {"Now on", std::nullopt, at(9, 30), at(11)},
        {"Later", std::nullopt, at(12), at(13)}};
    handle->cache["https://d.example/q"] = std::vector<CalendarEvent>{{"Done", std::nullopt, at(8), at(9)}};
    Json reply = calendar_reply(*handle, at(10));
    Json want = Json::parse(R"({"t":"calendar","list":[
        {"name":"Fresh","site":"a.example","ok":null,"said":"Reading it..."},
        {"name":"Broken","site":"b.example:8443","ok":false,"said":"b.example:8443 answered 404. Check it."},
        {"name":"Busy","site":"c.example","ok":true,"said":"Next: Now on, Now"},
        {"name":"Quiet","site":"d.example","ok":true,"said":"No meetings in the next week."}]})");
    EXPECT_EQ(reply, want);
    handle->cache["https://c.example/z"] = std::vector<CalendarEvent>{{"Later", std::nullopt, at(12), at(13)}};
    EXPECT_EQ(calendar_reply(*handle, at(10))["list"][2]["said"], "Next: Later, in 2 h");
    EXPECT_EQ(json_dump(reply).find("pw@"), std::string::npos);

    // Once a repeating meeting was left out for want of libical, every
    // calendar read well says so.
    ical_library_missing_for_tests(true);
    (void)ical_parse("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:20250303T090000Z\r\nRRULE:FREQ=DAILY\r\n"
                     "END:VEVENT\r\nEND:VCALENDAR\r\n",
                     at(0), at(23));
    reply = calendar_reply(*handle, at(10));
    ical_library_missing_for_tests(false);
    EXPECT_EQ(reply["list"][1]["said"], "b.example:8443 answered 404. Check it.");
    EXPECT_EQ(reply["list"][2]["said"],
              "Next: Later, in 2 h. Repeating meetings aren't shown: libical is missing on this PC.");
    EXPECT_EQ(reply["list"][3]["said"],
              "No meetings in the next week. Repeating meetings aren't shown: libical is missing on this PC.");
}

// Calendars kept in a file the user moved into a sync folder and linked
// back: the forget empties the list through the link, which stays, so no
// calendar's address is left in the synced file and a later start reads none.
TEST(CalendarForget, ThroughALinkKeepsTheLinkAndEmptiesTheList) {
    TempDir dir;
    const std::filesystem::path file = dir.path() / "calendars.json";
    const std::filesystem::path kept = dir.path() / "sync" / "calendars.json";
    std::filesystem::create_directories(kept.parent_path());
    auto handle = calendar_new();
    calendar_start(*handle, file);
    ASSERT_TRUE(calendar_add(*handle, Feed{"A", "https://a.example/x"}, {}));
    std::filesystem::rename(file, kept);
    std::filesystem::create_symlink(kept, file);
    SharedState state;
    ASSERT_TRUE(calendar_forget(*handle, state));
    EXPECT_EQ(std::filesystem::read_symlink(file), kept);
    EXPECT_EQ(vault_load_or_migrate(kept).value_or("(none)"), "[]");
    auto later = calendar_new();
    calendar_start(*later, file);
    EXPECT_TRUE(later->feeds.empty());
    EXPECT_EQ(std::filesystem::read_symlink(file), kept);
}

TEST(CalendarForget, EmptiesDeletesAndResetsKeys) {
    TempDir dir;
    auto handle = calendar_new();
    calendar_start(*handle, dir.path() / "calendars.json");
    ASSERT_TRUE(calendar_add(*handle, Feed{"A", "https://a.example/x"}, {}));
    SharedState state;
    state.with([](StateTree& t) {
        state_publish(t, "cal.next.title", "Standup");
        state_publish(t, "cal.next.soon", true);
        state_publish(t, "cal.next.minutes", 3u);
    });
    ASSERT_TRUE(calendar_forget(*handle, state));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "calendars.json"));
    EXPECT_TRUE(handle->feeds.empty());
    state.with([](StateTree& t) {
        EXPECT_EQ(*state_get(t, "cal.next.title"), Json());
        EXPECT_EQ(*state_get(t, "cal.next.soon"), Json(false));
        EXPECT_EQ(*state_get(t, "cal.next.minutes"), Json());
    });
    // Forgetting again with no file is fine; the path stays for a later add.
    ASSERT_TRUE(calendar_forget(*handle, state));
    EXPECT_EQ(handle->path, dir.path() / "calendars.json");

    // A file that cannot be deleted: the error after the list is emptied.
    std::filesystem::create_directories(dir.path() / "stuck" / "calendars.json" / "inside");
    calendar_start(*handle, dir.path() / "stuck" / "calendars.json");
    handle->feeds = {Feed{"B", "https://b.example/x"}};
    auto forgot = calendar_forget(*handle, state);
    ASSERT_FALSE(forgot);
    EXPECT_TRUE(forgot.error().message().starts_with("couldn't delete " + (dir.path() / "stuck").string()))
        << forgot.error().message();
    EXPECT_TRUE(handle->feeds.empty());
}

// A data folder moved while the host runs: a forget says why it could not
// delete, and never deletes the file of the folder now at its path.
TEST(CalendarForget, NeverDeletesInAFolderThatTookTheDataFoldersPlace) {
    TempDir dir;
    const std::filesystem::path data = dir.path() / "data";
    std::filesystem::create_directories(data);
    test::HeldDataFolder held(data);
    auto handle = calendar_new();
    calendar_start(*handle, data / "calendars.json");
    handle->feeds = {Feed{"A", "https://a.example/x"}};
    std::filesystem::rename(data, dir.path() / "data.moved");
    std::filesystem::create_directories(data);
    std::ofstream(data / "calendars.json") << "theirs";
    SharedState state;
    auto forgot = calendar_forget(*handle, state);
    ASSERT_FALSE(forgot);
    EXPECT_NE(forgot.error().message().find(data_folder_moved_error().message()), std::string::npos)
        << forgot.error().message();
    EXPECT_EQ(read_file(data / "calendars.json").value_or(""), "theirs");
}

TEST(CalendarTimeText, LocalClockAndDays) {
    EnvGuard tz("TZ", "America/New_York");
    // Tuesday 4 March 2025, 15:00 in New York (20:00 UTC).
    const system_clock::time_point now = at(20);
    struct Case {
        CalTime moment;
        const char* text;
    };
    const Case cases[] = {
        {at(14, 5), "9:05 AM"},
        {at(17), "12:00 PM"},
        {CalTime(sys_days(2025y / March / 5)) + 5h + 30min, "Tomorrow 12:30 AM"},
        {CalTime(sys_days(2025y / March / 6)) + 14h, "Thu 9:00 AM"},
        {CalTime(sys_days(2025y / March / 10)) + 13h, "Mon 9:00 AM"},  // after the change to summer time
        {CalTime(sys_days(2025y / March / 11)) + 13h, "Mar 11 9:00 AM"},
        {CalTime(sys_days(2025y / March / 3)) + 14h, "Mar 3 9:00 AM"},
    };
    for (const auto& c : cases) EXPECT_EQ(calendar_time_text(c.moment, now), c.text);
}

TEST(CalendarWhenText, MinutesHoursAndLater) {
    EnvGuard zone("TZ", "UTC");
    const system_clock::time_point now = at(8) + 250ms;
    struct Case {
        system_clock::duration ahead;
        const char* text;
    };
    const Case cases[] = {
        {-1s, "Now"},          {0s, "Now"},          {500ms, "in 0 min"},       {30s, "in 1 min"},
        {299s, "in 5 min"},    {60min, "in 1 h"},    {61min, "in 1 h 1 min"},   {719min, "in 11 h 59 min"},
        {720min, "8:00 PM"},   {24h, "Tomorrow 8:00 AM"},
    };
    for (const auto& c : cases) {
        CalendarEvent e{"M", std::nullopt, floor<seconds>(now + c.ahead), floor<seconds>(now + c.ahead) + 1h};
        // Starts are whole seconds: build the one the case means.
        if (c.ahead == 500ms) e.start = floor<seconds>(now) + 1s;
        EXPECT_EQ(calendar_when_text(e, now), c.text);
    }
}

}  // namespace
}  // namespace morvik
