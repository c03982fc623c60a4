#pragma once
// TeamSpeak's state keys: "ts.connected", and "ts.mic_muted",
// "ts.speakers_muted" and "ts.away", null while off server or not connected.
#include "integrations/teamspeak/settings.hpp"

namespace morvik {

// Stores the connected flag and the state, then writes the four keys under
// one hold of the tree.
void teamspeak_publish(TeamspeakHandle& h, bool connected, TeamspeakStatus status);
// Connected, the state shown before left as it is.
void teamspeak_answering(TeamspeakHandle& h);

}  // namespace morvik
