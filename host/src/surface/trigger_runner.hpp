#pragma once
// Runs the action list one control holds for one trigger and says how it
// went. This is where each action of a press goes to what performs it: page
// moves to the pressing surface, held keys to the key holder, router verbs to
// their integration, the PC's own verbs to PC control, and everything else
// to the engine link. Logic and variable steps run inside the steps engine.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "hub/hub.hpp"
#include "router/logic.hpp"

namespace morvik {

struct CompiledPage;
struct StepList;

inline constexpr std::string_view kPcFailedText =
    "Your PC couldn't do that. Check the button in Morvik Deck on your PC.";
inline constexpr std::string_view kNotOnPageText = "This button isn't on this page anymore.";

// Moves the pressing surface for a page-move verb: none on success, else the
// user's failure text.
using PageMover = std::function<std::optional<std::string>(std::string_view verb, const Json& settings)>;
// Holds a tile's keys down unless it holds them already.
using KeyHolder = std::function<boost::asio::awaitable<Status>(HubHandle hub, std::string tile, std::string keys)>;

struct RunContext {
    HubHandle hub;
    std::shared_ptr<const CompiledPage> page;
    std::string control;
    std::string trigger;
    PageMover page_mover;
    KeyHolder hold_keys;  // unset: "system.hold_keys" cannot run here
    // The control's list for the trigger, already read into steps; none:
    // read from the page.
    std::shared_ptr<const StepList> program;
};

namespace outcome {
struct Done {};
struct Failed {
    std::string text;
};
// Every step ran; `sent`, the step that sent the request (by its action and
// place), awaits Morvik's answer to it.
struct AwaitingAnswer {
    std::string request_id;
    AnswerReceiver<Json> answer;
    StepCut sent;
};
// Every step ran; `sent`, the last action, awaits its app's confirmation.
struct Unfinished {
    AnswerReceiver<Json> answer;
    StepCut sent;
};
struct NothingToRun {};
}  // namespace outcome

using TriggerOutcome = std::variant<outcome::Done, outcome::Failed, outcome::AwaitingAnswer, outcome::Unfinished,
                                    outcome::NothingToRun>;

boost::asio::awaitable<TriggerOutcome> run_trigger_actions(RunContext ctx);

// Takes the awaited answer of an engine request out of the hub's table.
std::optional<AnswerReceiver<Json>> pending_request_take(IntegrationHub& hub, std::string_view id);

}  // namespace morvik
