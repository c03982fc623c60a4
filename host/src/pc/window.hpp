#pragma once
// "system.window": a window placed on a half, a quarter, a third or two
// thirds of a screen's work area, or maximised, minimised or restored; and
// the search for an app's window that bringing it to the front uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/desktop.hpp"

namespace morvik {

Status window_verb_check(const Json& settings);
uint64_t screen_setting(const Json& settings);
Status window_place_run(const Json& settings, WindowSystem& windows);
Status place_window(std::string_view app, std::string_view place, uint64_t screen, WindowSystem& windows);
std::optional<ScreenRect> window_place_rect(std::string_view place, const WorkArea& area);
// Primary first, then by left edge, then by top edge.
void screens_in_order(std::vector<WorkArea>& screens);
// The first window of the app, front first.
std::optional<TopWindow> top_windows(std::string_view wanted, WindowSystem& windows);
// Finds, restores and raises the app's window; none when it has none.
std::optional<TopWindow> window_bring_to_front(std::string_view wanted, WindowSystem& windows);

}  // namespace morvik
