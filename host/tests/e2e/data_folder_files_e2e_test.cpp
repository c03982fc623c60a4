// Files of the data folder that are not what the host wrote there, met
// through the real binary: a FIFO, a folder or a link to a FIFO in place of
// each file the start reads, and the temporary files a killed host left.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace data_folder_files {

class DataFolderFilesE2e : public testing::Test {
protected:
    // The deck store of the folder is used: no deck is given at start.
    std::unique_ptr<RunningProcess> start(const fs::path& data) const {
        const std::string closed = "127.0.0.1:" + std::to_string(engine_port_);
        return std::make_unique<RunningProcess>(
            std::vector<std::string>{surface_bin(), "run", "--engine", "ws://" + closed, "--listen", "127.0.0.1:0",
                                     "--window", "127.0.0.1:0", "--data-dir", data.string(), "--export-dir",
                                     (tmp.path() / "exports").string(), "--window-dir",
                                     (tmp.path() / "window").string()},
            std::vector<std::string>{"XDG_STATE_HOME=" + (tmp.path() / "state").string(),
                                     "MORVIK_DECK_TEST_TWITCH=http://" + closed + " http://" + closed + " ws://" +
                                         closed + "/ws"});
    }

    TempDir tmp;
    std::uint16_t engine_port_ = closed_local_port();
};

constexpr const char* kDeckId = "dk_0123456789ab";
constexpr const char* kDeckText =
    R"({"schema":2,"name":"D","deck_id":"dk_0123456789ab","pages":[{"page_id":"main","name":"Main",)"
    R"("kind":"custom","tiles":[{"id":"v","cells":{"up":[0,0,1,1]},"kind":"button","triggers":{"down":[)"
    R"({"action":"var.set","settings":{"name":"count","value":7}}]}}]}]})";

enum class Put { fifo, folder, link_to_fifo };

struct Case {
    std::string file;  // relative to the data folder
    Put put;
};

std::string put_name(Put p) {
    switch (p) {
        case Put::fifo: return "FIFO";
        case Put::folder: return "folder";
        case Put::link_to_fifo: return "link to a FIFO";
    }
    return "?";
}

// Each file the start reads, made something that is not a regular file: the
// host starts, or ends with status 1, within a few seconds, and says which
// file it could not read and why; it never waits on it.
TEST_F(DataFolderFilesE2e, AFifoAFolderOrALinkToAFifoInPlaceOfAFileNeverHangsTheStart) {
    const std::vector<std::string> files = {"values.json",       "vault.key",      "obs.json",
                                            "twitch.json",       "integrations.json", "lights.json",
                                            "calendars.json",    "decks/current",  std::string("decks/") + kDeckId + ".json"};
    std::vector<Case> cases;
    for (Put put : {Put::fifo, Put::folder, Put::link_to_fifo})
        for (const auto& f : files) cases.push_back({f, put});

    constexpr size_t kAtOnce = 9;
    for (size_t first = 0; first < cases.size(); first += kAtOnce) {
        struct Run {
            const Case* c;
            fs::path data;
            fs::path file;
            std::unique_ptr<RunningProcess> host;
        };
        std::vector<Run> runs;
        for (size_t i = first; i < std::min(cases.size(), first + kAtOnce); ++i) {
            const Case& c = cases[i];
            const fs::path root = tmp.path() / fmt::format("case-{}", i);
            const fs::path data = root / "data";
            const fs::path file = data / c.file;
            fs::create_directories(data / "decks");
            // The deck files the case leaves alone are good ones.
            const std::string deck_file = std::string("decks/") + kDeckId + ".json";
            if (c.file != "decks/current") std::ofstream(data / "decks" / "current") << kDeckId;
            if (c.file != deck_file) std::ofstream(data / deck_file) << kDeckText;
            switch (c.put) {
                case Put::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
                case Put::folder: fs::create_directories(file); break;
                case Put::link_to_fifo:
                    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
                    fs::create_symlink(root / "pipe", file);
                    break;
            }
            runs.push_back({&c, data, file, start(data)});
        }
        for (Run& r : runs) {
            SCOPED_TRACE(r.c->file + " as a " + put_name(r.c->put));
            const std::string why =
                r.c->put == Put::folder ? "Is a directory" : "it is a FIFO, not a regular file";
            EXPECT_TRUE(r.host->wait_for_err(why, 10s)) << r.host->err();
            const bool runs_on = r.host->wait_for_err("[host] listening on ws://", 5s);
            r.host->signal(SIGINT);
            ProcessResult end = r.host->finish(20s);
            EXPECT_EQ(end.status, runs_on ? 0 : 1) << end.err;
            EXPECT_THAT(end.err, HasSubstr(r.file.string()));
        }
    }
}

// A kill can leave a write's temporary file anywhere in the folder; the
// next start has the folder to itself, so every file and folder of the
// host's temporary naming goes, whatever process id it carries. Names that
// only look alike, and whatever a link leads to, stay.
TEST_F(DataFolderFilesE2e, TemporaryFilesAKilledHostLeftAreSweptAtTheNextStart) {
    const fs::path data = tmp.path() / "data";
    const fs::path outside = tmp.path() / "outside";
    const std::string live = std::to_string(::getpid());  // a running process, not a host
    const std::vector<fs::path> leftovers = {
        data / fmt::format(".values.json.tmp-{}-{}", live, live),
        data / ".obs.json.tmp-999999-12",
        data / ".host-label.txt.tmp-4",
        data / "decks" / ".dk_0123456789ab.json.tmp-77-78",
        data / "backups" / ".20250314T091502.042Z.tmp-5-6",
        data / "backups" / "20250314T091502.042Z" / ".show.json.tmp-1-1",
        data / "sounds" / ".Boom.wav.tmp-7-8",
    };
    const std::vector<fs::path> kept = {
        data / ".hidden-notes",      data / "notes.tmp-1-2",          data / ".notes.tmp-12a",
        data / ".tmp-1-2",           data / "sounds" / "Boom.wav",    data / "backups" / "20250314T091502.042Z" / "show.json",
        outside / ".kept.json.tmp-1-2",
    };
    for (const auto& p : leftovers) {
        fs::create_directories(p.parent_path());
        if (p.parent_path().filename() == "backups") {
            fs::create_directories(p);
            std::ofstream(p / "show.json") << "{}";
        } else {
            std::ofstream(p) << "half";
        }
    }
    for (const auto& p : kept) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "mine";
    }
    fs::create_symlink(outside, data / "linked");

    auto host = start(data);
    ASSERT_TRUE(host->wait_for_err("[host] listening on ws://", 20s)) << host->err();
    host->signal(SIGINT);
    EXPECT_EQ(host->finish(20s).status, 0);
    for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace data_folder_files
