// Every document that the host's texts send a user to exists, with the
// section the text names.
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/fsutil.hpp"

namespace fs = std::filesystem;

namespace {

fs::path source_dir() {
    const char* dir = std::getenv("MORVIK_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::path(".");
}

struct Reference {
    std::string where;
    std::string file;
    std::string section;  // empty: the file alone
};

std::vector<Reference> references() {
    // "docs/PROTOCOL.md section 3.3", "PROTOCOL.md section 2.2", "(docs/CONNECTION.md)"
    const std::regex ref(R"(((?:docs/)?[A-Z][A-Z_]*\.md)(?: section ([0-9]+(?:\.[0-9]+)*))?)");
    std::vector<Reference> out;
    for (const char* top : {"host/src", "client/src"}) {
        for (const auto& e : fs::recursive_directory_iterator(source_dir() / top)) {
            const auto ext = e.path().extension();
            if (ext != ".cpp" && ext != ".hpp") continue;
            const std::string text = morvik::read_file(e.path()).value_or("");
            for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it) {
                std::string file = (*it)[1];
                if (!file.starts_with("docs/")) file = "docs/" + file;
                out.push_back({e.path().filename().string(), file, (*it)[2]});
            }
        }
    }
    return out;
}

}  // namespace

TEST(Docs, EveryReferenceInTheHostsTextsResolves) {
    const auto refs = references();
    std::set<std::string> files;
    for (const auto& r : refs) files.insert(r.file);
    // The texts that send users to the documents are there to be checked.
    EXPECT_TRUE(files.contains("docs/PROTOCOL.md"));
    EXPECT_TRUE(files.contains("docs/CONNECTION.md"));
    for (const auto& r : refs) {
        const auto text = morvik::read_file(source_dir() / r.file);
        ASSERT_TRUE(text) << r.where << " names " << r.file << ", which does not exist";
        if (r.section.empty()) continue;
        // A heading "## 8. …" or "### 3.3 …".
        const bool top = r.section.find('.') == std::string::npos;
        const std::string heading = top ? "\n## " + r.section + ". " : "\n### " + r.section + " ";
        EXPECT_NE(text->find(heading), std::string::npos)
            << r.where << " names section " << r.section << " of " << r.file << ", which has none";
    }
}
