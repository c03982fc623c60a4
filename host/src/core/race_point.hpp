#pragma once
// Named points in code where two tasks can interleave (a copy taken before a
// lock, a check made before a wait). In the program a point does nothing; a
// test program may define `race_point` itself (see
// tests/support/race_points.hpp) and hold a thread there, so that one
// interleaving happens on purpose rather than once in a while.
namespace morvik {

// `where` names the point: "<module>.<what has just happened>".
void race_point(const char* where);

}  // namespace morvik
