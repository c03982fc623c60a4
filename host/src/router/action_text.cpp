/*
 * Chooses the sentences a user sees about a button's action, and runs the check on a button's
 * settings. Each public function works from a verb id, which router_family turns into a family.
 * Where an id has no family, the two functions that pick a sentence by family take OBS instead,
 * while the settings check answers that the verb can't run. A failed action goes through
 * action_error_text, which uses the error's own words or falls back to the family's sentence, and
 * that may depend on whether the hub has the integration connected. No state is kept here between
 * calls.
 */
#include "router/action_text.hpp"

#include "deck/verb_ids.hpp"
#include "router/router.hpp"
#include "router/verb_table.hpp"

namespace morvik {

namespace {

using F = RouterFamily;

// Whether the family's integration is connected now, as its row says. A
// family without a row has nothing connected.
bool family_connected(IntegrationHub& hub, F f) {
    // The two tests cover different cases: no row for the family, and a row that leaves its
    // connected function unset. Both count as not connected. Without them the last part would go
    // through a null pointer or call an empty function.
    const VerbFamilyRow* row = verb_families().row(f);
    return row && row->connected && row->connected(hub);
}

// The two sentences of one family, of which action_fallback_text returns one. The cases below fill
// it by position, so swapping the fields would still compile and would swap the sentences of every
// family. The fields are views and own nothing: what they point to must outlive the call, as
// string literals do.
struct Fallback {
    std::string_view connected;
    std::string_view otherwise;
};

}  // namespace

// Picks the note by family alone. It takes no hub, so the words are the same whether or not the
// integration is connected. The views returned point at string literals and stay valid for the
// whole run.
std::string_view action_try_note(std::string_view id) {
    auto f = router_family(id);
    // An id without a family is treated as OBS here. The switch has no default, so a compiler that
    // checks enum switches can point out a family added without a case; such a family would
    // otherwise get the OBS sentence at the end.
    switch (f.value_or(F::Obs)) {
    // The wording follows the kind of effect: "put back" where something has a state to restore,
    // as here, and "take back" or "undo" where something was sent or run, as with an OSC message
    // or a Streamer.bot action.
    case F::Ha:
        return "Try puts your mixer back afterward and can't put your home back, so a Home Assistant button is "
               "tried from your device.";
    case F::Osc:
        return "Try puts your mixer back afterward and can't take back an OSC message, so it is tried from your "
               "device.";
    case F::Vts:
        return "Try puts your mixer back afterward and can't put VTube Studio back, so a VTube Studio button is "
               "tried from your device.";
    case F::Streamlabs:
        return "Try puts your mixer back afterward and can't put Streamlabs back, so a Streamlabs button is tried "
               "from your device.";
    case F::Streamerbot:
        return "Try puts your mixer back afterward and can't undo a Streamer.bot action, so it is tried from your "
               "device.";
    case F::Midi:
        return "Try puts your mixer back afterward and can't take back a MIDI message, so a MIDI button is tried "
               "from your device.";
    case F::Light:
        return "Try puts your mixer back afterward and can't put your lights back, so a light's button is tried "
               "from your device.";
    case F::Vmix:
        return "Try puts your mixer back afterward and can't put vMix back, so a vMix button is tried from your "
               "device.";
    case F::Reaper:
        return "Try puts your mixer back afterward and can't put REAPER back, so a REAPER button is tried from "
               "your device.";
    case F::Twitch:
        return "Try puts your mixer back afterward and can't take anything back on Twitch, so a Twitch button is "
               "tried from your device.";
    case F::Meld:
        return "Try puts your mixer back afterward and can't put Meld Studio back, so a Meld Studio button is tried "
               "from your device.";
    case F::Firebot:
        return "Try puts your mixer back afterward and can't put Firebot back, so a Firebot button is tried from "
               "your device.";
    case F::Mixitup:
        return "Try puts your mixer back afterward and can't put Mix It Up back, so a Mix It Up button is tried "
               "from your device.";
    case F::Goxlr:
        return "Try puts your mixer back afterward and can't put your GoXLR back, so a GoXLR button is tried from "
               "your device.";
    case F::Nvb:
        return "Try puts your mixer back afterward and can't put NVIDIA Broadcast back, so its button is tried "
               "from your device.";
    case F::Mcu:
        return "Try puts your mixer back afterward and can't take back what your DAW did, so a Mackie Control "
               "button is tried from your device.";
    case F::Teamspeak:
        return "Try puts your mixer back afterward and can't put TeamSpeak back, so a TeamSpeak button is tried "
               "from your device.";
    case F::Webcam:
        return "Try puts your mixer back afterward and can't put a webcam's setting back, so a webcam button is "
               "tried from your device.";
    case F::Calendar:
        return "Try puts your mixer back afterward and can't close a meeting it opens, so a calendar button is "
               "tried from your device.";
    case F::Iracing:
        return "Try puts your mixer back afterward and can't take back what iRacing did, so an iRacing button is "
               "tried from your device.";
    case F::Elite:
        return "Try puts your mixer back afterward and can't take back a key pressed in Elite, so an Elite button "
               "is tried from your device.";
    case F::Xplane:
        return "Try puts your mixer back afterward and can't take back what X-Plane did, so an X-Plane button is "
               "tried from your device.";
    case F::Sound:
        return "Try puts your mixer back afterward and can't put your PC's sound back, so a sound button is tried "
               "from your device.";
    case F::Soundboard:
        return "Try puts your mixer back afterward and can't take a sound back, so a soundboard button is tried "
               "from your device.";
    // The sentence names shuffle and repeat, but only the family is looked at, so any other media
    // verb passed in would get the same words.
    case F::Media:
        return "Try puts your mixer back afterward and can't put your music back, so a shuffle or repeat button is "
               "tried from your device.";
    case F::Timer:
        return "Try puts your mixer back afterward and can't put a timer back, so a timer button is tried from "
               "your device.";
    case F::Photoshop:
        return "Try puts your mixer back afterward and can't take back what an Action did in Photoshop, so a "
               "Photoshop Action button is tried from your device.";
    // One sentence serves both shortcuts and macros, because the id's family doesn't tell them
    // apart.
    case F::Mac:
        return "Try puts your mixer back afterward and can't take back what a shortcut or macro did, so it is "
               "tried from your device.";
    // Leaves the switch for the return below, which OBS verbs share with ids that have no family.
    case F::Obs: break;
    }
    return "Try puts your mixer back afterward and can't put OBS back, so an OBS button is tried from your device.";
}

// Gives the sentence for a failure that brought no message of its own. Families with one text
// return straight from the switch and never ask the hub; the others fill both sentences and leave
// the choice to the last line. For a vMix verb while vMix is not connected, the case stores its
// pair, family_connected gives false, and the result is "vMix isn't connected. Check it in Morvik
// Deck on your PC."
std::string_view action_fallback_text(IntegrationHub& hub, std::string_view id) {
    // OBS stands in before the switch, so for an id without a family both the sentences and the
    // connection asked about are those of OBS.
    F f = router_family(id).value_or(F::Obs);
    // Both views start empty. A case that breaks without filling them would make the function
    // return an empty text.
    Fallback texts;
    switch (f) {
    // Families with one text, whatever the state.
    case F::Osc:
        return "The OSC message couldn't be sent. Check the button's address in Morvik Deck on your PC.";
    case F::Midi: return "That MIDI port couldn't be reached. Check it's plugged in and not held by another app.";
    case F::Light: return "That light couldn't be reached. Check it's on and on this network.";
    case F::Sound: return "Your PC's sound couldn't be changed. Check the button in Morvik Deck on your PC.";
    case F::Soundboard: return "That sound couldn't play. Check the soundboard in Morvik Deck on your PC.";
    case F::Media: return "The music couldn't be changed. Check the button in Morvik Deck on your PC.";
    case F::Timer: return "The timer couldn't be changed. Check the button in Morvik Deck on your PC.";
    case F::Photoshop: return "Photoshop couldn't do that. Check the button in Morvik Deck on your PC.";
    case F::Webcam: return "The webcam didn't take that setting. Check the button in Morvik Deck on your PC.";
    case F::Calendar:
        return "Morvik Deck couldn't open that meeting. Check your calendar in Morvik Deck on your PC.";
    case F::Iracing: return "Morvik Deck couldn't send that to iRacing. Check the button in Morvik Deck on your PC.";
    case F::Elite: return "Morvik Deck couldn't press that in Elite. Check the button in Morvik Deck on your PC.";
    // The Mac verbs are refused with their own message before any fallback.
    case F::Mac: return kMacVerbText;
    // Families whose text depends on the connection.
    case F::Ha:
        // The first sentence sends the user to the button, since the connection is up; the second
        // sends them to the connection itself.
        texts = {"Home Assistant couldn't do that. Check the button in Morvik Deck on your PC.",
                 "Home Assistant isn't connected. Check it in Morvik Deck on your PC."};
        break;
    case F::Vts:
        texts = {"VTube Studio couldn't do that. Check the button in Morvik Deck on your PC.",
                 "VTube Studio isn't connected. Check it in Morvik Deck on your PC."};
        break;
    case F::Streamlabs:
        texts = {"Streamlabs couldn't do that. Check the button in Morvik Deck on your PC.",
                 "Streamlabs isn't connected. Check it in Morvik Deck on your PC."};
        break;
    case F::Streamerbot:
        texts = {"Streamer.bot couldn't run that action. Check the button in Morvik Deck on your PC.",
                 "Streamer.bot isn't connected. Open Streamer.bot on your PC, or check it in Morvik Deck on your "
                 "PC."};
        break;
    case F::Vmix:
        texts = {"vMix couldn't do that. Check the button in Morvik Deck on your PC.",
                 "vMix isn't connected. Check it in Morvik Deck on your PC."};
        break;
    case F::Reaper:
        texts = {"REAPER couldn't do that. Check the button in Morvik Deck on your PC.",
                 "REAPER isn't connected. Check it in Morvik Deck on your PC."};
        break;
    case F::Meld:
        texts = {"Meld Studio couldn't do that. Check the button in Morvik Deck on your PC.",
                 "Meld Studio isn't connected. Open Meld Studio on your PC."};
        break;
    case F::Mixitup:
        texts = {"Mix It Up couldn't do that. Check the button in Morvik Deck on your PC.",
                 "Mix It Up isn't connected. Check it in Morvik Deck on your PC."};
        break;
    case F::Goxlr:
        // The sentences name different things: the device when the connection is up, and the GoXLR
        // Utility program when it isn't, since that is what the user can open.
        texts = {"Your GoXLR couldn't do that. Check the button in Morvik Deck on your PC.",
                 "GoXLR Utility isn't answering. Open it on your PC, then try again."};
        break;
    case F::Nvb:
        // The version is only advice to the user; nothing here compares it with what is installed.
        texts = {"NVIDIA Broadcast couldn't do that. Check the button in Morvik Deck on your PC.",
                 "NVIDIA Broadcast isn't answering. Open it on your PC (version 2.3 or later), then try again."};
        break;
    case F::Mcu:
        texts = {"Your DAW couldn't be reached. Check Mackie Control in Morvik Deck on your PC.",
                 "Your DAW isn't talking to Morvik Deck yet. In the DAW, add a Mackie Control surface on Morvik "
                 "Deck's port."};
        break;
    case F::Xplane:
        // The second sentence covers two causes that look alike from here: X-Plane isn't open, or
        // its network setting blocks the traffic.
        texts = {"X-Plane couldn't do that. Check the button in Morvik Deck on your PC.",
                 "X-Plane isn't answering. Open X-Plane 12, and check Settings, Network doesn't block incoming "
                 "traffic."};
        break;
    case F::Teamspeak:
        texts = {"TeamSpeak couldn't do that. Check the button in Morvik Deck on your PC.",
                 "TeamSpeak isn't connected. Check it in Morvik Deck on your PC."};
        break;
    case F::Firebot:
        texts = {"Firebot couldn't do that. Check the button in Morvik Deck on your PC.",
                 "Firebot isn't connected. Check it in Morvik Deck on your PC."};
        break;
    case F::Twitch:
        // Whatever makes the Twitch row report false is told to the user as a missing sign-in, so
        // this sentence must change if that row's meaning does.
        texts = {"Twitch couldn't do that. Check the button in Morvik Deck on your PC.",
                 "Twitch isn't signed in. Check it in Morvik Deck on your PC."};
        break;
    case F::Obs:
        texts = {"OBS couldn't do that. Check the button in Morvik Deck on your PC.",
                 "OBS isn't connected. Open OBS on your PC, or check OBS in Morvik Deck on your PC."};
        break;
    }
    // The connection is read now, not when the action failed. If it dropped and came back in
    // between, the user gets the connected sentence.
    return family_connected(hub, f) ? texts.connected : texts.otherwise;
}

// Turns a failed action's error into the text to show. For a System error on an OBS verb while OBS
// is connected, the switch breaks and the result is "OBS couldn't do that. Check the button in
// Morvik Deck on your PC."
std::string action_error_text(IntegrationHub& hub, std::string_view id, const VerbError& error) {
    switch (error.cause()) {
    case VerbError::Cause::Message:
    case VerbError::Cause::Stale:
    case VerbError::Cause::MeldTooOld: return error.display();
    // The error's own text is not used for this cause; the user gets the family's sentence
    // instead.
    case VerbError::Cause::System: break;
    }
    // The explicit std::string is needed because a string_view doesn't convert to one by itself.
    return std::string(action_fallback_text(hub, id));
}

// Hands the settings to the check in the family's row and passes its answer on unchanged. OBS
// doesn't stand in here as it does above: an unknown id would then be judged by the rules for OBS
// verbs.
std::optional<std::string> check_action_settings(std::string_view id, const Json& settings) {
    auto f = router_family(id);
    // The family is tested before it is read, as reading an empty optional is undefined. An
    // unknown id ends up with a null row, so the one test below covers it too.
    const VerbFamilyRow* row = f ? verb_families().row(*f) : nullptr;
    // A family whose module is not in this build: its verbs cannot run on
    // this PC, and the check says so.
    if (!row || !row->check) return not_runnable_text(id);
    // The id goes along because one check serves the whole family and may need to tell its verbs
    // apart.
    return row->check(id, settings);
}

}  // namespace morvik
