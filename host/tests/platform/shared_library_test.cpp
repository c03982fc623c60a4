// Libraries opened on first use: a table is filled from the library, and a
// library that is missing or lacks a call leaves its feature without it
// rather than stopping the host.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "platform/audio_decoders.hpp"
#include "platform/ical_library.hpp"
#include "platform/pulse_library.hpp"
#include "platform/rtmidi_library.hpp"
#include "platform/sdbus_library.hpp"
#include "platform/shared_library.hpp"
#include "platform/x11_library.hpp"

using namespace morvik;

// Declared only, for a table entry no library has.
extern "C" double morvik_no_such_call(double);

namespace {

struct MathCalls {
    MORVIK_LIBRARY_CALL(cos)
    MORVIK_LIBRARY_CALL(sqrt)
};
struct AbsentCalls {
    MORVIK_LIBRARY_CALL(cos)
};
struct LackingCalls {
    MORVIK_LIBRARY_CALL(cos)
    MORVIK_LIBRARY_CALL(morvik_no_such_call)
};

struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        log_set_sink([](std::string_view line, void* u) { static_cast<LogCapture*>(u)->lines.emplace_back(line); },
                     this);
    }
    ~LogCapture() { log_set_sink(nullptr, nullptr); }
};

TEST(SharedLibrary, FillsTheTableFromTheLibrary) {
    const MathCalls* m = library_calls_open<MathCalls>("libm.so.6", [](SharedLibrary& library, MathCalls& calls) {
        MORVIK_LIBRARY_BIND(cos) MORVIK_LIBRARY_BIND(sqrt)
    });
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->cos(0.0), 1.0);
    EXPECT_EQ(m->sqrt(9.0), 3.0);
}

TEST(SharedLibrary, MissingLibraryOrCallIsNoTableAndOneLogLine) {
    LogCapture log;
    const AbsentCalls* absent = library_calls_open<AbsentCalls>(
        "libmorvik-absent.so.0", [](SharedLibrary& library, AbsentCalls& calls) { MORVIK_LIBRARY_BIND(cos) });
    EXPECT_EQ(absent, nullptr);
    const LackingCalls* lacking =
        library_calls_open<LackingCalls>("libm.so.6", [](SharedLibrary& library, LackingCalls& calls) {
            MORVIK_LIBRARY_BIND(cos) MORVIK_LIBRARY_BIND(morvik_no_such_call)
        });
    EXPECT_EQ(lacking, nullptr);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_NE(log.lines[0].find("libmorvik-absent.so.0 cannot be used"), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[1].find("morvik_no_such_call"), std::string::npos) << log.lines[1];
}

// Every family's table resolves in full against the libraries installed
// here: a wrong name or soname would otherwise show only when a user first
// reaches the feature.
TEST(SharedLibrary, EveryFamilyLoads) {
    LogCapture log;
    EXPECT_NE(ical_calls(), nullptr);
    EXPECT_NE(pulse_calls(), nullptr);
    EXPECT_NE(sdbus_calls(), nullptr);
    EXPECT_NE(sndfile_calls(), nullptr);
    EXPECT_NE(mpg123_calls(), nullptr);
    EXPECT_NE(vorbisfile_calls(), nullptr);
    EXPECT_NE(x11_calls(), nullptr);
    EXPECT_NE(rtmidi_calls(), nullptr);
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

}  // namespace
