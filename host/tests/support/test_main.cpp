#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "deck/key_memory.hpp"
#include "router/verb_table.hpp"

namespace {

// gtest's filter syntax, enough of it to narrow a batch to one file's tests
// without losing a --gtest_filter the developer gave as well: patterns
// separated by ':', an optional '-' before the excluded ones, '*' and '?'.
bool glob_matches(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return name.empty();
    if (pattern.front() == '*') {
        for (std::size_t skip = 0; skip <= name.size(); ++skip)
            if (glob_matches(pattern.substr(1), name.substr(skip))) return true;
        return false;
    }
    if (name.empty()) return false;
    if (pattern.front() != '?' && pattern.front() != name.front()) return false;
    return glob_matches(pattern.substr(1), name.substr(1));
}

bool any_matches(std::string_view patterns, std::string_view name) {
    while (true) {
        auto cut = patterns.find(':');
        if (glob_matches(patterns.substr(0, cut), name)) return true;
        if (cut == std::string_view::npos) return false;
        patterns.remove_prefix(cut + 1);
    }
}

bool filter_passes(std::string_view filter, std::string_view name) {
    auto dash = filter.find('-');
    auto positive = filter.substr(0, dash);
    if (positive.empty()) positive = "*";
    if (!any_matches(positive, name)) return false;
    return dash == std::string_view::npos || !any_matches(filter.substr(dash + 1), name);
}

// The test build links the test files of a folder into one program and ctest
// runs each file on its own: "--morvik-test-file=<name>" keeps the tests whose
// source file is <name>.cpp. False when the program has no test of that file
// at all: a misspelt name must fail, not pass with nothing run.
bool keep_one_file(std::string_view file) {
    std::string filter = GTEST_FLAG_GET(filter);
    std::string kept;
    bool any = false;
    auto& unit = *::testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        auto& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            auto& info = *suite.GetTestInfo(t);
            if (std::filesystem::path(info.file()).stem() != file) continue;
            any = true;
            std::string name = std::string(info.test_suite_name()) + "." + info.name();
            if (!filter_passes(filter, name)) continue;
            if (!kept.empty()) kept += ':';
            kept += name;
        }
    }
    // None the developer's filter lets through: a filter nothing matches, so
    // the run says 0 tests rather than running the whole batch.
    GTEST_FLAG_SET(filter, kept.empty() ? std::string("-*") : kept);
    return any;
}

// Each test starts as a host with a new data folder would: no name holds a
// key yet, whatever the tests before it keyed.
class FreshKeyMemory : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { morvik::key_memory_reset_for_tests(); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    constexpr std::string_view kFileFlag = "--morvik-test-file=";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!arg.starts_with(kFileFlag)) continue;
        auto file = arg.substr(kFileFlag.size());
        if (!keep_one_file(file)) {
            std::fprintf(stderr, "%s has no tests from %.*s.cpp\n", argv[0], static_cast<int>(file.size()), file.data());
            return 1;
        }
    }
    // As at the host's start: the deck compile checks verbs through the table.
    morvik::verb_families_install();
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshKeyMemory);
    return RUN_ALL_TESTS();
}
