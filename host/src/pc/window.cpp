/*
 * Puts a window into a named place on a chosen screen. window_verb_check judges the settings, and
 * window_place_run passes them to place_window, which finds the window, picks the screen and moves
 * the window to the rectangle from window_place_rect. Screen numbers follow the order set by
 * screens_in_order, so that sort must run before a number is looked up. Results of the move,
 * minimize, maximize and restore calls are dropped, so success means the window was asked, not
 * that it obeyed. Nothing is remembered between calls.
 */
#include "pc/window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "pc/front.hpp"
#include "pc/system.hpp"

namespace morvik {

namespace {

// The names window_verb_check accepts. The last three are handled by place_window itself and the
// other 14 by window_place_rect, so a new name needs a branch in one of them as well.
constexpr std::array<std::string_view, 17> kPlaces{
    "left",          "right",      "top",          "bottom",          "top_left",         "top_right",
    "bottom_left",   "bottom_right", "left_third", "center_third",    "right_third",      "left_two_thirds",
    "right_two_thirds", "fill",    "maximize",     "minimize",        "restore"};

// Floating point to a 32-bit integer: the nearest limit past the range, 0 for
// a value that is not a number.
int32_t saturate(double v) {
    // Tested first because NaN fails both comparisons below, and casting it or an out-of-range
    // value to an integer is undefined.
    if (std::isnan(v)) return 0;
    if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int32_t round_whole(double v) { return saturate(std::round(v)); }

}  // namespace

// Takes a number or a text of digits. Negative, fractional, overflowing or unreadable input gives
// 0, the value for the window's own screen: " +2 " is 2, while "2a" is 0.
uint64_t screen_setting(const Json& settings) {
    const Json* s = json_member(settings, "screen");
    if (!s) return 0;
    if (s->is_number_unsigned()) return s->get<uint64_t>();
    if (s->is_number_integer()) {
        int64_t v = s->get<int64_t>();
        return v < 0 ? 0 : uint64_t(v);
    }
    if (!s->is_string()) return 0;
    std::string_view t = trim_space(s->get_ref<const std::string&>());
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return 0;
    uint64_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return 0;
        uint64_t digit = uint64_t(c - '0');
        // Tests whether value * 10 + digit would pass the limit without computing it, since the
        // unsigned sum would wrap around silently.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

Status window_verb_check(const Json& settings) {
    const std::string* place = json_member_str(settings, "place");
    if (!place || std::find(kPlaces.begin(), kPlaces.end(), *place) == kPlaces.end())
        return fail("choose where the window goes");
    // Only the fixed limit is checked here; whether that screen is connected is found out in
    // place_window.
    if (screen_setting(settings) > 8) return fail("a screen is 1 to 8, or 0 for the one it is on");
    return {};
}

Status window_place_run(const Json& settings, WindowSystem& windows) {
    const std::string* app = json_member_str(settings, "app");
    const std::string* place = json_member_str(settings, "place");
    return place_window(app ? trim_space(*app) : std::string_view(), place ? trim_space(*place) : std::string_view(),
                        screen_setting(settings), windows);
}

void screens_in_order(std::vector<WorkArea>& screens) {
    // The primary screen comes first, then the rest from left to right and top to bottom. With the
    // primary at x 0 and others at -1920 and 1920, screen 2 is the one at -1920.
    std::stable_sort(screens.begin(), screens.end(), [](const WorkArea& a, const WorkArea& b) {
        if (a.primary != b.primary) return a.primary;
        if (a.x != b.x) return a.x < b.x;
        return a.y < b.y;
    });
}

std::optional<ScreenRect> window_place_rect(std::string_view place, const WorkArea& a) {
    const double X = a.x, Y = a.y, W = a.w, H = a.h;
    // Fractions are kept until the final rounding, and right-hand parts take what remains of the
    // width. On a width of 1366, right_third starts at 910.67 and is 455.33 wide, which rounds to
    // 911 and 455 and ends exactly at 1366.
    const double third = W / 3, two = third * 2;
    double x, y, w, h;
    if (place == "left") x = X, y = Y, w = W * 0.5, h = H;
    else if (place == "right") x = X + W * 0.5, y = Y, w = W - W * 0.5, h = H;
    else if (place == "top") x = X, y = Y, w = W, h = H * 0.5;
    else if (place == "bottom") x = X, y = Y + H * 0.5, w = W, h = H - H * 0.5;
    else if (place == "top_left") x = X, y = Y, w = W * 0.5, h = H * 0.5;
    else if (place == "top_right") x = X + W * 0.5, y = Y, w = W - W * 0.5, h = H * 0.5;
    else if (place == "bottom_left") x = X, y = Y + H * 0.5, w = W * 0.5, h = H - H * 0.5;
    else if (place == "bottom_right") x = X + W * 0.5, y = Y + H * 0.5, w = W - W * 0.5, h = H - H * 0.5;
    else if (place == "left_third") x = X, y = Y, w = third, h = H;
    else if (place == "center_third") x = X + third, y = Y, w = third, h = H;
    else if (place == "right_third") x = X + two, y = Y, w = W - two, h = H;
    else if (place == "left_two_thirds") x = X, y = Y, w = two, h = H;
    else if (place == "right_two_thirds") x = X + third, y = Y, w = W - third, h = H;
    else if (place == "fill") x = X, y = Y, w = W, h = H;
    else return std::nullopt;
    return ScreenRect{round_whole(x), round_whole(y), round_whole(w), round_whole(h)};
}

// Gives one window: the first in the system's list whose program name matches `wanted`. A list
// that can't be read counts as no match.
std::optional<TopWindow> top_windows(std::string_view wanted, WindowSystem& windows) {
    auto list = windows.top_windows();
    if (!list) return std::nullopt;
    for (const TopWindow& w : *list) {
        // Without a program file there is no name to compare.
        if (w.exe.empty() || !w.exe.has_filename()) continue;
        if (name_matches_prefix(app_name_of_path(w.exe.filename().string()), wanted)) return w;
    }
    return std::nullopt;
}

std::optional<TopWindow> window_bring_to_front(std::string_view wanted, WindowSystem& windows) {
    auto w = top_windows(wanted, windows);
    if (!w) return std::nullopt;
    // Restored first, so that it is not a minimized window that gets activated. The window is
    // returned even if either call fails.
    if (windows.is_minimized(w->id)) (void)windows.restore(w->id);
    (void)windows.activate(w->id);
    return w;
}

Status place_window(std::string_view app, std::string_view place, uint64_t screen, WindowSystem& windows) {
    uint64_t id = 0;
    if (!app.empty()) {
        // Shortened by the same function as the names in the window list, so both sides are
        // compared in one form.
        auto w = top_windows(app_name_of_path(app), windows);
        if (!w) return fail(fmt::format("{} isn't open on your PC. Open it, then try again.", app));
        id = w->id;
    } else {
        auto front = windows.foreground();
        if (!front) return fail(front.error());
        // Two separate cases: the question itself failed above, or it was answered with no window.
        if (!*front) return fail("No window is in front on your PC.");
        id = (*front)->id;
    }
    // These two need neither a screen nor a rectangle, so they leave before either is asked for.
    if (place == "minimize") return (void)windows.minimize(id), Status{};
    if (place == "restore") return (void)windows.restore(id), Status{};

    ScreenRect r = windows.window_rect(id).value_or(ScreenRect{});
    std::vector<WorkArea> screens = windows.screens().value_or(std::vector<WorkArea>{});
    screens_in_order(screens);
    const WorkArea* chosen = nullptr;
    if (screen >= 1) {
        if (screen > screens.size()) return fail(fmt::format("Your PC has no screen {} now.", screen));
        chosen = &screens[screen - 1];
    } else {
        if (screens.empty()) return fail("Your PC has no screen 0 now.");
        // The window belongs to the screen that holds its centre. At x 1800 with width 400 the
        // centre is 2000, so it counts to a screen that starts at 1920. The far edges are
        // excluded, so neighbouring screens don't both claim a point on their border.
        double cx = r.x + double(r.width) * 0.5, cy = r.y + double(r.height) * 0.5;
        for (const WorkArea& s : screens) {
            if (s.x <= cx && cx < s.x + s.w && s.y <= cy && cy < s.y + s.h) {
                chosen = &s;
                break;
            }
        }
        // A centre outside every work area falls to the first screen in the sorted order.
        if (!chosen) chosen = &screens.front();
    }
    // Must come before the window is measured below, so that the borders are taken from its normal
    // state.
    if (windows.is_minimized(id) || windows.is_maximized(id)) (void)windows.restore(id);
    // A window is maximized on the screen it is on, so it is first moved to the chosen one at half
    // size.
    if (place == "maximize") {
        (void)windows.move_resize(id, ScreenRect{saturate(chosen->x), saturate(chosen->y), saturate(chosen->w * 0.5),
                                                 saturate(chosen->h * 0.5)});
        (void)windows.maximize(id);
        return {};
    }
    auto rect = window_place_rect(place, *chosen);
    if (!rect) return fail("no such place");
    // The drawn frame, not an invisible resize border, lands on the rectangle.
    ScreenRect now = windows.window_rect(id).value_or(ScreenRect{});
    // Widths of the invisible border on each side; they stay 0 if the frame can't be read. A
    // window at x 100, 816 wide, with its frame at 108, 800 wide, has 8 left and right. For a
    // target at x 0, 960 wide, it is moved to -8 with width 976.
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    if (auto frame = windows.visible_frame(id)) {
        left = frame->x - now.x;
        top = frame->y - now.y;
        right = (now.x + now.width) - (frame->x + frame->width);
        bottom = (now.y + now.height) - (frame->y + frame->height);
    }
    (void)windows.move_resize(id, ScreenRect{rect->x - left, rect->y - top, rect->width + left + right,
                                             rect->height + top + bottom});
    return {};
}

}  // namespace morvik
