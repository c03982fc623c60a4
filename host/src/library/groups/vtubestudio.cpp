/*
 * Builds up to three VTube Studio rows: hotkeys, expressions and models. Each list has its own
 * builder, which appends buttons to an array the caller supplies, and the group function turns
 * only the arrays that hold something into rows. The loaded model's name goes into the first two
 * row titles, and the note is chosen last because it depends on whether any row was made.
 */
#include "library/groups/vtubestudio.hpp"

#include "deck/deck_names.hpp"
#include "library/tiles.hpp"

namespace morvik {

// Appends to `out`, which must already be an array. No lit pair is passed, so hotkey buttons get
// no state key, unlike expressions and models.
void vts_hotkey_items_build(const std::vector<VtsHotkey>& hotkeys, Json& out) {
    const KeySegments segments("vts.hotkey", hotkeys, [](const VtsHotkey& h) -> const std::string& { return h.id; });
    for (const VtsHotkey& h : hotkeys) {
        Json settings = Json::object();
        settings["hotkey"] = h.id;
        settings["name"] = h.name;
        out.push_back(lib_tile_button("vts_hotkey_" + segments.of(h.id), h.name, "face", "vts.hotkey", std::move(settings)));
    }
}

// Expressions are identified by their file, not their name, so two with the same name still act on
// their own files.
void vts_expression_items_build(const std::vector<VtsExpression>& expressions, Json& out) {
    const KeySegments segments("vts.expression", expressions, [](const VtsExpression& e) -> const std::string& { return e.file; });
    for (const VtsExpression& e : expressions) {
        // Shared by the item id and the state key: segment "smile" gives "vts_expression_smile",
        // lit by "vts.expression.smile.active".
        const std::string s = segments.of(e.file);
        Json settings = Json::object();
        settings["file"] = e.file;
        settings["name"] = e.name;
        settings["do"] = "toggle";
        out.push_back(lib_tile_button("vts_expression_" + s, e.name, "face", "vts.expression", std::move(settings),
                                      LitPair{"vts.expression." + s + ".active", std::string(kLitPurple)}));
    }
}

// Same pattern as the expressions, keyed by model id; the button turns green while the model's
// ".loaded" key holds.
void vts_model_items_build(const std::vector<VtsModel>& models, Json& out) {
    const KeySegments segments("vts.model", models, [](const VtsModel& m) -> const std::string& { return m.id; });
    for (const VtsModel& m : models) {
        const std::string s = segments.of(m.id);
        Json settings = Json::object();
        settings["model"] = m.id;
        settings["name"] = m.name;
        out.push_back(lib_tile_button("vts_model_" + s, m.name, "face", "vts.model", std::move(settings),
                                      LitPair{"vts.model." + s + ".loaded", std::string(kLitGreen)}));
    }
}

GroupBody vtubestudio_group(const LibraryLateInputs& in) {
    const VtsLists& l = in.lists.vtubestudio;
    // The arrays are made before the builders run, since those only append.
    Json hotkeys = lib_items_reserved(l.hotkeys.size());
    Json expressions = lib_items_reserved(l.expressions.size());
    Json models = lib_items_reserved(l.models.size());
    vts_hotkey_items_build(l.hotkeys, hotkeys);
    vts_expression_items_build(l.expressions, expressions);
    vts_model_items_build(l.models, models);
    // Tests that there is a name before reading it. A missing name and an empty one both give the
    // plain titles "Hotkeys" and "Expressions".
    const bool named = l.loaded_model && !l.loaded_model->empty();
    GroupBody body;
    if (!hotkeys.empty())
        body.rows.push_back(
            library_row("vts_hotkeys", named ? "Hotkeys of " + *l.loaded_model : "Hotkeys", std::move(hotkeys)));
    if (!expressions.empty())
        body.rows.push_back(library_row("vts_expressions",
                                        named ? "Expressions of " + *l.loaded_model : "Expressions",
                                        std::move(expressions)));
    if (!models.empty()) body.rows.push_back(library_row("vts_models", "Models", std::move(models)));
    // A missing connection is reported even when rows from earlier lists are shown. The second
    // note needs all three lists to be empty, so a models row alone is enough to suppress it.
    if (!in.reads.vtubestudio)
        body.note =
            "VTube Studio isn't connected. Open it, or check its setup with the gear beside VTube Studio. Your hotkeys "
            "and expressions appear here once it is.";
    else if (body.rows.empty())
        body.note = "VTube Studio has no model loaded. Load one there, and its hotkeys appear here.";
    return body;
}

}  // namespace morvik
