#include "support/race_points.hpp"

namespace morvik::test {

RacePoints& RacePoints::get() {
    static RacePoints points;
    return points;
}

}  // namespace morvik::test

namespace morvik {

void race_point(const char* where);

// The program's own point: it takes the place of the host library's weak,
// empty one. It sits in the object that holds the table, so exactly the
// programs that use the table carry it, and never twice.
void race_point(const char* where) { ::morvik::test::RacePoints::get().arrive(where); }

}  // namespace morvik
