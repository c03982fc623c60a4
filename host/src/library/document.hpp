#pragma once
// The button library document: the Bench's "bench_library" reply of every
// ready-made button the user can drag onto a page, built afresh for every
// request from the state tree (locked by the caller for the whole build), the
// deck's pages, the Persona page's settings and copies of the integrations'
// lists.
//
// The build: the built-in groups in their fixed table order, then one group
// per shortcut pack with a Windows program, the groups after the first three
// sorted by the integration order, and a final pass that gives every tile its
// "from" and a default icon and every item its "tint". It never fails and
// never waits: what is missing or of an odd type takes its default.
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "integrations/firebot/settings.hpp"
#include "integrations/goxlr/settings.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "integrations/lights/settings.hpp"
#include "integrations/meld/keys.hpp"
#include "integrations/mixitup/settings.hpp"
#include "integrations/obs/handle.hpp"
#include "integrations/sound/keys.hpp"
#include "integrations/reaper/settings.hpp"
#include "integrations/streamerbot/settings.hpp"
#include "integrations/streamlabs/settings.hpp"
#include "integrations/vmix/settings.hpp"
#include "integrations/vtubestudio/settings.hpp"
#include "library/groups/obs_read.hpp"
#include "pages/persona.hpp"

namespace morvik {

struct StateTree;
class LibText;

// One page of the deck as the Pages group lists it: (page id, name).
using LibraryPage = std::pair<std::string, std::string>;

// Copies of the integrations' lists, taken by the request just before the
// build so no group reads an integration handle. Each integration's member
// joins with that integration.
struct LibraryLists {
    std::vector<StreamerbotAction> streamerbot;
    VtsLists vtubestudio;
    StreamlabsLists streamlabs;
    FirebotLists firebot;  // empty while Firebot is not connected
    MixitupLists mixitup;  // empty while Mix It Up is not connected
    MeldLists meld;
    std::optional<SoundSnapshot> sound;  // none when the PC's sound could not be read
    std::vector<std::string> sounds;     // the soundboard's file names, in its order
    std::vector<HaEntity> homeassistant;  // the entities of the last states list
    std::vector<LightEntry> lights;       // the entries of the last lights refresh
    std::vector<ReaperTrack> reaper;  // REAPER's last track list, in its order
    std::vector<VmixInput> vmix;      // vMix's last inputs, in its state document's order
    std::vector<std::string> midi_outputs;  // the MIDI output ports; empty when the MIDI thread didn't answer
    std::optional<GoxlrStatus> goxlr;       // none while GoXLR Utility has given no status
    obs::LongNames obs;                     // the whole names behind OBS's keys that show them cut
};

// The little that the groups built after the state tree's lock need of the
// tree, read under it: connection flags (true only for JSON true) and the
// OBS entries.
struct LibraryStateReads {
    bool streamerbot = false;
    bool vtubestudio = false;
    bool streamlabs = false;
    bool firebot = false;
    bool mixitup = false;
    bool meld = false;
    bool mackie = false;  // "mcu.online": the DAW talks to the surface
    bool homeassistant = false;
    bool vmix = false;
    bool reaper = false;
    bool teamspeak = false;
    ObsRead obs;
    // The fixed-table groups read only their notes' keys: true once X-Plane
    // and NVIDIA Broadcast answer; the simulators' running keys holding
    // false; "cal.next.in" holding a value other than null.
    bool xplane = false;
    bool nvbroadcast = false;
    bool elite_stopped = false;
    bool iracing_stopped = false;
    bool acc_stopped = false;
    bool calendar_next = false;
};
LibraryStateReads library_state_reads(const StateTree& t);

// What a group built after the lock reads: the lists and those reads.
struct LibraryLateInputs {
    const LibraryLists& lists;
    LibraryStateReads& reads;  // a group may take its own part
};

// What every group builder may read; the state tree is locked by the caller.
struct LibraryInputs {
    const StateTree& state;
    const PersonaSnapshot& persona;
    uint32_t hw_outputs;  // the snapshot's count, 3 when it has none
    std::span<const LibraryPage> pages;
    const PersonaPageSettings& persona_page;
    const LibraryLists& lists;
};

// Takes a group's rows one at a time, in order.
using LibraryRowOut = std::function<void(Json row)>;

// A group's own part: its note ("" when there is nothing to say) and rows.
struct GroupBody {
    std::string note;
    Json rows = Json::array();
    // Rows that follow `rows`, made and handed over one at a time, for a group
    // whose rows would be too many to hold at once (Meld Studio at its caps
    // is over a hundred thousand items): the document writes each and drops
    // it before the next is made. It may read the lists it was built from.
    std::function<void(const LibraryRowOut& out)> more;
    // Rows that follow those of `more`, written straight as text: a group of
    // many items builds no tree for them. It may read the lists too.
    std::function<void(LibText& out)> text;
};
// `rows` with the rows of `more` and `text` after them, all in one value.
Json group_rows_all(GroupBody body);

// One row of the built-in group table.
struct LibraryGroupInfo {
    std::string_view id;
    std::string_view name;
    std::string_view provider;
    std::string_view icon;
    GroupBody (*build)(const LibraryInputs& in);  // nullptr: built after the lock, or nothing to offer yet
};

// A group built after the state tree's lock from the lists and the reads.
struct LibraryLateGroup {
    std::string_view id;
    GroupBody (*build)(const LibraryLateInputs& in);
};
std::span<const LibraryLateGroup> library_late_groups();
// The text of the group built after the lock with this id, as the document
// writes it ("" for an id that names no such group).
std::string library_late_group_text(std::string_view id, const LibraryLateInputs& in, uint32_t hw_outputs);

// The 29 built-in groups in their assembly order.
std::span<const LibraryGroupInfo> library_group_table();

// {"t": "library", "groups": [...]}.
Json library_build(const StateTree& t, std::span<const LibraryPage> pages, const Json& persona_page_settings,
                   const LibraryLists& lists);

// The build in its two halves, so the state tree is held only for what reads
// it: the built-in groups that read the tree, in table order, and the reads
// the late groups need (under the caller's lock), then the rest, which reads
// no state (the late groups, the pack groups, the order and the final pass).
// `library_build` is the two in a row.
struct LibraryGroupsRead {
    Json groups;  // the table's groups; a late group stands empty
    uint32_t hw_outputs = 3;
    LibraryStateReads reads;
};
LibraryGroupsRead library_groups_read(const StateTree& t, std::span<const LibraryPage> pages,
                                      const Json& persona_page_settings, const LibraryLists& lists);
Json library_document_finish(LibraryGroupsRead read, const LibraryLists& lists);
// The same document as the Bench's reply frame, {"groups": [...], "re": re,
// "t": "library"} ("re" only when given): the compact text of
// `library_document_finish`'s value, byte for byte, but written one group at
// a time in the final order, each group built, finished and dropped before
// the next, so the whole document is never held as one value.
std::string library_document_text(LibraryGroupsRead read, const LibraryLists& lists, const Json* re = nullptr);

// The shortcut packs' groups as the document writes them: finished for this
// count of hardware outputs, as compact text, in catalogue order. The
// catalogue is built in, so they are made once and every document copies the
// text (made again only when the output count changes).
struct LibraryPackTexts {
    uint32_t hw_outputs = 0;
    std::vector<std::string> ids;
    std::vector<std::string> texts;
};
std::shared_ptr<const LibraryPackTexts> library_pack_texts(uint32_t hw_outputs);

// Keeps the first three groups in place and sorts the rest, stably, by the
// integration order of their ids; ids without a place go last.
void library_groups_order(Json& groups);

// Every tile gets "from" = its group's id and, unless it is a fader, a
// calendar, a voice tile or has an icon, an icon; every item its "tint".
void library_final_pass(Json& groups, uint32_t hw_outputs);

}  // namespace morvik
