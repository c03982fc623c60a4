#pragma once
// Which of a list of compiled pages watch a state key, and at which slot:
// the tick looks each changed key up once for every page together, by the
// hash the state already keeps for it, rather than once per page.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

struct CompiledPage;

class SlotWatch {
public:
    struct Watcher {
        std::uint32_t page;  // the index in the list it was built over
        std::uint16_t slot;
    };

    // Over these pages, in this order (null entries watch nothing).
    void build(const std::vector<const CompiledPage*>& pages);

    // The pages that watch the key, in page order; empty when none. `hash` is
    // the key's `state_key_hash`.
    std::span<const Watcher> find(std::string_view key, std::uint32_t hash) const;

private:
    struct Key {
        std::uint32_t at, len, hash;
        std::uint32_t first, count;  // into `watchers_`
    };
    std::string bytes_;               // the keys' bytes, back to back
    std::vector<Key> keys_;
    std::vector<Watcher> watchers_;   // grouped by key
    std::vector<std::uint32_t> table_;  // indices into `keys_` plus one; a power of two, at most half full
};

}  // namespace morvik
