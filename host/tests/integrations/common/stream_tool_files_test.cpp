// The stream tools' settings files at start: a member given twice makes the
// whole file unreadable (parsed JSON would keep only the last copy), so the
// tool stays not set up rather than reaching an address the user never meant.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "integrations/streamerbot/client.hpp"
#include "integrations/streamerbot/settings.hpp"
#include "integrations/streamlabs/client.hpp"
#include "integrations/streamlabs/settings.hpp"
#include "integrations/vtubestudio/client.hpp"
#include "integrations/vtubestudio/settings.hpp"
#include "support/tempdir.hpp"

using namespace morvik;

namespace {

struct FileCase {
    std::string text;
    bool set_up;
};

const std::vector<FileCase> kFiles = {
    {R"({"url":"ws://127.0.0.1:1"})", true},
    {R"({"url":"ws://127.0.0.1:1","other":1,"other":2})", false},
    {R"({"url":"ws://127.0.0.1:1","url":"ws://127.0.0.1:2"})", false},
    {R"({"url":"ws://127.0.0.1:1","nested":{"a":1,"a":2}})", true},
    {R"(["ws://127.0.0.1:1"])", true},
};

void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(StreamToolFiles, AMemberGivenTwiceLeavesTheToolNotSetUp) {
    for (const FileCase& c : kFiles) {
        TempDir dir;
        boost::asio::io_context never_run;  // the clients are spawned, never started

        write(dir.path() / "streamlabs.json", c.text);
        auto slobs = streamlabs_new(state_handle_new());
        streamlabs_start(slobs, dir.path() / "streamlabs.json", never_run.get_executor());
        EXPECT_EQ(slobs->settings.copy().has_value(), c.set_up) << "streamlabs " << c.text;

        write(dir.path() / "streamerbot.json", c.text);
        auto bot = streamerbot_new(state_handle_new());
        streamerbot_start(bot, dir.path() / "streamerbot.json", never_run.get_executor());
        EXPECT_EQ(bot->settings.copy().has_value(), c.set_up) << "streamerbot " << c.text;

        write(dir.path() / "vtubestudio.json", c.text);
        auto vts = vts_new(state_handle_new());
        vts_load(*vts, dir.path() / "vtubestudio.json");
        EXPECT_EQ(vts_set_up(*vts), c.set_up) << "vtubestudio " << c.text;
    }
}
