#include "pages/build.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "core/log.hpp"
#include "deck/looks.hpp"
#include "deck/tints.hpp"
#include "pages/mixer_page.hpp"
#include "pages/persona.hpp"
#include "pages/persona_page.hpp"

namespace morvik {

namespace {

// The largest grid: a page whose tiles all sit inside it fits the phone
// without scrolling, so its tiles may fire on the down.
constexpr uint64_t kMaxColumns = 5;
constexpr uint64_t kMaxRows = 9;

constexpr size_t kPictureMin = 22;
constexpr size_t kPictureMax = 350'000;
constexpr std::array<std::string_view, 3> kPicturePrefixes = {"data:image/png;base64,", "data:image/jpeg;base64,",
                                                              "data:image/webp;base64,"};

struct Grid {
    uint64_t columns, rows;
};

std::optional<Grid> grid_setting(const Json& settings) {
    const Json* grid = json_member(settings, "grid");
    if (!grid || !grid->is_array() || grid->size() != 2) return std::nullopt;
    const Json& c = (*grid)[0];
    const Json& r = (*grid)[1];
    if (!c.is_number_integer() || !r.is_number_integer()) return std::nullopt;
    auto cols = json_as_uint(c);
    auto rows = json_as_uint(r);
    if (!cols || !rows || *cols < 1 || *cols > kMaxColumns || *rows < 1 || *rows > kMaxRows) return std::nullopt;
    return Grid{*cols, *rows};
}

// A placement of the tile's "cells" ("up" or "side"), when it reads.
std::optional<Placement> cell_placement(const Control& tile, std::string_view which) {
    if (!tile.cells) return std::nullopt;
    const Json* p = json_member(*tile.cells, which);
    return p ? placement_read(*p) : std::nullopt;
}

// Sums in 64 bits: two 32-bit numbers never wrap there.
bool fits(const Placement& p, uint64_t columns, uint64_t rows) {
    return uint64_t{p.x} + p.w <= columns && uint64_t{p.y} + p.h <= rows;
}

bool collide(const Placement& a, const Placement& b) {
    return a.x < uint64_t{b.x} + b.w && b.x < uint64_t{a.x} + a.w && a.y < uint64_t{b.y} + b.h &&
           b.y < uint64_t{a.y} + a.h;
}

bool is_hex_colour_text(const Json* v) { return v && v->is_string() && is_hex_colour(v->get_ref<const std::string&>()); }

// The look part `key`: the page look's text when its list knows it, else
// the deck look's, else the theme's own value.
Json look_part(const Json& theme, const Json* page_look, const Json* deck_look, std::string_view key,
               std::string_view list_name) {
    const std::string* candidate = page_look ? json_member_str(*page_look, key) : nullptr;
    if (!candidate && deck_look) candidate = json_member_str(*deck_look, key);
    if (candidate) {
        if (const Json* list = json_member(looks_document(), list_name); list && list->is_array()) {
            for (const Json& entry : *list) {
                const std::string* id = json_member_str(entry, "id");
                if (id && *id == *candidate) return *candidate;
            }
        }
    }
    const Json* own = json_member(theme, key);
    return own ? *own : Json(nullptr);
}

std::optional<Json> page_look(const Json& settings, const Json* deck_look_value) {
    const Json* page = json_member(settings, "look");
    if (page && !page->is_object()) page = nullptr;
    const Json* deck = deck_look_value && deck_look_value->is_object() ? deck_look_value : nullptr;
    if (!page && !deck) return std::nullopt;

    const std::string* name = page ? json_member_str(*page, "theme") : nullptr;
    if (!name && deck) name = json_member_str(*deck, "theme");
    const Json* themes = json_member(looks_document(), "themes");
    if (!themes || !themes->is_array() || themes->empty()) return std::nullopt;
    const Json* theme = &(*themes)[0];
    if (name) {
        for (const Json& t : *themes) {
            const std::string* id = json_member_str(t, "id");
            if (id && *id == *name) {
                theme = &t;
                break;
            }
        }
    }
    Json look = Json::object();
    const Json* id = json_member(*theme, "id");
    look["theme"] = id ? *id : Json(nullptr);
    look["light"] = look_part(*theme, page, deck, "light", "lights");
    look["press"] = look_part(*theme, page, deck, "press", "presses");
    look["ambient"] = look_part(*theme, page, deck, "ambient", "ambients");
    look["bg"] = look_part(*theme, page, deck, "bg", "backgrounds");
    return look;
}

Json custom_style(const Json& settings, const Json* deck_look) {
    Json style;  // null until the first key
    if (const Json* bg = json_member(settings, "bg"); is_hex_colour_text(bg)) style["bg"] = *bg;
    if (auto grid = grid_setting(settings)) style["grid"] = Json::array({grid->columns, grid->rows});
    if (auto look = page_look(settings, deck_look)) style["look"] = std::move(*look);
    return style;
}

bool picture_accepted(const Json& picture) {
    if (!picture.is_string()) return false;
    const std::string& text = picture.get_ref<const std::string&>();
    if (text.size() < kPictureMin || text.size() > kPictureMax) return false;
    for (std::string_view prefix : kPicturePrefixes)
        if (std::string_view(text).starts_with(prefix)) return true;
    return false;
}

// Reports a tile's bad picture once for the life of the process.
void report_bad_picture(const std::string& tile_id) {
    static std::mutex lock;
    static std::unordered_set<std::string> warned_pictures;
    {
        std::lock_guard hold(lock);
        if (!warned_pictures.insert(tile_id).second) return;
    }
    logf("pages", "key '{}' is drawn without its picture: {}", log_escape(tile_id),
         "its picture isn't a PNG, JPEG or WebP image of at most 350,000 characters");
}

bool holds_value(const Json& style, std::string_view key) {
    const Json* v = json_member(style, key);
    return v && !v->is_null();
}

// An action as the tint and icon read it: its verb and its "out" setting,
// the only setting they look at (copying all of them cost a quarter of a
// page's preparation).
Json action_form(const deck::Action& a) {
    Json form = Json::object();
    form["action"] = a.action;
    if (const Json* out = json_member(a.settings, "out")) form["settings"] = Json{{"out", *out}};
    return form;
}

// The part of a tile's JSON form that its tint and default icon are read
// from: its own tint, the first action of each trigger, the value binding's
// write action and the kept "opens" and "from". Writing the whole tile for
// every build would cost more than the rest of the page's preparation.
Json tint_form(const Control& tile) {
    Json form = Json::object();
    if (tile.style) {
        if (const Json* tint = json_member(*tile.style, "tint")) form["style"] = Json{{"tint", *tint}};
    }
    if (!tile.triggers.empty()) {
        Json& triggers = form["triggers"] = Json::object();
        for (const auto& [name, actions] : tile.triggers)
            triggers[name] = actions.empty() ? Json::array() : Json::array({action_form(actions.front())});
    }
    if (tile.value) form["value"] = Json{{"write", action_form(tile.value->write)}};
    for (std::string_view key : {"opens", "from"})
        if (auto it = tile.extra.find(key); it != tile.extra.end()) form[std::string(key)] = it->second;
    return form;
}

// Tint, picture rules and default icon of one tile of a custom page whose
// style is an object or none: the style it is drawn with. The tile's style
// is copied, or taken from `own` (the tile's own style) once it is read.
std::optional<Json> dressed_style(const Control& tile, std::optional<Json>* own, uint32_t hw_outputs) {
    const Json form = tint_form(tile);
    std::optional<std::string> tint = tint_of(form, hw_outputs);
    std::optional<std::string> icon;
    if (tile.kind == "button") icon = icon_of(form);
    Json style = !tile.style ? Json::object() : own ? std::move(**own) : *tile.style;
    auto& members = style.get_ref<Json::object_t&>();
    if (tint) members["tint"] = *tint;
    if (auto picture = members.find("picture"); picture != members.end()) {
        if (picture_accepted(picture->second)) {
            auto fit = members.find("picture_fit");
            const bool fill = fit != members.end() && fit->second.is_string() &&
                              fit->second.get_ref<const std::string&>() == "fill";
            members["picture_fit"] = fill ? "fill" : "icon";
        } else {
            report_bad_picture(tile.id);
            members.erase("picture");
            members.erase("picture_fit");
        }
    } else {
        members.erase("picture_fit");
    }
    if (icon && !holds_value(style, "icon") && !holds_value(style, "voice") && !holds_value(style, "picture"))
        members["icon"] = *icon;
    if (members.empty()) return std::nullopt;
    return style;
}

// A style that is not an object is served as it is.
bool is_dressed(const Control& tile) { return !tile.style || tile.style->is_object(); }

void dress_tile(Control& tile, uint32_t hw_outputs) {
    if (!is_dressed(tile)) return;
    tile.style = dressed_style(tile, &tile.style, hw_outputs);
}

// A tile not placed inside the largest grid: its page may scroll under the
// finger, so the page's tiles fire on lift.
bool off_largest_grid(const Control& tile) {
    auto up = cell_placement(tile, "up");
    return !up || !fits(*up, kMaxColumns, kMaxRows);
}

bool needs_fire_on_lift(std::span<const Control> tiles) {
    return std::any_of(tiles.begin(), tiles.end(), off_largest_grid);
}

// The pinned tiles that a custom page takes, in the pinned list's order.
std::vector<const Control*> pinned_picks(const Page& page, std::size_t page_position,
                                         std::span<const PinnedTile> pinned, std::span<const Control* const> grid);

// The tiles of a custom page in the order they are compiled, its own then
// the pinned ones it takes, each with its position among them; the withheld
// ones are left out. Also sets the page's look, flow and note.
template <class Take>
void custom_tiles(PageBuild& out, const Page& page, std::size_t page_position, std::span<const PinnedTile> pinned,
                  const TileIdSet& withheld, const Json* deck_look, Take take) {
    out.style = custom_style(page.settings, deck_look);
    out.flow = "grid";

    const std::vector<const Control*> grid = grid_tiles(page.tiles);
    const std::vector<const Control*> picks = pinned_picks(page, page_position, pinned, grid);
    std::size_t i = 0;
    std::size_t taken = 0;
    auto one = [&](const Control& tile, bool own) {
        const std::size_t working_position = i++;
        if (withheld.contains(tile.id)) return;
        take(tile, own, working_position);
        ++taken;
    };
    for (const Control& tile : page.tiles) one(tile, true);
    for (const Control* tile : picks) one(*tile, false);
    if (taken == 0) out.note = kEmptyPageNote;
}

void build_custom(PageBuild& out, const Page& page, std::size_t page_position, std::span<const PinnedTile> pinned,
                  const std::set<std::size_t>& repeated, const PersonaSnapshot& snapshot, const TileIdSet& withheld,
                  const Json* deck_look) {
    const uint32_t hw = snapshot_hw_outputs(snapshot);
    out.tiles.reserve(page.tiles.size());
    custom_tiles(out, page, page_position, pinned, withheld, deck_look,
                 [&](const Control& source, bool, std::size_t working_position) {
                     if (repeated.contains(working_position)) out.repeated.insert(out.tiles.size());
                     Control tile = source;
                     dress_tile(tile, hw);
                     out.tiles.push_back(std::move(tile));
                 });
    out.fires_on_lift = needs_fire_on_lift(out.tiles);
}

// A custom page compiled over the deck's own tiles: only their styles are
// copied (to be dressed), and their trigger lists are shared with `owner`
// when it is given (it keeps the page's tiles alive), copied otherwise.
std::shared_ptr<const CompiledPage> compile_custom(PageCompileInput& input, const Page& page,
                                                   std::size_t page_position, std::span<const PinnedTile> pinned,
                                                   const std::set<std::size_t>& repeated,
                                                   const PersonaSnapshot& snapshot, const TileIdSet& withheld,
                                                   const Json* deck_look, const std::shared_ptr<const void>& owner) {
    const uint32_t hw = snapshot_hw_outputs(snapshot);
    PageBuild built;
    std::vector<const Control*> tiles;
    std::vector<std::optional<Json>> styles;
    std::vector<bool> own;
    tiles.reserve(page.tiles.size());
    styles.reserve(page.tiles.size());
    custom_tiles(built, page, page_position, pinned, withheld, deck_look,
                 [&](const Control& tile, bool own_tile, std::size_t working_position) {
                     if (repeated.contains(working_position)) built.repeated.insert(tiles.size());
                     tiles.push_back(&tile);
                     styles.push_back(is_dressed(tile) ? dressed_style(tile, nullptr, hw) : tile.style);
                     own.push_back(own_tile);
                 });
    std::vector<TileRef> refs(tiles.size());
    bool lift = false;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        refs[i].tile = tiles[i];
        refs[i].style = &styles[i];
        // Pinned tiles come from the caller's list, which does not outlive the compile.
        if (owner && own[i]) refs[i].triggers = std::shared_ptr<const Triggers>(owner, &tiles[i]->triggers);
        lift = lift || off_largest_grid(*tiles[i]);
    }
    input.sections = std::move(built.sections);
    input.style = std::move(built.style);
    input.flow = std::move(built.flow);
    input.note = std::move(built.note);
    input.fires_on_lift = lift;
    input.repeated = std::move(built.repeated);
    return compile_page(input, refs);
}

}  // namespace

std::optional<Placement> placement_read(const Json& value) {
    if (!value.is_array() || value.size() != 4) return std::nullopt;
    std::array<uint32_t, 4> n{};
    for (size_t i = 0; i < 4; ++i) {
        const Json& el = value[i];
        if (!el.is_number_integer()) return std::nullopt;
        auto u = json_as_uint(el);
        if (!u || *u > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        n[i] = static_cast<uint32_t>(*u);
    }
    return Placement{n[0], n[1], n[2], n[3]};
}

std::vector<const Control*> grid_tiles(std::span<const Control> tiles) {
    std::vector<const Control*> out;
    out.reserve(tiles.size());
    for (const Control& t : tiles)
        if (!t.extra.contains("in_drawer")) out.push_back(&t);
    return out;
}

bool placement_is_clear(const Control& tile, std::span<const Control* const> grid) {
    if (!tile.cells) return true;
    for (std::string_view which : {"up", "side"}) {
        auto a = cell_placement(tile, which);
        if (!a) continue;
        for (const Control* g : grid) {
            auto b = cell_placement(*g, which);
            if (b && collide(*a, *b)) return false;
        }
    }
    return true;
}

std::vector<Control> pinned_copies(const Page& page, std::size_t page_position, std::span<const PinnedTile> pinned,
                                   std::span<const Control* const> grid) {
    std::vector<Control> out;
    for (const Control* tile : pinned_picks(page, page_position, pinned, grid)) out.push_back(*tile);
    return out;
}

namespace {

std::vector<const Control*> pinned_picks(const Page& page, std::size_t page_position,
                                         std::span<const PinnedTile> pinned, std::span<const Control* const> grid) {
    std::vector<const Control*> out;
    if (pinned.empty()) return out;
    // Ids on the page, drawer tiles included, and of the copies taken so far:
    // a copy never brings a second tile of one id onto the page.
    std::unordered_set<std::string_view> on_page;
    for (const Control& t : page.tiles) on_page.insert(t.id);
    const auto grid_size = grid_setting(page.settings);

    for (const auto& [position, tile] : pinned) {
        if (position == page_position) continue;
        if (on_page.contains(tile.id)) continue;
        if (grid_size && tile.cells) {
            auto up = cell_placement(tile, "up");
            if (up && !fits(*up, grid_size->columns, grid_size->rows)) continue;
            auto side = cell_placement(tile, "side");
            if (side && !fits(*side, grid_size->rows, grid_size->columns)) continue;
        }
        if (!placement_is_clear(tile, grid)) continue;
        on_page.insert(tile.id);
        out.push_back(&tile);
    }
    return out;
}

}  // namespace

std::optional<PageBuild> page_build_input(const Page& page, std::size_t page_position,
                                          std::span<const PinnedTile> pinned, const std::set<std::size_t>& repeated,
                                          const PersonaSnapshot& snapshot, const TileIdSet& withheld,
                                          const Json* deck_look) {
    // Read for every page, as the Persona page needs them.
    const PersonaPageSettings persona = persona_page_settings(page.settings);
    PageBuild out;
    if (page.kind == "custom") {
        build_custom(out, page, page_position, pinned, repeated, snapshot, withheld, deck_look);
    } else if (page.kind == "mixer") {
        out.sections = mixer_sections();
        out.tiles = build_mixer_tiles(snapshot, mixer_page_settings(page.settings));
        out.flow = "rows";
        out.fires_on_lift = true;
    } else if (page.kind == "persona") {
        PersonaTiles built = build_persona_tiles(snapshot, persona);
        out.sections = std::move(built.sections);
        out.note = std::move(built.note);
        out.tiles = std::move(built.tiles);
        if (persona.size) out.style = Json{{"size", *persona.size}};
        out.flow = "wrap";
        out.fires_on_lift = true;
    } else {
        return std::nullopt;
    }
    return out;
}

std::shared_ptr<const CompiledPage> build_page(const Page& page, std::size_t page_position,
                                               std::span<const PinnedTile> pinned, const PageIdSet& page_ids,
                                               const std::set<std::size_t>& repeated,
                                               const PersonaSnapshot& snapshot, const TileIdSet& withheld,
                                               const Json* deck_look) {
    PageIdSet own = page_ids;
    return build_page_lending(page, page_position, pinned, own, repeated, snapshot, withheld, deck_look);
}

std::shared_ptr<const CompiledPage> build_page_lending(const Page& page, std::size_t page_position,
                                                       std::span<const PinnedTile> pinned, PageIdSet& page_ids,
                                                       const std::set<std::size_t>& repeated,
                                                       const PersonaSnapshot& snapshot, const TileIdSet& withheld,
                                                       const Json* deck_look, const std::shared_ptr<const void>& owner,
                                                       FeedbackCompileCache* feedback) {
    // The deck's page ids are lent to the compile and given back, rather than
    // copied for every page of the deck.
    struct Lent {
        PageIdSet& from;
        PageIdSet& to;
        Lent(PageIdSet& f, PageIdSet& t) : from(f), to(t) { to.swap(from); }
        ~Lent() { to.swap(from); }
    };
    if (page.kind == "custom") {
        PageCompileInput input;
        input.page_id = page.page_id;
        input.name = page.name;
        input.kind = page.kind;
        input.served = true;
        input.feedback = feedback;
        Lent lent(page_ids, input.page_ids);
        return compile_custom(input, page, page_position, pinned, repeated, snapshot, withheld, deck_look, owner);
    }
    auto built = page_build_input(page, page_position, pinned, repeated, snapshot, withheld, deck_look);
    if (!built) return nullptr;
    PageCompileInput input;
    input.sections = std::move(built->sections);
    input.style = std::move(built->style);
    input.page_id = page.page_id;
    input.name = page.name;
    input.kind = page.kind;
    input.flow = std::move(built->flow);
    input.note = std::move(built->note);
    input.served = true;
    input.fires_on_lift = built->fires_on_lift;
    input.repeated = std::move(built->repeated);
    input.feedback = feedback;
    Lent lent(page_ids, input.page_ids);
    return compile_page(input, std::move(built->tiles));
}

}  // namespace morvik
