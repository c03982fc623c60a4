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

void move_item_keys(StateTree& t, std::string_view prefix, std::string_view from, std::string_view to) {
    std::string base = std::string(prefix).append(from).append(".");
    std::vector<std::pair<std::string, Json>> fields;
    for (auto it = t.values.lower_bound(base); it != t.values.end() && it->first.starts_with(base); ++it)
        if (!it->second.is_null()) fields.emplace_back(it->first.substr(base.size()), it->second);
    state_retire_prefix(t, base);
    const std::string moved = std::string(prefix).append(to).append(".");
    for (auto& [field, value] : fields) state_publish(t, moved + field, std::move(value));
}

}  // namespace morvik
