/*
 * A read-mostly index from state key to watching pages, rebuilt whole by each build. Keys and
 * watchers lie in flat arrays, and an open-addressed table with linear probing leads to them, so a
 * lookup allocates nothing.
 */
#include "pages/slot_watch.hpp"

#include <unordered_map>

#include "pages/compile.hpp"
#include "state/state.hpp"

namespace morvik {

void SlotWatch::build(const std::vector<const CompiledPage*>& pages) {
    bytes_.clear();
    keys_.clear();
    watchers_.clear();
    table_.clear();
    std::vector<std::vector<Watcher>> by_key;
    // These views borrow the pages' own key text; the copy in `bytes_` lets lookups outlive the
    // pages.
    std::unordered_map<std::string_view, std::uint32_t> index;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        if (!pages[p]) continue;
        for (const auto& [key, slot] : pages[p]->slot_index) {
            auto [it, added] = index.try_emplace(key, static_cast<std::uint32_t>(by_key.size()));
            if (added) by_key.emplace_back();
            by_key[it->second].push_back({static_cast<std::uint32_t>(p), slot});
        }
    }
    // Doubles until at most half full: 8 keys fit 16 slots, 9 keys need 32. A power of two lets a
    // mask replace the remainder.
    std::size_t slots = 16;
    while (slots < by_key.size() * 2) slots *= 2;
    table_.assign(slots, 0);
    keys_.reserve(by_key.size());
    for (const auto& [key, k] : index) {
        const std::uint32_t hash = state_key_hash(key);
        // Both offsets are taken before the appends below move the ends.
        keys_.push_back({static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(key.size()), hash,
                         static_cast<std::uint32_t>(watchers_.size()), static_cast<std::uint32_t>(by_key[k].size())});
        bytes_.append(key);
        watchers_.insert(watchers_.end(), by_key[k].begin(), by_key[k].end());
        std::size_t i = hash & (slots - 1);
        while (table_[i] != 0) i = (i + 1) & (slots - 1);
        // The size after the push is the key's index plus one, leaving 0 to mean a free slot.
        table_[i] = static_cast<std::uint32_t>(keys_.size());
    }
}

std::span<const SlotWatch::Watcher> SlotWatch::find(std::string_view key, std::uint32_t hash) const {
    if (table_.empty()) return {};
    const std::size_t mask = table_.size() - 1;
    // Ends even for an unknown key, because a table at most half full has a free slot on every
    // probe path.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t at = table_[i];
        if (at == 0) return {};
        const Key& k = keys_[at - 1];
        if (k.hash == hash && std::string_view(bytes_.data() + k.at, k.len) == key)
            return {watchers_.data() + k.first, k.count};
    }
}

}  // namespace morvik
