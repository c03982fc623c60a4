// Typed and pasted text: the keys that go out, and the clipboard's earlier
// contents coming back 500 ms after a paste unless something changed it.
#include <gtest/gtest.h>

#include <thread>

#include "pc/keys.hpp"
#include "pc/typing.hpp"
#include "support/fake_desktop.hpp"

namespace morvik {
namespace {

using Trace = std::vector<std::string>;
using namespace std::chrono_literals;

// Keeps one keyboard, clipboard and restore record across several run calls, so a second paste
// meets whatever the first one left pending.
struct Paste {
    FakeKeyboard kb;
    std::shared_ptr<FakeClipboard> clip = std::make_shared<FakeClipboard>();
    std::shared_ptr<PasteRestore> restore = std::make_shared<PasteRestore>();
    Paste() { clip->contents = {{"UTF8_STRING", "mine"}, {"image/png", "PNG"}}; }
    Status run(const char* settings) { return text_step(kb, clip, restore, Json::parse(settings)); }
};

TEST(TextStep, TypesTheTextThenEnterOnlyWhenAsked) {
    // In a trace t: is typed text, d: a key going down and u: the key coming up; #0d is Enter. A
    // line break inside the text stays part of the typed text, and "enter" counts as asked for
    // with true or "yes", but not with false or "no".
    const std::pair<const char*, Trace> cases[] = {
        {R"({"text":"a\nb"})", {"t:a\nb"}},
        {R"({"text":"hi","enter":true})", {"t:hi", "d:#0d", "u:#0d"}},
        {R"({"text":"hi","enter":"yes","how":"type"})", {"t:hi", "d:#0d", "u:#0d"}},
        {R"({"text":"hi","enter":"no"})", {"t:hi"}},
        {R"({"text":"hi","enter":false})", {"t:hi"}},
    };
    for (const auto& [settings, trace] : cases) {
        FakeKeyboard kb;
        auto clip = std::make_shared<FakeClipboard>();
        ASSERT_TRUE(text_step(kb, clip, std::make_shared<PasteRestore>(), Json::parse(settings))) << settings;
        EXPECT_EQ(kb.trace(), trace) << settings;
    }
}

TEST(TextStep, RefusedKeysAndNullBytesAreReported) {
    Paste p;
    p.kb.refuse_open = "there is no X display (DISPLAY is not set)";
    EXPECT_EQ(p.run(R"({"text":"x"})").error().message(),
              "this PC refused sent keys: there is no X display (DISPLAY is not set)");
    Paste q;
    EXPECT_EQ(q.run(R"({"text":"a\u0000b"})").error().message(), "could not type: the text contained a null byte");
    EXPECT_TRUE(q.kb.trace().empty());
}

TEST(PasteText, PressesCtrlVAndRestoresAfterHalfASecond) {
    Paste p;
    ASSERT_TRUE(p.run(R"({"text":"line1\nline2","how":"paste","enter":"yes"})"));
    EXPECT_EQ(p.clip->text(), "line1\nline2");  // no carriage return added
    // #11 is Ctrl. It goes down before v and comes up after it, and Enter follows once the paste
    // chord is finished.
    EXPECT_EQ(p.kb.trace(), (Trace{"d:#11", "d:v", "u:v", "u:#11", "d:#0d", "u:#0d"}));
    // The checks fall at about 300 and 700 ms, on both sides of the 500 ms restore.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p.clip->text(), "line1\nline2");  // not yet
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(p.clip->contents, (SavedClipboard{{"UTF8_STRING", "mine"}, {"image/png", "PNG"}}));
}

TEST(PasteText, ASeriesOfPastesKeepsTheUsersOwnContents) {
    Paste p;
    // The second paste has to start within these 150 ms; after the first restore had run, the
    // clipboard would be saved a second time.
    p.restore->restore_after_ms = 150;
    ASSERT_TRUE(p.run(R"({"text":"one","how":"paste"})"));
    ASSERT_TRUE(p.run(R"({"text":"two","how":"paste"})"));
    EXPECT_EQ(p.clip->saves, 1);  // the second kept the first's saved contents
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(p.clip->text(), "mine");
    EXPECT_EQ(p.clip->write_backs, 1);  // only the second paste's restore wrote
}

TEST(PasteText, AUsersCopyAfterThePasteStays) {
    Paste p;
    p.restore->restore_after_ms = 100;
    ASSERT_TRUE(p.run(R"({"text":"one","how":"paste"})"));
    // The copy lands inside the 100 ms wait, so the restore has to notice that the clipboard no
    // longer holds the pasted text.
    p.clip->user_copies("new");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p.clip->text(), "new");
    EXPECT_EQ(p.clip->write_backs, 0);
}

TEST(PasteText, AFailedSetPastesNothingAndLeavesNothingPending) {
    Paste p;
    p.clip->refuse_set = true;
    EXPECT_EQ(p.run(R"({"text":"one","how":"paste"})").error().message(),
              "could not put the text on the clipboard: refused");
    // No Ctrl+V may go out after a failed set, as it would paste the user's own contents.
    EXPECT_TRUE(p.kb.trace().empty());
    EXPECT_FALSE(p.restore->pending);
    EXPECT_EQ(p.clip->text(), "mine");
}

// A paste that fails right after another keeps the first one's restore, so
// the user's own contents still come back.
TEST(PasteText, AFailedPasteInASeriesStillBringsTheUsersContentsBack) {
    Paste p;
    p.restore->restore_after_ms = 100;
    ASSERT_TRUE(p.run(R"({"text":"one","how":"paste"})"));
    p.clip->refuse_set = true;
    EXPECT_FALSE(p.run(R"({"text":"two","how":"paste"})"));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(p.clip->text(), "mine");
}

TEST(PasteText, AFailedCtrlVStillRestores) {
    Paste p;
    p.restore->restore_after_ms = 50;
    // The refusal comes at the v, when the clipboard already holds "one", so the restore has to be
    // scheduled despite the error.
    p.kb.refuse_press_ch = {U'v'};
    EXPECT_EQ(p.run(R"({"text":"one","how":"paste"})").error().message(), "could not press a key: the key was refused");
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(p.clip->text(), "mine");
}

TEST(PasteText, AnUnreadableClipboardIsNotRestored) {
    Paste p;
    p.restore->restore_after_ms = 50;
    // With nothing readable to save there is nothing to write back, so the pasted text stays.
    p.clip->unreadable = true;
    ASSERT_TRUE(p.run(R"({"text":"one","how":"paste"})"));
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(p.clip->text(), "one");
    EXPECT_EQ(p.clip->write_backs, 0);
}

}  // namespace
}  // namespace morvik
