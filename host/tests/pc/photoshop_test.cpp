/*
 * Covers a step that plays a Photoshop Action: checking its settings, building the PowerShell
 * script, and turning the way PowerShell ended into a message. The script and photoshop_judge
 * depend on each other, as the script prints NOT_OPEN and exits with 3 when it finds no running
 * Photoshop, and the judge must read just that as "not open". PowerShell is not started here; the
 * judge is handed made-up output and exit codes.
 */
#include <gtest/gtest.h>

#include "pc/photoshop.hpp"
#include "support/log_capture.hpp"

using namespace morvik;

TEST(PhotoshopCheck, NamesAndTheVerbId) {
    struct Case {
        std::string id;
        Json settings;
        std::string want;
    };
    // A name of 128 characters passes and one of 129 does not. Blank names, values that are not
    // texts and control characters, here a tab and U+0090, get the same message as a missing name.
    for (const Case& c : std::vector<Case>{
             {"photoshop.action", {{"action", std::string(128, 'a')}, {"set", "Default Actions"}}, ""},
             {"photoshop.action", {{"action", std::string(129, 'a')}, {"set", "S"}},
              "name the Action, as the Actions panel shows it"},
             {"photoshop.action", {{"action", "   "}, {"set", "S"}}, "name the Action, as the Actions panel shows it"},
             {"photoshop.action", {{"action", 5}, {"set", "S"}}, "name the Action, as the Actions panel shows it"},
             {"photoshop.action", {{"action", "A"}, {"set", "Se\tt"}},
              "name the set it is in (Default Actions, or your own)"},
             {"photoshop.action", {{"action", "A\u0090B"}, {"set", "S"}}, "name the Action, as the Actions panel shows it"},
             {"photoshop.play", {{"action", "A"}, {"set", "S"}}, "'photoshop.play' is not one of Photoshop's actions here"},
         }) {
        Status r = photoshop_action_check(c.id, c.settings);
        EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.settings.dump();
    }
}

TEST(PhotoshopScript, QuotesAndTheScript) {
    EXPECT_EQ(ps_quote("Bob's Sepia"), "Bob''s Sepia");
    // PowerShell takes curly single quotes for straight ones, so each must be doubled too or it
    // would end the quoted name early.
    EXPECT_EQ(ps_quote("Bob\u2019s \u2018x"), "Bob''s ''x");
    EXPECT_EQ(photoshop_script("Bob's Sepia", "Default Actions"),
              "$ErrorActionPreference = 'Stop'; try { $ps = "
              "[Runtime.InteropServices.Marshal]::GetActiveObject('Photoshop.Application') } catch { Write-Output "
              "'NOT_OPEN'; exit 3 }; $ps.DoAction('Bob''s Sepia', 'Default Actions')");
}

TEST(PhotoshopRun, JudgingPowerShellsEnd) {
    LogCapture log;
    // A closed Photoshop is an everyday case, so it gets its message and leaves nothing in the
    // log.
    Status closed = photoshop_judge("A", "S", "NOT_OPEN\r\n", "", 3);
    EXPECT_EQ(closed.error().message(), "Photoshop isn't open on your PC. Open it, then try again.");
    EXPECT_TRUE(log.matching("[photoshop]").empty());
    EXPECT_TRUE(photoshop_judge("A", "S", "", "", 0));
    std::string sixty(60, 'n');
    // Exit code 1 stands for an Action that didn't play. The message cuts the 60-character name to
    // 48, and PowerShell's error goes to the log instead of to the user.
    Status missing = photoshop_judge(sixty, "Set", "", "  The object is not available. " + std::string(200, 'e'), 1);
    EXPECT_EQ(missing.error().message(), "Photoshop has no Action named " + std::string(48, 'n') +
                                              " in Set. Check its name in the Actions panel.");
    auto lines = log.matching("[photoshop] an Action didn't play: The object is not available. ");
    ASSERT_EQ(lines.size(), 1u);
    // PowerShell's own error, trimmed and cut to 160 characters (29 before the e's).
    EXPECT_NE(lines[0].find(std::string(131, 'e')), std::string::npos);
    EXPECT_EQ(lines[0].find(std::string(132, 'e')), std::string::npos);
    // This platform has neither PowerShell's automation nor Photoshop.
    EXPECT_EQ(photoshop_action_run("A", "S").error().message(),
              "Photoshop's Actions run on Windows; they are not available on this platform.");
}
