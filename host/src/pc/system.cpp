/*
 * Carries out the deck's "system." actions on the PC and keeps track of keys that tiles hold down.
 * run_system_verb checks the settings, then awaits a coroutine or runs a job on the blocking pool;
 * check and run share their parsing helpers. Held chords sit in hub.held_keys and failed releases
 * in StuckKeys, each under its own lock. hold_keys_for_tile adds a chord, let_go and let_go_all
 * release it, and retry_stuck tries again after a reconnect. pc_install comes first: it sets
 * hub.pc, without which a hold is refused, and the pool the retries use.
 */
#include "pc/system.hpp"

#include <boost/asio/strand.hpp>

#include "core/json_path.hpp"
#include "net/attempt.hpp"
#include "net/webjson.hpp"
#include "pc/web_verb.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/blocking.hpp"
#include "pc/front.hpp"
#include "pc/keys.hpp"
#include "pc/pctools.hpp"
#include "pc/typing.hpp"
#include "pc/window.hpp"
#include "hub/hub.hpp"
#include "hub/verb_families.hpp"
#include "deck/verb_ids.hpp"
#include "state/state.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

// The text of a blocking job that ended by an exception.
std::string not_ours(std::string_view id) { return fmt::format("'{}' is not one of this PC's own actions", id); }

// Returns a reference that may point into `settings`, so it must not outlive them. Without a
// string member it refers to one shared empty string, which lets callers treat missing and empty
// alike.
const std::string& str_or_empty(const Json& settings, std::string_view name) {
    static const std::string kEmpty;
    const std::string* s = json_member_str(settings, name);
    return s ? *s : kEmpty;
}

// ASCII is answered without asking ICU; other characters count by their Unicode Alphabetic
// property, so "é" is a letter here.
bool is_alphabetic(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC);
}

// Slashes, backslashes and quotes are not in the list, so a checked name can't carry a path.
// Beyond ASCII, letters and characters with a numeric type pass.
bool app_name_char(char32_t c) {
    if (c < 128) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
               c == '_' || c == '-' || c == '(' || c == ')' || c == '+' || c == '&';
    }
    return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// `value` is what the setting holds, `program` what is started and `name` what messages show. An
// empty `program` marks a browser that is known but can't be chosen, which browser_choice turns
// into a refusal.
struct BrowserRow {
    std::string_view value, program, name;
};
// Each browser's program as Linux packages install it.
constexpr BrowserRow kBrowsers[] = {
    {"chrome", "google-chrome", "Google Chrome"}, {"edge", "microsoft-edge", "Microsoft Edge"},
    {"firefox", "firefox", "Firefox"},            {"brave", "brave-browser", "Brave Browser"},
    {"opera", "opera", "Opera"},                  {"safari", "", "Safari"},
};

// Takes the first of three ways that fits: a chosen browser for a web address, the target as a
// program when there are arguments, or the desktop's default opener. A browser choice has no
// effect on a target that isn't an http or https address.
Status open_target(const Json& settings, Processes& processes) {
    std::string target(trim_space(str_or_empty(settings, "target")));
    std::string args(trim_space(str_or_empty(settings, "args")));
    auto browser = browser_choice(settings);
    if (!browser) return fail(browser.error());
    if (*browser && target.size() > 6 && (target.starts_with("http://") || target.starts_with("https://"))) {
        // The address is the browser's one argument; nothing passes through a shell.
        if (!processes.spawn((*browser)->program, {target}))
            return fail(fmt::format("{} isn't on your PC. Choose another browser for this button.", (*browser)->name));
        return {};
    }
    // Text in `args` makes the target a program to start. Arguments that hold just a comment, such
    // as "# note", give no words, and the program is then started without any.
    if (!args.empty()) {
        auto words = shell_words(args);
        if (!words) return fail("the arguments have an unclosed quote");
        if (auto r = processes.spawn(target, *words); !r)
            return fail(fmt::format("could not start {}: {}", target, r.error().message()));
        return {};
    }
    if (auto r = processes.open_default(target); !r)
        return fail(fmt::format("could not open {}: {}", target, r.error().message()));
    return {};
}

// Validates the name, asks the process layer to close it, and reports failure both for an error
// and for a count of zero.
Status close_app(const Json& settings, Processes& processes) {
    auto name = app_name_check(str_or_empty(settings, "app"), "name the app this button closes");
    if (!name) return fail(name.error());
    const Json* force = json_member(settings, "force");
    // Two spellings ask for force: a boolean "force" that is true, or "how" set to "force". A
    // "force" of another type, such as the text "true", doesn't count.
    bool forced = (force && force->is_boolean() && force->get<bool>()) || str_or_empty(settings, "how") == "force";
    // Linux programs have no ".exe"; a name written with one means the same program.
    std::string program = *name;
    // The lower-case copy serves the comparison alone; the four bytes are cut from the name as
    // written, so "Code.EXE" becomes "Code". Messages below still show the full name.
    if (unicode_lower(program).ends_with(".exe")) program.resize(program.size() - 4);
    auto asked = processes.close_app(program, forced);
    if (!asked) return fail(fmt::format("could not ask {} to close: {}", *name, asked.error().message()));
    // Zero is a refusal, so a press that reached no program isn't shown as a success.
    if (*asked == 0) return fail(fmt::format("{} did not close (is it running?)", *name));
    return {};
}

// The settings are checked before the input device is opened, so a bad button fails with its own
// message whatever state the device is in.
Status use_mouse(const Json& settings, Mouse& mouse) {
    auto action = mouse_verb_check(settings);
    if (!action) return fail(action.error());
    auto input = mouse.open();
    if (!input) return fail(refused_keys(input.error()));
    // Each click is a press followed by a release, so a count of 2 sends down, up, down, up. The
    // first step that fails ends the sequence and its error is returned.
    auto click = [&](MouseButton b, int32_t times) -> Status {
        for (int32_t i = 0; i < times; ++i) {
            if (auto r = (*input)->button(b, true); !r) return r;
            if (auto r = (*input)->button(b, false); !r) return r;
        }
        return {};
    };
    Status r;
    // `count` has a different meaning in each case: signed wheel steps for Scroll, the x
    // coordinate for Move and the number of clicks for Click.
    switch (action->kind) {
        case MouseAction::Kind::Scroll: r = (*input)->wheel(action->vertical, action->count); break;
        case MouseAction::Kind::Move:
            r = (*input)->move_to(action->count, action->y);
            // Clicks after a successful move and not otherwise, since a click after a failed move
            // would land wherever the pointer happened to be.
            if (r && action->click_after) r = click(MouseButton::Left, 1);
            break;
        case MouseAction::Kind::Click: r = click(action->button, action->count); break;
    }
    if (!r) return fail("could not use the mouse: " + r.error().message());
    return {};
}

Status use_power(const Json& settings, Power& power) {
    auto action = power_verb_check(settings);
    if (!action) return fail(action.error());
    switch (*action) {
        case PowerAction::Lock: return power.lock();
        case PowerAction::Sleep: return power.sleep();
        case PowerAction::ScreenOff: return power.screen_off();
    }
    return {};
}

}  // namespace

// Reads a number given as JSON or as text. A missing, null or blank setting gives `def`, which is
// not tested against `max`; anything unreadable or out of range fails with `text`. Fractions are
// cut off, so "12.9" gives 12.
Result<uint64_t> setting_int_in_range(const Json& settings, std::string_view name, uint64_t def, uint64_t max,
                                      std::string_view text) {
    const Json* v = json_member(settings, name);
    if (!v || v->is_null()) return def;
    double number = 0;
    if (v->is_string()) {
        std::string_view t = trim_space(v->get_ref<const std::string&>());
        if (t.empty()) return def;
        // std::from_chars takes no leading plus sign, so one is removed first. A lone "+" leaves
        // nothing and is refused below.
        if (t.front() == '+') t.remove_prefix(1);
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), number);
        if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return fail(std::string(text));
    } else if (v->is_number()) {
        number = *json_as_number(*v);
    } else {
        return fail(std::string(text));
    }
    // std::from_chars also reads "inf" and "nan", and not-a-number would slip through both
    // comparisons, hence the finite test. The range is tested before the fraction is cut: with a
    // maximum of 2000, 2000.5 is refused, not lowered to 2000.
    if (!std::isfinite(number) || number < 0 || number > double(max)) return fail(std::string(text));
    return static_cast<uint64_t>(number);
}

// Stricter than setting_int_in_range: fractions are refused, so neither 3.0 nor "3.5" gives a
// value. Missing and malformed settings both give none, and the caller decides what that means.
std::optional<int64_t> setting_whole_number(const Json& settings, std::string_view name) {
    const Json* v = json_member(settings, name);
    if (!v) return std::nullopt;
    // Tested before the general integer case, which unsigned numbers satisfy too. A value above
    // the int64_t maximum gives none instead of turning negative.
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return int64_t(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    if (!v->is_string()) return std::nullopt;
    std::string_view t = trim_space(v->get_ref<const std::string&>());
    std::string_view digits = t;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    // The digits are checked before the plus sign is removed from `t`; otherwise "+-5" would
    // become "-5" and be read as a number.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    if (t.front() == '+') t.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // Digits alone can still overflow: std::from_chars reports a number beyond 64 bits as out of
    // range, and the result is none.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return value;
}

// Returns the trimmed name, which callers should use in place of the setting's own text. The
// caller supplies the message for a blank name, since closing and focusing ask for it in different
// words.
Result<std::string> app_name_check(std::string_view name, std::string_view missing_text) {
    std::string_view n = trim_space(name);
    if (n.empty()) return fail(std::string(missing_text));
    // Counts characters, not bytes, so a name in a non-Latin script gets the same room as an
    // English one.
    if (char_count(n) > 128) return fail("an app's name is at most 128 characters");
    for (size_t i = 0; i < n.size();) {
        if (!app_name_char(utf8_next(n, i)))
            return fail("an app's name has only letters, digits, spaces and . _ - ( ) + &");
    }
    return std::string(n);
}

// Compares bytes, case included, so both names must already be in the same form. With "code"
// wanted, "code" and "code-insiders" match, while "codec" doesn't, because a letter follows the
// prefix.
bool name_matches_prefix(std::string_view name, std::string_view wanted) {
    if (name == wanted) return true;
    if (name.size() <= wanted.size() || !name.starts_with(wanted)) return false;
    size_t at = wanted.size();
    return !is_alphabetic(utf8_next(name, at));
}

// Turns the "do" setting into one MouseAction that use_mouse can carry out without reading the
// settings again.
Result<MouseAction> mouse_verb_check(const Json& settings) {
    // A missing or unreadable amount counts as 3. The range is tested whatever the action, so a
    // click that carries an amount of 99 is refused as well.
    int64_t amount = setting_whole_number(settings, "amount").value_or(3);
    if (amount < 1 || amount > 50) return fail("scroll 1 to 50 steps");
    const std::string& d = str_or_empty(settings, "do");
    MouseAction a;
    auto steps = int32_t(amount);
    using K = MouseAction::Kind;
    // The fields in order are kind, button, click_after, vertical, count and y. Steps are negative
    // for up and left and positive for down and right, so scrolling up by 3 stores -3 with
    // `vertical` true.
    if (d == "click") a = {K::Click, MouseButton::Left, false, true, 1, 0};
    else if (d == "double_click") a = {K::Click, MouseButton::Left, false, true, 2, 0};
    else if (d == "right_click") a = {K::Click, MouseButton::Right, false, true, 1, 0};
    else if (d == "middle_click") a = {K::Click, MouseButton::Middle, false, true, 1, 0};
    else if (d == "move" || d == "move_click") a = {K::Move, MouseButton::Left, d == "move_click", true, 0, 0};
    else if (d == "scroll_up") a = {K::Scroll, MouseButton::Left, false, true, -steps, 0};
    else if (d == "scroll_down") a = {K::Scroll, MouseButton::Left, false, true, steps, 0};
    else if (d == "scroll_left") a = {K::Scroll, MouseButton::Left, false, false, -steps, 0};
    else if (d == "scroll_right") a = {K::Scroll, MouseButton::Left, false, false, steps, 0};
    else return fail("choose what the mouse does");
    // A move has no default point: both coordinates must be whole numbers from -20000 to 20000.
    // That range also keeps the casts to 32 bits exact.
    if (a.kind == K::Move) {
        auto x = setting_whole_number(settings, "x");
        auto y = setting_whole_number(settings, "y");
        auto in_range = [](std::optional<int64_t> v) { return v && *v >= -20000 && *v <= 20000; };
        if (!in_range(x) || !in_range(y)) return fail("give the point on the screen, x and y");
        a.count = int32_t(*x);
        a.y = int32_t(*y);
    }
    return a;
}

// There is no default, so a missing or misspelled choice never ends in locking or sleeping the PC.
Result<PowerAction> power_verb_check(const Json& settings) {
    const std::string& d = str_or_empty(settings, "do");
    if (d == "lock") return PowerAction::Lock;
    if (d == "sleep") return PowerAction::Sleep;
    if (d == "screen_off") return PowerAction::ScreenOff;
    return fail("choose lock, sleep or screens off");
}

// Kept apart from media_key_vk so that the settings check can refuse a bad name without a
// keyboard; system_verb_blocking then uses both in turn.
Result<MediaKey> media_key_check(std::string_view key) {
    if (key == "next") return MediaKey::Next;
    if (key == "previous") return MediaKey::Previous;
    if (key == "stop") return MediaKey::Stop;
    if (key == "mute") return MediaKey::Mute;
    if (key == "play_pause") return MediaKey::PlayPause;
    if (key == "volume_up") return MediaKey::VolumeUp;
    if (key == "volume_down") return MediaKey::VolumeDown;
    return fail("choose a media key");
}

uint16_t media_key_vk(MediaKey key) {
    switch (key) {
        case MediaKey::Next: return vk::MediaNext;
        case MediaKey::Previous: return vk::MediaPrev;
        case MediaKey::Stop: return vk::MediaStop;
        case MediaKey::PlayPause: return vk::MediaPlayPause;
        case MediaKey::Mute: return vk::VolumeMute;
        case MediaKey::VolumeDown: return vk::VolumeDown;
        case MediaKey::VolumeUp: return vk::VolumeUp;
    }
    return 0;
}

// Passes when the button names no app. When it does, the front app must equal it exactly, without
// the prefix rule of name_matches_prefix, and an unknown front app is a refusal. `front` is
// compared with app_name_of_path's result, so it must be in that form.
Status front_app_check(const Json& settings, const std::optional<std::string>& front) {
    const std::string* app = json_member_str(settings, "app");
    if (!app) return {};
    std::string wanted = app_name_of_path(*app);
    if (wanted.empty()) return {};
    if (front && *front == wanted) return {};
    const std::string* shown = json_member_str(settings, "app_name");
    // The message prefers the "app_name" setting and falls back to the reduced name when that is
    // missing or blank.
    std::string name = shown && !trim_space(*shown).empty() ? *shown : wanted;
    return fail(fmt::format("{} isn't in front, so nothing was pressed.", name));
}

std::optional<std::vector<std::string>> shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // Tracked apart from `word` because a word may be empty: a pair of quotes with nothing between
    // them must still give one empty argument.
    bool in_word = false;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(std::exchange(word, {}));
            in_word = false;
            ++i;
        } else if (c == '#' && !in_word) {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '\\') {
            if (i + 1 >= n) return std::nullopt;
            // A backslash before a newline joins the two lines and adds nothing. Before any other
            // character it makes that character literal, so an escaped space doesn't end the word.
            if (text[i + 1] != '\n') {
                word.push_back(text[i + 1]);
                in_word = true;
            }
            i += 2;
        } else if (c == '\'') {
            // Nothing is special between single quotes, so the closing one can be searched for
            // directly. The text is appended to the current word: a'b c'd is the single word "ab
            // cd".
            size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(text.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                char d = text[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // Inside double quotes a backslash escapes just the quote, dollar, backslash and
                // backtick. Before other characters it stays, so "C:\dir" in quotes keeps its
                // backslash.
                if (d == '\\' && i + 1 < n) {
                    char e = text[i + 1];
                    if (e == '"' || e == '$' || e == '\\' || e == '`') {
                        word.push_back(e);
                        i += 2;
                        continue;
                    }
                    // Both characters are dropped, which continues the quoted text on the next
                    // line.
                    if (e == '\n') {
                        i += 2;
                        continue;
                    }
                }
                word.push_back(d);
                ++i;
            }
            if (!closed) return std::nullopt;
            in_word = true;
        } else {
            word.push_back(c);
            in_word = true;
            ++i;
        }
    }
    // A word is pushed when a blank follows it, so the last one needs this when the text ends
    // without a blank.
    if (in_word) words.push_back(std::move(word));
    return words;
}

// Has three outcomes: an error for a browser that can't be used, an empty optional for the default
// browser, and a filled one with the program to start. Callers must test the Result first and the
// optional after it.
Result<std::optional<BrowserChoice>> browser_choice(const Json& settings) {
    const std::string& b = str_or_empty(settings, "browser");
    if (b.empty() || b == "default") return std::optional<BrowserChoice>();
    for (const auto& row : kBrowsers) {
        if (row.value != b) continue;
        if (row.program.empty()) return fail(fmt::format("{} isn't on Windows", row.name));
        return std::optional<BrowserChoice>(BrowserChoice{std::string(row.program), std::string(row.name)});
    }
    return fail(fmt::format("'{}' is not a browser this PC knows", b));
}

std::string stopped_text(std::exception_ptr e) { return blocking_failure_text(e); }

// Judges an action's settings without carrying anything out. Parsed values are thrown away here,
// and the code that runs the action parses them again. A new action needs a branch here as well as
// where it runs, or run_system_verb refuses it at its first step.
Status system_verb_check(std::string_view id, const Json& settings) {
    if (id == "deck.wait") {
        const Json* ms = json_member(settings, "ms");
        if (!ms || !json_is_uint(*ms)) return fail("a wait needs its length in ms");
        uint64_t v = *json_as_uint(*ms);
        // Both ends pass: 1 and 60000 are accepted, 0 and 60001 are refused.
        if (v < 1 || v > 60000) return fail(fmt::format("a wait is 1 ms to {} seconds", 60));
        return {};
    }
    if (id == "system.web") {
        if (auto a = web_request_verb_args(settings); !a) return fail(a.error());
        return {};
    }
    if (id == "system.open") {
        if (trim_space(str_or_empty(settings, "target")).empty()) return fail("choose what this button opens");
        if (auto b = browser_choice(settings); !b) return fail(b.error());
        // Splits the arguments now so that an unclosed quote shows up in the check, not at the
        // press.
        if (const std::string* args = json_member_str(settings, "args"); args && !shell_words(*args))
            return fail("the arguments have an unclosed quote");
        return {};
    }
    if (id == "system.keys") {
        if (auto s = key_sequence_check(settings); !s) return fail(s.error());
        return {};
    }
    if (id == "system.text") {
        const std::string* text = json_member_str(settings, "text");
        if (!text || text->empty()) return fail("type the text this button types");
        if (char_count(*text) > 2000) return fail(fmt::format("text is at most {} characters", 2000));
        // A missing "how" passes; a value that is present must be one of the two words.
        if (const std::string* how = json_member_str(settings, "how"); how && *how != "type" && *how != "paste")
            return fail("choose whether it types the text or pastes it");
        // Enter may be a boolean or the text "yes" or "no"; a number, a null or other text is
        // refused.
        if (const Json* e = json_member(settings, "enter");
            e && !e->is_boolean() && !(e->is_string() && (*e == "yes" || *e == "no")))
            return fail("choose whether it presses Enter after");
        return {};
    }
    if (id == "system.file") {
        if (auto f = file_verb_args(settings); !f) return fail(f.error());
        return {};
    }
    if (id == "system.media") {
        if (auto m = media_key_check(str_or_empty(settings, "key")); !m) return fail(m.error());
        return {};
    }
    if (id == "system.close" || id == "system.focus") {
        auto n = app_name_check(str_or_empty(settings, "app"), id == "system.close"
                                                                   ? "name the app this button closes"
                                                                   : "name the app to bring to the front");
        if (!n) return fail(n.error());
        return {};
    }
    if (id == "system.mouse") {
        if (auto m = mouse_verb_check(settings); !m) return fail(m.error());
        return {};
    }
    if (id == "system.power") {
        if (auto p = power_verb_check(settings); !p) return fail(p.error());
        return {};
    }
    if (id == "system.hotkey") {
        if (auto c = hotkey_check(str_or_empty(settings, "keys")); !c) return c;
        // Without "hold_ms" the value is 0, which lies inside the range of 0 to 2000.
        if (auto h = setting_int_in_range(settings, "hold_ms", 0, 2000, "hold the keys at most 2 seconds"); !h)
            return fail(h.error());
        return {};
    }
    if (id == "system.window") {
        if (const std::string* app = json_member_str(settings, "app"); app && !trim_space(*app).empty()) {
            // The missing-name text is empty because the blank case was ruled out just above. A
            // blank app is allowed here and goes on to the window check.
            if (auto n = app_name_check(*app, ""); !n) return fail(n.error());
        }
        return window_verb_check(settings);
    }
    if (id == "system.notify") {
        if (auto p = popup_verb_args(settings); !p) return fail(p.error());
        return {};
    }
    if (id == "system.hold_keys") {
        if (auto c = hotkey_check(str_or_empty(settings, "keys")); !c) return c;
        return {};
    }
    return fail(not_ours(id));
}

// Asks the window system once, then watches which app is in front, since the request alone doesn't
// prove that the window came forward. It sleeps between looks, so it belongs on a blocking thread.
Status app_bring_to_front(std::string_view name, WindowSystem& windows) {
    std::string wanted = app_name_of_path(name);
    auto in_front = [&] {
        auto front = front_app_now(windows);
        return front && name_matches_prefix(front->id, wanted);
    };
    // An app already in front needs no request and no wait.
    if (in_front()) return {};
    if (!window_bring_to_front(wanted, windows))
        return fail(fmt::format("{} isn't open on your PC. Open it, then try again.", name));
    // Up to 30 looks with 50 ms before each make about 1.5 seconds of waiting before it gives up.
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (in_front()) return {};
    }
    return fail(fmt::format("{} didn't come to the front. Click it once on your PC, then try again.", name));
}

Status open_web_page(std::string_view address, Processes& processes) {
    if (address.size() < 8 || !address.starts_with("https://")) return fail(fmt::format("not a web page: {}", address));
    if (auto r = processes.open_default(std::string(address)); !r)
        return fail("could not open your browser: " + r.error().message());
    return {};
}

// Runs on the blocking pool, since these steps may sleep or wait for the desktop. Web, file, popup
// and held-key actions have their own branches in run_system_verb and have none here, so their ids
// would end in the refusal at the bottom.
Status system_verb_blocking(const std::string& id, const Json& settings, PcDeps& deps) {
    Desktop& d = deps.desktop;
    if (id == "system.open") return open_target(settings, *d.processes);
    if (id == "system.keys") return keys_step(*d.keyboard, settings);
    if (id == "system.text") return text_step(*d.keyboard, d.clipboard, deps.paste, settings);
    if (id == "system.hotkey") return hotkey_step(*d.keyboard, settings);
    if (id == "system.window") return window_place_run(settings, *d.windows);
    if (id == "system.power") return use_power(settings, *d.power);
    if (id == "system.media") {
        auto key = media_key_check(str_or_empty(settings, "key"));
        if (!key) return fail(key.error());
        // The keyboard takes key codes, so the checked name goes through media_key_vk first. The
        // last argument is a hold time of 0.
        return keys_press_release(*d.keyboard, {vk_key(media_key_vk(*key))}, 0);
    }
    if (id == "system.close") return close_app(settings, *d.processes);
    if (id == "system.focus") {
        auto name = app_name_check(str_or_empty(settings, "app"), "name the app to bring to the front");
        if (!name) return fail(name.error());
        return app_bring_to_front(*name, *d.windows);
    }
    if (id == "system.mouse") return use_mouse(settings, *d.mouse);
    return fail(not_ours(id));
}

namespace {

// Counted in characters and applied to web answers; text read from a file is not cut by this
// limit.
constexpr size_t kKeptAnswerChars = 200;

// Keeps what a step read in "text.{name}": false once the host's last save
// of the saved values was made, the refusal when the saved variables have
// no room for it (either way the value is left as it was).
Result<bool> answer_keep(SharedState& state, std::string_view name, Json value) {
    // The closed flag is tested and the value stored under one hold of the lock, so the last save
    // can't fall between them and miss a value reported as kept.
    return state.with([&](StateTree& t) -> Result<bool> {
        if (t.saved_values_closed) return false;
        auto stored = user_key_store(t, "text." + std::string(name), std::move(value));
        if (!stored) return std::unexpected(std::move(stored.error()));
        return true;
    });
}

// "system.web": the body's placeholders filled in the body's own form, then
// either the status line judged, or a JSON answer's value kept in
// "text.{save}"; 5 seconds in all.
asio::awaitable<Status> web_verb_run(Json settings, std::shared_ptr<SharedState> state, TlsConfigSource tls) {
    auto args = web_request_verb_args(settings);
    if (!args) co_return fail(args.error());
    // Filled before the request is built, so a placeholder that can't be filled means nothing is
    // sent.
    auto filled = action_text_fill(args->body, *state, web_body_form(*args));
    if (!filled) co_return fail(filled.error());
    args->body = *filled;
    const std::string late = fmt::format("{} did not answer within {} seconds", args->host, kWebVerbSeconds);
    const auto limit = std::chrono::seconds(kWebVerbSeconds);
    // Without a name to save under, the answer's body isn't needed and the simpler send judges the
    // outcome.
    if (!args->save) {
        auto send = system_web_send_within(*args, limit, std::move(tls));
        std::optional<Status> sent = co_await std::move(send);
        if (!sent) co_return fail(late);
        co_return *sent;
    }
    WebJsonRequest req;
    req.method = args->method;
    req.address = std::string(trim_space(str_or_empty(settings, "url")));
    req.headers = args->headers;
    req.body = args->body.empty() ? WebBody::none() : WebBody::of_text(args->body);
    auto ex = co_await asio::this_coro::executor;
    // The abort handle and the timed run share one strand, so their handlers don't run at the same
    // time.
    auto strand = asio::make_strand(ex);
    // Nothing to close from here: the request's own limit closes its socket.
    auto abort = std::make_shared<net::AttemptAbort>(strand);
    auto ask = webjson_request(std::move(req), std::move(tls));
    auto within = net::run_within(strand, abort, limit, std::move(ask));
    // There are two layers to unpack: an empty optional means the time limit passed, and an error
    // inside it means the request itself failed. The order of the tests below matters, as the
    // inner one reads through the optional.
    std::optional<Result<WebJsonAnswer>> answer = co_await std::move(within);
    if (!answer) co_return fail(late);
    if (!*answer) co_return fail(answer->error());
    const WebJsonAnswer& got = **answer;
    // Redirect codes count as answers too: 304 passes, while 404 is reported with its number.
    if (got.status < 200 || got.status > 399) co_return fail(fmt::format("{} answered {}", args->host, got.status));
    const Json* found = json_path_get(got.value, args->json_path);
    // A path that leads nowhere and a value with no text form both end up without text and share
    // the refusal below.
    std::optional<std::string> text = found ? json_value_text(*found) : std::nullopt;
    if (!text) {
        // An empty path gets its own message, because the other one would end with no place named.
        if (args->json_path.empty()) co_return fail(fmt::format("{} answered with nothing to keep.", args->host));
        co_return fail(fmt::format("{}'s answer has nothing at {}.", args->host, args->json_path));
    }
    std::string kept(take_chars(*text, kKeptAnswerChars));
    Result<bool> kept_it = answer_keep(*state, *args->save, Json(std::move(kept)));
    if (!kept_it) co_return fail(std::move(kept_it.error()));
    if (!*kept_it)
        co_return fail(fmt::format("{} answered, but the host was stopping, so its answer wasn't kept.", args->host));
    co_return Status{};
}

}  // namespace

// GCC 12 destroys temporaries that live across a co_await twice, so each
// wait below awaits a named awaitable made in a statement of its own.
asio::awaitable<Status> run_system_verb(std::string id, Json settings, std::shared_ptr<SharedState> state,
                                        PcRuntime rt) {
    // Checked before any job is posted, so bad settings take no pool thread and press nothing.
    if (auto c = system_verb_check(id, settings); !c) co_return c;
    // A shared copy that the jobs capture, so the desktop objects outlive a job even if the
    // runtime is replaced meanwhile.
    std::shared_ptr<PcDeps> deps = rt.deps;
    if (id == "system.web") {
        auto sent = web_verb_run(settings, state, rt.tls);
        Status r = co_await std::move(sent);
        co_return r;
    }
    if (id == "system.file") {
        auto step = file_verb_args(settings);
        if (!step) co_return fail(step.error());
        // Placeholders are filled here from the shared state, and the job gets finished text and
        // never touches the state.
        auto filled = action_text_fill(step->text, *state, file_fill_form(*step));
        if (!filled) co_return fail(filled.error());
        // The error means the file step failed; a success with an empty optional means it read
        // nothing that needs keeping, and "text." is left alone.
        Result<std::optional<std::string>> read;
        try {
            auto job = rt.pool->run([s = *step, f = *filled] { return file_step_run(s, f); });
            read = co_await std::move(job);
        } catch (...) {
            co_return fail("the file step stopped: " + stopped_text(std::current_exception()));
        }
        if (!read) co_return fail(read.error());
        if (*read) {
            Result<bool> kept_it = answer_keep(*state, step->save, Json(**read));
            if (!kept_it) co_return fail(std::move(kept_it.error()));
            if (!*kept_it) co_return fail("the file was read, but the host was stopping, so what it holds wasn't kept.");
        }
        co_return Status{};
    }
    if (id == "system.notify") {
        auto args = popup_verb_args(settings);
        if (!args) co_return fail(args.error());
        auto title = action_text_fill(args->title, *state);
        if (!title) co_return fail(title.error());
        auto text = action_text_fill(args->text, *state);
        if (!text) co_return fail(text.error());
        Status shown;
        try {
            // The title and text are copied into the job, so it doesn't depend on this coroutine's
            // locals.
            auto job = rt.pool->run([deps, t = *title, x = *text] {
                return popup_thread_spawn(*deps->popups, deps->desktop.notifier, t, x);
            });
            shown = co_await std::move(job);
        } catch (...) {
            co_return fail("the popup stopped: " + stopped_text(std::current_exception()));
        }
        if (!shown) co_return fail("the popup stopped: " + shown.error().message());
        co_return Status{};
    }
    if (id == "system.hold_keys") {
        const std::string* keys = json_member_str(settings, "keys");
        // Passes false for `keep_down`, unlike hold_keys_for_tile, and makes no entry in
        // hub.held_keys, so there is nothing for let_go to find afterwards.
        auto job = hold_down(keys ? *keys : std::string(), false, rt);
        Status held = co_await std::move(job);
        co_return held;
    }
    Status result;
    try {
        // The front-app test of "system.keys" asks the window system too, so
        // it runs on the blocking thread before the keys.
        auto job = rt.pool->run([id, settings, deps]() -> Status {
            // The test and the key presses share one job, so no queueing comes between them in
            // which another app could move to the front.
            if (id == "system.keys") {
                auto front = front_app_now(*deps->desktop.windows);
                std::optional<std::string> front_id;
                if (front) front_id = front->id;
                if (auto c = front_app_check(settings, front_id); !c) return c;
            }
            return system_verb_blocking(id, settings, *deps);
        });
        result = co_await std::move(job);
    } catch (...) {
        co_return fail("the PC action stopped: " + stopped_text(std::current_exception()));
    }
    co_return result;
}

// Parses the chord before going to the pool, so a text that is no chord presses nothing. An
// exception from the job becomes a failed Status, which lets callers undo their bookkeeping in one
// place.
asio::awaitable<Status> hold_down(std::string keys, bool keep_down, PcRuntime rt) {
    auto chord = hotkey_parse(keys);
    if (!chord) co_return fail(chord.error());
    Status r;
    try {
        auto job = rt.pool->run([deps = rt.deps, c = *chord, keep_down] {
            return hold_down_blocking(*deps->desktop.keyboard, c, keep_down);
        });
        r = co_await std::move(job);
    } catch (...) {
        r = fail("the PC action stopped: " + stopped_text(std::current_exception()));
    }
    co_return r;
}

namespace {

// Returns a copy, so the table's lock is free again before anyone uses the keyboard.
std::optional<std::string> held_entry(IntegrationHub& hub, const std::string& tile) {
    return hub.held_keys.with([&](auto& table) -> std::optional<std::string> {
        auto it = table.find(tile);
        if (it == table.end()) return std::nullopt;
        return it->second;
    });
}

void log_stuck(const std::string& tile, const Error& e) {
    log_line("surface", fmt::format("'{}' could not let its keys go: {}", log_escape(tile), e.message()));
}

// Lets go of a held chord on this (blocking) thread.
Status release_held(Keyboard& keyboard, const std::string& keys) {
    auto chord = hotkey_parse(keys);
    if (!chord) return fail(chord.error());
    return let_go_blocking(keyboard, *chord);
}

// Declared early because settle_release's reconnect hook calls it, while its own body needs
// forget_released.
void retry_stuck(IntegrationHub& hub);

// Keys that are up take their entry with them, unless a new press has put
// other keys there meanwhile.
void forget_released(IntegrationHub& hub, const std::string& tile, const std::optional<std::string>& keys) {
    if (keys)
        hub.held_keys.with([&](auto& table) {
            // The text is compared because a new press may have come during the release: if
            // "ctrl+a" was let go and the tile now holds "ctrl+b", the entry must stay.
            if (auto it = table.find(tile); it != table.end() && it->second == *keys) table.erase(it);
        });
    StuckKeys& stuck = *hub.pc->deps->stuck;
    std::lock_guard hold(stuck.mutex);
    // Cleared even when `keys` is empty, which is how a tile without an entry leaves the stuck
    // set.
    stuck.tiles.erase(tile);
}

// After a release of `keys` for `tile`: keys that are up take their entry
// with them; keys that stayed down keep it, are logged the first time, and
// are tried again once the input layer has its display back.
void settle_release(const std::shared_ptr<IntegrationHub>& hub, const std::string& tile, const std::string& keys,
                    const Status& released) {
    if (released) {
        forget_released(*hub, tile, keys);
        return;
    }
    StuckKeys& stuck = *hub->pc->deps->stuck;
    bool first;
    {
        std::lock_guard hold(stuck.mutex);
        // insert reports whether the tile was new to the set; that answer decides both the single
        // log line and the single hook for this tile.
        first = stuck.tiles.insert(tile).second;
    }
    if (!first) return;
    log_stuck(tile, released.error());
    // The hook runs on the input layer's thread, which must never hold the
    // hub: were its hold the last one, the hub (and that thread's own input
    // layer) would be torn down on it. It hands the releases to the pool
    // the hub has then.
    std::weak_ptr<IntegrationHub> weak_hub = hub;
    // The hook holds the stuck set strongly and the hub weakly, so it can find the pool without
    // keeping the hub alive.
    hub->pc->deps->desktop.keyboard->on_reconnect([weak_hub, stuck = hub->pc->deps->stuck] {
        // Declared outside the locked block, so if this turns out to be the pool's last owner, it
        // isn't destroyed while the mutex is held.
        std::shared_ptr<BlockingPool> pool;
        {
            std::lock_guard hold(stuck->mutex);
            pool = stuck->pool.lock();
        }
        if (pool)
            pool->post([weak_hub] {
                // The hub is locked on the pool's thread; if it is already gone, there is nothing
                // left to retry.
                if (auto h = weak_hub.lock()) retry_stuck(*h);
            });
    });
}

// Tries every stuck tile's keys again; on a blocking thread.
void retry_stuck(IntegrationHub& hub) {
    if (!hub.pc) return;
    StuckKeys& stuck = *hub.pc->deps->stuck;
    std::set<std::string, std::less<>> tiles;
    {
        std::lock_guard hold(stuck.mutex);
        // Works from a copy, since forget_released takes the same mutex and would deadlock if it
        // were still held in the loop.
        tiles = stuck.tiles;
    }
    for (const std::string& tile : tiles) {
        std::optional<std::string> keys = held_entry(hub, tile);
        // A stuck tile whose entry has gone counts as released, so its mark is removed without
        // touching the keyboard or the log.
        Status released = keys ? release_held(*hub.pc->deps->desktop.keyboard, *keys) : Status{};
        // Still down: logged already, and tried again at the next reconnect.
        if (!released) continue;
        forget_released(hub, tile, keys);
        if (keys) log_line("surface", fmt::format("'{}' let its keys go once the display was back", log_escape(tile)));
    }
}

}  // namespace

// Connects the hub to this PC's runtime. The pool is recorded for the reconnect hook first, then
// hub.pc is set for held keys and the runner for all other verbs.
void pc_install(IntegrationHub& hub, PcRuntime rt) {
    if (rt.deps) {
        std::lock_guard hold(rt.deps->stuck->mutex);
        rt.deps->stuck->pool = rt.pool;
    }
    hub.pc = std::make_shared<const PcRuntime>(rt);
    // Not a coroutine itself: it hands back the runner's awaitable.
    hub.system_verbs = [rt](std::shared_ptr<IntegrationHub> h, std::string id, Json settings) {
        // Hands on the state and not the hub, so a verb that is still running doesn't keep the hub
        // alive through this call.
        return run_system_verb(std::move(id), std::move(settings), h->state, rt);
    };
}

asio::awaitable<Status> hold_keys_for_tile(std::shared_ptr<IntegrationHub> hub, std::string tile, std::string keys) {
    if (!hub->pc) co_return fail(not_runnable_text("system.hold_keys"));
    // The entry goes in before the keys go down, so a release that arrives during the press finds
    // something to let go.
    bool inserted = hub->held_keys.with([&](auto& table) { return table.emplace(tile, keys).second; });
    if (!inserted) co_return Status{};  // held already: not pressed a second time
    auto job = hold_down(keys, true, *hub->pc);
    Status r = co_await std::move(job);
    // A failed press takes its entry back; otherwise the tile would look held and its next press
    // would do nothing.
    if (!r) hub->held_keys.with([&](auto& table) { table.erase(tile); });
    co_return r;
}

// The entry stays in the table while the keys are let go: a release that
// fails leaves it there, so the keys are tried again rather than forgotten
// while they are still down.
asio::awaitable<void> let_go(std::shared_ptr<IntegrationHub> hub, std::string tile) {
    std::optional<std::string> keys = held_entry(*hub, tile);
    // A tile that holds nothing is normal here, for instance when a second release arrives after
    // the first.
    if (!keys || !hub->pc) co_return;
    if (auto chord = hotkey_parse(*keys); !chord) {
        // Nothing was pressed for a text that is no chord.
        hub->held_keys.with([&](auto& table) { table.erase(tile); });
        log_stuck(tile, chord.error());
        co_return;
    }
    Status r;
    try {
        // The job gets copies of the dependencies and the key text, so it needs neither the table
        // nor its lock while it talks to the keyboard.
        auto job = hub->pc->pool->run([deps = hub->pc->deps, k = *keys] { return release_held(*deps->desktop.keyboard, k); });
        r = co_await std::move(job);
    } catch (...) {
        r = fail("the PC action stopped: " + stopped_text(std::current_exception()));
    }
    // Reached after success, failure and exception alike, so the entry and the stuck mark are
    // settled in one place.
    settle_release(hub, tile, *keys, r);
}

// Lets go of every held chord on the calling thread and returns when done, with the keyboard's own
// wait limited by kLetGoAtEndLimit.
void let_go_all(IntegrationHub& hub) {
    // Takes the whole table and leaves an empty one under a single hold, so a let_go that comes
    // later finds no entry and returns at once.
    auto held = hub.held_keys.with([](auto& table) { return std::exchange(table, {}); });
    if (!hub.pc) return;
    // Everything the input layer holds goes at once, and the host waits for
    // the desktop to have it; the tiles' own releases then find the keys up
    // (or a display that does not answer, which fails them at once).
    hub.pc->deps->desktop.keyboard->release_all(std::chrono::steady_clock::now() + kLetGoAtEndLimit);
    StuckKeys& stuck = *hub.pc->deps->stuck;
    for (auto& [tile, keys] : held) {
        Status r = release_held(*hub.pc->deps->desktop.keyboard, keys);
        // Locked after the release, so the mutex isn't held while the keyboard is being waited
        // for.
        std::lock_guard hold(stuck.mutex);
        // A tile logged already is not logged again.
        bool logged = stuck.tiles.erase(tile) > 0;
        if (!r && !logged) log_stuck(tile, r.error());
    }
}

}  // namespace morvik
