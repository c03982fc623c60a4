#pragma once
// The error of every integration verb. It is shown to the user as a whole
// sentence (`display`), and its cause decides which sentence: a plain message,
// an item of the application that is gone (a stale target, carrying the item's
// name), a Meld Studio too old for the verb, or a system error.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace morvik {

// What kind of item a stale target is.
enum class StaleKind {
    Obs,
    Meld,
    Streamlabs,
    Firebot,
    Mixitup,
    Vmix,
    Light,
    Soundboard,
    MidiPort,
    Vts,
    Sound,  // a PC sound device or app
};

class VerbError {
public:
    enum class Cause { Message, Stale, MeldTooOld, System };

    // A plain message, shown as written.
    static VerbError message(std::string text);
    // An item the step names that the application no longer has. For VTube
    // Studio, `not_on_model` tells a hotkey or expression that is not on the
    // loaded model from a model that is gone.
    static VerbError stale(StaleKind kind, std::string name, bool not_on_model = false);
    static VerbError meld_too_old();
    // An operating-system, socket or file error: its description and the
    // descriptions of its causes.
    static VerbError system(std::string description, std::vector<std::string> causes = {});
    static VerbError system(const Error& e);

    Cause cause() const noexcept { return cause_; }
    StaleKind stale_kind() const noexcept { return kind_; }
    bool not_on_model() const noexcept { return not_on_model_; }
    // The message, the stale item's name, or the system error's description.
    const std::string& text() const noexcept { return text_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }

    // The error as one text: the message, the stale target's sentence, the
    // Meld Studio sentence or the system error's description.
    std::string display() const;
    // `display` followed by the texts of its causes, each after ": ".
    std::string log_text() const;

    bool operator==(const VerbError&) const = default;

private:
    Cause cause_ = Cause::Message;
    StaleKind kind_ = StaleKind::Obs;
    bool not_on_model_ = false;
    std::string text_;
    std::vector<std::string> causes_;
};

// The name a stale target carries: the "name" setting trimmed when it is a
// non-empty text; else the setting under `key`, trimmed, when it is a text;
// else the empty text.
std::string verb_arg_name(const Json& settings, std::string_view key);

// A message error holding a copy of the text.
VerbError error_from_text(std::string_view text);

// The sentence of a stale target: the item's name (control characters
// removed, cut to 60 characters) and the kind's own words.
std::string stale_target_text(StaleKind kind, std::string_view name, bool not_on_model = false);

inline constexpr std::string_view kMeldTooOldText =
    "This Meld Studio can't do that yet. Update Meld Studio on your PC.";

}  // namespace morvik
