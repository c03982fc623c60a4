// The TeamSpeak group: its one fixed row, written out from the button table,
// and the note that only a connected TeamSpeak clears.
#include <gtest/gtest.h>

#include "library/groups/teamspeak.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

// Compares the built rows with one whole literal, so an added member, a changed colour or a
// reordered toggle fails here. The fixture sets no key first: the three toggles are offered
// without ts.connected, and each one lights on a ts key of its own.
TEST(TeamspeakGroup, OneFixedRowOfThreeToggles) {
    LibraryFixture f;
    GroupBody b = f.group(teamspeak_group);
    EXPECT_EQ(b.rows, Json::parse(R"([{"id":"ts_voice","name":"Voice","hidden":false,"items":[
      {"id":"ts_mic","label":"Mute mic","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Mute mic","icon":"mic","badge":"TEAMSPEAK"},
        "triggers":{"down":[{"action":"ts.mute","v":1,"settings":{"what":"mic","do":"toggle"}}]},
        "feedback":[{"when":"ts.mic_muted","set":{"on":true,"bg":"#EF4444"}}]}},
      {"id":"ts_speakers","label":"Mute speakers","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Mute speakers","icon":"headphones","badge":"TEAMSPEAK"},
        "triggers":{"down":[{"action":"ts.mute","v":1,"settings":{"what":"speakers","do":"toggle"}}]},
        "feedback":[{"when":"ts.speakers_muted","set":{"on":true,"bg":"#EF4444"}}]}},
      {"id":"ts_away","label":"Away","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Away","icon":"power","badge":"TEAMSPEAK"},
        "triggers":{"down":[{"action":"ts.mute","v":1,"settings":{"what":"away","do":"toggle"}}]},
        "feedback":[{"when":"ts.away","set":{"on":true,"bg":"#F59E0B"}}]}}]}])"));
}

TEST(TeamspeakGroup, OnlyAConnectedTeamspeakClearsTheNote) {
    const std::string note =
        "TeamSpeak isn't connected. Check its setup with the gear beside TeamSpeak: it needs ClientQuery's API key.";
    // The text "(absent)" marks the case in which ts.connected is not set at all. The number 1 and
    // the text "true" keep the note too, so the key has to hold the JSON boolean true; a looser
    // truth test would fail here.
    for (auto [value, want] : std::vector<std::pair<Json, std::string>>{
             {Json("(absent)"), note}, {false, note}, {1, note}, {"true", note}, {true, ""}}) {
        LibraryFixture f;
        if (value != "(absent)") f.set("ts.connected", value);
        GroupBody b = f.group(teamspeak_group);
        EXPECT_EQ(b.note, want) << value;
        // The row does not depend on the connection: its count stays 1 in all five cases and just
        // the note changes.
        EXPECT_EQ(b.rows.size(), 1u);
    }
}
