// The reader against an independent one: Debian's python3-icalendar and
// python3-recurring-ical-events expand the same calendars (Google, Outlook
// and iCloud export shapes) over the same window, and every occurrence's
// start must match, daylight-saving changes included.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "integrations/calendar/ical.hpp"
#include "support/process.hpp"

namespace morvik {
namespace {

using namespace std::chrono;

std::filesystem::path source_dir() {
    const char* dir = std::getenv("MORVIK_SOURCE_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::path(".");
}

struct OracleZoneGuard {
    explicit OracleZoneGuard(const std::string& tz) {
        if (const char* old = std::getenv("TZ")) before = old;
        setenv("TZ", tz.c_str(), 1);
    }
    ~OracleZoneGuard() {
        if (before.empty()) unsetenv("TZ");
        else setenv("TZ", before.c_str(), 1);
    }
    std::string before;
};

class CalendarOracle : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(CalendarOracle, SameOccurrences) {
    auto [file, zone] = GetParam();
    OracleZoneGuard tz(zone);
    auto path = source_dir() / "host/tests/integrations/calendar/data" / file;
    auto text = read_file(path);
    ASSERT_TRUE(text) << path;
    const CalTime from{sys_days(2025y / March / 1)};
    const CalTime to{sys_days(2025y / April / 15)};

    std::vector<std::string> ours;
    for (const auto& e : ical_parse(*text, from, to))
        ours.push_back(std::to_string(e.start.time_since_epoch().count()) + "\t" + e.title);

    auto oracle = source_dir() / "host/tests/integrations/calendar/oracle.py";
    auto run = test::run_process({"/usr/bin/env", "TZ=" + zone, "/usr/bin/python3", oracle.string(), path.string(),
                                  std::to_string(from.time_since_epoch().count()),
                                  std::to_string(to.time_since_epoch().count())});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> theirs;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) theirs.push_back(line);
    ASSERT_GT(theirs.size(), 5u);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(Exports, CalendarOracle,
                         ::testing::Combine(::testing::Values("google.ics", "outlook.ics", "icloud.ics"),
                                            ::testing::Values("Europe/London", "America/Los_Angeles")));

}  // namespace
}  // namespace morvik
