#include "core/race_point.hpp"

namespace morvik {

// Weak: a test program's own definition takes its place. Alone in its unit,
// so nothing else is pulled in with it.
__attribute__((weak)) void race_point(const char*) {}

}  // namespace morvik
