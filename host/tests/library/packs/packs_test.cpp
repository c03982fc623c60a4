// The shortcut-pack catalogue: the reader's rules over small documents, and
// the shipped catalogue against its contents (packs, sections, ids, the
// one-sided actions, the rows given whole), every Windows chord through the
// PC's own hotkey reader and every in-order sequence through its sequence
// check.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "hub/hub.hpp"
#include "hub/integrations.hpp"
#include "library/packs/packs.hpp"
#include "pc/keys.hpp"

using namespace morvik;
using namespace morvik::packs;

namespace {

// Holds what one pack has to look like from the outside. Rows are matched with packs_all() by
// position and not by id, so the table has to keep the catalogue's order. For example logic_pro
// has an empty exe, the Mac app Logic Pro and 35 actions.
struct PackRow {
    const char* id;
    const char* name;
    const char* group;
    // Empty text stands for a pack with no Windows program; the test turns a missing win record
    // into empty text before it compares.
    const char* exe;
    // Empty for no Mac app. The text "?" asks only that there is one, without fixing its name.
    const char* mac;
    // These counts add up to the 949 actions that the totals test expects, so a changed pack means
    // a change in both places.
    size_t actions;
};

// Holds one action that is compared field by field. Unlike PackRow it is found by pack and id, so
// the order of these rows does not matter.
struct FullRow {
    const char* pack;
    const char* id;
    const char* label;
    // No value means that the action must have no Windows chord, which is itself checked and not
    // skipped. For a pack with in_order this is a row of keys separated by blanks, such as "d d
    // w", and not one chord.
    std::optional<std::string> win;
    // No value again means that the chord must be missing, as for the actions of the Windows-only
    // packs.
    std::optional<std::string> mac;
    const char* section;
    // Set only where the action has a hold time of its own. A pack's general hold time does not
    // show up here: star_citizen has 80 for the pack, yet its landing_gear row expects no value
    // while autoland expects 400.
    std::optional<uint64_t> hold_ms;
};

// Per pack, as the catalogue's contents list them: each section and its action ids.
const std::vector<std::pair<std::string, std::string>> kSectionIds = {
    {"ableton_live",
     "Transport:play_stop continue_play record record_session metronome loop follow back_to_arrangement;"
     "Edit:undo redo duplicate split consolidate quantize bounce_track;"
     "View:toggle_view clip_device_view mixer browser fit_width full_screen second_window;"
     "Tracks:arm solo new_audio_track new_midi_track new_return_track freeze;"
     "File:save save_as export"},
    {"fl_studio",
     "Transport:play_stop record pattern_song play_pause go_to_start panic;"
     "Windows:playlist channel_rack piano_roll mixer browser plugin_picker close_windows arrange_windows;"
     "Edit:undo undo_step add_marker zoom_all;"
     "File:save save_new_version open export_wav export_mp3 export_midi"},
    {"logic_pro",
     "Transport:play_stop go_to_start cycle play_from_selection rewind forward prev_marker next_marker;"
     "Record:record metronome count_in capture_recording arm_track input_monitoring;"
     "Edit:undo redo split join quantize add_marker;"
     "Tracks:mute_track solo_track unmute_all new_audio_track new_instrument_track;"
     "View:mixer library editor smart_controls loop_browser automation zoom_fit;"
     "File:save bounce export_tracks"},
    {"garageband",
     "Transport:play_stop go_to_start cycle play_from_selection back_bar forward_bar go_to_end;"
     "Record:record metronome count_in arm_track monitoring;"
     "Edit:undo redo split join quantize loop_region;"
     "Tracks:mute_track solo_track unmute_all new_audio_track new_instrument_track duplicate_track;"
     "View:library smart_controls editors loop_browser musical_typing zoom_in zoom_out;"
     "File:save save_as"},
    {"pro_tools",
     "Transport:play_stop go_to_start go_to_end loop_playback play_selection half_speed pre_post_roll;"
     "Record:record loop_record quickpunch arm_tracks input_monitor;"
     "Edit:undo redo separate heal duplicate trim_to_selection consolidate mute_clip;"
     "Tools:smart_tool selector grabber pencil slip_mode grid_mode;"
     "Mix and view:mix_edit solo_tracks mute_tracks clear_clips zoom_in zoom_out zoom_selection zoom_session;"
     "File:save bounce new_track"},
    {"cubase",
     "Transport:play_stop metronome play_selection loop_selection locators_to_selection punch_in punch_out auto_scroll;"
     "Markers:next_marker prev_marker;"
     "Tracks:record_enable mute solo select_up select_down add_track;"
     "Edit:undo redo split duplicate delete snap quantize open_editor;"
     "Tools:tool_object tool_range tool_split tool_draw;"
     "View:mixer lower_zone left_zone media_bay;"
     "Zoom:zoom_in zoom_out zoom_full;"
     "File:save save_new_version"},
    {"fender_studio_pro",
     "Transport:play_stop metronome precount preroll autopunch loop_to_selection autoscroll;"
     "Markers:add_marker add_named_marker next_marker prev_marker;"
     "Tracks:record_arm mute solo add_tracks;"
     "Edit:undo split duplicate delete snap quantize crossfade bounce;"
     "Tools:tool_arrow tool_range tool_split tool_paint;"
     "View:console editor inspector browser show_automation;"
     "Zoom:zoom_in zoom_out zoom_full;"
     "File:export_mixdown"},
    {"bitwig_studio",
     "Transport:play_stop play_from_start play_from_playhead arranger_loop follow_playhead;"
     "Markers:prev_cue next_cue;"
     "Tracks:mute_track solo_track duplicate_track group_tracks track_automation;"
     "Edit:split consolidate delete snap;"
     "Tools:pointer_tool time_select_tool pencil_tool knife_tool eraser_tool;"
     "Panels and views:detail_editor edit_view mixer device_panel inspector browser automation_editor;"
     "Zoom and meters:zoom_out clear_meters"},
    {"audacity",
     "Transport:play_stop pause play_selection go_start go_end loop loop_to_selection;"
     "Record:record lead_in;"
     "Edit:undo redo split join duplicate delete silence trim;"
     "Labels:label_selection label_playback next_label prev_label;"
     "Tracks:new_track mute_selected unmute_selected mute_all unmute_all;"
     "View:fit_width zoom_in zoom_out zoom_selection;"
     "Effects and tools:repeat_effect split_tool;"
     "File:save export import"},
    {"premiere_pro",
     "Playback:play_stop play_reverse stop play_forward frame_back frame_forward back_five forward_five prev_edit next_edit;"
     "Mark and cut:mark_in mark_out mark_clip clear_in_out add_edit add_edit_all ripple_trim_start ripple_trim_end ripple_delete extract;"
     "Undo and save:undo redo save export media_encoder;"
     "Tools:selection_tool razor_tool ripple_edit_tool rolling_edit_tool;"
     "Timeline:focus_timeline zoom_in zoom_out snap;"
     "Markers:add_marker next_marker prev_marker"},
    {"after_effects",
     "Preview:preview go_to_start go_to_end frame_back frame_forward prev_keyframe next_keyframe;"
     "Layers:split_layer trim_in trim_out precompose duplicate new_comp new_solid new_null new_adjustment new_text;"
     "Undo and save:undo redo save increment_save render_queue media_encoder;"
     "Tools:selection_tool rotation_tool shape_tool type_tool;"
     "Timeline and view:work_start work_end trim_comp fit_comp fit_timeline switch_panel;"
     "Keyframes and markers:easy_ease show_keyframes add_marker"},
    {"photoshop",
     "Edit:undo redo free_transform deselect inverse_selection curves;"
     "Tools:move_tool brush_tool eraser_tool marquee_tool lasso_tool quick_select_tool crop_tool type_tool eyedropper_tool healing_tool clone_stamp_tool quick_mask;"
     "Brush and color:brush_smaller brush_larger brush_softer brush_harder default_colors swap_colors;"
     "Layers:new_layer layer_via_copy group_layers merge_down merge_visible stamp_visible clipping_mask;"
     "View:zoom_in zoom_out fit screen_mode"},
    {"lightroom_classic",
     "Rate and flag:pick reject unflag rate_1 rate_2 rate_3 rate_4 rate_5 rate_0;"
     "Develop:develop auto_tone auto_white_balance copy_settings paste_settings paste_previous sync_settings reset_all crop masking spot_removal black_and_white;"
     "Library:library grid_view loupe_view compare_view import virtual_copy;"
     "View:before_after zoom full_screen hide_panels;"
     "File:export export_previous edit_in_photoshop undo redo"},
    {"illustrator",
     "Edit:undo redo select_all deselect paste_in_front paste_in_place;"
     "Tools:selection_tool direct_selection pen_tool curvature_tool type_tool rectangle_tool ellipse_tool shape_builder_tool eyedropper_tool artboard_tool;"
     "Objects and layers:group ungroup clipping_mask create_outlines transform_again bring_to_front send_to_back new_layer;"
     "Fill and stroke:fill_stroke_toggle swap_fill_stroke default_fill_stroke;"
     "View:zoom_in zoom_out actual_size all_artboards outline hide_guides;"
     "File:save save_as export_screens"},
    {"audition",
     "Transport:play_stop go_to_start go_to_end prev_edge next_edge shuttle_back shuttle_stop shuttle_forward return_on_stop punch_roll;"
     "Markers:add_marker prev_marker next_marker;"
     "View:toggle_editor zoom_in zoom_out zoom_in_vertical zoom_out_vertical;"
     "Edit:nudge_left nudge_right nudge_up nudge_down repeat_command noise_print"},
    {"davinci_resolve",
     "Playback:play_stop play_reverse stop play_forward frame_back frame_forward prev_edit next_edit go_to_start go_to_end;"
     "Mark and cut:mark_in mark_out mark_clip clear_in_out split ripple_delete lift ripple_start ripple_end;"
     "Undo and save:undo redo save;"
     "Tools:selection_mode trim_mode blade_mode;"
     "Timeline:focus_timeline zoom_in zoom_out zoom_fit snapping linked_selection loop add_transition;"
     "Markers:add_marker prev_marker next_marker"},
    {"final_cut_pro",
     "Playback:play_pause play_reverse stop play_forward frame_back frame_forward prev_edit next_edit go_to_start go_to_end;"
     "Mark and cut:range_start range_end select_clip_range clear_range blade blade_all trim_start trim_end delete replace_gap;"
     "Undo and share:undo redo share;"
     "Edit:insert append add_transition;"
     "Timeline and tools:go_to_timeline zoom_fit snapping skimming loop select_tool blade_tool trim_tool;"
     "Markers:add_marker prev_marker next_marker"},
    {"capcut",
     "Playback:play_pause frame_back frame_forward;"
     "Mark and cut:split mark_in mark_out;"
     "Undo:undo"},
    {"zoom",
     "Audio and video:mute video switch_camera mute_all unmute_all;"
     "Meeting:raise_hand react_thumbs_up react_clap react_heart leave;"
     "Share and record:share pause_share record_local record_cloud pause_recording;"
     "Window:chat participants full_screen speaker_view gallery_view switch_view"},
    {"discord",
     "Voice:mute deafen soundboard back_to_call audio_channel;"
     "Calls:answer_call decline_call;"
     "Chat:find_dm emoji gif sticker upload pins members mark_server_read;"
     "Navigate:prev_channel next_channel prev_server next_server"},
    {"teams",
     "Audio and video:mute video raise_hand share;"
     "Calls:end_call accept_video accept_audio decline admit_lobby;"
     "Chat:search new_chat go_to_chat mark_all_read;"
     "Window:full_screen pin_on_top zoom_in zoom_out zoom_reset settings"},
    {"nvidia_app",
     "Capture:save_replay replay_on_off record screenshot photo_mode;"
     "Overlay:overlay statistics"},
    {"powerpoint",
     "Slideshow:start_beginning start_current start_presenter end_show;"
     "During the show:next previous first_slide last_slide black_screen white_screen all_slides taskbar;"
     "Pen:laser pen eraser arrow hide_pointer erase_all;"
     "Video:video_play video_mute video_louder video_quieter;"
     "Slides:new_slide duplicate_slide undo redo save"},
    {"vs_code",
     "General:command_palette go_to_file open_recent new_window settings;"
     "Views:explorer search source_control extensions problems;"
     "Layout:toggle_sidebar toggle_secondary_sidebar toggle_panel full_screen zoom_in zoom_out;"
     "Terminal:toggle_terminal new_terminal;"
     "Files:save_all reopen_closed_editor;"
     "Navigate:go_back go_forward;"
     "Run and debug:start_continue run_without_debugging stop_debugging restart_debugging step_over step_out run_build_task;"
     "Chat:open_chat"},
    {"notion",
     "Pages:new_page new_tab new_window copy_page_link;"
     "Navigate:search find_in_page back forward up_one_level;"
     "View:toggle_sidebar dark_mode zoom_in zoom_out;"
     "AI:notion_ai"},
    {"figma",
     "Tools:move_tool frame_tool rectangle_tool ellipse_tool pen_tool text_tool comment_mode place_image;"
     "Edit:undo duplicate copy_properties paste_properties paste_to_replace rename;"
     "Arrange:group ungroup frame_selection auto_layout bring_forward send_backward bring_to_front send_to_back;"
     "Components:create_component detach_instance;"
     "View:zoom_to_fit zoom_to_selection zoom_in zoom_out toggle_ui outlines;"
     "Modes:dev_mode actions_menu present export"},
    {"canva",
     "Add:add_text add_rectangle add_line add_circle add_sticky add_page add_comment;"
     "Edit:undo redo save duplicate group ungroup lock tidy quick_actions;"
     "Arrange:forward backward to_front to_back;"
     "View:zoom_fit zoom_actual zoom_out rulers layers side_panel grid_view present;"
     "App:new_design home next_tab prev_tab reopen_tab"},
    {"affinity",
     "Studios:vector_studio pixel_studio layout_studio slice_studio;"
     "Tools:move_tool node_tool pen_tool text_tools shape_tools color_picker;"
     "Edit:undo redo duplicate group ungroup deselect;"
     "Arrange:move_to_front move_forward_one move_back_one send_to_back;"
     "View:zoom_to_fit zoom_100 zoom_in zoom_out toggle_ui panels preview_mode;"
     "File:save save_as export"},
    {"blender",
     "File:new_file open_file open_recent save save_as save_incremental;"
     "Edit:undo redo adjust_last menu_search;"
     "Render:render_image render_animation view_render view_animation render_sequencer_image render_sequencer_animation;"
     "Window:next_workspace previous_workspace preferences"},
    {"helldivers_2",
     "Mission:reinforce resupply sos eagle_rearm hellbomb seaf_artillery flag;"
     "Orbital:orbital_precision orbital_gatling orbital_airburst orbital_120 orbital_380 orbital_walking orbital_laser orbital_napalm orbital_railcannon orbital_gas orbital_ems orbital_smoke;"
     "Eagle:eagle_strafing eagle_airstrike eagle_cluster eagle_napalm eagle_smoke eagle_rockets eagle_500;"
     "Support weapons:machine_gun stalwart heavy_mg anti_materiel eat recoilless flamethrower autocannon railgun spear grenade_launcher laser_cannon arc_thrower quasar commando wasp airburst_rl;"
     "Backpacks:supply_pack jump_pack hover_pack ballistic_shield shield_pack guard_dog rover;"
     "Sentries and mines:mg_sentry gatling_sentry autocannon_sentry mortar_sentry ems_mortar rocket_sentry tesla_tower ap_mines incendiary_mines at_mines shield_relay hmg_emplacement;"
     "Vehicles:patriot emancipator"},
    {"star_citizen",
     "Flight:flight_ready power_all landing_gear autoland request_landing request_docking vtol decoupled cruise master_mode headlights;"
     "Power:power_thrusters power_shields power_weapons weapons_up engines_up shields_up weapons_down engines_down shields_down power_reset;"
     "Combat:cycle_target auto_targeting target_attackers target_hostiles target_friendlies unlock_target decoy noise hail;"
     "Modes:scanning mining jettison;"
     "Menus:mobiglas map camera wipe_visor accept decline commlink chat;"
     "On foot:inventory loot inner_thought flashlight primary secondary sidearm reload holster fire_mode"},
};

// Per pack: id, name, group, Windows program and Mac app ("" for none, "?"
// where the contents leave it to us), actions.
const std::vector<PackRow> kPackRows = {
    {"ableton_live", "Ableton Live", "Audio", "Ableton Live", "Ableton Live", 31},
    {"fl_studio", "FL Studio", "Audio", "FL64", "FL Studio", 24},
    {"logic_pro", "Logic Pro", "Audio", "", "Logic Pro", 35},
    {"garageband", "GarageBand", "Audio", "", "GarageBand", 33},
    {"pro_tools", "Pro Tools", "Audio", "ProTools", "Pro Tools", 37},
    {"cubase", "Cubase", "Audio", "Cubase", "Cubase", 37},
    {"fender_studio_pro", "Fender Studio Pro", "Audio", "Studio Pro", "Fender Studio Pro", 36},
    {"bitwig_studio", "Bitwig Studio", "Audio", "Bitwig Studio", "Bitwig Studio", 30},
    {"audacity", "Audacity", "Audio", "Audacity", "Audacity", 35},
    {"premiere_pro", "Adobe Premiere Pro", "Video", "Adobe Premiere Pro", "Adobe Premiere Pro", 36},
    {"after_effects", "Adobe After Effects", "Video", "AfterFX", "Adobe After Effects", 36},
    {"photoshop", "Adobe Photoshop", "Design", "Photoshop", "Adobe Photoshop", 35},
    {"lightroom_classic", "Adobe Lightroom Classic", "Design", "Lightroom", "Adobe Lightroom Classic", 36},
    {"illustrator", "Adobe Illustrator", "Design", "Illustrator", "Adobe Illustrator", 36},
    {"audition", "Adobe Audition", "Audio", "Adobe Audition", "Adobe Audition", 24},
    {"davinci_resolve", "DaVinci Resolve", "Video", "Resolve", "DaVinci Resolve", 36},
    {"final_cut_pro", "Final Cut Pro", "Video", "", "Final Cut Pro", 37},
    {"capcut", "CapCut", "Video", "CapCut", "CapCut", 7},
    {"zoom", "Zoom", "Calls", "Zoom", "?", 21},
    {"discord", "Discord", "Calls", "Discord", "Discord", 19},
    {"teams", "Microsoft Teams", "Calls", "ms-teams", "Microsoft Teams", 19},
    {"nvidia_app", "NVIDIA app", "Games", "NVIDIA app", "", 7},
    {"powerpoint", "PowerPoint", "Work", "POWERPNT", "Microsoft PowerPoint", 27},
    {"vs_code", "VS Code", "Work", "Code", "Visual Studio Code", 30},
    {"notion", "Notion", "Work", "Notion", "Notion", 14},
    {"figma", "Figma", "Design", "Figma", "Figma", 34},
    {"canva", "Canva", "Design", "Canva", "Canva", 33},
    {"affinity", "Affinity", "Design", "Affinity", "Affinity", 30},
    {"blender", "Blender", "Design", "blender", "Blender", 19},
    {"helldivers_2", "Helldivers 2", "Games", "helldivers2", "", 64},
    {"star_citizen", "Star Citizen", "Games", "StarCitizen", "", 51},
};

// The rows the contents give whole: pack, id, label, win, mac, section, hold_ms.
const std::vector<FullRow> kFullRows = {
    {"ableton_live", "play_stop", "Play / stop", "space", "space", "Transport", std::nullopt},
    {"ableton_live", "record_session", "Record to Session View", "ctrl+shift+f9", "shift+cmd+f9", "Transport", std::nullopt},
    {"ableton_live", "follow", "Follow playback", std::nullopt, "alt+shift+f", "Transport", std::nullopt},
    {"ableton_live", "freeze", "Freeze / unfreeze", "ctrl+alt+shift+f", "alt+shift+cmd+f", "Tracks", std::nullopt},
    {"fl_studio", "play_pause", "Play / pause", "ctrl+space", std::nullopt, "Transport", std::nullopt},
    {"audacity", "unmute_selected", "Unmute selected tracks", "ctrl+shift+alt+u", "shift+alt+cmd+u", "Tracks", std::nullopt},
    {"photoshop", "brush_smaller", "Brush size down", "[", "[", "Brush and color", std::nullopt},
    {"premiere_pro", "extract", "Extract in to out", "'", "'", "Mark and cut", std::nullopt},
    {"vs_code", "go_back", "Go back", "alt+left", "ctrl+-", "Navigate", std::nullopt},
    {"powerpoint", "video_louder", "Video louder", "alt+up", std::nullopt, "Video", std::nullopt},
    {"zoom", "leave", "Leave meeting (asks first)", "alt+q", std::nullopt, "Meeting", std::nullopt},
    {"affinity", "slice_studio", "Slice Studio", "f5", std::nullopt, "Studios", std::nullopt},
    {"logic_pro", "play_stop", "Play / stop", std::nullopt, "space", "Transport", std::nullopt},
    {"logic_pro", "go_to_start", "Go to beginning", std::nullopt, "enter", "Transport", std::nullopt},
    {"garageband", "go_to_end", "Go to end of last region", std::nullopt, "alt+enter", "Transport", std::nullopt},
    {"final_cut_pro", "blade", "Blade at playhead", std::nullopt, "cmd+b", "Mark and cut", std::nullopt},
    {"nvidia_app", "save_replay", "Save instant replay", "alt+f10", std::nullopt, "Capture", std::nullopt},
    {"nvidia_app", "replay_on_off", "Instant replay on or off", "shift+alt+f10", std::nullopt, "Capture", std::nullopt},
    {"nvidia_app", "record", "Start or stop recording", "alt+f9", std::nullopt, "Capture", std::nullopt},
    {"nvidia_app", "screenshot", "Screenshot", "alt+f1", std::nullopt, "Capture", std::nullopt},
    {"nvidia_app", "photo_mode", "Photo mode", "alt+f2", std::nullopt, "Capture", std::nullopt},
    {"nvidia_app", "overlay", "Open the NVIDIA Overlay", "alt+z", std::nullopt, "Overlay", std::nullopt},
    {"nvidia_app", "statistics", "Statistics on or off", "alt+r", std::nullopt, "Overlay", std::nullopt},
    {"star_citizen", "flight_ready", "Flight ready", "ralt+r", std::nullopt, "Flight", std::nullopt},
    {"star_citizen", "landing_gear", "Landing gear", "n", std::nullopt, "Flight", std::nullopt},
    {"star_citizen", "autoland", "Autoland", "n", std::nullopt, "Flight", 400},
    {"star_citizen", "request_docking", "Request docking or loading", "ralt+n", std::nullopt, "Flight", std::nullopt},
    {"star_citizen", "master_mode", "Master mode SCM or NAV", "b", std::nullopt, "Flight", 400},
    {"star_citizen", "cycle_target", "Cycle target in view", "t", std::nullopt, "Combat", std::nullopt},
    {"star_citizen", "auto_targeting", "Auto targeting on or off", "t", std::nullopt, "Combat", 400},
    {"star_citizen", "inventory", "Inventory", "i", std::nullopt, "On foot", std::nullopt},
    {"star_citizen", "loot", "Loot screen", "i", std::nullopt, "On foot", 400},
    {"star_citizen", "reload", "Reload", "r", std::nullopt, "On foot", std::nullopt},
    {"star_citizen", "holster", "Holster", "r", std::nullopt, "On foot", 700},
    {"star_citizen", "fire_mode", "Fire mode", "b", std::nullopt, "On foot", std::nullopt},
    {"helldivers_2", "reinforce", "Reinforce", "w s d a w", std::nullopt, "Mission", std::nullopt},
    {"helldivers_2", "resupply", "Resupply", "s s w d", std::nullopt, "Mission", std::nullopt},
    {"helldivers_2", "sos", "SOS Beacon", "w s d w", std::nullopt, "Mission", std::nullopt},
    {"helldivers_2", "eagle_rearm", "Eagle Rearm", "w w a w d", std::nullopt, "Mission", std::nullopt},
    {"helldivers_2", "hellbomb", "Hellbomb", "s w a s w d s w", std::nullopt, "Mission", std::nullopt},
    {"helldivers_2", "seaf_artillery", "SEAF Artillery", "d w w s", std::nullopt, "Mission", std::nullopt},
    {"helldivers_2", "flag", "Super Earth Flag", "s w s w", std::nullopt, "Mission", std::nullopt},
    {"helldivers_2", "orbital_precision", "Orbital Precision Strike", "d d w", std::nullopt, "Orbital", std::nullopt},
    {"helldivers_2", "orbital_gatling", "Orbital Gatling Barrage", "d s a w w", std::nullopt, "Orbital", std::nullopt},
    {"helldivers_2", "orbital_airburst", "Orbital Airburst Strike", "d d d", std::nullopt, "Orbital", std::nullopt},
    {"helldivers_2", "orbital_120", "Orbital 120mm Barrage", "d d s a d s", std::nullopt, "Orbital", std::nullopt},
    {"helldivers_2", "orbital_380", "Orbital 380mm Barrage", "d s w w a s s", std::nullopt, "Orbital", std::nullopt},
    {"helldivers_2", "orbital_walking", "Orbital Walking Barrage", "d s d s d s", std::nullopt, "Orbital", std::nullopt},
    {"helldivers_2", "orbital_laser", "Orbital Laser", "d s w d s", std::nullopt, "Orbital", std::nullopt},
    {"helldivers_2", "orbital_napalm", "Orbital Napalm Barrage", "d d s a d w", std::nullopt, "Orbital", std::nullopt},
    {"helldivers_2", "orbital_railcannon", "Orbital Railcannon Strike", "d w s s d", std::nullopt, "Orbital", std::nullopt},
    {"helldivers_2", "orbital_gas", "Orbital Gas Strike", "d d s d", std::nullopt, "Orbital", std::nullopt},
    {"helldivers_2", "orbital_ems", "Orbital EMS Strike", "d d a s", std::nullopt, "Orbital", std::nullopt},
    {"helldivers_2", "orbital_smoke", "Orbital Smoke Strike", "d d s w", std::nullopt, "Orbital", std::nullopt},
    {"helldivers_2", "eagle_strafing", "Eagle Strafing Run", "w d d", std::nullopt, "Eagle", std::nullopt},
    {"helldivers_2", "eagle_airstrike", "Eagle Airstrike", "w d s d", std::nullopt, "Eagle", std::nullopt},
    {"helldivers_2", "eagle_cluster", "Eagle Cluster Bomb", "w d s s d", std::nullopt, "Eagle", std::nullopt},
    {"helldivers_2", "eagle_napalm", "Eagle Napalm Airstrike", "w d s w", std::nullopt, "Eagle", std::nullopt},
    {"helldivers_2", "eagle_smoke", "Eagle Smoke Strike", "w d w s", std::nullopt, "Eagle", std::nullopt},
    {"helldivers_2", "eagle_rockets", "Eagle 110mm Rocket Pods", "w d w a", std::nullopt, "Eagle", std::nullopt},
    {"helldivers_2", "eagle_500", "Eagle 500kg Bomb", "w d s s s", std::nullopt, "Eagle", std::nullopt},
    {"helldivers_2", "machine_gun", "Machine Gun", "s a s w d", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "stalwart", "Stalwart", "s a s w w a", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "heavy_mg", "Heavy Machine Gun", "s a w s s", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "anti_materiel", "Anti-Materiel Rifle", "s a d w s", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "eat", "Expendable Anti-Tank", "s s a w d", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "recoilless", "Recoilless Rifle", "s a d d a", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "flamethrower", "Flamethrower", "s a w s w", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "autocannon", "Autocannon", "s a s w w d", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "railgun", "Railgun", "s d s w a d", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "spear", "Spear", "s s w s s", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "grenade_launcher", "Grenade Launcher", "s a w a s", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "laser_cannon", "Laser Cannon", "s a s w a", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "arc_thrower", "Arc Thrower", "s d s w a a", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "quasar", "Quasar Cannon", "s s w a d", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "commando", "Commando", "s a w s d", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "wasp", "W.A.S.P. Launcher", "s s w s d", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "airburst_rl", "Airburst Rocket Launcher", "s w w a d", std::nullopt, "Support weapons", std::nullopt},
    {"helldivers_2", "supply_pack", "Supply Pack", "s a s w w s", std::nullopt, "Backpacks", std::nullopt},
    {"helldivers_2", "jump_pack", "Jump Pack", "s w w s w", std::nullopt, "Backpacks", std::nullopt},
    {"helldivers_2", "hover_pack", "Hover Pack", "s w w s a d", std::nullopt, "Backpacks", std::nullopt},
    {"helldivers_2", "ballistic_shield", "Ballistic Shield", "s a s s w a", std::nullopt, "Backpacks", std::nullopt},
    {"helldivers_2", "shield_pack", "Shield Generator Pack", "s w a d a d", std::nullopt, "Backpacks", std::nullopt},
    {"helldivers_2", "guard_dog", "Guard Dog", "s w a w d s", std::nullopt, "Backpacks", std::nullopt},
    {"helldivers_2", "rover", "Guard Dog Rover", "s w a w d d", std::nullopt, "Backpacks", std::nullopt},
    {"helldivers_2", "mg_sentry", "Machine Gun Sentry", "s w d d w", std::nullopt, "Sentries and mines", std::nullopt},
    {"helldivers_2", "gatling_sentry", "Gatling Sentry", "s w d a", std::nullopt, "Sentries and mines", std::nullopt},
    {"helldivers_2", "autocannon_sentry", "Autocannon Sentry", "s w d w a w", std::nullopt, "Sentries and mines", std::nullopt},
    {"helldivers_2", "mortar_sentry", "Mortar Sentry", "s w d d s", std::nullopt, "Sentries and mines", std::nullopt},
    {"helldivers_2", "ems_mortar", "EMS Mortar Sentry", "s w d s d", std::nullopt, "Sentries and mines", std::nullopt},
    {"helldivers_2", "rocket_sentry", "Rocket Sentry", "s w d d a", std::nullopt, "Sentries and mines", std::nullopt},
    {"helldivers_2", "tesla_tower", "Tesla Tower", "s w d w a d", std::nullopt, "Sentries and mines", std::nullopt},
    {"helldivers_2", "ap_mines", "Anti-Personnel Minefield", "s a w d", std::nullopt, "Sentries and mines", std::nullopt},
    {"helldivers_2", "incendiary_mines", "Incendiary Mines", "s a a s", std::nullopt, "Sentries and mines", std::nullopt},
    {"helldivers_2", "at_mines", "Anti-Tank Mines", "s a w w", std::nullopt, "Sentries and mines", std::nullopt},
    {"helldivers_2", "shield_relay", "Shield Generator Relay", "s s a d a d", std::nullopt, "Sentries and mines", std::nullopt},
    {"helldivers_2", "hmg_emplacement", "HMG Emplacement", "s w a d d a", std::nullopt, "Sentries and mines", std::nullopt},
    {"helldivers_2", "patriot", "Patriot Exosuit", "a s d w a s s", std::nullopt, "Vehicles", std::nullopt},
    {"helldivers_2", "emancipator", "Emancipator Exosuit", "a s d w a s w", std::nullopt, "Vehicles", std::nullopt},
};

// Looks the pack up by walking the shipped list and gives null for an unknown id. The pointer
// leads into the list that packs_all() hands out, not to a copy; the totals test checks that this
// list is the same one on a second call. Some tests use the result without a null check, so the
// ids they pass must be in the catalogue.
const Pack* pack_of(std::string_view id) {
    for (const Pack& p : packs_all())
        if (p.id == id) return &p;
    return nullptr;
}

// Needs the pack as well as the id because action ids repeat between packs: play_stop is in
// ableton_live and in logic_pro, with different chords. Gives null when the pack has no such
// action, and otherwise a pointer that lasts as long as the pack does.
const Action* action_of(const Pack& p, std::string_view id) {
    for (const Action& a : p.actions)
        if (a.id == id) return &a;
    return nullptr;
}

// Cuts text at a separator: "w s d" with a blank gives three parts. Empty text gives no parts and
// a separator at the end adds none, but two separators in a row give an empty part between them.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);) out.push_back(part);
    return out;
}

}  // namespace

// Tries the reader on documents that differ from a readable one in a single point, so a failure
// names the rule that moved. After the table, two documents are read for their values: one shows
// what missing and null fields become, the other that fields given as an array land in the right
// members.
TEST(PackReader, RulesOverSmallDocuments) {
    // The required text fields without the actions, and without braces, so that a case can add its
    // own actions and put the pack together.
    const std::string head = R"("id":"a","name":"A","group":"Work","source":"s")";
    // The smallest pack that reads: the required fields and an empty list of actions. Cases append
    // further members to it before they close the brace.
    const std::string pack = head + R"(,"actions":[])";
    struct Case {
        const char* what;
        // The whole document as text, since several cases are about how a value is written: 80
        // reads, while 80.0 and 8e1 do not, although they are the same number.
        std::string doc;
        bool reads;
    };
    // Null may stand for an optional record or text such as win or follows, but not for apps or
    // the flag global. Unknown keys are skipped, even when repeated, yet their values still have
    // to be valid JSON; a known key given twice is refused. Key names are case-sensitive, so
    // "Global" counts as unknown. A pack may also be an array of 8 to 11 entries in field order: 6
    // is too short and 12 too long. An action array holds at most 6, so a seventh entry is
    // refused.
    const std::vector<Case> cases = {
        {"the least pack", "{\"apps\":[{" + pack + "}]}", true},
        {"no apps", R"({"_about":"x"})", false},
        {"apps null", R"({"apps":null})", false},
        {"no source", R"({"apps":[{"id":"a","name":"A","group":"Work","actions":[]}]})", false},
        {"no id", R"({"apps":[{"name":"A","group":"Work","source":"s","actions":[]}]})", false},
        {"no actions", R"({"apps":[{"id":"a","name":"A","group":"Work","source":"s"}]})", false},
        {"global null", "{\"apps\":[{" + pack + ",\"global\":null}]}", false},
        {"global text", "{\"apps\":[{" + pack + ",\"global\":\"yes\"}]}", false},
        {"win null", "{\"apps\":[{" + pack + ",\"win\":null,\"mac\":null,\"follows\":null,\"in_order\":null}]}", true},
        {"win without exe", "{\"apps\":[{" + pack + ",\"win\":{}}]}", false},
        {"skipped keys anywhere", "{\"_about\":[1,{\"x\":null}],\"apps\":[{" + pack +
                                      ",\"notes\":\"n\",\"sources\":[\"u\"],\"cannot\":[{\"a\":1}],\"other\":-1.5e3}]}",
         true},
        {"a skipped key twice", "{\"apps\":[{" + pack + ",\"notes\":\"n\",\"notes\":5}]}", true},
        {"a defined key twice", "{\"apps\":[{" + pack + ",\"name\":\"B\"}]}", false},
        {"an action's id twice", "{\"apps\":[{" + head + R"(,"actions":[{"id":"x","id":"y","label":"X"}]}]})",
         false},
        {"hold 80", "{\"apps\":[{" + pack + ",\"hold_ms\":80}]}", true},
        {"hold 80.0", "{\"apps\":[{" + pack + ",\"hold_ms\":80.0}]}", false},
        {"hold -1", "{\"apps\":[{" + pack + ",\"hold_ms\":-1}]}", false},
        {"hold 8e1", "{\"apps\":[{" + pack + ",\"hold_ms\":8e1}]}", false},
        {"hold text", "{\"apps\":[{" + pack + ",\"hold_ms\":\"80\"}]}", false},
        {"case matters", "{\"apps\":[{" + pack + ",\"Global\":7}]}", true},
        {"trailing white space", "{\"apps\":[]} \r\n\t", true},
        {"trailing text", "{\"apps\":[]} x", false},
        {"two documents", "{\"apps\":[]}{}", false},
        {"broken skipped value", "{\"notes\":[1,,2],\"apps\":[]}", false},
        {"pack as an array", R"({"apps":[["a","A","Work",null,null,"s",null,[]]]})", true},
        {"pack array with defaults", R"({"apps":[["a","A","Work",{"exe":"x"},null,"s",null,[],true,80,["ctrl",1,2,3]]]})",
         true},
        {"pack array too long", R"({"apps":[["a","A","Work",null,null,"s",null,[],false,null,null,0]]})", false},
        {"pack array too short", R"({"apps":[["a","A","Work",null,null,"s"]]})", false},
        {"action as an array", "{\"apps\":[{" + head + R"(,"actions":[["x","X","ctrl+a",null,"S",40]]}]})",
         true},
        {"action array too long", "{\"apps\":[{" + head + R"(,"actions":[["x","X",null,null,null,null,1]]}]})",
         false},
        {"a record that is a number", R"({"apps":[5]})", false},
    };
    // A mismatch is reported and the loop goes on, so one run shows each rule that broke. The
    // message reads the error only when there is no value.
    for (const Case& c : cases) {
        auto d = data_read(c.doc);
        EXPECT_EQ(d.has_value(), c.reads) << c.what << ": " << (d ? "read" : d.error().message());
    }

    // Mixes the two ways to leave a field out: win and section are null, while global and hold_ms
    // are not written at all.
    auto d = data_read("{\"apps\":[{" + head + ",\"win\":null,\"actions\":[{\"id\":\"x\",\"label\":\"X\",\"section\":null}]}]}");
    // Stops here if the document did not read, because the lines below look inside the result.
    ASSERT_TRUE(d);
    const Pack& p = d->apps.at(0);
    // A flag that is not written counts as false; null for the same flag was refused in the table
    // above.
    EXPECT_FALSE(p.global);
    // A null record leaves the optional empty, just as a missing one does, so a reader of the pack
    // has one test for both.
    EXPECT_FALSE(p.win);
    EXPECT_FALSE(p.hold_ms);
    EXPECT_FALSE(p.actions.at(0).section);

    // Gives all eleven pack fields by position, with an action and the in_order record written as
    // arrays too. The numbers differ from each other, so a swapped pair of fields cannot pass
    // unseen.
    auto arr = data_read(R"({"apps":[["a","A","Work",{"exe":"x"},null,"s",null,[["q","Q","ctrl+a",null,"S",40]],true,80,["ctrl",1,2,3]]]})");
    ASSERT_TRUE(arr);
    const Pack& ap = arr->apps.at(0);
    EXPECT_EQ(ap.win->exe, "x");
    EXPECT_TRUE(ap.global);
    // The pack's hold time is 80 and its one action has 40. Checking both shows that each value
    // stays on its own level.
    EXPECT_EQ(ap.hold_ms, 80u);
    EXPECT_EQ(ap.in_order->hold, "ctrl");
    // The last entry of ["ctrl",1,2,3]. The entries go to hold, lead_ms, press_ms and gap_ms in
    // that order, so 3 belongs here.
    EXPECT_EQ(ap.in_order->gap_ms, 3u);
    EXPECT_EQ(ap.actions.at(0).win, "ctrl+a");
    EXPECT_EQ(ap.actions.at(0).hold_ms, 40u);
}

// Counts the whole shipped catalogue in one pass and checks rules that hold for each action on the
// way. The totals catch an action that was lost or added anywhere; the two maps then name the
// actions that have a chord on one system only.
TEST(PackCatalogue, ShippedTotalsAndOneSidedActions) {
    const auto all = packs_all();
    // Comes first and stops the test, as none of the totals below would mean anything with packs
    // missing.
    ASSERT_EQ(all.size(), 31u) << "the shipped catalogue does not read";
    EXPECT_EQ(all.data(), packs_all().data());  // one list, parsed once
    size_t actions = 0, sections = 0, win = 0, mac = 0, win_packs = 0;
    // Both maps cover packs that exist on Windows and on the Mac. A pack for one system lacks the
    // other chord throughout, so it would only fill the maps with its whole list.
    std::map<std::string, std::set<std::string>> no_win, no_mac;
    for (const Pack& p : all) {
        // Adds 1 for a pack that names a Windows program and 0 otherwise; the chord counts below
        // are kept the same way.
        win_packs += p.win.has_value();
        // The sections of this pack in the order they begin, with one entry for each unbroken run
        // of actions.
        std::vector<std::string> seen;
        for (const Action& a : p.actions) {
            ++actions;
            win += a.win.has_value();
            mac += a.mac.has_value();
            // An action with neither chord would be a button that can do nothing on either system.
            EXPECT_TRUE(a.win || a.mac) << p.id << "." << a.id;
            // The limit counts bytes and not letters, so a label with letters past ASCII reaches
            // 28 sooner than it looks.
            EXPECT_LE(a.label.size(), 28u) << p.id << "." << a.id;
            EXPECT_FALSE(a.label.empty()) << p.id << "." << a.id;
            // For example "follow" of ableton_live has a Mac chord alone and lands in no_win,
            // while the actions of logic_pro are left out because that pack has no win record.
            if (!a.win && p.win && p.mac) no_win[p.id].insert(a.id);
            if (!a.mac && p.win && p.mac) no_mac[p.id].insert(a.id);
            // A Windows chord is allowed only in a pack that names its Windows program. The
            // reverse is not asked: a pack may have the program and still hold actions without a
            // chord for it.
            if (a.win) {
                EXPECT_TRUE(p.win) << p.id << "." << a.id;
            }
            // Adds a section only when it differs from the last one. This reads the section
            // without a check, so each shipped action must have one, although the reader itself
            // accepts null.
            if (seen.empty() || seen.back() != *a.section) seen.push_back(*a.section);
        }
        sections += seen.size();
        // A set drops repeats and the list does not. Sections that run Edit, View, Edit give 3
        // entries in the list and 2 in the set, so the sizes differ when a section is taken up
        // again later.
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size()) << p.id << " returns to a section";
        EXPECT_FALSE(p.source.empty()) << p.id;
    }
    EXPECT_EQ(actions, 949u);
    // The sum over the packs, so a section name such as "File" counts once for each pack that has
    // it.
    EXPECT_EQ(sections, 170u);
    // The 31 packs less logic_pro, garageband and final_cut_pro, which have no Windows program.
    EXPECT_EQ(win_packs, 28u);
    // The three Mac-only packs hold 35, 33 and 37 actions, 105 together. 949 less 105 is 844, and
    // the 9 actions named in no_win below bring it to 835.
    EXPECT_EQ(win, 835u);
    // The three Windows-only packs hold 7, 64 and 51 actions, 122 together. 949 less 122 is 827,
    // and the 17 actions named in no_mac bring it to 810.
    EXPECT_EQ(mac, 810u);
    using S = std::set<std::string>;
    // Compared as a whole, so a chord that goes missing and one that is filled in both fail, each
    // with the pack and action in the printed map.
    EXPECT_EQ(no_win, (std::map<std::string, S>{{"ableton_live", {"follow"}},
                                                 {"after_effects", {"add_marker"}},
                                                 {"zoom", {"unmute_all", "share", "pause_share", "switch_view"}},
                                                 {"vs_code", {"save_all"}},
                                                 {"affinity", {"move_forward_one", "move_back_one"}}}));
    EXPECT_EQ(no_mac, (std::map<std::string, S>{
                          {"fl_studio", {"play_pause", "panic"}},
                          {"audition", {"punch_roll"}},
                          {"capcut", {"undo"}},
                          {"zoom", {"leave", "speaker_view", "gallery_view"}},
                          {"teams", {"full_screen"}},
                          {"powerpoint", {"all_slides", "taskbar", "eraser", "video_play", "video_mute",
                                          "video_louder", "video_quieter"}},
                          {"affinity", {"slice_studio", "zoom_in"}}}));
}

// Walks the catalogue and the two tables side by side by index. This makes the order of packs,
// sections and actions part of what is checked, so moving an entry in the catalogue means moving
// it in kPackRows and kSectionIds as well.
TEST(PackCatalogue, PacksSectionsAndIdsInOrder) {
    const auto all = packs_all();
    // The loop indexes kPackRows with positions from the catalogue, so the sizes have to agree
    // before it starts. kSectionIds needs the same number of entries.
    ASSERT_EQ(all.size(), kPackRows.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const Pack& p = all[i];
        const PackRow& r = kPackRows[i];
        EXPECT_EQ(p.id, r.id);
        EXPECT_EQ(p.name, r.name) << r.id;
        EXPECT_EQ(p.group, r.group) << r.id;
        // A pack without a win record is compared as empty text, the way the table writes it.
        EXPECT_EQ(p.win ? p.win->exe : "", r.exe) << r.id;
        // Wrapped in a string so that the text is compared; two plain char pointers would compare
        // by address.
        if (std::string(r.mac) != "?") {
            EXPECT_EQ(p.mac ? p.mac->app : "", r.mac) << r.id;
        } else {
            EXPECT_TRUE(p.mac) << r.id;
        }
        EXPECT_EQ(p.actions.size(), r.actions) << r.id;

        // Stops the test if the section table is out of step, since each later pack would then be
        // compared with another pack's sections.
        ASSERT_EQ(kSectionIds[i].first, p.id);
        // The pack's actions written the contents' way: "Section:id id;Next:id".
        std::string mine;
        // The section written last. A new heading is started when an action's section differs from
        // it.
        std::string section;
        for (const Action& a : p.actions) {
            // The check for empty text makes the first action open a heading even if it has no
            // section, since that would equal the starting value. For capcut the loop builds
            // "Playback:play_pause frame_back frame_forward;Mark and cut:split mark_in
            // mark_out;Undo:undo".
            if (a.section.value_or("") != section || mine.empty()) {
                // Puts the semicolon between sections only, so the text neither starts nor ends
                // with one.
                if (!mine.empty()) mine += ";";
                section = a.section.value_or("");
                mine += section + ":" + a.id;
            } else {
                mine += " " + a.id;
            }
        }
        // One comparison covers section names, action ids and their order. A section that was
        // taken up again would show as a second heading and fail here too.
        EXPECT_EQ(mine, kSectionIds[i].second) << p.id;
    }
    // The optional fields of the four packs that use them.
    EXPECT_EQ(pack_of("audacity")->follows, "Audacity 4");
    // The flag is false for a pack that does not write it, so this is the one pack for which it
    // was given as true; the count further down holds the others to that.
    EXPECT_TRUE(pack_of("nvidia_app")->global);
    const Pack& hd = *pack_of("helldivers_2");
    // Has to stop the test, as the four lines after it read the record. Its members are optional
    // in turn, and comparing them with plain values also shows that they are set.
    ASSERT_TRUE(hd.in_order);
    EXPECT_EQ(hd.in_order->hold, "ctrl");
    EXPECT_EQ(hd.in_order->lead_ms, 120u);
    EXPECT_EQ(hd.in_order->press_ms, 50u);
    EXPECT_EQ(hd.in_order->gap_ms, 50u);
    // The hold time for the pack as a whole. Single actions may carry their own next to it, and
    // those are counted apart below.
    EXPECT_EQ(pack_of("star_citizen")->hold_ms, 80u);
    // Two counts over the whole list: own_hold for actions with a hold time of their own,
    // optional_fields for the pack-level extras.
    size_t own_hold = 0, optional_fields = 0;
    for (const Pack& p : all) {
        // Adds 0 or 1 for each of the four fields; global is a plain flag, so it is added as it
        // is. One field each for audacity, nvidia_app, helldivers_2 and star_citizen gives 4, so
        // with the checks above a fifth use in any pack would fail.
        optional_fields += p.follows.has_value() + p.global + p.in_order.has_value() + p.hold_ms.has_value();
        for (const Action& a : p.actions) own_hold += a.hold_ms.has_value();
    }
    EXPECT_EQ(optional_fields, 4u);
    // These are autoland, master_mode, auto_targeting and loot with 400 and holster with 700, each
    // of which kFullRows also checks by value.
    EXPECT_EQ(own_hold, 5u);
}

// Looks each row up by pack and action id and compares the fields one by one, so a failure names
// the field. The rows cover whole packs in some cases, such as helldivers_2, and a few samples in
// others.
TEST(PackCatalogue, RowsGivenWholeAreExact) {
    for (const FullRow& r : kFullRows) {
        const Pack* p = pack_of(r.pack);
        // Stops the test on an unknown pack, because the next line follows the pointer. The same
        // goes for the action two lines on.
        ASSERT_TRUE(p) << r.pack;
        const Action* a = action_of(*p, r.id);
        ASSERT_TRUE(a) << r.pack << "." << r.id;
        EXPECT_EQ(a->label, r.label) << r.pack << "." << r.id;
        // Both sides may be without a value, and then they are equal. For "follow" of ableton_live
        // the row has no Windows chord, so a chord added to the catalogue fails here.
        EXPECT_EQ(a->win, r.win) << r.pack << "." << r.id;
        EXPECT_EQ(a->mac, r.mac) << r.pack << "." << r.id;
        // The row's section is always given as text, so an action without a section does not match
        // it.
        EXPECT_EQ(a->section, r.section) << r.pack << "." << r.id;
        EXPECT_EQ(a->hold_ms, r.hold_ms) << r.pack << "." << r.id;
    }
    // The Windows-only packs name no Mac chord at all.
    for (const char* id : {"nvidia_app", "helldivers_2", "star_citizen"})
        for (const Action& a : pack_of(id)->actions) EXPECT_FALSE(a.mac) << id << "." << a.id;
}

// Sends each Windows chord through the code that reads it on the PC, so the catalogue cannot offer
// a button that this code would refuse. The pack decides the reader: one with an in_order record
// goes to key_sequence_check, the rest go to hotkey_parse. Mac chords are not covered here.
TEST(PackCatalogue, EveryChordPassesThePcsKeyReaders) {
    // Counted apart, so that the totals at the end show that both branches ran and that no chord
    // was passed over.
    size_t chords = 0, sequences = 0;
    for (const Pack& p : packs_all()) {
        for (const Action& a : p.actions) {
            // Actions with a Mac chord alone have nothing for the Windows readers.
            if (!a.win) continue;
            // The text in win means something else in such a pack: keys pressed one after another,
            // as in "s s w d", where other packs write one chord with plus signs.
            if (p.in_order) {
                // Builds the settings from the pack's own times and hold key, so these are checked
                // together with the keys. Each of the four members has to be set in the record, as
                // they are read without a check.
                Json settings = {{"keys", *a.win},
                                 {"hold", *p.in_order->hold},
                                 {"lead_ms", *p.in_order->lead_ms},
                                 {"press_ms", *p.in_order->press_ms},
                                 {"gap_ms", *p.in_order->gap_ms}};
                auto seq = key_sequence_check(settings);
                // Stops the test on a refused sequence, because the lines below read the result.
                // The message is put together only when the check fails.
                ASSERT_TRUE(seq) << p.id << "." << a.id << ": " << seq.error().message();
                const auto keys = split(*a.win, ' ');
                // One chord for each key, with nothing merged or dropped: "w s d a w" has to give
                // 5, with the repeated w counted twice.
                EXPECT_EQ(seq->chords.size(), keys.size()) << p.id << "." << a.id;
                // The shortest sequences in the catalogue have 3 keys, such as "d d w", and the
                // longest is hellbomb with the 8 keys of "s w a s w d s w".
                EXPECT_GE(keys.size(), 3u) << p.id << "." << a.id;
                EXPECT_LE(keys.size(), 8u) << p.id << "." << a.id;
                // A key outside the four, such as "e", is not found and gives npos, which fails
                // with the action's id.
                for (const auto& k : keys) EXPECT_NE(std::string("wasd").find(k), std::string::npos) << a.id;
                // The times have to come through the check unchanged, at the values the order test
                // expects of the pack: 120 before the first key, then 50 and 50.
                EXPECT_EQ(seq->lead_ms, 120u);
                EXPECT_EQ(seq->press_ms, 50u);
                EXPECT_EQ(seq->gap_ms, 50u);
                ++sequences;
            } else {
                auto chord = hotkey_parse(*a.win);
                // Reported without stopping, so one run lists each chord that hotkey_parse
                // refuses, with its text and the reason.
                EXPECT_TRUE(chord) << p.id << "." << a.id << " \"" << *a.win << "\": "
                                   << (chord ? "" : chord.error().message());
                ++chords;
            }
        }
    }
    // The action count of helldivers_2, the one pack with an in_order record. Each of its actions
    // has a Windows sequence.
    EXPECT_EQ(sequences, 64u);
    // Written as a difference from the 835 Windows chords of the totals test, which leaves 771 for
    // hotkey_parse.
    EXPECT_EQ(chords, 835u - 64u);
}

// Follows the packs into the integration catalogue, where a pack is known by its id with "pack_"
// in front. pack_infos() describes all 31 packs, but the functions that use it accept only those
// with a Windows program, and the list built at the end has to agree with them.
TEST(PackCatalogue, TheIntegrationCatalogueSeesTheWindowsPacks) {
    const auto infos = pack_infos();
    ASSERT_EQ(infos.size(), 31u);
    // The same storage on a second call, so the infos are built once and views into them stay
    // valid between calls.
    EXPECT_EQ(infos.data(), pack_infos().data());
    // One label for each of the 31 actions of ableton_live, the first pack. That this equals the
    // number of packs is chance.
    EXPECT_EQ(infos[0].labels.size(), 31u);
    EXPECT_EQ(infos[0].labels[0].data(), packs_all()[0].actions[0].label.data());  // a view, not a copy
    EXPECT_TRUE(integration_known("pack_vs_code", infos));
    EXPECT_TRUE(integration_known("pack_helldivers_2", infos));
    // logic_pro is among the infos and is still not known, as it has no Windows program. The
    // missing rank on the next line says the same.
    EXPECT_FALSE(integration_known("pack_logic_pro", infos));
    EXPECT_FALSE(integration_rank("pack_logic_pro", infos));
    // The rank does not follow the catalogue: nvidia_app is the 22nd pack there, yet it ranks
    // ahead of notion, and it comes first among the packs in the list below.
    EXPECT_EQ(integration_rank("pack_nvidia_app", infos), 11u);
    EXPECT_EQ(integration_rank("pack_notion", infos), 49u);

    // A hub on a fresh state, so the list below depends on the infos passed to it and not on
    // anything set by another test.
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    Json list = integrations_list(*hub, nullptr, {}, infos);
    std::vector<std::string> pack_ids;
    // Keeps the list's own order and picks the packs out by their setup kind, since the list is
    // not limited to packs.
    for (const Json& e : list["list"])
        if (e["setup"] == "pack") pack_ids.push_back(e["id"]);
    // The same 28 as the packs with a Windows program in the totals test: 31 less the three for
    // the Mac alone.
    EXPECT_EQ(pack_ids.size(), 28u);
    EXPECT_EQ(pack_ids.front(), "pack_nvidia_app");
    // The count alone would not show which packs were left out, so one Mac-only pack is looked for
    // by name.
    EXPECT_EQ(std::count(pack_ids.begin(), pack_ids.end(), "pack_logic_pro"), 0);
}
