/*
 * Prints one fixed line and returns 0, whatever the arguments.
 */
#include "entry.hpp"

#include <cstdio>

namespace morvik {
int program_entry(int, char**) {
    std::fputs("morvik-surface 1.0.3\n", stdout);
    return 0;
}
}  // namespace morvik
