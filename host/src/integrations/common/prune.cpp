#include "integrations/common/prune.hpp"

#include <utility>
#include <vector>

namespace morvik {

std::size_t prune_vanished(StateTree& t, std::string_view prefix, const std::set<std::string, std::less<>>& kept) {
    std::size_t cleared = 0;
    auto it = t.values.lower_bound(prefix);
    while (it != t.values.end() && std::string_view(it->first).starts_with(prefix)) {
        const std::string_view key = it->first;
        const std::size_t dot = key.find('.', prefix.size());
        if (dot == std::string_view::npos) {
            ++it;
            continue;
        }
        // All keys of one item sit together: "<prefix><item>." up to, not
        // including, "<prefix><item>/" ("/" follows ".").
        std::string base(key.substr(0, dot + 1));
        std::string past = base;
        past.back() = '/';
        if (!kept.contains(key.substr(prefix.size(), dot - prefix.size()))) {
            bool live = false;
            for (auto k = it; k != t.values.end() && k->first < past; ++k) live = live || !k->second.is_null();
            if (live) {
                state_retire_prefix(t, base);
                ++cleared;
            }
        }
        // Retiring nulls values and removes nothing, so the walk goes on.
        it = t.values.lower_bound(past);
    }
    return cleared;
}

}  // namespace morvik
