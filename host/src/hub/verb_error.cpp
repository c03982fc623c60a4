/*
 * Builds the errors that integration verbs return and turns them into text. Each factory fills
 * only the fields its cause uses and leaves the others at their defaults, so the defaulted
 * equality compares what the errors really carry. Wording comes late: a stale error stores the
 * bare item name, and display() puts the sentence around it when asked.
 */
#include "hub/verb_error.hpp"

#include "core/text.hpp"

namespace morvik {

std::string verb_arg_name(const Json& settings, std::string_view key) {
    if (const std::string* n = json_member_str(settings, "name")) {
        std::string_view t = trim_space(*n);
        if (!t.empty()) return std::string(t);
    }
    // Unlike "name", a blank text is accepted here, so the result can be empty although the
    // setting exists.
    if (const std::string* v = json_member_str(settings, key)) return std::string(trim_space(*v));
    return {};
}

VerbError VerbError::message(std::string text) {
    VerbError e;
    e.cause_ = Cause::Message;
    e.text_ = std::move(text);
    return e;
}

VerbError VerbError::stale(StaleKind kind, std::string name, bool not_on_model) {
    VerbError e;
    e.cause_ = Cause::Stale;
    e.kind_ = kind;
    e.not_on_model_ = not_on_model;
    e.text_ = std::move(name);
    return e;
}

VerbError VerbError::meld_too_old() {
    VerbError e;
    e.cause_ = Cause::MeldTooOld;
    return e;
}

VerbError VerbError::system(std::string description, std::vector<std::string> causes) {
    VerbError e;
    e.cause_ = Cause::System;
    e.text_ = std::move(description);
    e.causes_ = std::move(causes);
    return e;
}

// Only the message and the cause texts are kept; nothing else of the error survives.
VerbError VerbError::system(const Error& err) { return system(err.message(), err.causes()); }

std::string VerbError::display() const {
    switch (cause_) {
    case Cause::Stale: return stale_target_text(kind_, text_, not_on_model_);
    case Cause::MeldTooOld: return std::string(kMeldTooOldText);
    // Both already hold their finished text, so they share the return after the switch.
    case Cause::Message:
    case Cause::System: break;
    }
    return text_;
}

std::string VerbError::log_text() const {
    std::string out = display();
    // Causes follow in stored order: a description "a" with causes "b" and "c" gives "a: b: c".
    for (const auto& c : causes_) {
        out += ": ";
        out += c;
    }
    return out;
}

VerbError error_from_text(std::string_view text) { return VerbError::message(std::string(text)); }

std::string stale_target_text(StaleKind kind, std::string_view name, bool not_on_model) {
    // Control characters go first so they don't use up the 60 characters, and the cut comes before
    // the tail is joined so the advice is never shortened.
    std::string shown(take_chars(drop_controls(name), 60));
    // A kind without a case below would leave this empty and show the name alone.
    std::string_view tail;
    switch (kind) {
    case StaleKind::Obs: tail = " isn't in OBS now. Pick another in Morvik Deck on your PC."; break;
    case StaleKind::Meld: tail = " isn't in Meld Studio now. Pick another in Morvik Deck on your PC."; break;
    case StaleKind::Streamlabs: tail = " isn't in Streamlabs now. Pick another in Morvik Deck on your PC."; break;
    case StaleKind::Firebot: tail = " isn't in Firebot now. Pick another in Morvik Deck on your PC."; break;
    case StaleKind::Mixitup: tail = " isn't in Mix It Up now. Pick another in Morvik Deck on your PC."; break;
    case StaleKind::Vmix: tail = " isn't in vMix now. Pick another in Morvik Deck on your PC."; break;
    case StaleKind::Light: tail = " isn't one of your lights now. Pick another in Morvik Deck on your PC."; break;
    case StaleKind::Soundboard: tail = " isn't on the soundboard now. Add it again in Morvik Deck on your PC."; break;
    case StaleKind::MidiPort:
    case StaleKind::Sound:
        tail = " isn't connected to your PC now. Plug it in, or pick another in Morvik Deck on your PC.";
        break;
    case StaleKind::Vts:
        tail = not_on_model
                   ? " isn't on the model loaded in VTube Studio. Load its model, or pick another in Morvik Deck on "
                     "your PC."
                   : " isn't in VTube Studio now. Pick another in Morvik Deck on your PC.";
        break;
    }
    shown += tail;
    return shown;
}

}  // namespace morvik
