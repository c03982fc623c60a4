// The settings check of every PC verb, case by case with its exact text, and
// the setting readers the verbs share.
#include <gtest/gtest.h>

#include "pc/system.hpp"

namespace morvik {
namespace {

// Holds bare pointers, so a row built from c_str() needs its string to outlive the table.
struct CheckCase {
    const char* id;
    const char* settings;  // JSON
    const char* error;     // "" when the settings pass
};

// Turns the result into one comparable text: the error's message, or "" for a pass. A row that
// expects "" therefore fails with the unexpected message in the test output.
std::string check(const char* id, const char* settings) {
    auto r = system_verb_check(id, Json::parse(settings));
    return r ? std::string() : r.error().message();
}

// Exactly the longest app name allowed; one more letter makes the first one refused.
const std::string k128(128, 'a');

// Settings can break several rules at once, and the user sees only one text, so the order of the
// checks matters. Sixteen letters followed by nokey are 17 keys with an unknown one among them,
// and the answer is the count. A window with a bad app name gets the name's text before its place
// is looked at.
TEST(SystemVerbCheck, EachVerbAnswersItsFirstBrokenRule) {
    // Declared ahead of the table because the rows point into these strings. The pairs sit on both
    // sides of a limit: 128 and 129 letters, 2000 and 2001 characters.
    const std::string name128 = R"({"app":")" + k128 + R"("})";
    const std::string name129 = R"({"app":")" + k128 + R"(b"})";
    const std::string text2000 = R"({"text":")" + std::string(2000, 'x') + R"("})";
    const std::string text2001 = R"({"text":")" + std::string(2001, 'x') + R"("})";
    // A wrong kind and a wrong range have different texts for a wait: 60001 is a whole number out
    // of range, while 1.5, -5 and "100" don't count as a length at all. Blank text is judged by
    // verb: spaces are fine to type, but they are no target to open and no app to focus. An
    // optional app that is blank counts as not given. Coordinates must be whole, so 5.0 is
    // refused, while a hold time of 1999.9 passes because fractions are allowed there.
    const CheckCase cases[] = {
        {"deck.wait", R"({"ms":60000})", ""},
        {"deck.wait", R"({"ms":1})", ""},
        {"deck.wait", R"({"ms":60001})", "a wait is 1 ms to 60 seconds"},
        {"deck.wait", R"({"ms":0})", "a wait is 1 ms to 60 seconds"},
        {"deck.wait", R"({"ms":1.5})", "a wait needs its length in ms"},
        {"deck.wait", R"({"ms":-5})", "a wait needs its length in ms"},
        {"deck.wait", R"({"ms":"100"})", "a wait needs its length in ms"},
        {"deck.wait", R"({})", "a wait needs its length in ms"},

        {"system.open", R"({"target":"  "})", "choose what this button opens"},
        {"system.open", R"({"target":"x","browser":"Chrome"})", "'Chrome' is not a browser this PC knows"},
        {"system.open", R"({"target":"x","browser":"safari"})", "Safari isn't on Windows"},
        {"system.open", R"({"target":"x","browser":"edge","args":"-a 'b"})", "the arguments have an unclosed quote"},
        {"system.open", R"({"target":"x","args":"-a \"b c\" # 'open"})", ""},
        {"system.open", R"({"target":"https://x.org","browser":""})", ""},

        {"system.keys", R"({})", "say the keys it presses, in order, with spaces between"},
        {"system.keys", R"({"keys":"ctrl + c"})", "a hotkey ends with a key, not only modifiers"},
        {"system.keys", R"({"keys":"a b c d e f g h i j k l m n o p nokey"})", "at most 16 keys in one go"},
        {"system.keys", R"({"keys":"ctrl+a, ctrl+c tab","hold":"shift+a"})", "'shift+a' is not a key this PC can hold"},
        {"system.keys", R"({"keys":"a","hold":" Shift ","lead_ms":1000})", ""},
        {"system.keys", R"({"keys":"a","lead_ms":1001})", "wait at most a second after the held key"},
        {"system.keys", R"({"keys":"a","press_ms":"501"})", "hold each key at most half a second"},
        {"system.keys", R"({"keys":"a","gap_ms":true})", "wait at most half a second between keys"},

        {"system.text", R"({"text":""})", "type the text this button types"},
        {"system.text", R"({"text":7})", "type the text this button types"},
        {"system.text", R"({"text":"   "})", ""},
        {"system.text", text2000.c_str(), ""},
        {"system.text", text2001.c_str(), "text is at most 2000 characters"},
        {"system.text", R"({"text":"a","how":"Paste"})", "choose whether it types the text or pastes it"},
        {"system.text", R"({"text":"a","how":3})", ""},
        {"system.text", R"({"text":"a","enter":null})", "choose whether it presses Enter after"},
        {"system.text", R"({"text":"a","enter":"true"})", "choose whether it presses Enter after"},
        {"system.text", R"({"text":"a","enter":"no"})", ""},

        {"system.media", R"({"key":"play_pause"})", ""},
        {"system.media", R"({"key":"pause"})", "choose a media key"},
        {"system.media", R"({})", "choose a media key"},

        {"system.close", R"({"app":7})", "name the app this button closes"},
        {"system.close", name128.c_str(), ""},
        {"system.close", name129.c_str(), "an app's name is at most 128 characters"},
        {"system.close", R"({"app":"Notepad++"})", ""},
        {"system.close", R"({"app":"Foo (x86) & Co."})", ""},
        {"system.close", R"({"app":"Café_2"})", ""},
        {"system.close", R"({"app":"a/b"})", "an app's name has only letters, digits, spaces and . _ - ( ) + &"},
        {"system.close", R"({"app":"a\tb"})", "an app's name has only letters, digits, spaces and . _ - ( ) + &"},
        {"system.focus", R"({"app":" "})", "name the app to bring to the front"},

        {"system.mouse", R"({"do":"click","amount":0})", "scroll 1 to 50 steps"},
        {"system.mouse", R"({"do":"click","amount":"lots"})", ""},
        {"system.mouse", R"({"do":"scroll_up","amount":51})", "scroll 1 to 50 steps"},
        {"system.mouse", R"({"do":"wiggle"})", "choose what the mouse does"},
        {"system.mouse", R"({"do":"move","x":" -20000 ","y":0})", ""},
        {"system.mouse", R"({"do":"move","x":20001,"y":0})", "give the point on the screen, x and y"},
        {"system.mouse", R"({"do":"move_click","x":5})", "give the point on the screen, x and y"},
        {"system.mouse", R"({"do":"move","x":5.0,"y":1})", "give the point on the screen, x and y"},

        {"system.power", R"({"do":"screen_off"})", ""},
        {"system.power", R"({"do":"restart"})", "choose lock, sleep or screens off"},

        {"system.hotkey", R"({"keys":"ctrl+shift+s","hold_ms":"1500"})", ""},
        {"system.hotkey", R"({"keys":"ctrl+s","hold_ms":1999.9})", ""},
        {"system.hotkey", R"({"keys":"ctrl+s","hold_ms":2000.5})", "hold the keys at most 2 seconds"},
        {"system.hotkey", R"({"keys":"ctrl+s","hold_ms":-1})", "hold the keys at most 2 seconds"},
        {"system.hotkey", R"({"keys":"ctrl+s","hold_ms":"soon"})", "hold the keys at most 2 seconds"},
        {"system.hotkey", R"({"keys":"+"})", "record the keys this button presses"},
        {"system.hotkey", R"({"keys":"ctrl+insert"})", "'insert' is not a key this PC can press"},

        {"system.window", R"({"app":"a/b","place":"left"})",
         "an app's name has only letters, digits, spaces and . _ - ( ) + &"},
        {"system.window", R"({"app":"  ","place":"left"})", ""},
        {"system.window", R"({"place":" left"})", "choose where the window goes"},
        {"system.window", R"({"place":"center"})", "choose where the window goes"},
        {"system.window", R"({"place":"fill","screen":9})", "a screen is 1 to 8, or 0 for the one it is on"},
        {"system.window", R"({"place":"fill","screen":"8"})", ""},

        {"system.notify", R"({"title":"hi"})", "type what the popup says"},
        {"system.hold_keys", R"({"keys":"shift"})", "a hotkey ends with a key, not only modifiers"},
        {"system.hold_keys", R"({"keys":"shift+w"})", ""},

        {"system.Open", R"({})", "'system.Open' is not one of this PC's own actions"},
        {"obs.scene", R"({})", "'obs.scene' is not one of this PC's own actions"},
    };
    // Expectations don't stop the loop, so one run reports every broken row, each with its verb
    // and settings.
    for (const auto& c : cases) EXPECT_EQ(check(c.id, c.settings), c.error) << c.id << " " << c.settings;
}

TEST(SettingReaders, IntInRangeAndWholeNumber) {
    // Maps an error to nullopt after checking that it carries the caller's own text. The fallback
    // is 7 and the maximum 2000 throughout, so a 7 below means that the setting was taken as not
    // given.
    auto in_range = [](const char* v) -> std::optional<uint64_t> {
        // The argument is pasted in as raw JSON, so a text value has to bring its own quotes.
        auto r = setting_int_in_range(Json::parse(std::string(R"({"n":)") + v + "}"), "n", 7, 2000, "bad");
        if (!r) {
            EXPECT_EQ(r.error().message(), "bad");
            return std::nullopt;
        }
        return *r;
    };
    // Null, blank text and a missing key all mean "not set" and give the fallback without an
    // error.
    EXPECT_EQ(in_range("null"), 7u);
    EXPECT_EQ(in_range(R"("  ")"), 7u);
    EXPECT_EQ(in_range(R"(" 1500 ")"), 1500u);
    // An accepted fraction is cut off, not rounded: 2.9 becomes 2.
    EXPECT_EQ(in_range("2.9"), 2u);
    EXPECT_EQ(in_range("2000"), 2000u);
    // Text is read as a decimal number with an optional exponent, so "1e3" is 1000.
    EXPECT_EQ(in_range(R"("1e3")"), 1000u);
    // The range is tested before the fraction is cut; the other way round, 2000.5 would become
    // 2000 and pass.
    EXPECT_EQ(in_range("2000.5"), std::nullopt);
    // Infinity and hexadecimal are forms that C's strtod accepts, so a reader built on it has to
    // turn them away itself.
    EXPECT_EQ(in_range(R"("inf")"), std::nullopt);
    EXPECT_EQ(in_range(R"("0x10")"), std::nullopt);
    // A value of the wrong kind is an error and doesn't quietly become the fallback.
    EXPECT_EQ(in_range("[]"), std::nullopt);
    EXPECT_EQ(setting_int_in_range(Json::object(), "n", 7, 10, "bad").value(), 7u);

    auto whole = [](const char* v) { return setting_whole_number(Json::parse(std::string(R"({"n":)") + v + "}"), "n"); };
    EXPECT_EQ(whole("-5"), -5);
    // Text may have blanks around it and one leading sign; a lone sign or two signs are refused
    // below.
    EXPECT_EQ(whole(R"(" +12 ")"), 12);
    EXPECT_EQ(whole(R"("-")"), std::nullopt);
    EXPECT_EQ(whole(R"("+-3")"), std::nullopt);
    // The JSON kind decides, not the value: 3.0 is a floating number, so it isn't whole here even
    // though nothing is lost by converting it.
    EXPECT_EQ(whole("3.0"), std::nullopt);
    EXPECT_EQ(whole("9223372036854775807"), INT64_MAX);
    // One above the largest int64_t. As a JSON number it still fits an unsigned 64-bit integer, so
    // a plain cast would turn it negative; the text form must fail in the same way.
    EXPECT_EQ(whole("9223372036854775808"), std::nullopt);
    EXPECT_EQ(whole(R"("9223372036854775808")"), std::nullopt);
}

TEST(SettingReaders, NamePrefixStopsAtALetter) {
    EXPECT_TRUE(name_matches_prefix("code", "code"));
    // After the prefix a space, digit or the end of the name may follow, which lets versions and
    // editions match. A letter makes it another word, as with codex.
    EXPECT_TRUE(name_matches_prefix("code - insiders", "code"));
    EXPECT_TRUE(name_matches_prefix("code2", "code"));
    EXPECT_FALSE(name_matches_prefix("codex", "code"));
    EXPECT_FALSE(name_matches_prefix("chromecast", "chrome"));
    // The é is made of bytes outside ASCII and has to count as a letter; a test for a to z alone
    // would accept this name.
    EXPECT_FALSE(name_matches_prefix("codé", "cod"));
    // The name is shorter than the prefix, so the comparison must not read past its end.
    EXPECT_FALSE(name_matches_prefix("cod", "code"));
}

TEST(SettingReaders, FrontAppTestComparesIdsExactly) {
    // A front of nullopt stands for no known app in front, which fails any check that names an
    // app.
    auto front_check = [](const char* settings, std::optional<std::string> front) {
        auto r = front_app_check(Json::parse(settings), front);
        return r ? std::string() : r.error().message();
    };
    // The setting's id is lowered and loses its .exe ending before the comparison, so Foo.EXE
    // equals foo. The front id is given in that form already.
    EXPECT_EQ(front_check(R"({"app":"Foo.EXE"})", "foo"), "");
    // Starting with foo is not enough here: foobar is another app, and keys sent to it would land
    // in the wrong window. The message uses the display name.
    EXPECT_EQ(front_check(R"({"app":"Foo.EXE","app_name":"Foo Editor"})", "foobar"),
              "Foo Editor isn't in front, so nothing was pressed.");
    // A blank display name falls back to the cleaned id, so the message still names something.
    EXPECT_EQ(front_check(R"({"app":"Foo.EXE","app_name":"  "})", std::nullopt),
              "foo isn't in front, so nothing was pressed.");
    // A blank app, or one that isn't text, sets no condition, so the check passes even with
    // nothing in front.
    EXPECT_EQ(front_check(R"({"app":"  "})", std::nullopt), "");
    EXPECT_EQ(front_check(R"({"app":3})", std::nullopt), "");
}

TEST(SettingReaders, ShellWordsFollowPosixRules) {
    using W = std::vector<std::string>;
    EXPECT_EQ(shell_words(R"(-a  "b c")"), (W{"-a", "b c"}));
    // Quoted pieces that touch join into one word, giving its. Inside double quotes the backslash
    // is dropped before a quote, dollar or backslash but kept before x and n. The # starts a word
    // and so opens a comment, which hides the unclosed quote after it.
    EXPECT_EQ(shell_words(R"('it''s' a\ b "q\"\$\\x\n" #rest 'x)"), (W{"its", "a b", "q\"$\\x\\n"}));
    // In the middle of a word # is an ordinary character, and an empty pair of quotes still makes
    // a word.
    EXPECT_EQ(shell_words("a#b \"\" c"), (W{"a#b", "", "c"}));
    // A backslash before a line break removes both; the two words are parted by the space in
    // front.
    EXPECT_EQ(shell_words("one \\\ntwo"), (W{"one", "two"}));
    // Empty input is a valid list of no words, unlike the two broken inputs below, which give
    // nullopt.
    EXPECT_EQ(shell_words(""), W{});
    EXPECT_EQ(shell_words("\"open"), std::nullopt);
    EXPECT_EQ(shell_words("a\\"), std::nullopt);
}

}  // namespace
}  // namespace morvik
