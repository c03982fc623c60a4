/*
 * Turns the integration's effect table into one row per entry of kSides, in that order, and adds
 * the note only while in.reads.nvbroadcast is false; the rows are built either way.
 */
#include "library/groups/nvbroadcast.hpp"

#include "integrations/nvbroadcast/settings.hpp"
#include "library/tiles.hpp"

namespace morvik {

namespace {

// `side` picks the effects out of nvb_effect_table.
struct NvbSide {
    std::string_view side;
    std::string_view row_id;
    std::string_view name;
};

constexpr NvbSide kSides[] = {
    {"microphone", "nvb_microphone", "Microphone"},
    {"speaker", "nvb_speaker", "Speakers"},
    {"camera", "nvb_camera", "Camera"},
};

}  // namespace

void nvb_effect_items_build(Json& rows) {
    for (const NvbSide& s : kSides)
        rows.push_back(library_row(std::string(s.row_id), std::string(s.name), nvb_source_items(nvb_effect_table, s.side)));
}

GroupBody nvbroadcast_group(const LibraryLateInputs& in) {
    GroupBody body;
    nvb_effect_items_build(body.rows);
    if (!in.reads.nvbroadcast) body.note = kNvbLibraryNote;
    return body;
}

}  // namespace morvik
