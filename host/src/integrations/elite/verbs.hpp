#pragma once
// "elite.press": the 25 controls a button can press in Elite Dangerous, the
// check, the texts, and the press itself, only while the game is in front.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/front_state.hpp"
#include "hub/verb_families.hpp"
#include "integrations/elite/bindings.hpp"
#include "integrations/elite/keys.hpp"

namespace morvik {

struct EliteControl {
    std::string_view id;
    std::string_view binding;  // the element name in the binding file
    std::string_view label;
    std::string_view state;  // the "elite." flag that shows it; empty for none
    std::string_view group;
};

inline constexpr std::string_view kEliteNotInFrontText = "Elite Dangerous isn't in front, so nothing was pressed.";
inline constexpr std::string_view kEliteNotHereText = "Elite Dangerous isn't on this PC.";
inline constexpr std::string_view kEliteNoBindingsText =
    "Save your controls in Elite (Options, Controls), so Morvik Deck can read your keys.";
// How long the bound keys stay down.
inline constexpr uint64_t kEliteHoldMs = 80;

std::span<const EliteControl> elite_controls();
const EliteControl* elite_control(std::string_view id);

std::optional<std::string> elite_verb_check(std::string_view id, const Json& settings);
// The keys, or the failure's sentence with the control's label.
std::variant<EliteKeys, std::string> elite_binding_error_text(const EliteBinding& binding, std::string_view label);
// None when the app in front is the game, else the not-in-front text.
std::optional<std::string> elite_front_check(const std::optional<FrontApp>& front);

// The whole verb, with the folders given (the row reads them from the
// environment).
boost::asio::awaitable<VerbResult> elite_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings,
                                                  std::optional<ElitePaths> paths);

void elite_verb_family(VerbFamilyTable& table);

}  // namespace morvik
