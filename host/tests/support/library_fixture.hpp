#pragma once
// A state tree, a page list, Persona page settings and a `LibraryLists` for
// the library's tests and benchmarks, with helpers to fill them and to find
// a group, row or item of a built document.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "library/document.hpp"
#include "state/state.hpp"

namespace morvik::test {

struct LibraryFixture {
    StateTree tree = state_new();
    std::vector<LibraryPage> pages;
    Json persona_settings;
    LibraryLists lists;

    void set(std::string_view key, Json value) { state_set(tree, key, std::move(value)); }
    // The engine's persona catalogue as it publishes it.
    void catalog(Json value) { tree.engine_topics["persona_catalog"] = std::move(value); }
    // The engine's hardware outputs as its "outputs" topic gives them.
    void hw_outputs(uint32_t n) { tree.published_hw_count = n; }

    Json build() const { return library_build(tree, pages, persona_settings, lists); }
    LibraryInputs inputs(const PersonaSnapshot& persona, const PersonaPageSettings& page) const {
        return LibraryInputs{tree, persona, persona.hw_output_count.value_or(3), pages, page, lists};
    }
};

// The member of `list` whose "id" is `id`, or null.
inline Json by_id(const Json& list, std::string_view id) {
    if (list.is_array())
        for (const Json& e : list)
            if (e.is_object() && e.contains("id") && e["id"] == id) return e;
    return Json();
}

inline std::vector<std::string> ids_of(const Json& list) {
    std::vector<std::string> ids;
    if (list.is_array())
        for (const Json& e : list) ids.push_back(e.value("id", std::string("(none)")));
    return ids;
}

}  // namespace morvik::test
