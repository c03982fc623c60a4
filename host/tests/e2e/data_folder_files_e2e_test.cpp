// Files of the data folder that are not what the host wrote there, met
// through the real binary: a FIFO, a folder or a link to a FIFO in place of
// each file the start reads, the temporary files a killed host left, and a
// table of each settings file a user can break (unreadable, of the wrong
// shape, not a regular file, far too large, half of the LAN identity).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <csignal>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.hpp"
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

enum class Put { fifo, folder, link_to_fifo, socket };

struct Case {
    std::string file;  // relative to the data folder
    Put put;
};

std::string put_name(Put p) {
    switch (p) {
        case Put::fifo: return "FIFO";
        case Put::folder: return "folder";
        case Put::link_to_fifo: return "link to a FIFO";
        case Put::socket: return "socket";
    }
    return "?";
}

// Each file the start reads, made something that is not a regular file: the
// host starts, or ends with status 1, within a few seconds, and says which
// file it could not read and why; it never waits on it. Settings files meet
// one rule: whatever stands there is left in place, never moved aside.
TEST_F(DataFolderFilesE2e, AFifoAFolderOrALinkToAFifoInPlaceOfAFileNeverHangsTheStart) {
    const std::vector<std::string> files = {"values.json",       "vault.key",      "obs.json",
                                            "twitch.json",       "integrations.json", "lights.json",
                                            "calendars.json",    "decks/current",  std::string("decks/") + kDeckId + ".json"};
    std::vector<Case> cases;
    for (Put put : {Put::fifo, Put::folder, Put::link_to_fifo, Put::socket})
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
                case Put::socket: {
                    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_un addr{};
                    addr.sun_family = AF_UNIX;
                    ASSERT_LT(file.string().size(), sizeof addr.sun_path);
                    std::strcpy(addr.sun_path, file.c_str());
                    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
                    ::close(sock);
                    break;
                }
            }
            runs.push_back({&c, data, file, start(data)});
        }
        for (Run& r : runs) {
            SCOPED_TRACE(r.c->file + " as a " + put_name(r.c->put));
            const fs::file_type type = r.c->put == Put::folder         ? fs::file_type::directory
                                       : r.c->put == Put::fifo         ? fs::file_type::fifo
                                       : r.c->put == Put::link_to_fifo ? fs::file_type::symlink
                                                                       : fs::file_type::socket;
            const std::string why = r.c->put == Put::folder   ? "Is a directory"
                                    : r.c->put == Put::socket ? "it is a socket, not a regular file"
                                                              : "it is a FIFO, not a regular file";
            EXPECT_TRUE(r.host->wait_for_err(why, 10s)) << r.host->err();
            const bool runs_on = r.host->wait_for_err("[host] listening on ws://", 5s);
            r.host->signal(SIGINT);
            ProcessResult end = r.host->finish(20s);
            EXPECT_EQ(end.status, runs_on ? 0 : 1) << end.err;
            EXPECT_THAT(end.err, HasSubstr(r.file.string()));
            if (r.c->file.ends_with(".json") && !r.c->file.starts_with("decks/")) {
                EXPECT_EQ(fs::symlink_status(r.file).type(), type);
                EXPECT_THAT(end.err, testing::Not(HasSubstr(".unreadable-")));
            }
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


// ---- one table: each file a user can break × how it is broken ----

enum class Break { unreadable, wrong_shape, fifo, folder, link_to_fifo, oversized, half_identity };

struct Row {
    std::string file;
    Break how;
    std::string bytes;              // what the user's file holds (when it is a file)
    std::vector<std::string> said;  // log texts, "{path}" and "{aside}" filled in
    bool kept = true;               // moved aside as it was
    bool lan = false;
};

std::string break_name(Break b) {
    switch (b) {
        case Break::unreadable: return "unreadable";
        case Break::wrong_shape: return "of the wrong shape";
        case Break::fifo: return "a FIFO";
        case Break::folder: return "a folder";
        case Break::link_to_fifo: return "a link to a FIFO";
        case Break::oversized: return "1 GiB";
        case Break::half_identity: return "half an identity";
    }
    return "?";
}

std::string fill(std::string text, const fs::path& path, const fs::path& aside) {
    for (auto [mark, with] : {std::pair<std::string, std::string>{"{path}", path.string()},
                              std::pair<std::string, std::string>{"{aside}", aside.string()},
                              std::pair<std::string, std::string>{"{aside_name}", aside.filename().string()}})
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), with);
    return text;
}

std::vector<fs::path> aside_of(const fs::path& file) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with(file.filename().string() + ".unreadable-")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Row> broken_files_table() {
    std::vector<Row> rows;
    const std::string denied = "can't be read: permission denied; it is kept as {aside}";
    // Unreadable by this account (left so by `sudo cp`): moved aside by a
    // rename, which needs only the folder, so no save can replace it.
    rows.push_back({"obs.json", Break::unreadable, R"({"url":"ws://127.0.0.1:4455","password":"pw"})",
                    {"[vault] {path} " + denied,
                     "[obs] OBS is not set up. Its settings file can't be read: permission denied; it is kept as "
                     "{aside_name}."}});
    rows.push_back({"values.json", Break::unreadable, R"({"var.count": 7})", {"[vault] {path} " + denied}});
    rows.push_back({"integrations.json", Break::unreadable, R"({"added": ["obs"]})",
                    {"[host] {path} " + denied + " and the added integrations start from the default"}});
    for (auto [file, tag, bytes] : {std::tuple{"midi.json", "midi", R"({"listen": ["Keys"]})"},
                                    std::tuple{"mackie.json", "mackie", R"({"to_daw": "A", "from_daw": "B"})"},
                                    std::tuple{"osc-in.json", "osc", R"({"port": 9000, "network": false})"},
                                    std::tuple{"soundboard.json", "soundboard", R"({"device": "Speakers"})"}})
        rows.push_back({file, Break::unreadable, bytes, {std::string("[") + tag + "] {path} " + denied}});

    // Hand-written plain settings of the wrong shape: kept aside in plain,
    // the log (and Mackie's status) naming the member and what it must be.
    rows.push_back({"midi.json", Break::wrong_shape, R"({"listen": "Keys"})",
                    {R"([midi] {path} can't be used: "listen" must be a list of port names; it is kept as {aside})"}});
    rows.push_back({"mackie.json", Break::wrong_shape, R"({"to_daw": 5})",
                    {R"([mackie] {path} can't be used: "to_daw" must be a port name (text); it is kept as {aside})",
                     R"([mcu] Mackie Control is not set up. Its settings file can't be used: "to_daw" must be a port )"
                     R"(name (text); it is kept as {aside_name}.)"}});
    rows.push_back({"osc-in.json", Break::wrong_shape, R"({"port": "9000"})",
                    {R"([osc] {path} can't be used: "port" must be a whole number from 0 to 65535, or null; it is )"
                     R"(kept as {aside})"}});
    rows.push_back({"soundboard.json", Break::wrong_shape, R"({"device": 3})",
                    {R"([soundboard] {path} can't be used: "device" must be an output's name (text); it is kept as )"
                     R"({aside})"}});
    rows.push_back({"integrations.json", Break::wrong_shape, R"({"added": ["obs", 5]})",
                    {R"([host] {path} can't be used: "added" must be a list of integration ids (its entry 2 is not )"
                     R"(text); it is kept as {aside} and the added integrations start from the default)"}});

    // Not a regular file: named, never waited on, left where it is.
    for (const char* file : {"midi.json", "osc-in.json", "mackie.json", "soundboard.json", "morvik.json"}) {
        rows.push_back({file, Break::fifo, "", {"cannot read {path}: it is a FIFO, not a regular file"}, false});
        rows.push_back({file, Break::folder, "", {"cannot read {path}: Is a directory"}, false});
        rows.push_back({file, Break::link_to_fifo, "", {"cannot read {path}: it is a FIFO, not a regular file"}, false});
    }
    rows.push_back({"surfaces.json", Break::fifo, "",
                    {"[identity] cannot read {path}: it is a FIFO, not a regular file; it is left as it is"}, false, true});
    rows.push_back({"surfaces.json", Break::folder, "",
                    {"[identity] cannot read {path}: it is a folder, not a regular file; it is left as it is"}, false,
                    true});

    // Far larger than any settings file: kept aside unread, one line with its size.
    for (auto [file, tag, cap] : {std::tuple{"midi.json", "midi", "16 MiB"}, std::tuple{"mackie.json", "mackie", "16 MiB"},
                                  std::tuple{"obs.json", "vault", "16 MiB"}, std::tuple{"values.json", "vault", "64 MiB"},
                                  std::tuple{"integrations.json", "host", "16 MiB"},
                                  std::tuple{"osc-in.json", "osc", "16 MiB"},
                                  std::tuple{"soundboard.json", "soundboard", "16 MiB"}})
        rows.push_back({file, Break::oversized, "",
                        {std::string("[") + tag + "] {path} is 1 GiB (1073741824 bytes), far more than a settings file "
                                                  "holds (" + cap + " at most), so it isn't read; it is kept as {aside}"}});

    // Half of the LAN identity: what stands goes aside, the new pair is made
    // where nothing of the user's is, and phones are told to pair again.
    rows.push_back({"identity.cert.der", Break::half_identity, "a certificate whose key is gone",
                    {"[identity] this PC can't read its saved identity (identity.key.der is missing); it is kept "
                     "aside as {aside_name} and a new one is made, so paired phones must pair again",
                     "[lan] listening on "},
                    true, true});
    return rows;
}

TEST_F(DataFolderFilesE2e, EachBrokenSettingsFileIsKeptAsideOrNamedAndNeverReplaced) {
    const std::vector<Row> rows = broken_files_table();
    const bool root = ::geteuid() == 0;
    constexpr size_t kAtOnce = 8;
    for (size_t first = 0; first < rows.size(); first += kAtOnce) {
        struct Run {
            const Row* row;
            fs::path data;
            std::unique_ptr<RunningProcess> host;
        };
        std::vector<Run> runs;
        for (size_t i = first; i < std::min(rows.size(), first + kAtOnce); ++i) {
            const Row& r = rows[i];
            const fs::path root_dir = tmp.path() / fmt::format("row-{}", i);
            const fs::path data = root_dir / "data";
            const fs::path file = data / r.file;
            fs::create_directories(data);
            switch (r.how) {
                case Break::unreadable:
                case Break::wrong_shape:
                case Break::half_identity: ASSERT_TRUE(write_whole_file(file, r.bytes, 0600)); break;
                case Break::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
                case Break::folder: fs::create_directories(file); break;
                case Break::link_to_fifo:
                    ASSERT_EQ(::mkfifo((root_dir / "pipe").c_str(), 0600), 0);
                    fs::create_symlink(root_dir / "pipe", file);
                    break;
                case Break::oversized:
                    ASSERT_TRUE(write_whole_file(file, ""));
                    fs::resize_file(file, std::uintmax_t{1} << 30);  // sparse
                    break;
            }
            std::vector<std::string> args = {surface_bin(), "run", "--engine", "ws://127.0.0.1:" + std::to_string(engine_port_),
                                             "--listen", "127.0.0.1:0", "--window", "127.0.0.1:0", "--data-dir",
                                             data.string(), "--window-dir", (tmp.path() / "window").string()};
            if (r.lan) args.insert(args.end(), {"--lan", "--no-mdns", "--lan-listen", "127.0.0.1:0"});
            if (r.how == Break::unreadable) {
                // Another account's file: this one (root too, without its
                // power over permissions) cannot open it.
                ASSERT_EQ(::chmod(file.c_str(), root ? 0600 : 0), 0);
                if (root) {
                    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
                    args.insert(args.begin(), {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"});
                }
            }
            const std::string closed = "127.0.0.1:" + std::to_string(engine_port_);
            runs.push_back({&r, data,
                            std::make_unique<RunningProcess>(
                                args, std::vector<std::string>{"XDG_STATE_HOME=" + (root_dir / "state").string(),
                                                               "MORVIK_DECK_TEST_TWITCH=http://" + closed + " http://" +
                                                                   closed + " ws://" + closed + "/ws"})});
        }
        for (Run& run : runs) {
            const Row& r = *run.row;
            SCOPED_TRACE(r.file + " " + break_name(r.how));
            const fs::path file = run.data / r.file;
            EXPECT_TRUE(run.host->wait_for_err("[host] listening on ws://", 20s)) << run.host->err();
            std::vector<fs::path> aside;
            for (const auto& said : r.said) {
                aside = aside_of(file);
                const std::string text = fill(said, file, aside.empty() ? fs::path() : aside.back());
                EXPECT_TRUE(run.host->wait_for_err(text, 10s)) << text << "\n" << run.host->err();
            }
            run.host->signal(SIGINT);
            ProcessResult end = run.host->finish(20s);
            EXPECT_EQ(end.status, 0) << end.err;
            aside = aside_of(file);
            if (!r.kept) {
                EXPECT_TRUE(aside.empty());
                EXPECT_TRUE(fs::exists(fs::symlink_status(file)));  // left where it is
                continue;
            }
            if (aside.size() != 1u) {
                ADD_FAILURE() << aside.size() << " copies kept aside\n" << end.err;
                continue;
            }
            if (r.how == Break::oversized) {
                EXPECT_EQ(fs::file_size(aside[0]), std::uintmax_t{1} << 30);
            } else {
                EXPECT_EQ(read_file(aside[0]).value(), r.bytes);  // the user's bytes, never sealed
            }
        }
    }
}

}  // namespace data_folder_files
