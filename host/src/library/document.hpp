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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "integrations/firebot/settings.hpp"
#include "integrations/mixitup/settings.hpp"
#include "integrations/reaper/settings.hpp"
#include "integrations/streamerbot/settings.hpp"
#include "integrations/streamlabs/settings.hpp"
#include "integrations/vmix/settings.hpp"
#include "integrations/vtubestudio/settings.hpp"
#include "pages/persona.hpp"

namespace morvik {

struct StateTree;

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
    std::vector<ReaperTrack> reaper;  // REAPER's last track list, in its order
    std::vector<VmixInput> vmix;      // vMix's last inputs, in its state document's order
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

// A group's own part: its note ("" when there is nothing to say) and rows.
struct GroupBody {
    std::string note;
    Json rows = Json::array();
};

// One row of the built-in group table.
struct LibraryGroupInfo {
    std::string_view id;
    std::string_view name;
    std::string_view provider;
    std::string_view icon;
    GroupBody (*build)(const LibraryInputs& in);  // nullptr: the group has nothing to offer yet
};

// The 29 built-in groups in their assembly order.
std::span<const LibraryGroupInfo> library_group_table();

// {"t": "library", "groups": [...]}.
Json library_build(const StateTree& t, std::span<const LibraryPage> pages, const Json& persona_page_settings,
                   const LibraryLists& lists);

// The build in its two halves, so the state tree is held only for what reads
// it: the built-in groups in table order (every read of the tree, under the
// caller's lock), then the rest, which reads no state (the pack groups, the
// order and the final pass). `library_build` is the two in a row.
struct LibraryGroupsRead {
    Json groups;
    uint32_t hw_outputs = 3;
};
LibraryGroupsRead library_groups_read(const StateTree& t, std::span<const LibraryPage> pages,
                                      const Json& persona_page_settings, const LibraryLists& lists);
Json library_document_finish(LibraryGroupsRead read);

// Keeps the first three groups in place and sorts the rest, stably, by the
// integration order of their ids; ids without a place go last.
void library_groups_order(Json& groups);

// Every tile gets "from" = its group's id and, unless it is a fader, a
// calendar, a voice tile or has an icon, an icon; every item its "tint".
void library_final_pass(Json& groups, uint32_t hw_outputs);

}  // namespace morvik
