#include "integrations/common/prune.hpp"

namespace morvik {

std::size_t prune_vanished(StateTree& t, std::string_view prefix, const std::set<std::string, std::less<>>& kept,
                           std::span<const PruneMark> marks, StateWriter write) {
    constexpr std::string_view kName = ".name";
    std::size_t cleared = 0;
    for (const std::string& key : state_keys_with_prefix(t, prefix)) {
        if (key.size() < prefix.size() + kName.size() || !key.ends_with(kName)) continue;
        std::string_view item = std::string_view(key).substr(prefix.size(), key.size() - prefix.size() - kName.size());
        if (kept.contains(item)) continue;
        const Json* v = state_get(t, key);
        if (!v || v->is_null()) continue;
        std::string base = std::string(prefix).append(item).append(".");
        write(t, key, nullptr);
        for (const PruneMark& m : marks) write(t, base + std::string(m.suffix), m.value);
        ++cleared;
    }
    return cleared;
}

}  // namespace morvik
