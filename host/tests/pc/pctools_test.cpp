// Live values in step texts, the file step on real files and the popup's
// settings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/fsutil.hpp"
#include "pc/pctools.hpp"
#include "state/state.hpp"
#include "support/fake_desktop.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

// Gives the refusal's text, or "" when the settings pass, so the case tables below can hold both
// outcomes as one string.
std::string error_of(const Json& settings) {
    auto r = file_verb_args(settings);
    return r ? std::string() : r.error().message();
}

TEST(ExpandKeys, KeepsWhatIsNoKeyAndRefusesUnknownKeysAndMeters) {
    // A brace pair that isn't written like a key is ordinary text: "{abc}" has no dot and
    // "{Obs.x}" has a capital. Neighbouring text stays in one piece, so the single key splits the
    // whole into text, key, text, and the unpaired braces around it survive in the text.
    auto pieces = expand_keys("{abc} {Obs.x} { {obs.scene}}x{").value();
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], (TextPiece{false, "{abc} {Obs.x} { "}));
    EXPECT_EQ(pieces[1], (TextPiece{true, "obs.scene"}));
    EXPECT_EQ(pieces[2], (TextPiece{false, "}x{"}));
    // A well-formed key that names nothing is an error, unlike "{abc}", which passes through as
    // text.
    EXPECT_EQ(expand_keys("Deaths: {game.deaths}").error().message(),
              "it reads \"game.deaths\", which is nothing Morvik Deck knows");
    // A meter gets a refusal of its own, apart from the text for an unknown key.
    EXPECT_EQ(expand_keys("{mixer.ch.1.peak_db}").error().message(),
              "it reads \"mixer.ch.1.peak_db\", a meter; a step sends settings and names");
    // One key over the limit, and repeats of the same key count each time. "{obs.scene}" is 11
    // characters, so substr(11) drops exactly one and the eight left are accepted.
    std::string nine;
    for (int i = 0; i < 9; ++i) nine += "{obs.scene}";
    EXPECT_EQ(expand_keys(nine).error().message(), "a step reads at most 8 live values");
    EXPECT_TRUE(expand_keys(nine.substr(11)));
    // An empty text is valid and gives no pieces, so a caller must not count on a first one.
    EXPECT_TRUE(expand_keys("").value().empty());
}

TEST(ExpandKeys, FillsFromTheStateTree) {
    SharedState state;
    state.with([](StateTree& t) { state_publish(t, "obs.scene", "Intro"); });
    EXPECT_EQ(action_text_fill("Now {obs.scene}!", state).value(), "Now Intro!");
}

// Each form, with values that would break out of a JSON string or a form
// field; a JSON text is read back to see it says what the template says.
TEST(ExpandKeys, FillsEachValueInTheFormOfItsText) {
    SharedState state;
    // The length is given because the text holds a NUL: built from the literal alone, the string
    // would end before it and the last two characters would go untested.
    const std::string nasty = std::string("q\"b\\a&r=1\nl\0n", 13);
    state.with([&](StateTree& t) {
        set_user_key(t, "text.v", Json(nasty));
        set_user_key(t, "var.n", Json(2.5));
        state_publish(t, "obs.streaming", true);
        // A raw fader position, read back below in two ways: about -20 dB as a bare number, and
        // "42%" inside a string.
        state_set(t, "mixer.ch.1.volume", 0.417);
    });
    // EXPECT_TRUE carries on after a failure, so the result is tested again before it is
    // dereferenced; the message names the text that failed.
    auto filled = [&](std::string_view text, FillForm form) {
        auto r = action_text_fill(text, state, form);
        EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
        return r ? *r : std::string();
    };
    // Where a key stands bare in JSON the value brings its own quotes if it is a text, and inside
    // a string it is only escaped. The "e" member has an escaped quote and an escaped backslash
    // around the key, which must not be taken for the string's end. A user value that was never
    // set fills as 0.
    EXPECT_EQ(Json::parse(filled(R"({"s":"{text.v}","e":"\"{text.v}\\","k":{text.v},"n":{var.n},"u":{var.unset},)"
                                 R"("b":{obs.streaming}})",
                                 FillForm::Json)),
              (Json{{"s", nasty}, {"e", "\"" + nasty + "\\"}, {"k", nasty}, {"n", 2.5}, {"u", 0}, {"b", true}}));
    // A level with no key of its own is the fader's, as a number; a value
    // inside a string is the text a tile shows.
    const Json json = Json::parse(
        filled(R"({"db":{mixer.ch.1.volume_db},"none":{obs.scene},"shown":"{mixer.ch.1.volume} {var.n}"})", FillForm::Json));
    // The is_number test keeps get<double>() from throwing on another type, so a wrong fill shows
    // up as a failed comparison with the JSON printed.
    EXPECT_NEAR(json["db"].is_number() ? json["db"].get<double>() : 0.0, -20.0, 0.5) << json;
    // obs.scene has no value in this tree and becomes null, where the unset var above became 0.
    EXPECT_EQ(json["none"], nullptr);
    EXPECT_EQ(json["shown"], "42% 2.5");
    // Only the filled value is percent-encoded: its own & and = become %26 and %3D, while those of
    // the template stay and still separate the two fields.
    EXPECT_EQ(action_text_fill("a={text.v}&b={var.n}", state, FillForm::Form).value(),
              "a=q%22b%5Ca%26r%3D1%0Al%00n&b=2.5");
    // With no form given the value goes in as it is, NUL and line break included.
    EXPECT_EQ(action_text_fill("a={text.v}", state).value(), "a=" + nasty);
    // The whole text is kept, however long: only a tile's label is cut.
    const std::string tail(300, 'x');
    EXPECT_EQ(action_text_fill("{var.n}" + tail, state).value(), "2.5" + tail);
}

// A number written where a JSON value stands is written as a tile's label
// writes it, whatever form the tree keeps it in: a button's var.set 50 keeps
// the float 50.0, a restore from the saved values the integer 50, and both
// go as 50. The text is checked as written: parsed, 50 and 50.0 compare equal.
TEST(ExpandKeys, WritesANumberInJsonAsATileShowsItHoweverItWasKept) {
    // One value as the tree holds it, and the exact text it must become where a JSON value stands.
    struct Case {
        Json kept;
        std::string bare;
    };
    // The types matter as much as the numbers: 50.0 and 50u must both give "50", and -0.0 loses
    // its sign. The last case shows that the same rule reaches numbers nested in arrays and
    // objects.
    const std::vector<Case> cases = {
        {Json(50.0), "50"},
        {Json(50u), "50"},
        {Json(2.0), "2"},
        {Json(0.25), "0.25"},
        {Json(-3.0), "-3"},
        {Json(int64_t{-3}), "-3"},
        {Json(-0.0), "0"},
        {Json(1e15), "1000000000000000"},
        // Past the signed 64-bit range a label clamps; a program gets the number itself.
        {Json(1e20), "1e20"},
        {Json(18446744073709551615u), "18446744073709551615"},
        {Json(0.1), "0.1"},
        {Json(1e-7), "1e-7"},
        // A text stays a text, also when it reads as a number.
        {Json("42"), "\"42\""},
        {Json::array({50.0, 0.25, Json{{"n", 2.0}}}), R"([50,0.25,{"n":2}])"},
    };
    for (const Case& c : cases) {
        // Names the value in each failure message, since every case fails on the same line.
        SCOPED_TRACE(json_dump(c.kept));
        SharedState state;
        state.with([&](StateTree& t) { state_set(t, "var.n", c.kept); });
        EXPECT_EQ(action_text_fill(R"({"n":{var.n}})", state, FillForm::Json).value(), R"({"n":)" + c.bare + "}");
    }
    // Deeper than JSON may be is not JSON: null, never copied or dumped.
    Json deep = 50.0;
    // The number itself is no level, so this loop ends with a value exactly as deep as is allowed.
    for (int i = 0; i < kJsonMaxDepth; ++i) deep = Json::array({deep});
    // The first pair wraps the value once more, one level too deep, and must give null. The second
    // is at the limit and is written out; only its opening brackets are compared.
    for (const auto& [value, bare] : {std::pair{Json::array({deep}), "null"}, std::pair{deep, "[[[[[[[[[["}}) {
        SharedState state;
        state.with([&](StateTree& t) { state_set(t, "var.n", value); });
        EXPECT_TRUE(action_text_fill("{var.n}", state, FillForm::Json).value().starts_with(bare));
    }
    // A level made from a fader position is a number like any other.
    SharedState state;
    // The lowest fader position gives -60, a finite number, as JSON has no way to write minus
    // infinity.
    state.with([](StateTree& t) { state_set(t, "mixer.ch.1.volume", 0.0); });
    EXPECT_EQ(action_text_fill("[{mixer.ch.1.volume_db}]", state, FillForm::Json).value(), "[-60]");
}

TEST(FileVerbArgs, ChecksKindPathExtensionTextAndSave) {
    ::setenv("HOME", "/home/pat", 1);
    // Settings and the refusal they give, with "" for accepted. A missing "do" means writing,
    // which is why run.BAT is refused without one, and the capitals show that the ending is
    // compared without regard to case. Reading the same file is allowed.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"do":"erase","path":"/tmp/a"})", "choose whether it writes, adds a line or reads"},
        {R"({"path":"  "})", "type the file's whole path, like ~/Documents/deaths.txt"},
        {R"({"path":"Documents/deaths.txt"})", "type the file's whole path, like ~/Documents/deaths.txt"},
        {R"({"path":"~"})", "type the file's whole path, like ~/Documents/deaths.txt"},
        {R"({"path":"/tmp/a\nb"})", "that path is too long or has a line break"},
        {R"({"path":"/"})", "the path ends in a folder: name the file"},
        {R"({"path":"/tmp/.."})", "the path ends in a folder: name the file"},
        {R"({"path":"/tmp/run.BAT"})",
         "Morvik Deck never writes a .bat file: a button writes text, never a program or a script"},
        {R"({"do":"append","path":"/tmp/start.desktop"})",
         "Morvik Deck never writes a .desktop file: a button writes text, never a program or a script"},
        {R"({"do":"read","path":"/tmp/run.BAT","save":"x"})", ""},
        {R"({"path":"/tmp/.bashrc"})", ""},
        {R"({"path":"/tmp/Temp/"})", ""},
        {R"({"path":"/tmp/a","text":"{game.deaths}"})", "it reads \"game.deaths\", which is nothing Morvik Deck knows"},
        {R"({"do":"read","path":"/tmp/a","save":"Bad"})", "name the text this file is read into: a-z, 0-9 and _"},
        {R"({"do":"read","path":"/tmp/a"})", "name the text this file is read into: a-z, 0-9 and _"},
        {R"({"do":"read","path":"/tmp/a","save":" deaths_2 "})", ""},
    };
    for (auto [settings, error] : cases) EXPECT_EQ(error_of(Json::parse(settings)), error) << settings;
    // The slash and 1024 letters make 1025 characters, a length that is refused with the same text
    // as a line break.
    EXPECT_EQ(error_of({{"path", "/" + std::string(1024, 'a')}}), "that path is too long or has a line break");
    // One character past the limit that the message names.
    EXPECT_EQ(error_of({{"path", "/tmp/a"}, {"text", std::string(20001, 'x')}}),
              "a file step writes at most 20000 characters");
    EXPECT_EQ(file_verb_args(Json{{"path", "~/Documents/deaths.txt"}})->path, "/home/pat/Documents/deaths.txt");
    // The slash at the end is dropped from the kept path; with it, filename() would be empty and
    // messages could not name the file.
    EXPECT_EQ(file_verb_args(Json{{"path", "/tmp/Temp/"}})->path.filename(), "Temp");
    ::unsetenv("HOME");
    // Without HOME a "~" path is refused rather than taken as a relative one.
    EXPECT_EQ(error_of({{"path", "~/a.txt"}}), "this PC has no home folder for ~");
}

TEST(FileVerbArgs, RefusesToWriteAFileThatMayBeRun) {
    TempDir dir;
    auto script = dir.path() / "notes";
    // The name has no ending to object to, so the refusal comes from the execute bits of 0755. The
    // file has to exist before the check, which looks at what is on the disk.
    ASSERT_TRUE(write_whole_file(script, "#!/bin/sh\n", 0755));
    EXPECT_EQ(error_of({{"path", script.string()}}),
              "Morvik Deck never writes notes: a button writes text, never a program or a script");
    EXPECT_EQ(error_of({{"do", "read"}, {"path", script.string()}, {"save", "x"}}), "");
}

// Takes a step through both stages as a button would: file_verb_args checks the settings, then
// file_step_run works on the file with the text already filled in. Paths are given relative to a
// temporary folder that belongs to this object.
struct Files {
    TempDir dir;
    std::string run(Json settings, const std::string& filled) {
        settings["path"] = (dir.path() / settings["path"].get<std::string>()).string();
        auto step = file_verb_args(settings);
        // The prefix tells a refusal by the check from one by the step itself, so a test that
        // expects the step's message can't pass on the check's.
        if (!step) return "check: " + step.error().message();
        auto r = file_step_run(*step, filled);
        if (!r) return r.error().message();
        // A read returns the text it found, a write or an append returns no value.
        return r->value_or("(written)");
    }
    // A file that can't be read shows as "(none)", which differs from an empty file's "".
    std::string contents(const char* name) { return read_file(dir.path() / name).value_or("(none)"); }
};

TEST(FileStep, WritesAppendsAndReadsRealFiles) {
    Files f;
    EXPECT_EQ(f.run({{"path", "a.txt"}}, "1\n2\n3"), "(written)");
    EXPECT_EQ(f.contents("a.txt"), "1\n2\n3");
    // The file ends in "3" with no line break, so the append first ends that line and then adds
    // "7" with a break of its own.
    EXPECT_EQ(f.run({{"do", "append"}, {"path", "a.txt"}}, "7"), "(written)");
    EXPECT_EQ(f.contents("a.txt"), "1\n2\n3\n7\n");
    // Appending makes a missing file, and puts no empty line at its top.
    EXPECT_EQ(f.run({{"do", "append"}, {"path", "new.txt"}}, "7"), "(written)");
    EXPECT_EQ(f.contents("new.txt"), "7\n");
    // Writing an empty text empties the file. The append that follows finds no unfinished line, so
    // the result is "x\n" without a leading break.
    EXPECT_EQ(f.run({{"path", "a.txt"}}, ""), "(written)");
    EXPECT_EQ(f.run({{"do", "append"}, {"path", "a.txt"}}, "x"), "(written)");
    EXPECT_EQ(f.contents("a.txt"), "x\n");

    // A read skips the byte order mark and the blank lines, then trims the first line that has
    // something on it: "  41  " gives "41", and "next" is ignored.
    ASSERT_TRUE(write_whole_file(f.dir.path() / "bom.txt", "\xEF\xBB\xBF\n  \n  41  \nnext"));
    EXPECT_EQ(f.run({{"do", "read"}, {"path", "bom.txt"}, {"save", "n"}}, ""), "41");
    // The line is cut to 200 characters, and the stray byte at the end, which is not UTF-8, does
    // not make the read fail.
    ASSERT_TRUE(write_whole_file(f.dir.path() / "long.txt", std::string(300, 'z') + "\xFF"));
    EXPECT_EQ(f.run({{"do", "read"}, {"path", "long.txt"}, {"save", "n"}}, ""), std::string(200, 'z'));
    // A file of blank lines only is a successful read of "", not an error.
    ASSERT_TRUE(write_whole_file(f.dir.path() / "blank.txt", " \n\t\n"));
    EXPECT_EQ(f.run({{"do", "read"}, {"path", "blank.txt"}, {"save", "n"}}, ""), "");
}

TEST(FileStep, NamesMissingAndRefusedFiles) {
    Files f;
    // The step does not make missing folders, and its message names the file, not the whole path.
    EXPECT_EQ(f.run({{"path", "nofolder/a.txt"}}, "x"),
              "The folder for a.txt isn't there. Check the button in Morvik Deck on your PC.");
    EXPECT_EQ(f.run({{"do", "read"}, {"path", "gone.txt"}, {"save", "n"}}, ""),
              "gone.txt isn't there now. Check the button in Morvik Deck on your PC.");
    // The check lets "Temp/" through as a file called Temp, so a folder of that name is only found
    // out when the step tries to write.
    std::filesystem::create_directory(f.dir.path() / "Temp");
    EXPECT_EQ(f.run({{"path", "Temp/"}}, "x"), "Your PC didn't let Morvik Deck write Temp.");
    if (::geteuid() != 0) {  // root reads everything
        ASSERT_TRUE(write_whole_file(f.dir.path() / "locked.txt", "x", 0));
        ::chmod((f.dir.path() / "locked.txt").c_str(), 0);
        EXPECT_EQ(f.run({{"do", "read"}, {"path", "locked.txt"}, {"save", "n"}}, ""),
                  "Your PC didn't let Morvik Deck read locked.txt.");
    }
}

TEST(Popup, ChecksLengthsAndCutsWhatIsShown) {
    auto err = [](const Json& s) {
        auto r = popup_verb_args(s);
        return r ? std::string() : r.error().message();
    };
    EXPECT_EQ(err({{"title", "t"}, {"text", "  "}}), "type what the popup says");
    // The limits are inclusive: 240 characters pass and 241 do not; likewise a title of 65 is one
    // too many.
    EXPECT_EQ(err({{"text", std::string(240, 'x')}}), "");
    EXPECT_EQ(err({{"text", std::string(241, 'x')}}), "a popup's title is at most 64 characters, and what it says 240");
    EXPECT_EQ(err({{"title", std::string(65, 'x')}, {"text", "x"}}),
              "a popup's title is at most 64 characters, and what it says 240");
    // Both texts hold an unknown key, and the error is about the title's.
    EXPECT_EQ(err({{"title", "{game.x}"}, {"text", "{game.y}"}}), "it reads \"game.x\", which is nothing Morvik Deck knows");
    EXPECT_EQ(popup_verb_args({{"title", " Hi "}, {"text", " there "}})->title, "Hi");

    // What is shown is cut rather than refused, since filled-in values can make a text longer than
    // its template. The title's cut is 63, one less than the 64 the settings accept.
    auto [title, text] = popup_texts(std::string(64, 't'), std::string(300, 'x'));
    EXPECT_EQ(title, std::string(63, 't'));
    EXPECT_EQ(text.size(), 255u);
    EXPECT_EQ(popup_texts("", "x").first, "Morvik Deck");
    // A character outside the basic plane takes two units and is never split.
    std::string emoji;
    // Each of these takes two UTF-16 units, so 32 make 64. A limit of 63 has room for 31 whole
    // ones, 62 units, and the odd unit left over stays unused.
    for (int i = 0; i < 32; ++i) emoji += "\xF0\x9F\x98\x80";
    EXPECT_EQ(char_count(popup_texts(emoji, "x").first), 31u);
}

TEST(Popup, ShowsForEightSecondsOnAThreadOfItsOwn) {
    auto notifier = std::make_shared<FakeNotifier>();
    ThreadGroup popups;
    ASSERT_TRUE(popup_thread_spawn(popups, notifier, "", "Hello"));
    // The popup is shown from another thread, so this waits up to a second, 100 turns of 10 ms,
    // and goes on as soon as one arrives.
    for (int i = 0; i < 100 && notifier->all().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(notifier->all().size(), 1u);
    EXPECT_EQ(notifier->all()[0].title, "Morvik Deck");
    EXPECT_EQ(notifier->all()[0].ms, 8000);
}

// Each popup holds a thread for its 8 seconds: a burst of presses is turned
// away past the bound rather than piling up threads, and stopping the host
// takes every popup away at once instead of waiting them out.
TEST(Popup, ABurstIsBoundedAndStoppingTakesThemAway) {
    auto notifier = std::make_shared<FakeNotifier>();
    // The popups must still be up when the extra one is asked for; if they ended by themselves,
    // their places would be free again and nothing would be refused.
    notifier->hold = true;
    ThreadGroup popups;
    for (std::size_t i = 0; i < kPopupsAtOnce; ++i) ASSERT_TRUE(popup_thread_spawn(popups, notifier, "", "Hello"));
    auto refused = popup_thread_spawn(popups, notifier, "", "Hello");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "16 popups are already showing; wait for one to go");
    EXPECT_EQ(popups.size(), kPopupsAtOnce);
    const auto start = std::chrono::steady_clock::now();
    // stop_all has to interrupt the waiting threads and see them gone: the second allowed here is
    // far less than the 8 that a popup stays.
    popups.stop_all();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(popups.size(), 0u);
    // The group is empty now, so this refusal is not about the bound: once stopped, it takes no
    // new popups.
    EXPECT_FALSE(popup_thread_spawn(popups, notifier, "", "Hello"));
}

}  // namespace
}  // namespace morvik

namespace morvik {
namespace {

// Files a Linux login runs are refused like programs, however the path
// reaches them; reading them stays allowed.
TEST(FileVerbArgs, RefusesToWriteWhatALoginRuns) {
    // A home of the test's own, so that the links and login files below never touch the real one.
    TempDir home;
    const std::string h = home.path().string();
    ::setenv("HOME", h.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::create_directories(home.path() / ".config" / "autostart");
    std::filesystem::create_directories(home.path() / "real");
    ASSERT_TRUE(write_whole_file(home.path() / ".bashrc", "# mine\n"));
    // The link's own name is harmless; the check has to follow it, and the refusal then names
    // .bashrc, the file that would be written.
    std::filesystem::create_symlink(home.path() / ".bashrc", home.path() / "notes.txt");
    std::filesystem::create_directory_symlink(home.path() / ".config", home.path() / "cfg");
    auto refused = [](const std::string& name) {
        return "Morvik Deck never writes " + name + ": a button writes text, never a program or a script";
    };
    // The refusal goes by where the path leads, not by what exists: only .bashrc is there, and the
    // systemd folder was never made. "~/real/../.profile" is the home's .profile once resolved,
    // while the same kind of name inside ~/real is accepted.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"~/.bashrc", refused(".bashrc")},
        {"~/.bash_profile", refused(".bash_profile")},
        {"~/.profile", refused(".profile")},
        {"~/.zshrc", refused(".zshrc")},
        {"~/.zprofile", refused(".zprofile")},
        {"~/.xprofile", refused(".xprofile")},
        {"~/.xsessionrc", refused(".xsessionrc")},
        {"~/.pam_environment", refused(".pam_environment")},
        {"~/real/../.profile", refused(".profile")},
        {"~/notes.txt", refused(".bashrc")},  // a link to one
        {"~/.config/autostart/run.txt", refused("run.txt")},
        {"~/.config/systemd/user/x.service", refused("x.service")},
        {"~/.config/environment.d/path.conf", refused("path.conf")},
        {"~/.local/share/applications/x.txt", refused("x.txt")},
        {"~/cfg/autostart/run.txt", refused("run.txt")},  // through a linked folder
        {"~/real/.bashrc", ""},                           // not where a login looks
        {"~/.config/notes.txt", ""},
        {"~/autostart.txt", ""},
    };
    for (const auto& [path, error] : cases) EXPECT_EQ(error_of({{"path", path}}), error) << path;
    ::setenv("XDG_CONFIG_HOME", (h + "/elsewhere").c_str(), 1);
    // XDG_CONFIG_HOME moves the configuration folder, and the autostart folder below it is refused
    // in its new place too.
    EXPECT_EQ(error_of({{"path", h + "/elsewhere/autostart/a.txt"}}), refused("a.txt"));
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(error_of({{"do", "read"}, {"path", "~/.bashrc"}, {"save", "x"}}), "");
    EXPECT_EQ(error_of({{"do", "append"}, {"path", "~/.zshrc"}}), refused(".zshrc"));
}

// Special files fail at once with a clear text: nothing blocks, nothing
// grows without end, and a regular file larger than a read takes is refused.
TEST(FileStep, RefusesWhatIsNotARegularFile) {
    // A FIFO, a folder, devices and an oversized file, each of which a plain open or read could
    // wait on or never finish.
    TempDir dir;
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path() / "sub");
    {
        std::ofstream big(dir.path() / "big.txt");
        // Seeking past the end and writing one byte gives the file its full size without writing
        // 32 MiB, so the test stays quick.
        big.seekp(32 * 1024 * 1024);
        big << 'x';  // 32 MiB and one byte, mostly a hole
    }
    // The blank first line is longer than the 200 characters a read returns, so that cut must
    // apply to the line found and not to the start of the file.
    ASSERT_TRUE(write_whole_file(dir.path() / "fits.txt", std::string(1000, ' ') + "\nok\n"));
    auto run = [&](Json settings) {
        auto step = file_verb_args(settings);
        if (!step) return "check: " + step.error().message();
        auto r = file_step_run(*step, "x");
        return r ? r->value_or("(written)") : r.error().message();
    };
    auto read = [&](const std::string& path) { return run({{"do", "read"}, {"path", path}, {"save", "v"}}); };
    // /dev/zero has no end, so reading until the end would never return.
    EXPECT_EQ(read("/dev/zero"), "zero is not a regular file");
    // Nobody holds the other end of this FIFO, and an ordinary open would wait for someone to do
    // so. The same goes for the write and the append below.
    EXPECT_EQ(read(fifo), "fifo is not a regular file");
    EXPECT_EQ(read((dir.path() / "sub").string()), "sub is not a regular file");
    EXPECT_EQ(read((dir.path() / "big.txt").string()), "big.txt is larger than 32 MiB, more than a button reads");
    EXPECT_EQ(read((dir.path() / "fits.txt").string()), "ok");
    EXPECT_EQ(run({{"path", fifo}}), "fifo is not a regular file");
    EXPECT_EQ(run({{"do", "append"}, {"path", fifo}}), "fifo is not a regular file");
    EXPECT_EQ(run({{"path", "/dev/null"}}), "null is not a regular file");
}

}  // namespace
}  // namespace morvik
