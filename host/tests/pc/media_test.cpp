/*
 * Checks how the song playing on the PC becomes media keys in the state, and how shuffle and
 * repeat presses reach a player. The publishing, label and settings functions are called directly;
 * the reader is driven pass by pass over a fake session whose answer changes between passes. The
 * fixture tests then run the same session interface over a private D-Bus with a small player on
 * it. Passes on one reader must keep their order, since it remembers what it last published and
 * whether reads are failing.
 */
#include <gtest/gtest.h>

#include "pc/media.hpp"
#include "state/state.hpp"
#include "support/desktop_session.hpp"
#include "support/log_capture.hpp"
#include "support/mpris_player.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// A key that was never set and one set to null both come back as null, so the null checks below
// accept either.
Json key(SharedState& s, std::string_view k) {
    return s.with([&](StateTree& t) {
        const Json* v = state_get(t, k);
        return v ? *v : Json();
    });
}

// Two equal snapshots around a pass show that it made no counted change to the tree, which reading
// the values back could not show.
uint64_t changes(SharedState& s) {
    return s.with([](StateTree& t) { return t.change_count; });
}

// Stands in for the players in the reader tests, which only read; the two setters just report
// success and change nothing in `answer`.
struct FakeMedia : MediaSession {
    // Holds one of three outcomes: an error is a failed read, an empty optional is a good read
    // that found nothing playing, and a value is a song. The default is the second.
    Result<std::optional<NowPlaying>> answer = std::optional<NowPlaying>();
    int reads = 0;
    Result<std::optional<NowPlaying>> now_playing() override {
        ++reads;
        return answer;
    }
    Result<std::optional<bool>> set_repeat(RepeatMode) override { return std::optional<bool>(true); }
    Result<std::optional<bool>> set_shuffle(bool) override { return std::optional<bool>(true); }
};

// Every optional field is filled, so a test that needs an unknown value must reset it itself.
NowPlaying song(std::string title = "Song") {
    NowPlaying n;
    n.title = std::move(title);
    n.artist = "Band";
    n.app = "spotify";
    n.playing = true;
    n.shuffle = false;
    n.repeat = RepeatMode::All;
    return n;
}

}  // namespace

TEST(MediaKeys, RecordAndNothingPlaying) {
    auto s = state_handle_new();
    NowPlaying n = song("Line\nbreak " + std::string(130, 'x'));
    // An unset shuffle means the player does not tell; it must publish as null, not as false.
    n.shuffle.reset();
    n.repeat = RepeatMode::One;
    media_publish(*s, n);
    // The line break is dropped without a space in its place: "Linebreak " is 10 characters, so
    // 110 of the 130 x's fit.
    EXPECT_EQ(key(*s, "media.title"), "Linebreak " + std::string(110, 'x'));  // cleaned, 120 characters
    EXPECT_EQ(key(*s, "media.artist"), "Band");
    EXPECT_EQ(key(*s, "media.app"), "spotify");
    EXPECT_EQ(key(*s, "media.playing"), true);
    EXPECT_TRUE(key(*s, "media.shuffle").is_null());
    EXPECT_EQ(key(*s, "media.repeat"), "one");
    // Follows from the repeat mode: true for One, false for Off, and null when the mode is
    // unknown.
    EXPECT_EQ(key(*s, "media.repeating"), true);
    n.repeat = RepeatMode::Off;
    n.shuffle = true;
    media_publish(*s, n);
    EXPECT_EQ(key(*s, "media.repeating"), false);
    EXPECT_EQ(key(*s, "media.shuffle"), true);
    // Publishing no song overwrites the keys of the last one, so an old title cannot linger. Texts
    // become empty and playing becomes false, but repeat becomes null because no mode is known.
    media_publish(*s, std::nullopt);
    EXPECT_EQ(key(*s, "media.title"), "");
    EXPECT_EQ(key(*s, "media.playing"), false);
    EXPECT_TRUE(key(*s, "media.repeat").is_null());
    EXPECT_TRUE(key(*s, "media.repeating").is_null());
}

TEST(MediaVerbs, LabelsAndChecks) {
    EXPECT_EQ(media_app_label(R"(C:\Program Files\Spotify\Spotify.exe)"), "Spotify");
    EXPECT_EQ(media_app_label("vlc.EXE"), "vlc");
    // The ending is cut only when it is all lower or all upper case; a mixed one stays in the
    // label.
    EXPECT_EQ(media_app_label("vlc.Exe"), "vlc.Exe");
    // Package ids, bare hex strings and empty ids hold no name a user would know, so a general
    // phrase replaces them.
    EXPECT_EQ(media_app_label("SpotifyAB.SpotifyMusic_zpdnekdrzrea0!Spotify"), "The app playing");
    EXPECT_EQ(media_app_label("DEADbeef01"), "The app playing");
    EXPECT_EQ(media_app_label(""), "The app playing");
    EXPECT_EQ(media_app_label(std::string(50, 'p')), std::string(40, 'p'));
    struct Case {
        const char* id;
        Json settings;
        const char* want;
    };
    // A missing, non-text or empty choice passes the check and leaves the action its default; only
    // a text outside the known choices is refused. An empty `want` means accepted.
    for (const Case& c : std::vector<Case>{
             {"media.shuffle", Json::object(), ""},
             {"media.shuffle", {{"do", 3}}, ""},
             {"media.shuffle", {{"do", ""}}, ""},
             {"media.shuffle", {{"do", "toggle"}}, ""},
             {"media.shuffle", {{"do", "flip"}}, "choose what the button does to shuffle"},
             {"media.repeat", {{"mode", "next"}}, ""},
             {"media.repeat", {{"mode", "one"}}, ""},
             {"media.repeat", {{"mode", "track"}}, "choose what the button does to repeat"},
             {"media.play", Json::object(), "action 'media.play' is not one this PC can run"},
         }) {
        Status r = media_verb_check(c.id, c.settings);
        EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.id << c.settings.dump();
    }
}

TEST(MediaThread, PublishesChangesAndBlanksWhenUnmentioned) {
    LogCapture log;
    auto s = state_handle_new();
    FakeMedia media;
    media.answer = std::optional<NowPlaying>(song());
    MediaReader reader;
    reader.pass(false, media, *s);
    EXPECT_EQ(media.reads, 0);  // nothing read while the deck does not show media keys
    reader.pass(true, media, *s);
    EXPECT_EQ(key(*s, "media.title"), "Song");
    // Taken after the first publish, so the next pass with the same song must leave it as it is.
    uint64_t after_first = changes(*s);
    reader.pass(true, media, *s);
    EXPECT_EQ(changes(*s), after_first);  // unchanged: nothing written
    // The deck stops showing media keys: blanked; shows them again: published at once.
    reader.pass(false, media, *s);
    EXPECT_EQ(key(*s, "media.title"), "");
    media.answer = std::optional<NowPlaying>(song());
    // The song equals the one published before the blanking. It shows again only if the reader
    // stopped treating that record as current when the keys were blanked.
    reader.pass(true, media, *s);
    EXPECT_EQ(key(*s, "media.title"), "Song");
    // Nothing playing after nothing playing publishes nothing more.
    media.answer = std::optional<NowPlaying>();
    reader.pass(true, media, *s);
    // The pass before this one still had a song to clear, so the count is steady only from here
    // on.
    uint64_t blank = changes(*s);
    reader.pass(true, media, *s);
    EXPECT_EQ(changes(*s), blank);
    // Neither an empty answer nor a lost mention counts as a failure, so nothing is logged.
    EXPECT_TRUE(log.matching("[media]").empty());
}

// The players cannot be read (the session bus is away): nothing is shown as
// playing, the failure is told once, its end is told, and so is the next one.
TEST(MediaThread, WhileReadsFailNothingIsShownAndEachOutageIsToldOnce) {
    LogCapture log;
    auto s = state_handle_new();
    FakeMedia media;
    media.answer = std::optional<NowPlaying>(song());
    MediaReader reader;
    reader.pass(true, media, *s);
    EXPECT_EQ(key(*s, "media.title"), "Song");
    // The second round shows that a good read resets both the told-once state and the count: it
    // reports 3 tries again, not 6.
    for (int outage = 0; outage < 2; ++outage) {
        media.answer = fail("the bus went away");
        // The first failure writes the log line; the other two only add to the count told on
        // recovery.
        for (int i = 0; i < 3; ++i) reader.pass(true, media, *s);
        EXPECT_EQ(key(*s, "media.title"), "") << outage;
        EXPECT_EQ(key(*s, "media.playing"), false) << outage;
        media.answer = std::optional<NowPlaying>(song());
        reader.pass(true, media, *s);
        EXPECT_EQ(key(*s, "media.title"), "Song") << outage;
    }
    // Compares the whole log, so an extra line from a repeated failure would fail the test.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[media] the bus went away",
                               "[media] what plays on this PC can be read again (after 3 failed tries)",
                               "[media] the bus went away",
                               "[media] what plays on this PC can be read again (after 3 failed tries)",
                           }));
}

// The real MPRIS road: a private session bus and a small player on it.
class MprisRoad : public ::testing::Test {
protected:
    // Skipping here also keeps the test body from running, so the tests may use `bus_` and
    // `media_` without null checks.
    void SetUp() override {
        std::string why;
        bus_ = DbusSession::start(why);
        if (!bus_) GTEST_SKIP() << "no private D-Bus session: " << why;
        media_ = mpris_media(bus_->address());
    }
    std::unique_ptr<MprisPlayer> player(const std::string& name) {
        std::string why;
        auto p = MprisPlayer::start(bus_->address(), name, why);
        // ASSERT macros return without a value and cannot be used in a function that returns one.
        // On failure the caller therefore gets a null pointer.
        EXPECT_TRUE(p) << why;
        return p;
    }
    // Turns the outcome into text: empty for success, else the message the user would see. The
    // returned record is dropped, so a test that needs it calls `media_control` directly.
    std::string control(const char* id, Json settings) {
        auto r = media_control(*media_, id, settings);
        return r ? std::string() : r.error().message();
    }

    // Declared before the session so that it is destroyed after it; the session never outlives its
    // bus.
    std::unique_ptr<DbusSession> bus_;
    std::shared_ptr<MediaSession> media_;
};

TEST_F(MprisRoad, ReadsThePlayerThatPlays) {
    auto none = media_->now_playing();
    ASSERT_TRUE(none) << none.error().message();
    // No player is a successful read with an empty value, whereas a press has nothing to act on
    // and becomes an error.
    EXPECT_FALSE(*none);
    EXPECT_EQ(control("media.shuffle", Json::object()), "Nothing is playing on your PC now.");

    // Started first and with the name that sorts first, so the other player can win only by its
    // playing status, not by order.
    auto paused = player("aaa");
    paused->with([](PlayerState& s) {
        s.status = "Paused";
        s.title = "Quiet";
    });
    auto playing = player("zzz.instance42");
    playing->with([](PlayerState& s) {
        s.title = "Loud";
        s.artists = {"A", "B"};
        s.shuffle = true;
        s.loop = "Track";
    });
    auto got = media_->now_playing();
    // Checks the result and then the optional inside it, since the lines below dereference both.
    ASSERT_TRUE(got && *got) << (got ? "nothing" : got.error().message());
    EXPECT_EQ((*got)->title, "Loud");
    EXPECT_EQ((*got)->artist, "A, B");
    // The instance suffix of the bus name is left out of the app name.
    EXPECT_EQ((*got)->app, "zzz");
    EXPECT_TRUE((*got)->playing);
    EXPECT_EQ((*got)->shuffle, true);
    EXPECT_EQ((*got)->repeat, RepeatMode::One);
    // With nothing playing, the paused player is the current one.
    playing.reset();
    got = media_->now_playing();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->title, "Quiet");
    EXPECT_FALSE((*got)->playing);
}

// The session bus restarts under a running host: the next read and the next
// control find the players on the new bus.
TEST_F(MprisRoad, ABusThatRestartsIsFoundAgain) {
    // Built from `place()` and kept across the restart, while the player started later asks for
    // `address()` afresh.
    auto media = mpris_media(bus_->place());
    auto before = player("aaa");
    auto got = media->now_playing();
    ASSERT_TRUE(got && *got) << (got ? "nothing" : got.error().message());
    before.reset();
    std::string why;
    ASSERT_TRUE(bus_->restart(why)) << why;
    std::string again_why;
    // A new name means that the player found afterwards cannot be a leftover of the first one.
    auto after = MprisPlayer::start(bus_->address(), "bbb", again_why);
    ASSERT_TRUE(after) << again_why;
    after->with([](PlayerState& s) { s.title = "Back"; });
    got = media->now_playing();
    ASSERT_TRUE(got && *got) << (got ? "nothing" : got.error().message());
    EXPECT_EQ((*got)->title, "Back");
    auto r = media_control(*media, "media.shuffle", Json::object());
    // The message is evaluated only when the check fails, so `error()` is not called on a success.
    EXPECT_TRUE(r) << r.error().message();
}

// The real bus goes and comes back: the reader shows nothing meanwhile, a
// press says in the user's words what is missing, and the next read finds
// the player again.
TEST_F(MprisRoad, WhileTheBusIsAwayNothingShowsAndAPressSaysWhatIsMissing) {
    auto media = mpris_media(bus_->place());
    auto s = state_handle_new();
    LogCapture log;
    MediaReader reader;
    auto before = player("aaa");
    before->with([](PlayerState& p) { p.title = "Song"; });
    reader.pass(true, *media, *s);
    EXPECT_EQ(key(*s, "media.title"), "Song");
    before.reset();
    bus_->stop();
    // Two failed passes must give one log line here and the count of 2 told at the end. The failed
    // press between them adds to neither.
    reader.pass(true, *media, *s);
    reader.pass(true, *media, *s);
    EXPECT_EQ(key(*s, "media.title"), "");
    auto pressed = media_control(*media, "media.shuffle", Json::object());
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error().message(), kMediaBusAway);
    auto told = log.matching("[media] ");
    ASSERT_EQ(told.size(), 1u);
    // The log adds a colon and a detail after the words for the user; the press gets those words
    // alone.
    EXPECT_TRUE(told[0].starts_with(std::string("[media] ") + std::string(kMediaBusAway) + ": ")) << told[0];

    std::string why;
    ASSERT_TRUE(bus_->restart(why)) << why;
    std::string again_why;
    auto after = MprisPlayer::start(bus_->address(), "bbb", again_why);
    ASSERT_TRUE(after) << again_why;
    after->with([](PlayerState& p) { p.title = "Back"; });
    reader.pass(true, *media, *s);
    EXPECT_EQ(key(*s, "media.title"), "Back");
    EXPECT_EQ(log.matching("[media] what plays on this PC can be read again (after 2 failed tries)").size(), 1u);
}

TEST_F(MprisRoad, RepeatStepsAndShuffleToggles) {
    auto p = player("testplayer");
    p->with([](PlayerState& s) { s.loop = "Track"; });
    EXPECT_EQ(control("media.repeat", {{"mode", "next"}}), "");
    EXPECT_EQ(p->copy().loop, "None");  // one -> off
    // Without a mode the press steps as "next" does. The steps run one, off, all.
    EXPECT_EQ(control("media.repeat", Json::object()), "");
    EXPECT_EQ(p->copy().loop, "Playlist");  // off -> all
    EXPECT_EQ(control("media.repeat", {{"mode", "one"}}), "");
    EXPECT_EQ(p->copy().loop, "Track");
    EXPECT_EQ(control("media.shuffle", {{"do", "toggle"}}), "");
    EXPECT_TRUE(p->copy().shuffle);
    // Shuffle is already on, so this shows that "on" sets the value and does not flip it.
    EXPECT_EQ(control("media.shuffle", {{"do", "on"}}), "");
    EXPECT_TRUE(p->copy().shuffle);
    // The record after the change is what the router publishes.
    auto after = media_control(*media_, "media.shuffle", {{"do", "off"}});
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->shuffle, false);

    // The player still offers both properties but refuses the change, which gets a different
    // message from a player that does not offer them.
    p->with([](PlayerState& s) { s.refuse_changes = true; });
    EXPECT_EQ(control("media.shuffle", Json::object()), "testplayer didn't change shuffle.");
    EXPECT_EQ(control("media.repeat", Json::object()), "testplayer didn't change repeat.");
    p->with([](PlayerState& s) {
        s.offers_shuffle = false;
        s.offers_loop = false;
    });
    auto read = media_->now_playing();
    ASSERT_TRUE(read && *read);
    // Tests whether the optional is empty, not the value in it: a shuffle known to be off would
    // fail this check.
    EXPECT_FALSE((*read)->shuffle);
    EXPECT_FALSE((*read)->repeat);
    // Changes are still refused at this point, so the missing property must take precedence when
    // the message is chosen.
    EXPECT_EQ(control("media.shuffle", Json::object()), "testplayer doesn't let Morvik Deck change shuffle.");
    EXPECT_EQ(control("media.repeat", Json::object()), "testplayer doesn't let Morvik Deck change repeat.");
}
