#include "core/memory.hpp"

#include <malloc.h>

namespace morvik {

// Two arenas: the workers allocate little each, and a small count keeps the
// freed memory of a deck save in a place the next save reuses.
inline constexpr int kArenas = 2;

void memory_arenas_bound() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, kArenas);
#endif
}

void memory_return_freed() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace morvik
