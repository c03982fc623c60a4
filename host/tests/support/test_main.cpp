#include <gtest/gtest.h>

#include "router/verb_table.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // As at the host's start: the deck compile checks verbs through the table.
    morvik::verb_families_install();
    return RUN_ALL_TESTS();
}
