// Files of the data folder the user linked elsewhere, or that a missing disk
// left out of reach, met through the real binary: a file linked elsewhere is
// written where the link leads and a link to nothing is named and left
// alone; an editor's byte order mark is read past.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "core/vault.hpp"
#include "support/host_e2e.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace data_folder_links {

class DataFolderLinksE2e : public HostE2eTest {
protected:
    fs::path data() const { return tmp.path() / "data"; }
    // The host's run with its data folder's store (no deck given), its
    // command line behind `wrapper` when one is given.
    void start_store(std::vector<std::string> wrapper = {}) {
        for (const std::string& a : host_run_args(tmp.path(), engine.url())) wrapper.push_back(a);
        host = std::make_unique<RunningProcess>(wrapper, host_run_env(tmp.path()));
        ASSERT_TRUE(host->wait_for_err("[host] listening on ws://127.0.0.1:", 20s)) << host->err();
        std::smatch m;
        const std::string err = host->err();
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on ws://127\.0\.0\.1:([0-9]+))")));
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    void stop() {
        host->signal(SIGINT);
        ProcessResult end = host->finish(20s);
        EXPECT_EQ(end.status, 0) << end.err;
    }
    static std::string deck_text(const std::string& id, const std::string& name) {
        Json deck = json_try_parse(deck_of(Json::array({button("b", 0, name)}))).value_or(Json());
        deck["deck_id"] = id;
        deck["name"] = name;
        return deck.dump(2);
    }
};

std::vector<fs::path> kept_aside_of(const fs::path& file) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with(file.filename().string() + ".unreadable-"))
            out.push_back(e.path());
    return out;
}

// ---- files linked elsewhere ----

// values.json kept in a synced folder and linked in: the start reads it
// there, seals it there, and a press saves the new value there; the link is
// the user's and stays, and the next start reads the value back through it.
TEST_F(DataFolderLinksE2e, ValuesJsonLinkedElsewhereIsWrittenWhereTheLinkLeads) {
    const fs::path synced = tmp.path() / "synced";
    fs::create_directories(synced);
    fs::create_directories(data());
    std::ofstream(synced / "values.json") << R"({"var.score":7})";
    fs::create_symlink(synced / "values.json", data() / "values.json");
    const std::string deck =
        deck_of(Json::array({button("b", 0, "B", {{"action", "var.add"}, {"settings", {{"name", "score"}, {"by", 1}}}})}));
    start(deck);
    ASSERT_TRUE(host->wait_for_err("[values] 1 variables kept from before", 20s)) << host->err();
    const std::string sealed = read_file(synced / "values.json").value_or("");
    EXPECT_TRUE(is_sealed(sealed));
    EXPECT_TRUE(fs::is_symlink(data() / "values.json"));
    ASSERT_EQ(cli({"press", "b"}).status, 0);
    for (auto end = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < end && read_file(synced / "values.json").value_or("") == sealed;)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(read_file(synced / "values.json").value_or(""), sealed);
    stop();
    EXPECT_TRUE(fs::is_symlink(data() / "values.json"));
    EXPECT_EQ(fs::read_symlink(data() / "values.json"), synced / "values.json");
    // Nothing of the write is left beside the file, here or there.
    for (const fs::path& dir : {synced, data()})
        for (auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(is_tmp_name(e.path().filename().string())) << e.path();
    start(deck);
    EXPECT_TRUE(state_has("var.score", "var.score = 8.0")) << cli({"state", "var.score"}).out;
    stop();
    host_log_on_failure(host->err());
}

// values.json, keys.json and obs.json linked to a disk that is not mounted:
// each is named at the start and left as it is; ten presses are answered,
// the values' refusal is said once with its reason, a Bench save of OBS's
// settings is refused with it, and every link is as the user made it.
TEST_F(DataFolderLinksE2e, ALinkToADiskNotMountedIsNamedLeftAloneAndNeverSavedOver) {
    fs::create_directories(data());
    const std::vector<std::string> files = {"values.json", "keys.json", "obs.json"};
    for (const auto& f : files) fs::create_symlink("/media/not-mounted/" + f, data() / f);
    const std::string deck =
        deck_of(Json::array({button("b", 0, "B", {{"action", "var.add"}, {"settings", {{"name", "score"}, {"by", 1}}}})}));
    start(deck);
    auto said = [&](const std::string& f) {
        return (data() / f).string() + " is a link to /media/not-mounted/" + f + ", which is not there";
    };
    for (const auto& f : files)
        EXPECT_TRUE(host->wait_for_err(said(f) + "; it is left as it is, and nothing is saved to it until it leads to "
                                                 "a file again\n",
                                       10s))
            << f << "\n"
            << host->err();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(cli({"press", "b"}).status, 0);
    EXPECT_TRUE(state_has("var.score", "var.score = 10.0"));
    const std::string refused = "[values] couldn't save the variables: " + said("values.json") + ", so nothing is saved to it\n";
    EXPECT_TRUE(host->wait_for_err(refused, 15s)) << host->err();
    Json reply = bench_ask({{"t", "obs_set"}, {"url", "ws://127.0.0.1:4455"}, {"password", "p"}});
    EXPECT_EQ(reply.value("t", ""), "error") << reply;
    EXPECT_THAT(reply.value("error", ""), HasSubstr(said("obs.json")));
    stop();
    const std::string err = host->err();
    size_t lines = 0;
    for (size_t at = err.find("couldn't save the variables"); at != std::string::npos;
         at = err.find("couldn't save the variables", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
    for (const auto& f : files) EXPECT_EQ(fs::read_symlink(data() / f), "/media/not-mounted/" + f) << f;
    host_log_on_failure(err);
}

// An editor's invisible byte order mark at the start of values.json costs
// no value.
TEST_F(DataFolderLinksE2e, AByteOrderMarkAtTheStartOfValuesJsonIsReadPast) {
    write_data_file("values.json", "\xEF\xBB\xBF{\"var.score\":7,\"text.note\":\"hi\"}");
    start();
    ASSERT_TRUE(host->wait_for_err("[values] 2 variables kept from before", 20s)) << host->err();
    EXPECT_EQ(cli({"state", "var.score"}).out, "var.score = 7\n");
    EXPECT_THAT(host->err(), testing::Not(HasSubstr("not valid JSON")));
    stop();
    EXPECT_TRUE(kept_aside_of(data() / "values.json").empty());
}

}  // namespace data_folder_links
