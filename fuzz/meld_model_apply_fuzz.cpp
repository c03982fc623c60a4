// Meld Studio's model on arbitrary JSON, as the "session" property may hold
// it. Besides not crashing: every list is within its cap, every id and
// parent passes the id rule, every name is 1 to 64 characters, every listed
// scene has its name key (the schema accepts its slug), and a second apply
// changes nothing.
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "integrations/meld/keys.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/meld/webchannel.hpp"

namespace {

template <class List>
void check(const List& list) {
    using namespace morvik;
    if (list.size() > kMeldListMax) fuzz::fail("a list past its cap");
    for (const auto& e : list) {
        if (!meld_id_ok(e.id)) fuzz::fail("a listed id breaks the rule", e.id.c_str());
        size_t chars = char_count(e.name);
        if (chars == 0 || chars > 64) fuzz::fail("a name of the wrong length", e.name.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    auto doc = json_try_parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc) return 0;
    auto h = meld_new(state_handle_new());
    meld_model_apply(*h, *doc);
    MeldLists lists = meld_lists(*h);
    check(lists.scenes);
    check(lists.layers);
    check(lists.effects);
    check(lists.tracks);
    for (const auto& l : lists.layers)
        if (!meld_id_ok(l.parent)) fuzz::fail("a layer's parent breaks the rule");
    for (const auto& sc : lists.scenes)
        if (!h->state->with([&](StateTree& t) { return state_get(t, "meld.scene." + sc.key + ".name") != nullptr; }))
            fuzz::fail("a listed scene has no name key", sc.id.c_str());
    // Applying again changes nothing.
    uint64_t before = h->state->with([](StateTree& t) { return t.change_count; });
    meld_model_apply(*h, *doc);
    if (h->state->with([](StateTree& t) { return t.change_count; }) != before) fuzz::fail("a second apply changed keys");
    return 0;
}
