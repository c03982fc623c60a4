// The data folder's own files through the real binary: the start's sweep of
// temporary files, oversized deck-store files, a deleted lock file, and a
// Bench save whose old backup cannot be pruned.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "support/fake_engine.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void sweep_put(const fs::path& p, std::string_view text = "mine") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file of `bytes` zero bytes that takes no disk space.
void sweep_sparse(const fs::path& p, std::uintmax_t bytes) {
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
}

std::vector<std::string> sweep_names_with(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path().filename().string());
    return out;
}

Json sweep_deck(const std::string& name, const std::string& id = "show") {
    return Json{{"schema", 2},
                {"deck_id", id},
                {"name", name},
                {"pages", Json::array({Json{{"page_id", "main"},
                                            {"name", "Main"},
                                            {"kind", "custom"},
                                            {"tiles", Json::array({Json{{"id", "t"}, {"kind", "button"}}})}}})}};
}

class UserDataFolderE2e : public testing::Test {
protected:
    fs::path data() const { return tmp.path() / "data"; }
    // Starts the host on the data folder; false when it did not listen.
    bool start() {
        auto h = host_start(tmp.path(), engine.url(), "", {}, 20s);
        host = std::move(h.process);
        port = h.port;
        return port != 0;
    }
    std::unique_ptr<SurfaceClient> bench() {
        auto c = std::make_unique<SurfaceClient>(port);
        EXPECT_TRUE(c->next());  // hello
        return c;
    }
    Json ask(SurfaceClient& c, Json request) {
        const uint64_t qid = ++qids;
        request["qid"] = qid;
        c.send(json_dump(request));
        for (;;) {
            auto f = c.next(10s);
            if (!f) return Json("(no reply)");
            Json reply = json_try_parse(f->text).value_or(Json());
            if (reply.is_object() && reply.contains("re") && reply["re"] == qid) return reply;
        }
    }
    // The deck "show" saved in the store as the open deck, as a Bench save leaves it.
    void store_deck(const std::string& name) {
        sweep_put(data() / "decks" / "show.json", json_dump(sweep_deck(name)));
        sweep_put(data() / "decks" / "current", "show");
    }

    TempDir tmp;
    FakeEngine engine;
    std::unique_ptr<RunningProcess> host;
    std::uint16_t port = 0;
    uint64_t qids = 0;
};

// The start's sweep: each entry a file or folder of the data folder, whether
// the start removes it.
TEST_F(UserDataFolderE2e, TheStartsSweepTakesOnlyTheHostsOwnTemporaryFiles) {
    struct Case {
        std::string path;
        bool goes;
    };
    const Case cases[] = {
        {".values.json.tmp-4211-4215", true},
        {"decks/.show.json.tmp-88-90", true},
        {"sounds/.Air Horn.wav.tmp-31-31", true},
        {"backups/.20250314T091502.042Z.tmp-12-34/show.json", true},
        {".photos.tmp-2024-06/holiday.jpg", false},
        {"sounds/.take.tmp-2023-11/mine.wav", false},
        {"sounds/.take.tmp-2023-1/mine.wav", false},
        {".notes.tmp-2024-06", false},
        {"backups/.20250314T091502.042Z.tmp-12-36/notes/show.json", false},
    };
    for (const auto& c : cases) sweep_put(data() / c.path);
    const fs::path outside = tmp.path() / "outside";
    sweep_put(outside / ".kept.json.tmp-1-2");
    fs::create_directories(data());
    fs::create_directory_symlink(outside, data() / "linked");
    fs::create_symlink(outside / ".kept.json.tmp-1-2", data() / ".link.json.tmp-5-6");

    ASSERT_TRUE(start()) << host->err();
    for (const auto& c : cases) EXPECT_EQ(fs::exists(data() / c.path), !c.goes) << c.path;
    EXPECT_EQ(read_file(data() / "sounds/.take.tmp-2023-11/mine.wav").value_or(""), "mine");
    EXPECT_TRUE(fs::exists(outside / ".kept.json.tmp-1-2"));
    EXPECT_TRUE(fs::is_symlink(data() / ".link.json.tmp-5-6"));
    host->signal(SIGINT);
    EXPECT_EQ(host->finish(10s).status, 0);
}

// Oversized deck-store files: each is kept aside unread with one log line
// naming it and its size, and the host starts.
TEST_F(UserDataFolderE2e, OversizedDeckStoreFilesAreKeptAsideAndTheHostStarts) {
    struct Case {
        std::string file;  // under decks/
        std::uintmax_t size;
        std::string size_said;
        bool deck_opens;
    };
    const Case cases[] = {
        {"current", 64ull << 20, "it is 64 MiB (67108864 bytes)", true},
        {"current", 1ull << 30, "it is 1 GiB (1073741824 bytes)", true},
        {"show.json", (64ull << 20) + 1, "it is 64.0 MiB (67108865 bytes)", false},
        {"show.json", 1ull << 30, "it is 1 GiB (1073741824 bytes)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.size_said);
        fs::remove_all(data());
        store_deck("Stored");
        sweep_sparse(data() / "decks" / c.file, c.size);

        ASSERT_TRUE(start()) << host->err();
        const std::string err = host->err();
        const std::string named = (data() / "decks" / c.file).string() + " is too big to read: " + c.size_said;
        EXPECT_NE(err.find("[deck] " + named), std::string::npos) << err;
        EXPECT_EQ(err.find("too big"), err.rfind("too big")) << "said more than once: " << err;
        EXPECT_LT(err.size(), 16u << 10);
        const auto aside = sweep_names_with(data() / "decks", c.file + ".unreadable-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(fs::file_size(data() / "decks" / aside[0]), c.size);
        EXPECT_NE(err.find(c.deck_opens ? "deck loaded from" : "no deck yet"), std::string::npos) << err;
        host->signal(SIGINT);
        EXPECT_EQ(host->finish(10s).status, 0);
    }
}

// A bad deck id in "current" is named in a short line, not a copy of the
// file; the file is kept aside and the host starts with no open deck.
TEST_F(UserDataFolderE2e, ABadDeckIdIsNamedInAShortLine) {
    store_deck("Stored");
    sweep_put(data() / "decks" / "current", "\x1b[2J" + std::string(60000, 'Q'));
    ASSERT_TRUE(start()) << host->err();
    host->signal(SIGINT);
    const ProcessResult end = host->finish(20s);
    EXPECT_EQ(end.status, 0);
    EXPECT_LT(end.err.size(), 2000u) << end.err.substr(0, 2000);
    EXPECT_NE(end.err.find("deck id \"\\u{1b}[2J"), std::string::npos) << end.err.substr(0, 2000);
    EXPECT_NE(end.err.find("(60004 bytes)"), std::string::npos) << end.err.substr(0, 2000);
    // The stored deck is still there: the start says none is open, not that there is none.
    EXPECT_NE(end.err.find("the host starts with no open deck"), std::string::npos) << end.err.substr(0, 2000);
    EXPECT_EQ(end.err.find("no deck yet"), std::string::npos) << end.err.substr(0, 2000);
    EXPECT_EQ(sweep_names_with(data() / "decks", "current.unreadable-").size(), 1u);
}

// Deleting "host.lock" while a host runs lets no second one in.
TEST_F(UserDataFolderE2e, ADeletedLockFileLetsNoSecondHostIn) {
    ASSERT_TRUE(start()) << host->err();
    ASSERT_TRUE(fs::remove(data() / "host.lock"));
    auto first = std::move(host);
    start();
    const ProcessResult second = host->finish(20s);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_EQ(second.err, "Error: another Morvik Deck host (process " + std::to_string(first->pid()) +
                              ") is already using the data folder " + data().string() +
                              "; only one host at a time can use it\n");
    first->signal(SIGINT);
    EXPECT_EQ(first->finish(10s).status, 0);
}

// A Bench save whose deck was written is answered as saved, and the host runs
// it, even when an old backup cannot be pruned (logged once, naming it).
TEST_F(UserDataFolderE2e, ASaveIsAnsweredByWhatBecameOfTheDeckWhenABackupCannotBePruned) {
    ASSERT_TRUE(start()) << host->err();
    auto c = bench();
    Json rev;
    for (int i = 0; i <= 20; ++i) {
        Json req{{"t", "deck_put"}, {"deck", sweep_deck("v" + std::to_string(i))}};
        if (!rev.is_null()) req["base_rev"] = rev;
        Json saved = ask(*c, req);
        ASSERT_EQ(saved["t"], "deck_saved") << saved;
        rev = saved["rev"];
    }
    auto backups = sweep_names_with(data() / "backups", "2");
    ASSERT_EQ(backups.size(), 20u);
    std::sort(backups.begin(), backups.end());
    const fs::path oldest = data() / "backups" / backups.front();
    // Pinned, as a restore by root leaves a folder the host cannot empty:
    // the file immutable, or (for an ordinary user) the folder read-only.
    const int fd = ::open((oldest / "show.json").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    const bool read_only = !immutable && ::geteuid() != 0 && ::chmod(oldest.c_str(), 0555) == 0;
    if (!immutable && !read_only) {
        ::close(fd);
        GTEST_SKIP() << "this file system cannot pin a file";
    }
    for (int i = 21; i <= 23; ++i) {
        const std::string name = "v" + std::to_string(i);
        Json saved = ask(*c, Json{{"t", "deck_put"}, {"deck", sweep_deck(name)}, {"base_rev", rev}});
        EXPECT_EQ(saved["t"], "deck_saved") << saved;
        rev = saved["rev"];
        Json got = ask(*c, Json{{"t", "deck_get"}});
        EXPECT_EQ(got["deck"]["name"], name);
        EXPECT_EQ(got["rev"], rev);
        EXPECT_EQ(sweep_names_with(data() / "backups", "2").size(), 21u);
    }
    if (immutable) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (read_only) ::chmod(oldest.c_str(), 0700);
    ::close(fd);
    const std::string err = host->err();
    const std::string line = "[deck] an old backup could not be pruned and stays: cannot remove " + oldest.string();
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << "logged more than once: " << err;
    host->signal(SIGINT);
    EXPECT_EQ(host->finish(10s).status, 0);
    // The next start opens the deck that was answered as saved.
    ASSERT_TRUE(start()) << host->err();
    c = bench();
    EXPECT_EQ(ask(*c, Json{{"t", "deck_get"}})["deck"]["name"], "v23");
    host->signal(SIGINT);
    EXPECT_EQ(host->finish(10s).status, 0);
}

}  // namespace

namespace {

// A deck whose one button sets the variable `name` to 1.
Json moved_deck(const std::string& deck_name, const std::string& var) {
    Json deck = sweep_deck(deck_name);
    deck["pages"][0]["tiles"][0]["triggers"] = {{"down", {{{"action", "var.set"}, {"settings", {{"name", var}, {"value", 1}}}}}}};
    return deck;
}

std::vector<std::string> moved_listing(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(fs::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A data folder moved while its host runs, and a second host started on a
// new folder at its path: the first host saves nothing there (deck, values,
// nothing made again), says so once in its log and in the Bench's answer,
// and the next start on the path opens the second host's deck and values.
TEST_F(UserDataFolderE2e, ADataFolderMovedWhileTheHostRunsNeverGetsItsSaves) {
    const fs::path moved = tmp.path() / "data.moved";
    ASSERT_TRUE(start()) << host->err();
    auto a = std::move(host);
    const std::uint16_t a_port = port;
    auto a_bench = bench();
    Json saved = ask(*a_bench, Json{{"t", "deck_put"}, {"deck", moved_deck("A's deck", "a")}});
    ASSERT_EQ(saved["t"], "deck_saved") << saved;
    const Json a_rev = saved["rev"];

    fs::rename(data(), moved);
    ASSERT_TRUE(start()) << host->err();  // the moved folder holds the first host's locks
    auto b = std::move(host);
    const std::uint16_t b_port = port;
    {
        auto b_bench = bench();
        saved = ask(*b_bench, Json{{"t", "deck_put"}, {"deck", moved_deck("B's deck", "b")}});
        ASSERT_EQ(saved["t"], "deck_saved") << saved;
    }
    const auto press = [](std::uint16_t on) {
        return run_process({surface_bin(), "press", "t", "--host", "127.0.0.1:" + std::to_string(on)}, 20s);
    };
    EXPECT_EQ(press(b_port).status, 0);
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !fs::exists(data() / "values.json") && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(data() / "values.json")) << b->err();

    // The first host's deck save is refused and says why; its press sets a
    // value its saver cannot save.
    Json refused = ask(*a_bench, Json{{"t", "deck_put"}, {"deck", moved_deck("A's deck v2", "a")}, {"base_rev", a_rev}});
    EXPECT_NE(refused["t"], "deck_saved") << refused;
    EXPECT_NE(refused.dump().find("the data folder this host started with is no longer at its path"), std::string::npos)
        << refused;
    EXPECT_EQ(press(a_port).status, 0);
    const std::string told = "[host] the data folder " + data().string() + " is no longer the folder this host started with";
    ASSERT_TRUE(a->wait_for_err(told, 20s)) << a->err();
    std::this_thread::sleep_for(2500ms);  // the saver tries again, each second
    a->signal(SIGINT);
    EXPECT_EQ(a->finish(20s).status, 0);
    b->signal(SIGINT);
    EXPECT_EQ(b->finish(20s).status, 0);
    const std::string a_err = a->err();
    EXPECT_EQ(a_err.find(told), a_err.rfind(told)) << "said more than once: " << a_err;

    // The second host's folder holds only what it wrote.
    const auto deck_text = read_file(data() / "decks" / "show.json").value_or("");
    EXPECT_NE(deck_text.find("B's deck"), std::string::npos);
    EXPECT_EQ(moved_listing(data() / "backups"), std::vector<std::string>{});
    // The moved folder holds the first host's first deck, untouched by the second.
    EXPECT_NE(read_file(moved / "decks" / "show.json").value_or("").find("\"A's deck\""), std::string::npos);
    EXPECT_FALSE(fs::exists(moved / "values.json"));

    ASSERT_TRUE(start()) << host->err();
    auto c = bench();
    EXPECT_EQ(ask(*c, Json{{"t", "deck_get"}})["deck"]["name"], "B's deck");
    const ProcessResult state =
        run_process({surface_bin(), "state", "var.", "--host", "127.0.0.1:" + std::to_string(port)}, 20s);
    EXPECT_EQ(state.out, "var.b = 1.0\n") << state.err;
    EXPECT_EQ(host->err().find("saved on another PC"), std::string::npos) << host->err();
    host->signal(SIGINT);
    EXPECT_EQ(host->finish(10s).status, 0);
}
