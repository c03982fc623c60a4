// Clearing an integration's settings deletes its file, whatever way the user
// keeps it: a plain file, or one kept in a sync folder and linked in, whose
// sealed secrets must not stay behind in the sync folder.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "integrations/common/settings_cell.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
namespace fs = std::filesystem;

TEST(SettingsRemove, TheFileGoesWhereverTheUserKeepsIt) {
    struct Case {
        const char* kept;
        bool plain, linked, target;  // what stands before: a plain file, a link, the file it leads to
        bool target_gone;
    };
    const Case cases[] = {
        {"a plain file", true, false, false, false},
        {"a link to a file in a sync folder", false, true, true, true},
        {"a link that leads nowhere", false, true, false, false},
        {"nothing", false, false, false, false},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const fs::path data = tmp.path() / "data", sync = tmp.path() / "sync";
        fs::create_directories(data);
        fs::create_directories(sync);
        const fs::path file = data / "obs.json", target = sync / "obs.json";
        if (c.plain) std::ofstream(file) << "sealed";
        if (c.target) std::ofstream(target) << "sealed";
        if (c.linked) fs::create_symlink(target, file);
        Status removed = settings_file_remove(file);
        EXPECT_TRUE(removed) << c.kept << ": " << (removed ? "" : removed.error().message());
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << c.kept << ": the file or its link is left";
        if (c.target_gone) {
            EXPECT_FALSE(fs::exists(target)) << c.kept << ": the synced file kept its secrets";
        }
    }
}
