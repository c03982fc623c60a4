// The groups built from fixed tables (X-Plane 12, Elite Dangerous, iRacing,
// Assetto Corsa Competizione, NVIDIA Broadcast, Calendar): each against its
// rows written out in full, the notes' rules as a table of key values, and
// the table builders' exact group match.
#include <gtest/gtest.h>

#include "integrations/elite/verbs.hpp"
#include "integrations/nvbroadcast/settings.hpp"
#include "integrations/xplane/verbs.hpp"
#include "library/groups/acc.hpp"
#include "library/groups/calendar.hpp"
#include "library/groups/elite.hpp"
#include "library/groups/iracing.hpp"
#include "library/groups/nvbroadcast.hpp"
#include "library/groups/xplane.hpp"
#include "library/tiles.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

using LateBuild = GroupBody (*)(const LibraryLateInputs&);

// Holds the full expected rows of six groups as JSON text and compares them with what the builders
// make. The rows must be the same in a quiet fixture and in one where the programs run, while the
// note follows one state key per group. kExpected ties each group to its builder and its text, and
// expect_rows walks the built and the expected rows side by side. The last tests call the item
// builders directly, then build the whole document to see what is added to the tiles after the
// groups are made.
const char* kXplaneRows = R"json([
 {"id":"xp_aircraft","name":"Aircraft","hidden":false,"items":[
  {"id":"xp_gear","label":"Landing gear","size":[1,1],"tile":{"kind":"button","style":{"label":"Landing gear","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"gear"}}]},"feedback":[{"when":"xp.gear_down","set":{"on":true,"bg":"#3DE0A0"}}]}},
  {"id":"xp_flaps_down","label":"Flaps down","size":[1,1],"tile":{"kind":"button","style":{"label":"Flaps down","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"flaps_down"}}]}}},
  {"id":"xp_flaps_up","label":"Flaps up","size":[1,1],"tile":{"kind":"button","style":{"label":"Flaps up","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"flaps_up"}}]}}},
  {"id":"xp_parking_brake","label":"Parking brake","size":[1,1],"tile":{"kind":"button","style":{"label":"Parking brake","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"parking_brake"}}]},"feedback":[{"when":"xp.parking_brake","set":{"on":true,"bg":"#3DE0A0"}}]}}
 ]},
 {"id":"xp_lights","name":"Lights","hidden":false,"items":[
  {"id":"xp_landing_lights","label":"Landing lights","size":[1,1],"tile":{"kind":"button","style":{"label":"Landing lights","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"landing_lights"}}]},"feedback":[{"when":"xp.landing_lights","set":{"on":true,"bg":"#3DE0A0"}}]}},
  {"id":"xp_beacon","label":"Beacon","size":[1,1],"tile":{"kind":"button","style":{"label":"Beacon","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"beacon"}}]},"feedback":[{"when":"xp.beacon","set":{"on":true,"bg":"#3DE0A0"}}]}},
  {"id":"xp_nav_lights","label":"Nav lights","size":[1,1],"tile":{"kind":"button","style":{"label":"Nav lights","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"nav_lights"}}]},"feedback":[{"when":"xp.nav_lights","set":{"on":true,"bg":"#3DE0A0"}}]}},
  {"id":"xp_strobes","label":"Strobes","size":[1,1],"tile":{"kind":"button","style":{"label":"Strobes","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"strobes"}}]},"feedback":[{"when":"xp.strobes","set":{"on":true,"bg":"#3DE0A0"}}]}},
  {"id":"xp_taxi_light","label":"Taxi light","size":[1,1],"tile":{"kind":"button","style":{"label":"Taxi light","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"taxi_light"}}]},"feedback":[{"when":"xp.taxi_light","set":{"on":true,"bg":"#3DE0A0"}}]}}
 ]},
 {"id":"xp_autopilot","name":"Autopilot","hidden":false,"items":[
  {"id":"xp_autopilot","label":"Autopilot","size":[1,1],"tile":{"kind":"button","style":{"label":"Autopilot","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"autopilot"}}]},"feedback":[{"when":"xp.autopilot","set":{"on":true,"bg":"#3DE0A0"}}]}},
  {"id":"xp_ap_heading","label":"Heading hold","size":[1,1],"tile":{"kind":"button","style":{"label":"Heading hold","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"ap_heading"}}]}}},
  {"id":"xp_ap_altitude","label":"Altitude hold","size":[1,1],"tile":{"kind":"button","style":{"label":"Altitude hold","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"ap_altitude"}}]}}},
  {"id":"xp_ap_nav","label":"NAV","size":[1,1],"tile":{"kind":"button","style":{"label":"NAV","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"ap_nav"}}]}}},
  {"id":"xp_ap_approach","label":"Approach","size":[1,1],"tile":{"kind":"button","style":{"label":"Approach","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"ap_approach"}}]}}}
 ]},
 {"id":"xp_sim","name":"Sim","hidden":false,"items":[
  {"id":"xp_pause","label":"Pause","size":[1,1],"tile":{"kind":"button","style":{"label":"Pause","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"pause"}}]},"feedback":[{"when":"xp.paused","set":{"on":true,"bg":"#3DE0A0"}}]}},
  {"id":"xp_screenshot","label":"Screenshot","size":[1,1],"tile":{"kind":"button","style":{"label":"Screenshot","badge":"X-PLANE"},"triggers":{"down":[{"action":"xp.press","v":1,"settings":{"control":"screenshot"}}]}}}
 ]},
 {"id":"xp_readings","name":"Readings","hidden":false,"items":[
  {"id":"xp_altitude","label":"Altitude","size":[1,1],"tile":{"kind":"button","style":{"label":"{xp.altitude} ft","badge":"ALTITUDE"}}},
  {"id":"xp_speed","label":"Airspeed","size":[1,1],"tile":{"kind":"button","style":{"label":"{xp.speed} kt","badge":"AIRSPEED"}}},
  {"id":"xp_heading","label":"Heading","size":[1,1],"tile":{"kind":"button","style":{"label":"{xp.heading}°","badge":"HEADING"}}},
  {"id":"xp_vspeed","label":"Vertical speed","size":[1,1],"tile":{"kind":"button","style":{"label":"{xp.vspeed} fpm","badge":"V/S"}}},
  {"id":"xp_fuel","label":"Fuel","size":[1,1],"tile":{"kind":"button","style":{"label":"{xp.fuel_kg} kg","badge":"FUEL"}}},
  {"id":"xp_flaps","label":"Flaps","size":[1,1],"tile":{"kind":"button","style":{"label":"{xp.flaps}%","badge":"FLAPS"}}},
  {"id":"xp_any","label":"Any X-Plane command","size":[1,1],"tile":{"kind":"button","style":{"label":"Any X-Plane command","icon":"bolt"},"triggers":{"down":[{"action":"xp.command","v":1,"settings":{"command":""}}]}},"setup":true}
 ]}
])json";
// Each press item's id is elite_ and its control name, but the state that lights it can be called
// something else. The control jump lights on elite.fsd_charging, and flight_assist lights on
// elite.flight_assist_off, so that tile is lit while assist is off. Items without feedback have no
// state to show. The readings have no triggers; their labels hold placeholders such as
// {elite.fuel}, and fuel and legal turn red from separate state keys.
const char* kEliteRows = R"json([
 {"id":"elite_ship","name":"Ship","hidden":false,"items":[
  {"id":"elite_gear","label":"Landing gear","size":[1,1],"tile":{"kind":"button","style":{"label":"Landing gear","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"gear"}}]},"feedback":[{"when":"elite.gear","set":{"on":true,"bg":"#F59E0B"}}]}},
  {"id":"elite_lights","label":"Lights","size":[1,1],"tile":{"kind":"button","style":{"label":"Lights","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"lights"}}]},"feedback":[{"when":"elite.lights","set":{"on":true,"bg":"#F59E0B"}}]}},
  {"id":"elite_hardpoints","label":"Hardpoints","size":[1,1],"tile":{"kind":"button","style":{"label":"Hardpoints","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"hardpoints"}}]},"feedback":[{"when":"elite.hardpoints","set":{"on":true,"bg":"#F59E0B"}}]}},
  {"id":"elite_scoop","label":"Cargo scoop","size":[1,1],"tile":{"kind":"button","style":{"label":"Cargo scoop","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"scoop"}}]},"feedback":[{"when":"elite.scoop","set":{"on":true,"bg":"#F59E0B"}}]}},
  {"id":"elite_silent","label":"Silent running","size":[1,1],"tile":{"kind":"button","style":{"label":"Silent running","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"silent"}}]},"feedback":[{"when":"elite.silent","set":{"on":true,"bg":"#F59E0B"}}]}},
  {"id":"elite_night_vision","label":"Night vision","size":[1,1],"tile":{"kind":"button","style":{"label":"Night vision","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"night_vision"}}]},"feedback":[{"when":"elite.night_vision","set":{"on":true,"bg":"#F59E0B"}}]}},
  {"id":"elite_flight_assist","label":"Flight assist off","size":[1,1],"tile":{"kind":"button","style":{"label":"Flight assist off","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"flight_assist"}}]},"feedback":[{"when":"elite.flight_assist_off","set":{"on":true,"bg":"#F59E0B"}}]}},
  {"id":"elite_analysis","label":"Analysis mode","size":[1,1],"tile":{"kind":"button","style":{"label":"Analysis mode","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"analysis"}}]},"feedback":[{"when":"elite.analysis","set":{"on":true,"bg":"#F59E0B"}}]}}
 ]},
 {"id":"elite_defense","name":"Defense","hidden":false,"items":[
  {"id":"elite_heat_sink","label":"Heat sink","size":[1,1],"tile":{"kind":"button","style":{"label":"Heat sink","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"heat_sink"}}]}}},
  {"id":"elite_chaff","label":"Chaff","size":[1,1],"tile":{"kind":"button","style":{"label":"Chaff","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"chaff"}}]}}},
  {"id":"elite_shield_cell","label":"Shield cell","size":[1,1],"tile":{"kind":"button","style":{"label":"Shield cell","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"shield_cell"}}]}}},
  {"id":"elite_boost","label":"Boost","size":[1,1],"tile":{"kind":"button","style":{"label":"Boost","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"boost"}}]}}}
 ]},
 {"id":"elite_travel","name":"Travel","hidden":false,"items":[
  {"id":"elite_jump","label":"Frame shift drive","size":[1,1],"tile":{"kind":"button","style":{"label":"Frame shift drive","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"jump"}}]},"feedback":[{"when":"elite.fsd_charging","set":{"on":true,"bg":"#F59E0B"}}]}},
  {"id":"elite_supercruise","label":"Supercruise","size":[1,1],"tile":{"kind":"button","style":{"label":"Supercruise","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"supercruise"}}]},"feedback":[{"when":"elite.supercruise","set":{"on":true,"bg":"#F59E0B"}}]}},
  {"id":"elite_hyperspace","label":"Hyperspace jump","size":[1,1],"tile":{"kind":"button","style":{"label":"Hyperspace jump","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"hyperspace"}}]}}},
  {"id":"elite_galaxy_map","label":"Galaxy map","size":[1,1],"tile":{"kind":"button","style":{"label":"Galaxy map","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"galaxy_map"}}]}}},
  {"id":"elite_system_map","label":"System map","size":[1,1],"tile":{"kind":"button","style":{"label":"System map","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"system_map"}}]}}},
  {"id":"elite_fss","label":"Full spectrum scanner","size":[1,1],"tile":{"kind":"button","style":{"label":"Full spectrum scanner","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"fss"}}]}}}
 ]},
 {"id":"elite_power","name":"Power","hidden":false,"items":[
  {"id":"elite_pips_sys","label":"Power to systems","size":[1,1],"tile":{"kind":"button","style":{"label":"Power to systems","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"pips_sys"}}]}}},
  {"id":"elite_pips_eng","label":"Power to engines","size":[1,1],"tile":{"kind":"button","style":{"label":"Power to engines","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"pips_eng"}}]}}},
  {"id":"elite_pips_wep","label":"Power to weapons","size":[1,1],"tile":{"kind":"button","style":{"label":"Power to weapons","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"pips_wep"}}]}}},
  {"id":"elite_pips_reset","label":"Balance power","size":[1,1],"tile":{"kind":"button","style":{"label":"Balance power","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"pips_reset"}}]}}},
  {"id":"elite_fire_next","label":"Next fire group","size":[1,1],"tile":{"kind":"button","style":{"label":"Next fire group","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"fire_next"}}]}}},
  {"id":"elite_fire_prev","label":"Previous fire group","size":[1,1],"tile":{"kind":"button","style":{"label":"Previous fire group","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"fire_prev"}}]}}},
  {"id":"elite_target","label":"Target ahead","size":[1,1],"tile":{"kind":"button","style":{"label":"Target ahead","badge":"ELITE"},"triggers":{"down":[{"action":"elite.press","v":1,"settings":{"control":"target"}}]}}}
 ]},
 {"id":"elite_readings","name":"Readings","hidden":false,"items":[
  {"id":"elite_fuel","label":"Fuel","size":[1,1],"tile":{"kind":"button","style":{"label":"{elite.fuel} t","badge":"FUEL"},"feedback":[{"when":"elite.low_fuel","set":{"on":true,"bg":"#EF4444"}}]}},
  {"id":"elite_cargo","label":"Cargo","size":[1,1],"tile":{"kind":"button","style":{"label":"{elite.cargo} t","badge":"CARGO"}}},
  {"id":"elite_group","label":"Fire group","size":[1,1],"tile":{"kind":"button","style":{"label":"{elite.fire_group}","badge":"FIRE GROUP"}}},
  {"id":"elite_legal","label":"Legal state","size":[1,1],"tile":{"kind":"button","style":{"label":"{elite.legal}","badge":"LEGAL"},"feedback":[{"when":"elite.in_danger","set":{"on":true,"bg":"#EF4444"}}]}}
 ]}
])json";
// An effect's name goes to three places that have to agree: noise_removal gives the id
// nvb_noise_removal, the setting effect and the state key nvb.noise_removal.on. Row ids and shown
// names can differ, as nvb_speaker is shown as Speakers. The rows hold 3, 2 and 8 items, and a new
// effect needs its line here as well as in the effect table.
const char* kNvbRows = R"json([
 {"id":"nvb_microphone","name":"Microphone","hidden":false,"items":[
  {"id":"nvb_noise_removal","label":"Noise removal","size":[1,1],"tile":{"kind":"button","style":{"label":"Noise removal","badge":"NVIDIA"},"triggers":{"down":[{"action":"nvb.effect","v":1,"settings":{"effect":"noise_removal","do":"toggle"}}]},"feedback":[{"when":"nvb.noise_removal.on","set":{"on":true,"bg":"#76B900"}}]}},
  {"id":"nvb_room_echo_removal","label":"Room echo removal","size":[1,1],"tile":{"kind":"button","style":{"label":"Room echo removal","badge":"NVIDIA"},"triggers":{"down":[{"action":"nvb.effect","v":1,"settings":{"effect":"room_echo_removal","do":"toggle"}}]},"feedback":[{"when":"nvb.room_echo_removal.on","set":{"on":true,"bg":"#76B900"}}]}},
  {"id":"nvb_studio_voice","label":"Studio Voice","size":[1,1],"tile":{"kind":"button","style":{"label":"Studio Voice","badge":"NVIDIA"},"triggers":{"down":[{"action":"nvb.effect","v":1,"settings":{"effect":"studio_voice","do":"toggle"}}]},"feedback":[{"when":"nvb.studio_voice.on","set":{"on":true,"bg":"#76B900"}}]}}
 ]},
 {"id":"nvb_speaker","name":"Speakers","hidden":false,"items":[
  {"id":"nvb_speaker_noise_removal","label":"Speaker noise removal","size":[1,1],"tile":{"kind":"button","style":{"label":"Speaker noise removal","badge":"NVIDIA"},"triggers":{"down":[{"action":"nvb.effect","v":1,"settings":{"effect":"speaker_noise_removal","do":"toggle"}}]},"feedback":[{"when":"nvb.speaker_noise_removal.on","set":{"on":true,"bg":"#76B900"}}]}},
  {"id":"nvb_speaker_echo_removal","label":"Speaker echo removal","size":[1,1],"tile":{"kind":"button","style":{"label":"Speaker echo removal","badge":"NVIDIA"},"triggers":{"down":[{"action":"nvb.effect","v":1,"settings":{"effect":"speaker_echo_removal","do":"toggle"}}]},"feedback":[{"when":"nvb.speaker_echo_removal.on","set":{"on":true,"bg":"#76B900"}}]}}
 ]},
 {"id":"nvb_camera","name":"Camera","hidden":false,"items":[
  {"id":"nvb_background_blur","label":"Background blur","size":[1,1],"tile":{"kind":"button","style":{"label":"Background blur","badge":"NVIDIA"},"triggers":{"down":[{"action":"nvb.effect","v":1,"settings":{"effect":"background_blur","do":"toggle"}}]},"feedback":[{"when":"nvb.background_blur.on","set":{"on":true,"bg":"#76B900"}}]}},
  {"id":"nvb_background_remove","label":"Background removal","size":[1,1],"tile":{"kind":"button","style":{"label":"Background removal","badge":"NVIDIA"},"triggers":{"down":[{"action":"nvb.effect","v":1,"settings":{"effect":"background_remove","do":"toggle"}}]},"feedback":[{"when":"nvb.background_remove.on","set":{"on":true,"bg":"#76B900"}}]}},
  {"id":"nvb_background_replace","label":"Background replacement","size":[1,1],"tile":{"kind":"button","style":{"label":"Background replacement","badge":"NVIDIA"},"triggers":{"down":[{"action":"nvb.effect","v":1,"settings":{"effect":"background_replace","do":"toggle"}}]},"feedback":[{"when":"nvb.background_replace.on","set":{"on":true,"bg":"#76B900"}}]}},
  {"id":"nvb_virtual_key_light","label":"Virtual Key Light","size":[1,1],"tile":{"kind":"button","style":{"label":"Virtual Key Light","badge":"NVIDIA"},"triggers":{"down":[{"action":"nvb.effect","v":1,"settings":{"effect":"virtual_key_light","do":"toggle"}}]},"feedback":[{"when":"nvb.virtual_key_light.on","set":{"on":true,"bg":"#76B900"}}]}},
  {"id":"nvb_eye_contact","label":"Eye contact","size":[1,1],"tile":{"kind":"button","style":{"label":"Eye contact","badge":"NVIDIA"},"triggers":{"down":[{"action":"nvb.effect","v":1,"settings":{"effect":"eye_contact","do":"toggle"}}]},"feedback":[{"when":"nvb.eye_contact.on","set":{"on":true,"bg":"#76B900"}}]}},
  {"id":"nvb_auto_frame","label":"Auto frame","size":[1,1],"tile":{"kind":"button","style":{"label":"Auto frame","badge":"NVIDIA"},"triggers":{"down":[{"action":"nvb.effect","v":1,"settings":{"effect":"auto_frame","do":"toggle"}}]},"feedback":[{"when":"nvb.auto_frame.on","set":{"on":true,"bg":"#76B900"}}]}},
  {"id":"nvb_vignette","label":"Vignette","size":[1,1],"tile":{"kind":"button","style":{"label":"Vignette","badge":"NVIDIA"},"triggers":{"down":[{"action":"nvb.effect","v":1,"settings":{"effect":"vignette","do":"toggle"}}]},"feedback":[{"when":"nvb.vignette.on","set":{"on":true,"bg":"#76B900"}}]}},
  {"id":"nvb_video_noise_removal","label":"Video noise removal","size":[1,1],"tile":{"kind":"button","style":{"label":"Video noise removal","badge":"NVIDIA"},"triggers":{"down":[{"action":"nvb.effect","v":1,"settings":{"effect":"video_noise_removal","do":"toggle"}}]},"feedback":[{"when":"nvb.video_noise_removal.on","set":{"on":true,"bg":"#76B900"}}]}}
 ]}
])json";
// The id does not always repeat the action's value: ir_pit_repair sends fast_repair and lights on
// ir.pit.fast_repair. Chat macros are numbers, not text, and the comparison tells the two apart.
// The flag tile has no trigger; each of its seven feedback entries changes both colour and label,
// and their order counts because they form an array.
const char* kIracingRows = R"json([
 {"id":"ir_pit","name":"Pit service","hidden":false,"items":[
  {"id":"ir_pit_fuel","label":"Add fuel","size":[1,1],"tile":{"kind":"button","style":{"label":"Add fuel","icon":"power","badge":"IRACING"},"triggers":{"down":[{"action":"ir.pit","v":1,"settings":{"do":"fuel"}}]},"feedback":[{"when":"ir.pit.fuel","set":{"on":true,"bg":"#3DE0A0"}}]}},
  {"id":"ir_pit_tires","label":"Four tires","size":[1,1],"tile":{"kind":"button","style":{"label":"Four tires","icon":"power","badge":"IRACING"},"triggers":{"down":[{"action":"ir.pit","v":1,"settings":{"do":"tires"}}]},"feedback":[{"when":"ir.pit.tires","set":{"on":true,"bg":"#3DE0A0"}}]}},
  {"id":"ir_pit_tearoff","label":"Tear-off","size":[1,1],"tile":{"kind":"button","style":{"label":"Tear-off","icon":"power","badge":"IRACING"},"triggers":{"down":[{"action":"ir.pit","v":1,"settings":{"do":"tearoff"}}]},"feedback":[{"when":"ir.pit.tearoff","set":{"on":true,"bg":"#3DE0A0"}}]}},
  {"id":"ir_pit_repair","label":"Fast repair","size":[1,1],"tile":{"kind":"button","style":{"label":"Fast repair","icon":"power","badge":"IRACING"},"triggers":{"down":[{"action":"ir.pit","v":1,"settings":{"do":"fast_repair"}}]},"feedback":[{"when":"ir.pit.fast_repair","set":{"on":true,"bg":"#3DE0A0"}}]}},
  {"id":"ir_pit_clear","label":"Clear the stop","size":[1,1],"tile":{"kind":"button","style":{"label":"Clear the stop","icon":"power","badge":"IRACING"},"triggers":{"down":[{"action":"ir.pit","v":1,"settings":{"do":"clear"}}]}}}
 ]},
 {"id":"ir_chat","name":"Chat and capture","hidden":false,"items":[
  {"id":"ir_chat_1","label":"Chat macro 1","size":[1,1],"tile":{"kind":"button","style":{"label":"Chat macro 1","icon":"text","badge":"IRACING"},"triggers":{"down":[{"action":"ir.chat","v":1,"settings":{"macro":1}}]}}},
  {"id":"ir_chat_2","label":"Chat macro 2","size":[1,1],"tile":{"kind":"button","style":{"label":"Chat macro 2","icon":"text","badge":"IRACING"},"triggers":{"down":[{"action":"ir.chat","v":1,"settings":{"macro":2}}]}}},
  {"id":"ir_chat_3","label":"Chat macro 3","size":[1,1],"tile":{"kind":"button","style":{"label":"Chat macro 3","icon":"text","badge":"IRACING"},"triggers":{"down":[{"action":"ir.chat","v":1,"settings":{"macro":3}}]}}},
  {"id":"ir_shot","label":"Screenshot","size":[1,1],"tile":{"kind":"button","style":{"label":"Screenshot","icon":"monitor","badge":"IRACING"},"triggers":{"down":[{"action":"ir.capture","v":1,"settings":{"do":"screenshot"}}]}}}
 ]},
 {"id":"ir_readings","name":"Readings","hidden":false,"items":[
  {"id":"ir_position","label":"Position","size":[1,1],"tile":{"kind":"button","style":{"label":"P{ir.position}","badge":"POSITION"}}},
  {"id":"ir_lap","label":"Lap","size":[1,1],"tile":{"kind":"button","style":{"label":"Lap {ir.lap}","badge":"LAP"}}},
  {"id":"ir_fuel","label":"Fuel","size":[1,1],"tile":{"kind":"button","style":{"label":"{ir.fuel} L","badge":"FUEL"}}},
  {"id":"ir_last","label":"Last lap","size":[1,1],"tile":{"kind":"button","style":{"label":"{ir.last_lap}","badge":"LAST LAP"}}},
  {"id":"ir_best","label":"Best lap","size":[1,1],"tile":{"kind":"button","style":{"label":"{ir.best_lap}","badge":"BEST LAP"}}},
  {"id":"ir_left","label":"Laps left","size":[1,1],"tile":{"kind":"button","style":{"label":"{ir.laps_left}","badge":"LAPS LEFT"}}},
  {"id":"ir_time","label":"Time left","size":[1,1],"tile":{"kind":"button","style":{"label":"{ir.time_left}","badge":"TIME LEFT"}}},
  {"id":"ir_flag","label":"Flag","size":[1,1],"tile":{"kind":"button","style":{"label":"Flag","badge":"IRACING"},"feedback":[{"when":"ir.flag.green","set":{"on":true,"bg":"#3DE0A0","label":"Green"}},{"when":"ir.flag.blue","set":{"on":true,"bg":"#3B82F6","label":"Blue"}},{"when":"ir.flag.white","set":{"on":true,"bg":"#F4F4F5","label":"White"}},{"when":"ir.flag.yellow","set":{"on":true,"bg":"#F59E0B","label":"Yellow"}},{"when":"ir.flag.checkered","set":{"on":true,"bg":"#71717A","label":"Checkered"}},{"when":"ir.flag.red","set":{"on":true,"bg":"#EF4444","label":"Red"}},{"when":"ir.flag.black","set":{"on":true,"bg":"#0A0A0A","label":"Black"}}]}},
  {"id":"ir_limiter","label":"Pit limiter","size":[1,1],"tile":{"kind":"button","style":{"label":"Pit limiter","badge":"IRACING"},"feedback":[{"when":"ir.pit_limiter","set":{"on":true,"bg":"#F59E0B"}}]}}
 ]}
])json";
// The car items press a key through system.hotkey and not through an action of the group's own,
// yet their feedback reads acc state keys. The light therefore follows the car, not the key press.
// They are marked setup, and that mark sits beside the tile, not inside it. The flag has eight
// entries here, with orange and penalty but no red, so the iRacing list cannot be reused for it.
const char* kAccRows = R"json([
 {"id":"acc_car","name":"Your keys, lit from the car","hidden":false,"items":[
  {"id":"acc_limiter","label":"Pit limiter","size":[1,1],"tile":{"kind":"button","style":{"label":"Pit limiter","icon":"power","badge":"ACC"},"triggers":{"down":[{"action":"system.hotkey","v":1,"settings":{"keys":"","hold_ms":80}}]},"feedback":[{"when":"acc.pit_limiter","set":{"on":true,"bg":"#F59E0B"}}]},"setup":true},
  {"id":"acc_lights","label":"Headlights","size":[1,1],"tile":{"kind":"button","style":{"label":"Headlights","icon":"power","badge":"ACC"},"triggers":{"down":[{"action":"system.hotkey","v":1,"settings":{"keys":"","hold_ms":80}}]},"feedback":[{"when":"acc.lights_on","set":{"on":true,"bg":"#3DE0A0"}}]},"setup":true},
  {"id":"acc_rain_lights","label":"Rain light","size":[1,1],"tile":{"kind":"button","style":{"label":"Rain light","icon":"power","badge":"ACC"},"triggers":{"down":[{"action":"system.hotkey","v":1,"settings":{"keys":"","hold_ms":80}}]},"feedback":[{"when":"acc.rain_lights","set":{"on":true,"bg":"#EF4444"}}]},"setup":true},
  {"id":"acc_wipers","label":"Wipers","size":[1,1],"tile":{"kind":"button","style":{"label":"Wipers","icon":"power","badge":"ACC"},"triggers":{"down":[{"action":"system.hotkey","v":1,"settings":{"keys":"","hold_ms":80}}]},"feedback":[{"when":"acc.wipers_on","set":{"on":true,"bg":"#3DE0A0"}}]},"setup":true},
  {"id":"acc_ignition","label":"Ignition","size":[1,1],"tile":{"kind":"button","style":{"label":"Ignition","icon":"power","badge":"ACC"},"triggers":{"down":[{"action":"system.hotkey","v":1,"settings":{"keys":"","hold_ms":80}}]},"feedback":[{"when":"acc.ignition","set":{"on":true,"bg":"#3DE0A0"}}]},"setup":true}
 ]},
 {"id":"acc_readings","name":"Readings","hidden":false,"items":[
  {"id":"acc_position","label":"Position","size":[1,1],"tile":{"kind":"button","style":{"label":"P{acc.position}","badge":"POSITION"}}},
  {"id":"acc_lap","label":"Lap","size":[1,1],"tile":{"kind":"button","style":{"label":"Lap {acc.lap}","badge":"LAP"}}},
  {"id":"acc_last","label":"Last lap","size":[1,1],"tile":{"kind":"button","style":{"label":"{acc.last_lap}","badge":"LAST LAP"}}},
  {"id":"acc_best","label":"Best lap","size":[1,1],"tile":{"kind":"button","style":{"label":"{acc.best_lap}","badge":"BEST LAP"}}},
  {"id":"acc_time","label":"Time left","size":[1,1],"tile":{"kind":"button","style":{"label":"{acc.time_left}","badge":"TIME LEFT"}}},
  {"id":"acc_fuel","label":"Fuel","size":[1,1],"tile":{"kind":"button","style":{"label":"{acc.fuel}","badge":"FUEL"}}},
  {"id":"acc_fuel_laps","label":"Laps of fuel","size":[1,1],"tile":{"kind":"button","style":{"label":"{acc.fuel_laps} laps","badge":"FUEL"}}},
  {"id":"acc_tc","label":"TC","size":[1,1],"tile":{"kind":"button","style":{"label":"TC {acc.tc}","badge":"ACC"},"feedback":[{"when":"acc.tc_acting","set":{"on":true,"bg":"#F59E0B"}}]}},
  {"id":"acc_abs","label":"ABS","size":[1,1],"tile":{"kind":"button","style":{"label":"ABS {acc.abs}","badge":"ACC"},"feedback":[{"when":"acc.abs_acting","set":{"on":true,"bg":"#F59E0B"}}]}},
  {"id":"acc_map","label":"Engine map","size":[1,1],"tile":{"kind":"button","style":{"label":"Map {acc.engine_map}","badge":"ACC"}}},
  {"id":"acc_flag","label":"Flag","size":[1,1],"tile":{"kind":"button","style":{"label":"Flag","badge":"ACC"},"feedback":[{"when":"acc.flag.green","set":{"on":true,"bg":"#3DE0A0","label":"Green"}},{"when":"acc.flag.blue","set":{"on":true,"bg":"#3B82F6","label":"Blue"}},{"when":"acc.flag.white","set":{"on":true,"bg":"#F4F4F5","label":"White"}},{"when":"acc.flag.yellow","set":{"on":true,"bg":"#F59E0B","label":"Yellow"}},{"when":"acc.flag.orange","set":{"on":true,"bg":"#F97316","label":"Orange"}},{"when":"acc.flag.checkered","set":{"on":true,"bg":"#71717A","label":"Checkered"}},{"when":"acc.flag.penalty","set":{"on":true,"bg":"#EF4444","label":"Penalty"}},{"when":"acc.flag.black","set":{"on":true,"bg":"#0A0A0A","label":"Black"}}]}}
 ]}
])json";
// cal_view names both a row and the item in it, so a search by id has to be made at the right
// level. The view is a tile of its own kind, five by three, with no style. A when can join two
// keys: the join button lights only while the meeting is soon and also has a link.
const char* kCalendarRows = R"json([
 {"id":"cal_view","name":"Calendar view","hidden":false,"items":[
  {"id":"cal_view","label":"Calendar view","size":[5,3],"tile":{"kind":"calendar"}}
 ]},
 {"id":"cal_next","name":"Next meeting","hidden":false,"items":[
  {"id":"cal_title","label":"Next meeting","size":[1,1],"tile":{"kind":"button","style":{"label":"{cal.next.title}","badge":"NEXT"},"feedback":[{"when":"cal.next.now","set":{"on":true,"bg":"#3DE0A0"}}]}},
  {"id":"cal_in","label":"Countdown to it","size":[1,1],"tile":{"kind":"button","style":{"label":"{cal.next.in}","badge":"MEETING"},"feedback":[{"when":"cal.next.soon","set":{"on":true,"bg":"#F59E0B"}}]}},
  {"id":"cal_join","label":"Join the meeting","size":[1,1],"tile":{"kind":"button","style":{"label":"Join","icon":"launch"},"triggers":{"down":[{"action":"cal.join","v":1,"settings":{}}]},"feedback":[{"when":"cal.next.soon && cal.next.has_link","set":{"on":true,"bg":"#3DE0A0"}}]}}
 ]}
])json";

// One group to check: its name for failure messages, its builder and its expected rows. The rows
// stay as text until a test parses them, so a mistake in the JSON shows up in that test and not
// while the program starts.
struct Expected {
    const char* group;
    LateBuild build;
    const char* rows;
};

// Adding a group here is enough to have its rows checked in both the quiet and the busy state. The
// order does not matter, as each entry is built and compared by itself.
const Expected kExpected[] = {
    {"xplane", &xplane_group, kXplaneRows},     {"elite", &elite_group, kEliteRows},
    {"nvbroadcast", &nvbroadcast_group, kNvbRows}, {"iracing", &iracing_group, kIracingRows},
    {"acc", &acc_group, kAccRows},              {"calendar", &calendar_group, kCalendarRows},
};

// Compares row by row and item by item, so a failure names the item.
void expect_rows(const Json& got, const Json& want, const std::string& group) {
    // Equal id lists also mean equal lengths, which makes indexing got by want's positions sound
    // below. A failed ASSERT leaves this function only; the calling test goes on to the next
    // group. That form of ASSERT is also why the function returns void.
    ASSERT_EQ(ids_of(got), ids_of(want)) << group;
    for (size_t r = 0; r < want.size(); ++r) {
        // Copies, because the items are erased from them next and both originals are still needed
        // for the item comparison.
        Json got_head = got[r];
        Json want_head = want[r];
        // With the items gone, a mismatch here prints only the row's own fields, such as its id,
        // name and hidden flag.
        got_head.erase("items");
        want_head.erase("items");
        EXPECT_EQ(got_head, want_head);
        // Checked before the items themselves, so a missing, extra or moved item is reported as a
        // difference in ids and not as a run of unequal items. It also guards the indexing in the
        // loop that follows.
        ASSERT_EQ(ids_of(got[r]["items"]), ids_of(want[r]["items"])) << want[r]["id"];
        for (size_t i = 0; i < want[r]["items"].size(); ++i)
            EXPECT_EQ(got[r]["items"][i], want[r]["items"][i]) << want[r]["items"][i]["id"];
    }
}

}  // namespace

TEST(TableGroups, EachGroupIsItsTablesWhateverTheState) {
    // No state key is set in this one, so the builders see a PC where nothing has reported yet.
    LibraryFixture quiet;
    LibraryFixture busy;
    // The keys that the notes of five groups depend on, each set to true. The calendar has no such
    // switch and is handled below.
    for (const char* key : {"xp.connected", "elite.running", "ir.running", "acc.running", "nvb.connected"})
        busy.set(key, true);
    // The calendar's key holds text, not a boolean, so it is set apart from the others.
    busy.set("cal.next.in", "in 5 min");
    for (const Expected& e : kExpected) {
        // Parsed once and used for both fixtures: the two builds must match the same rows, not
        // merely each other.
        const Json want = Json::parse(e.rows);
        expect_rows(quiet.group(e.build).rows, want, e.group);
        // Live values reach a tile through its label placeholders and its feedback, which stay
        // unresolved in the rows. If a builder wrote a value into a label or dropped a row while
        // its program was closed, one of these two comparisons would fail.
        expect_rows(busy.group(e.build).rows, want, e.group);
    }
}

TEST(TableGroups, NotesFollowEachGroupsOwnRule) {
    const std::string xp = "X-Plane isn't connected. Open X-Plane 12: its buttons light once it is.";
    const std::string elite = "Elite Dangerous isn't running. Its buttons light once it is.";
    const std::string ir = "iRacing isn't running. Its buttons light once you're in a session.";
    const std::string acc = "ACC isn't running. Its buttons light once you're on track.";
    const std::string nvb = "Lit once NVIDIA Broadcast (2.3 or later) answers on this PC; open it to use these buttons.";
    const std::string cal = "Add your calendar's private address with the gear beside Calendar.";
    struct Case {
        // Used in the failure message only; the builder beside it is what runs.
        const char* group;
        LateBuild build;
        // The single state key varied for this group. All others stay unset, so the note can
        // depend on nothing else here.
        const char* key;
        // The note for the key absent, true, false, 1, "true", "" and null.
        std::array<std::string, 7> notes;
    };
    // Three rules are at work. X-Plane and NVIDIA Broadcast show the note unless the value is the
    // boolean true. Elite, iRacing and ACC show it only for the boolean false, so an absent key
    // stays silent. The calendar shows it when the key is absent or null, and any other value
    // clears it. The number 1 tells the first two apart: X-Plane keeps its note, Elite has none.
    const Case cases[] = {
        {"xplane", &xplane_group, "xp.connected", {xp, "", xp, xp, xp, xp, xp}},
        {"nvbroadcast", &nvbroadcast_group, "nvb.connected", {nvb, "", nvb, nvb, nvb, nvb, nvb}},
        {"elite", &elite_group, "elite.running", {"", "", elite, "", "", "", ""}},
        {"iracing", &iracing_group, "ir.running", {"", "", ir, "", "", "", ""}},
        {"acc", &acc_group, "acc.running", {"", "", acc, "", "", "", ""}},
        {"calendar", &calendar_group, "cal.next.in", {cal, "", "", "", "", "", cal}},
    };
    // The order must match the columns of notes, since one index reads both arrays. nullopt and
    // Json(nullptr) are different cases: the first leaves the key out of the fixture, the second
    // stores a null under it.
    const std::array<std::optional<Json>, 7> values = {std::nullopt, Json(true), Json(false), Json(1),
                                                       Json("true"), Json(""),   Json(nullptr)};
    for (const Case& c : cases)
        for (size_t v = 0; v < values.size(); ++v) {
            // A new fixture for each value, so that a key set in one round cannot reach the next,
            // which matters most for the absent case.
            LibraryFixture f;
            // The absent case skips the call altogether; setting a null would test the last column
            // instead.
            if (values[v]) f.set(c.key, *values[v]);
            // The message names the group, the key and the value as JSON, because one line serves
            // 42 combinations, six groups with seven values each.
            EXPECT_EQ(f.group(c.build).note, c.notes[v])
                << c.group << " with " << c.key << " = " << (values[v] ? values[v]->dump() : "(absent)");
        }
}

TEST(TableGroups, TheBuildersMatchTheGroupExactly) {
    // The row is called Ship. A lower-case first letter finds nothing, and the result is an empty
    // array, not null and not an error.
    EXPECT_EQ(elite_group_items(elite_controls(), "ship"), Json::array());
    // A trailing space is not trimmed away either, so a misspelt group name in a table would lose
    // its items without any message. The comparison with the full rows is what would show it.
    EXPECT_EQ(elite_group_items(elite_controls(), "Ship "), Json::array());
    // The X-Plane builder follows the same rule: its row is called Sim, and sim gives no items.
    EXPECT_EQ(xplane_group_items(xplane_controls(), "sim"), Json::array());
    // Camera is exactly the name shown on that row and still finds nothing, so this builder does
    // not select by the shown name. A caller has to pass the source as the effect table spells it.
    EXPECT_EQ(nvb_source_items(nvb_effect_table, "Camera"), Json::array());
    EXPECT_EQ(nvb_source_items(nvb_effect_table, "speakers"), Json::array());
    // Every effect lands in exactly one of the three rows.
    Json rows = Json::array();
    // The builder appends its rows to the array passed in, so the array has to start out empty for
    // the count below to be right.
    nvb_effect_items_build(rows);
    size_t items = 0;
    // Sums the items over the rows. Going by the expected rows above, that is 3 + 2 + 8 = 13.
    for (const Json& r : rows) items += r["items"].size();
    // An effect whose source matches no row would make the sum too small, and one placed in two
    // rows would make it too large. Comparing with the table's own size keeps this check valid as
    // effects are added.
    EXPECT_EQ(items, nvb_effect_table.size());
}

TEST(TableGroups, TheDocumentPlacesThemAndGivesTheirTilesIcons) {
    LibraryFixture f;
    // The true value takes this group's note away. The note would otherwise show, because the key
    // is absent by default.
    f.set("nvb.connected", true);
    // Only an explicit false brings out the ACC note. Elite and iRacing are left without their
    // keys and so have none, while X-Plane and the calendar show theirs for the same reason.
    f.set("acc.running", false);
    // Builds the whole library document and not one group, so the steps that run after the group
    // builders are included.
    const Json doc = f.build();
    // A reference into doc, which therefore has to stay alive and unchanged for the rest of the
    // test.
    const Json& groups = doc["groups"];
    struct Placed {
        // Used three times: to find the group, as its expected provider, and as the from value of
        // each of its tiles.
        const char* id;
        const char* name;
        const char* icon;
        // Row ids alone are enough here, as the full rows are compared in the first test of these
        // groups.
        std::vector<std::string> rows;
        const char* note;
    };
    // Groups are looked up by id, so this list's order says nothing about their order in the
    // document. The notes follow from the two keys set above: X-Plane, ACC and the calendar have
    // one, the other three do not.
    const Placed placed[] = {
        {"xplane", "X-Plane 12", "game", {"xp_aircraft", "xp_lights", "xp_autopilot", "xp_sim", "xp_readings"},
         "X-Plane isn't connected. Open X-Plane 12: its buttons light once it is."},
        {"elite", "Elite Dangerous", "game", {"elite_ship", "elite_defense", "elite_travel", "elite_power", "elite_readings"}, ""},
        {"iracing", "iRacing", "game", {"ir_pit", "ir_chat", "ir_readings"}, ""},
        {"acc", "Assetto Corsa Competizione", "game", {"acc_car", "acc_readings"},
         "ACC isn't running. Its buttons light once you're on track."},
        {"nvbroadcast", "NVIDIA Broadcast", "mic", {"nvb_microphone", "nvb_speaker", "nvb_camera"}, ""},
        {"calendar", "Calendar", "calendar", {"cal_view", "cal_next"},
         "Add your calendar's private address with the gear beside Calendar."},
    };
    for (const Placed& p : placed) {
        const Json g = by_id(groups, p.id);
        // Ends the test when the group is not in the document, before its fields are read. The
        // message gives the id that was looked for.
        ASSERT_TRUE(g.is_object()) << p.id;
        EXPECT_EQ(g["name"], p.name);
        EXPECT_EQ(g["provider"], p.id);
        EXPECT_EQ(g["icon"], p.icon);
        EXPECT_EQ(g["note"], p.note) << p.id;
        EXPECT_EQ(ids_of(g["rows"]), p.rows) << p.id;
        // Goes through every item of the group, so a new item in any of these tables is held to
        // the same three rules without a change here.
        for (const Json& row : g["rows"])
            for (const Json& item : row["items"]) {
                const Json& tile = item["tile"];
                // The group tables above hold no from, so it is added after the builders have run.
                // It sits inside the tile and tells which group the tile belongs to.
                EXPECT_EQ(tile["from"], p.id) << item["id"];
                // tint is added later as well, but beside the tile and not in it. Only its
                // presence is checked, not its value.
                EXPECT_TRUE(item.contains("tint")) << item["id"];
                // The calendar view is the one tile the final pass leaves without an icon.
                EXPECT_EQ(tile.contains("style") && tile["style"].contains("icon"), item["id"] != "cal_view")
                    << item["id"];
            }
    }
    // Two lookups, first the group and then the row, since the item shares its id with the row.
    // The tile gains from and nothing else: no empty style is made for it, which is also why the
    // icon check above asks for style before it looks inside.
    EXPECT_EQ(by_id(by_id(groups, "calendar")["rows"], "cal_view")["items"][0]["tile"],
              Json::parse(R"({"kind":"calendar","from":"calendar"})"));
}
