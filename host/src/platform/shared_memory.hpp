#pragma once
// Named shared memory that another program (a game, or a bridge beside a game
// under Wine or Proton) publishes, read-only. Here a name is the POSIX shared
// memory object of "/" and that name ("Local\acpmf_physics" is
// "/Local\acpmf_physics"); nothing stays open between reads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace morvik {

class SharedMemory {
public:
    virtual ~SharedMemory() = default;
    // A copy of the first bytes of the named memory, at most `max`; none when
    // it does not exist, is not this user's, cannot be read whole, or its
    // size cannot be learned or is 0. Blocking.
    virtual std::optional<std::vector<unsigned char>> copy(std::string_view name, uint64_t max) = 0;
};

// POSIX shared memory: shm_open read-only, fstat, then the bytes read from
// the descriptor. The copy stops at the size the writer gave the object; one
// that shrinks while it is read gives none, never a fault, and an object of
// another account is refused.
std::shared_ptr<SharedMemory> shared_memory_posix();

}  // namespace morvik
