/*
 * Assembles the record of served pages from compiled pages and their entries. The two lists run in
 * parallel, so a strip position or the open index found in the entries also addresses the compiled
 * page. The pages document is written once here, from the same entries.
 */
#include "pages/served.hpp"

namespace morvik {

// An empty compiled "rev" leaves the field null. "avail" and "why" keep their defaults.
ServedPage ServedPage::of(const Page& page, const CompiledPage& compiled, bool strip) {
    ServedPage e;
    e.page_id = page.page_id;
    e.name = page.name;
    e.kind = page.kind;
    e.generated = page.kind != "custom";
    if (!compiled.rev.empty()) e.rev = compiled.rev;
    e.strip = strip;
    return e;
}

Json ServedPage::to_json() const {
    return Json{{"page_id", page_id}, {"name", name},   {"kind", kind},   {"generated", generated},
                {"rev", rev},         {"strip", strip}, {"avail", avail}, {"why", why}};
}

ServedPages served_pages_make(std::vector<std::shared_ptr<const CompiledPage>> pages,
                              std::span<const ServedPage> entries, std::size_t open_index,
                              std::vector<std::pair<std::string, std::string>> hidden_refusals) {
    ServedPages out;
    Json list = Json::array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].strip) out.strip_indices.push_back(i);
        list.push_back(entries[i].to_json());
    }
    // An index past the end falls back to 0, which also covers an empty list; the document then
    // says null for the open page.
    out.open_index = open_index < entries.size() ? open_index : 0;
    out.doc = Json{{"t", "pages"},
                   {"pages", std::move(list)},
                   {"open", entries.empty() ? Json(nullptr) : Json(entries[out.open_index].page_id)}};
    out.pages = std::move(pages);
    out.hidden_refusals = std::move(hidden_refusals);
    return out;
}

// Null entries are skipped without shifting the positions of those after them.
std::optional<std::size_t> page_index(const ServedPages& served, std::string_view page_id) {
    for (std::size_t i = 0; i < served.pages.size(); ++i)
        if (served.pages[i] && served.pages[i]->page_id == page_id) return i;
    return std::nullopt;
}

}  // namespace morvik
