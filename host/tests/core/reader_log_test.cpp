/*
 * Feeds a ReaderLog runs of failures and successes, then compares the whole captured log at once,
 * so an extra, missing or misplaced line fails the test.
 */
#include <gtest/gtest.h>

#include "core/reader_log.hpp"
#include "support/log_capture.hpp"

using namespace morvik;

TEST(ReaderLog, AFailureIsToldOnceAgainWhenItChangesAndTheReturnWithItsCount) {
    LogCapture log;
    ReaderLog reader("sound", "this PC's sound can be read again");
    reader.worked();  // working from the start: nothing to say
    for (int i = 0; i < 5; ++i) reader.failed("couldn't read: Connection refused");
    EXPECT_TRUE(reader.failing());
    reader.failed("couldn't read: Connection terminated");
    reader.failed("couldn't read: Connection terminated");
    // The count covers the whole outage, not just the last message: five refused and two
    // terminated make 7.
    reader.worked();
    // A second success in a row adds no line, and the next outage counts from one again.
    reader.worked();
    reader.failed("couldn't read: Connection refused");  // a new outage is told again
    reader.worked();
    EXPECT_FALSE(reader.failing());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[sound] couldn't read: Connection refused",
                               "[sound] couldn't read: Connection terminated",
                               "[sound] this PC's sound can be read again (after 7 failed tries)",
                               "[sound] couldn't read: Connection refused",
                               "[sound] this PC's sound can be read again (after 1 failed try)",
                           }));
}
