// The library document from arbitrary inputs. The bytes are read as a JSON
// object {"state": {key: value}, "topics": {topic: payload}, "pages":
// [[id, name]], "settings": any, "raw": text}; anything else, and the raw
// bytes themselves, become names (of channels, outputs, cameras and pages),
// so text that is not UTF-8 reaches every builder. The build must not throw,
// its text must read back, and it must hold every built-in group in order.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "library/document.hpp"
#include "state/state.hpp"

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz property broken: %s %s\n", what, detail.c_str());
    std::abort();
}

const morvik::Json* member(const morvik::Json& doc, const char* name) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(name);
    return it == doc.end() ? nullptr : &*it;
}

// The "id" of each object in the top-level "groups" list, read while the
// reader checks the whole text.
struct GroupIds : nlohmann::json_sax<morvik::Json> {
    std::vector<std::string> ids;
    bool whole = false;
    int depth = 0;
    bool in_groups = false, id_next = false;
    std::string last_key;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t& v) override {
        if (id_next) ids.push_back(v);
        return value();
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (depth == 1 && last_key == "groups") in_groups = true;
        return open();
    }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        last_key = k;
        id_next = in_groups && depth == 3 && k == "id";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value() {
        id_next = false;
        return true;
    }
    bool open() {
        id_next = false;
        ++depth;
        return depth <= morvik::kJsonMaxDepth;
    }
    bool close() {
        if (--depth == 1) in_groups = false;
        if (depth == 0) whole = true;
        return true;
    }
};

// Where each element of the document's top-level "groups" list stands, as
// (offset, length), in one pass over the text: the document begins with
// {"groups":[ and its elements are objects. A plain loop, left out of the
// sanitizers and of the coverage the fuzzer steers by: it is the harness's
// own work, and searching the text for each pack's group instead cost more
// than the build itself.
#if defined(__clang__)
__attribute__((no_sanitize("coverage", "address", "undefined")))
#endif
std::vector<std::pair<std::size_t, std::size_t>> group_spans(const std::string& text) {
    constexpr std::string_view kHead = "{\"groups\":[";
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (text.compare(0, kHead.size(), kHead) != 0) return spans;
    const char* t = text.data();
    const std::size_t n = text.size();
    int depth = 0;  // inside the list: 0; inside one of its elements: 1 and up
    bool in_string = false;
    std::size_t start = 0;
    for (std::size_t i = kHead.size(); i < n; ++i) {
        const char c = t[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (depth++ == 0) start = i;
        } else if (c == '}' || c == ']') {
            if (depth == 0) break;  // the list's end
            if (--depth == 0) spans.emplace_back(start, i + 1 - start);
        }
    }
    return spans;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    StateTree tree = state_new();
    std::vector<LibraryPage> pages;
    Json settings;

    // The bytes as names, whatever they hold.
    const std::string raw(bytes);
    state_set(tree, "mixer.ch.0.name", raw);
    state_set(tree, "mixer.out.3.name", raw);
    state_set(tree, "webcam." + raw + ".name", raw);
    state_set(tree, "webcam." + raw + ".zoom", raw);
    state_set(tree, "webcam." + raw + ".zoom.auto", raw);
    pages.emplace_back(raw, raw);

    if (auto doc = json_parse(bytes)) {
        if (const Json* st = member(*doc, "state"); st && st->is_object())
            for (const auto& [k, v] : st->items()) state_set(tree, k, v);
        if (const Json* topics = member(*doc, "topics"); topics && topics->is_object())
            for (const auto& [k, v] : topics->items()) tree.engine_topics[k] = v;
        if (const Json* ps = member(*doc, "pages"); ps && ps->is_array())
            for (const Json& p : *ps)
                if (p.is_array() && p.size() == 2 && p[0].is_string() && p[1].is_string())
                    pages.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
        if (const Json* s = member(*doc, "settings")) settings = *s;
        if (const Json* hw = member(*doc, "hw"); hw && hw->is_number_unsigned())
            tree.published_hw_count = static_cast<uint32_t>(hw->get<uint64_t>() % 8);
        if (const Json* outs = member(*doc, "engine_outputs"); outs && outs->is_number_unsigned())
            tree.engine_outputs = outs->get<uint64_t>();
    }

    // As the Bench's library request builds its reply: the groups that read
    // the state, then the text, where the shortcut packs' groups (the bulk
    // of the document, the same for every input) are written from the texts
    // made once.
    const LibraryLists lists;
    std::string text;
    uint32_t hw = 0;
    try {
        LibraryGroupsRead read = library_groups_read(tree, pages, settings, lists);
        hw = read.hw_outputs;
        text = library_document_text(std::move(read), lists);
    } catch (const std::exception& e) {
        broken("the library build threw", e.what());
    }
    // Read back as a stream. The shortcut packs' groups are most of the text
    // and the same for every input: each is read once per output count, and
    // in the document each is stood in for by its id alone, so the reading
    // costs what the input's own groups do.
    const auto packs = library_pack_texts(hw);
    static std::set<uint32_t> packs_read;
    if (packs_read.insert(packs->hw_outputs).second)
        for (const std::string& p : packs->texts)
            if (!nlohmann::json::accept(p)) broken("a pack's group does not read back");
    // Each element of the list that is a pack's text, found by its length
    // first; each pack must stand in the list.
    std::map<std::size_t, std::vector<std::size_t>> by_length;
    for (std::size_t i = 0; i < packs->texts.size(); ++i) by_length[packs->texts[i].size()].push_back(i);
    std::vector<bool> found(packs->texts.size(), false);
    std::string skeleton;
    std::size_t from = 0;
    for (const auto& [at, len] : group_spans(text)) {
        auto same = by_length.find(len);
        if (same == by_length.end()) continue;
        // Two packs of the same text: each stands once.
        std::optional<std::size_t> pack;
        for (std::size_t i : same->second) {
            if (text.compare(at, len, packs->texts[i]) != 0) continue;
            if (!pack || found[*pack]) pack = i;
        }
        if (!pack) continue;
        found[*pack] = true;
        skeleton.append(text, from, at - from);
        skeleton += R"({"id":"pack"})";
        from = at + len;
    }
    skeleton.append(text, from, std::string::npos);
    for (std::size_t i = 0; i < found.size(); ++i)
        if (!found[i]) broken("a pack's group is missing from the document", packs->ids[i]);
    GroupIds ids;
    if (!nlohmann::json::sax_parse(skeleton, &ids) || !ids.whole) broken("the written document does not read back");
    if (ids.ids.size() < library_group_table().size()) broken("the document lost groups");
    if (ids.ids[0] != "mixer" || ids.ids[1] != "persona" || ids.ids[2] != "pages")
        broken("the first three groups moved");
    return 0;
}
