/*
 * Checks the members of a surface's frame against a fixed table of frame type, member name and
 * kind, and words the refusal for a mismatch. field_type_error finds the rows of the frame's type
 * by binary search, tests the members present with of_kind and lets field_type_text build the
 * answer. A member the table doesn't list passes unchecked, and so does a missing one, so callers
 * still have to handle absence. Nothing here keeps state between calls.
 */
#include "surface/session_fields.hpp"

#include <algorithm>
#include <iterator>

namespace morvik {

namespace {

using K = FieldKind;

// Sorted by frame type (checked below), members of one type in the order
// they are checked. "view"'s "page_id" is not here: any page id it cannot
// show, a number included, is answered with the pages there are. Nor is
// "page_preview"'s: every id of no generated page gets the same refusal.
constexpr TypedField kTypedFields[] = {
    {"abs", "c", K::text},
    {"abs", "v", K::number},
    {"act", "verb", K::text},
    {"act", "params", K::object},
    {"app_get", "id", K::text},
    {"app_set", "id", K::text},
    {"app_set", "url", K::text},
    {"app_set", "password", K::text},
    {"app_set", "clear", K::boolean},
    {"bench_log", "text", K::text},
    {"bench_try", "id", K::text},
    {"calendar_add", "url", K::text},
    {"calendar_add", "name", K::text},
    {"calendar_open", "site", K::text},
    {"calendar_remove", "index", K::whole},
    {"cancel", "c", K::text},
    {"deck_export", "page_id", K::text},
    {"deck_put", "base_rev", K::text},
    {"deck_read", "text", K::text},
    {"delta", "c", K::text},
    {"delta", "v", K::number},
    {"down", "c", K::text},
    {"integrations_set", "id", K::text},
    {"integrations_set", "added", K::boolean},
    {"lights_add", "host", K::text},
    {"lights_add", "kind", K::text},
    {"lights_add", "port", K::port},
    {"lights_add", "id", K::text},
    {"lights_add", "name", K::text},
    {"lights_add", "target", K::text},
    {"lights_remove", "id", K::text},
    {"mackie_set", "to_daw", K::text},
    {"mackie_set", "from_daw", K::text},
    {"midi_set", "listen", K::texts},
    {"obs_set", "url", K::text},
    {"obs_set", "password", K::text},
    {"obs_set", "clear", K::boolean},
    {"osc_in_set", "port", K::port},
    {"osc_in_set", "network", K::boolean},
    {"pair_decide", "fp", K::text},
    {"pair_decide", "allow", K::boolean},
    {"pair_remove", "fp", K::text},
    {"press", "control", K::text},
    {"release", "c", K::text},
    {"show_set", "on", K::boolean},
    {"sound_add", "name", K::text},
    {"sound_add", "data", K::text},
    {"sound_remove", "name", K::text},
    {"soundboard_set", "device", K::text},
    {"state_get", "prefix", K::text},
    {"touch", "c", K::text},
    {"up", "c", K::text},
    {"view", "have", K::text},
    {"web_try", "url", K::text},
    {"web_try", "path", K::text},
    {"web_try", "kind", K::text},
};

// Compares the frame type alone, so rows of one type count as equal and equal_range returns them
// as one block.
constexpr bool type_before(const TypedField& a, const TypedField& b) { return a.frame_type < b.frame_type; }
// The binary search needs this order; a row put in the wrong place stops the build instead of
// going unfound.
static_assert(std::is_sorted(std::begin(kTypedFields), std::end(kTypedFields), type_before));

bool of_kind(const Json& v, FieldKind kind) {
    switch (kind) {
    case K::text: return v.is_string();
    case K::boolean: return v.is_boolean();
    case K::number: return v.is_number();
    case K::whole: return json_is_uint(v);
    case K::port: {
        const auto n = json_as_uint(v);
        // Ports 0 and 65535 pass, 65536 doesn't; a value that json_as_uint gives no number for
        // fails before the comparison.
        return n && *n <= 65535;
    }
    case K::object: return v.is_object();
    case K::texts:
        // An empty list passes, since all_of holds for no elements; ["a", 1] fails on its second.
        return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
    }
    return false;
}

}  // namespace

std::string field_type_text(std::string_view member, FieldKind kind) {
    std::string_view must;
    switch (kind) {
    case K::text: must = "text"; break;
    case K::boolean: must = "true or false"; break;
    case K::number: must = "a number"; break;
    case K::whole: must = "a whole number"; break;
    case K::port: must = "a port number from 0 to 65535"; break;
    case K::object: must = "an object"; break;
    case K::texts: must = "a list of texts"; break;
    }
    std::string out(member);
    out += " must be ";
    out += must;
    return out;
}

std::optional<std::string> field_type_error(std::string_view type, const Json& frame) {
    if (!frame.is_object()) return std::nullopt;
    const TypedField probe{type, {}, K::text};
    // A type without rows gives an empty range here, so the loop is skipped and the frame passes.
    auto [first, last] = std::equal_range(std::begin(kTypedFields), std::end(kTypedFields), probe, type_before);
    for (auto it = first; it != last; ++it) {
        const Json* v = json_member(frame, it->member);
        // Stops at the first mismatch in table order: a "lights_add" with host 5 and port 70000 is
        // told "host must be text", and the port isn't mentioned.
        if (v && !v->is_null() && !of_kind(*v, it->kind)) return field_type_text(it->member, it->kind);
    }
    return std::nullopt;
}

}  // namespace morvik
