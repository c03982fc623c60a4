#pragma once
// Named points in code where two tasks can interleave (a copy taken before a
// lock, a check made before a wait). In the program a point does nothing; a
// test program may define `race_point` itself (see
// tests/support/race_points.hpp) and hold a thread there, so that one
// interleaving happens on purpose rather than once in a while.
//
// Points call out only in the shared host library of the test build (CMake
// defines morvik_host_EXPORTS for its sources), where a test program's own
// definition takes the place of the library's weak one (core/async.cpp). In
// the static library the program links, a point is an empty inline function
// and compiles to nothing.
#if defined(morvik_host_EXPORTS)
#define MORVIK_RACE_POINTS_LIVE 1
#else
#define MORVIK_RACE_POINTS_LIVE 0
#endif

namespace morvik {

#if MORVIK_RACE_POINTS_LIVE
// `where` names the point: "<module>.<what has just happened>".
void race_point(const char* where);
#else
inline void race_point(const char*) {}
#endif

// Whether this build's points call out (a test that holds one skips
// otherwise).
bool race_points_live();

}  // namespace morvik
