#include "core/memory.hpp"

#include <malloc.h>

namespace morvik {

// Two arenas: the workers allocate little each, and a small count keeps the
// freed memory of a deck save in a place the next save reuses.
inline constexpr int kArenas = 2;
// Blocks from this size up (a deck's text, a big reply) are mapped on their
// own and given back when freed. A fixed threshold also stops glibc from
// raising it after the first big block is freed, which would keep every
// later one in the heap.
inline constexpr int kMapFrom = 256 * 1024;

void memory_arenas_bound() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, kArenas);
    mallopt(M_MMAP_THRESHOLD, kMapFrom);
#endif
}

void memory_return_freed() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace morvik
