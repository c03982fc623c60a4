/*
 * Embeds the catalogue of themes and look choices in the program and serves it as one parsed,
 * immutable Json tree. The text is a raw string literal, so its quotes need no escaping. Themes
 * refer to the other lists by id alone: bg points into backgrounds, light into lights, press into
 * presses and ambient into ambients, and nothing here checks those ids. Circuit, for example,
 * takes pcb, none, arcs and current, so renaming an id in a list means renaming it in each theme
 * that uses it.
 */
#include "deck/looks.hpp"

namespace morvik {

namespace {

// looks.json
constexpr const char* kLooksJson = R"json({
  "_about": "Looks of the deck window and the phones. A page's look names a theme by its id and may override each slot (light, press, ambient, bg) with an id from that slot's list; a slot that names nothing known takes the theme's own value. The first theme is the default.",
  "themes": [
    {"id": "obsidian", "name": "Obsidian", "line": "Smoked glass lit from underneath.", "bg": "pools", "light": "none", "press": "ripple", "ambient": "none", "accent": "#3DE0A0"},
    {"id": "holo", "name": "Holo", "line": "Iridescent foil that turns as your finger moves.", "bg": "caustics", "light": "iridescent", "press": "sparks", "ambient": "none", "accent": "#A855F7"},
    {"id": "aurora", "name": "Aurora", "line": "Frosted glass over moving light. Lit keys fill like liquid.", "bg": "aurora", "light": "none", "press": "tilt", "ambient": "none", "accent": "#3DE0A0"},
    {"id": "studio", "name": "Studio", "line": "Soft-touch keys on machined aluminum, an LED in each.", "bg": "metal", "light": "none", "press": "travel", "ambient": "none", "accent": "#F59E0B"},
    {"id": "neon", "name": "Neon", "line": "Glass tubes on a dark wall. They strike when they light.", "bg": "haze", "light": "none", "press": "sparks", "ambient": "none", "accent": "#EC4899"},
    {"id": "hud", "name": "HUD", "line": "A tactical display. Cut corners, a lock-on, a shockwave.", "bg": "grid", "light": "none", "press": "shockwave", "ambient": "data", "accent": "#22D3EE"},
    {"id": "circuit", "name": "Circuit", "line": "Keys on a live board. A press arcs to its neighbors.", "bg": "pcb", "light": "none", "press": "arcs", "ambient": "current", "accent": "#2DD4BF"}
  ],
  "lights": [
    {"id": "none", "name": "No light"}, {"id": "comet", "name": "Comet"}, {"id": "iridescent", "name": "Iridescent"},
    {"id": "twin", "name": "Twin"}, {"id": "chase", "name": "Chase"}, {"id": "sweep", "name": "Sweep"},
    {"id": "drift", "name": "Drift"}, {"id": "pulse", "name": "Pulse"}, {"id": "halo", "name": "Halo"},
    {"id": "scanline", "name": "Scanline"}, {"id": "edge", "name": "Edge lit"}, {"id": "corners", "name": "Corners"},
    {"id": "spark", "name": "Spark"}
  ],
  "presses": [
    {"id": "ripple", "name": "Ripple"}, {"id": "arcs", "name": "Electric arcs"},
    {"id": "surge", "name": "Surge through the gaps"}, {"id": "shockwave", "name": "Shockwave"},
    {"id": "sparks", "name": "Sparks"}, {"id": "wave", "name": "Wave through the keys"},
    {"id": "tilt", "name": "Tilt toward the finger"}, {"id": "squish", "name": "Squish"},
    {"id": "glitch", "name": "Glitch"}, {"id": "travel", "name": "Key travel"}
  ],
  "ambients": [
    {"id": "none", "name": "Nothing"}, {"id": "current", "name": "Power to what is lit"},
    {"id": "data", "name": "Data along the gaps"}
  ],
  "backgrounds": [
    {"id": "pools", "name": "Light pools"}, {"id": "caustics", "name": "Caustics"}, {"id": "aurora", "name": "Aurora"},
    {"id": "metal", "name": "Brushed metal"}, {"id": "haze", "name": "Haze"}, {"id": "grid", "name": "Grid"},
    {"id": "pcb", "name": "Circuit board"}, {"id": "stars", "name": "Starfield"}, {"id": "still", "name": "Still"}
  ],
  "hues": [
    {"hex": "#3DE0A0", "name": "Green"}, {"hex": "#22D3EE", "name": "Cyan"}, {"hex": "#A855F7", "name": "Violet"},
    {"hex": "#F59E0B", "name": "Amber"}, {"hex": "#EC4899", "name": "Magenta"}, {"hex": "#EF4444", "name": "Red"},
    {"hex": "#3B82F6", "name": "Blue"}, {"hex": "#A3E635", "name": "Lime"}, {"hex": "#2DD4BF", "name": "Teal"}
  ],
  "iris": ["#7C3AED", "#A855F7", "#D946EF", "#E879F9"]
})json";

}  // namespace

// The first call turns the literal into a tree and later calls return that same tree. A parse that
// yields nothing falls back to an empty object, so callers still get an object, but one without
// themes or any other list. The fallback would also stay for the rest of the run, since the parse
// is not tried again: one missing comma in the text empties the whole catalogue, not just one
// entry.
const Json& looks_document() {
    // Built-in text, known to parse; a function-local static is initialised once, thread-safely.
    static const Json doc = json_parse(kLooksJson).value_or(Json::object());
    // The reference points at the static, so no call copies the tree and it stays valid after the
    // return. A caller that wants a changed version has to copy it first.
    return doc;
}

}  // namespace morvik
