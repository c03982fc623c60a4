// Request heads from arbitrary bytes, through the window server's reader and
// router over a real folder tree. Whatever the head, the reply is one of the
// server's own; no file outside the window, Bench and proof folders is ever
// opened, even through symbolic links that lead out (the kernel reports each
// opening of the outside files); and a Bench file that is there, with any
// name the Bench may use ("a..js" among them), is served to this PC whole.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// Removes `root` once this process is gone, however it ends: a finding
// aborts it and a time-out kills it, and neither runs a destructor. A child
// of its own session waits for the end of a pipe only this process holds.
void remove_when_gone(const fs::path& root) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const std::string path = root.string();
    const char* const argv[] = {"rm", "-rf", "--", path.c_str(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe after a fork in a threaded process.
        ::setsid();
        ::close(ends[1]);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        char c;
        while (::read(ends[0], &c, 1) != 0 && errno == EINTR) {
        }
        ::execv("/bin/rm", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(ends[0]);
    if (pid < 0) ::close(ends[1]);
    // Otherwise the write end stays open, unused, for the process's life.
}

// window/, bench/dist/ and data/ beside files that must never be opened.
struct Tree {
    Tree() {
        root = fs::temp_directory_path() / ("morvik-window-fuzz-" + std::to_string(::getpid()));
        fs::remove_all(root);
        remove_when_gone(root);
        const fs::path outside[] = {root / "secret.txt", root / "bench" / "outside.js", root / "data" / "values.json"};
        for (const fs::path& p : outside) put(p, kSecret);
        put(root / "window" / "index.html", "<p>deck</p>");
        put(root / "window" / "style.css", "p{}");
        for (const auto& [rel, text] : bench_files) put(root / "bench" / "dist" / rel, text);
        put(root / "data" / "window-proof-00112233445566778899aabbccddeeff", "proof");
        std::error_code ec;
        fs::create_symlink(root / "secret.txt", root / "bench" / "dist" / "leak.js", ec);
        fs::create_symlink("../outside.js", root / "bench" / "dist" / "near.js", ec);
        fs::create_directory_symlink(root, root / "bench" / "dist" / "up", ec);
        fs::create_symlink(root / "secret.txt", root / "window" / "app.mjs", ec);
        fs::create_symlink(root / "secret.txt", root / "data" / "window-proof-0000000000000000000000000000000b", ec);
        config.window_dir = root / "window";
        config.bench_dir = root / "bench" / "dist";
        config.proof_dir = root / "data";
        config.phone_key = "0123456789abcdef0123456789abcdef";
        // Watched after they are written: from here on, any opening is the server's.
        opened = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (opened < 0) broken("no inotify");
        for (const fs::path& p : outside)
            if (::inotify_add_watch(opened, p.c_str(), IN_OPEN | IN_ACCESS) < 0) broken("no watch on", p.string());
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Whether anything opened or read an outside file since the last call.
    bool outside_opened() const {
        alignas(inotify_event) char events[4096];
        bool any = false;
        while (::read(opened, events, sizeof events) > 0) any = true;
        return any;
    }
    const std::map<std::string, std::string, std::less<>> bench_files = {
        {"index.html", "<p>bench</p>"}, {"a/b.js", "b()"}, {"a..js", "dots()"}, {"x.y/z..css", "z{}"}};
    fs::path root;
    morvik::WindowServerConfig config;
    int opened = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    // The server never hands over a longer head.
    if (size > kWindowHeadLongest) return 0;
    static Tree tree;
    std::string_view head(reinterpret_cast<const char*>(data), size);

    auto req = window_request_parse(head);
    if (req) {
        if (!req->target.starts_with('/')) broken("target without a leading slash", req->target);
        if (req->path.find('?') != std::string::npos) broken("query left in the path", req->path);
        if (auto bench = bench_file_for(req->path)) {
            // What matters of the name is that it stays inside the folder.
            const fs::path rel(bench->first);
            if (rel.empty() || rel.is_absolute() || bench->first.find('\0') != std::string::npos)
                broken("unsafe Bench path", bench->first);
            for (const auto& part : rel)
                if (part == "..") broken("a Bench path that climbs out", bench->first);
        }
    }
    for (bool loopback : {true, false}) {
        WindowReply reply = window_reply(tree.config, loopback, req);
        if (!reply.head.starts_with("HTTP/1.1 ")) broken("not a reply", reply.head);
        if (reply.head.find(kSecret) != std::string::npos || reply.body.find(kSecret) != std::string::npos)
            broken("a file outside the folders was served", req ? req->target : "");
        if (tree.outside_opened()) broken("a file outside the folders was opened", req ? req->target : "");
        // A Bench file that is there, asked for by its own name, is served.
        if (auto it = req && req->path.starts_with("/bench/") ? tree.bench_files.find(req->path.substr(7))
                                                              : tree.bench_files.end();
            loopback && it != tree.bench_files.end() && (!reply.head.starts_with("HTTP/1.1 200 ") || reply.body != it->second))
            broken("a Bench file that is there was not served", it->first);
    }
    return 0;
}
