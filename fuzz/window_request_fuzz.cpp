// Request heads from arbitrary bytes, through the window server's reader and
// router over a real folder tree. Whatever the head, the reply is one of the
// server's own, and no byte of a file outside the window and Bench folders
// ever appears in it, even through symbolic links that lead out.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "lan/window_server.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "OUTSIDE-THE-FOLDERS-7c1e";

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz property broken: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// window/, bench/dist/ and data/ beside files that must never be served.
struct Tree {
    Tree() {
        root = fs::temp_directory_path() / ("morvik-window-fuzz-" + std::to_string(::getpid()));
        fs::remove_all(root);
        put(root / "secret.txt", kSecret);
        put(root / "window" / "index.html", "<p>deck</p>");
        put(root / "window" / "style.css", "p{}");
        put(root / "bench" / "dist" / "index.html", "<p>bench</p>");
        put(root / "bench" / "dist" / "a" / "b.js", "b()");
        put(root / "data" / "window-proof-00112233445566778899aabbccddeeff", "proof");
        std::error_code ec;
        fs::create_symlink(root / "secret.txt", root / "bench" / "dist" / "leak.js", ec);
        fs::create_directory_symlink(root, root / "bench" / "dist" / "up", ec);
        fs::create_symlink(root / "secret.txt", root / "window" / "app.mjs", ec);
        fs::create_symlink(root / "secret.txt", root / "data" / "window-proof-0000000000000000000000000000000b", ec);
        config.window_dir = root / "window";
        config.bench_dir = root / "bench" / "dist";
        config.proof_dir = root / "data";
        config.phone_key = "0123456789abcdef0123456789abcdef";
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    morvik::WindowServerConfig config;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    static Tree tree;
    std::string_view head(reinterpret_cast<const char*>(data), size);

    auto req = window_request_parse(head);
    if (req) {
        if (!req->target.starts_with('/')) broken("target without a leading slash", req->target);
        if (req->path.find('?') != std::string::npos) broken("query left in the path", req->path);
        if (auto bench = bench_file_for(req->path)) {
            const std::string& rel = bench->first;
            if (rel.empty() || rel.front() == '/' || rel.find("..") != std::string::npos ||
                rel.find('\\') != std::string::npos || rel.find('\0') != std::string::npos)
                broken("unsafe Bench path", rel);
        }
    }
    for (bool loopback : {true, false}) {
        WindowReply reply = window_reply(tree.config, loopback, req);
        if (!reply.head.starts_with("HTTP/1.1 ")) broken("not a reply", reply.head);
        if (reply.head.find(kSecret) != std::string::npos || reply.body.find(kSecret) != std::string::npos)
            broken("a file outside the folders was served", req ? req->target : "");
    }
    return 0;
}
