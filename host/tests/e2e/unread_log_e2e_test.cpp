// The host's log on a pipe, as `morvik-surface run 2>&1 | tee log` or
// `| less` leave it: a reader that quits (Ctrl-C to the whole group, `q` in
// less) costs the log, never the host or its saves; a reader that never
// reads (less left on its first page) holds no press and no stop, and the
// lines it missed are counted once it reads again. A newline in the data
// folder's path cannot forge a log line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "support/fake_engine.hpp"
#include "support/press_flood.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

extern char** environ;

namespace morvik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// The real host with its standard output and error on the write end of a
// pipe the test holds the read end of ("2>&1 |").
class PipedHost {
public:
    // `fill`: the pipe is full before the host starts, as a reader that
    // stopped reading leaves it. `data`, when given, is the data folder in
    // place of the usual one, with no deck named.
    PipedHost(const std::filesystem::path& folder, const std::string& engine_url, bool fill,
              std::vector<std::string> extra = {}, const std::filesystem::path& data = {})
        : port_(unused_local_port()) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read_fd_ = fds[0];
        if (fill) {
            const int flags = ::fcntl(fds[1], F_GETFL);
            ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
            const std::string block(4096, 'f');
            while (::write(fds[1], block.data(), block.size()) > 0) {
            }
            ::fcntl(fds[1], F_SETFL, flags);
        }
        std::vector<std::string> args = host_run_args(folder, engine_url);
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--listen") args[i + 1] = "127.0.0.1:" + std::to_string(port_);
            if (args[i] == "--data-dir" && !data.empty()) args[i + 1] = data.string();
        }
        // A data folder of its own keeps its deck store; else the counting deck.
        if (data.empty()) {
            std::ofstream(folder / "deck.json") << counting_deck();
            args.insert(args.end(), {"--deck", (folder / "deck.json").string()});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) envs.emplace_back(*e);
        for (const std::string& v : host_run_env(folder)) envs.push_back(v);
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) throw std::runtime_error("cannot start the host");
    }
    ~PipedHost() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)end(5s);
        }
        close_reader();
    }
    PipedHost(const PipedHost&) = delete;
    PipedHost& operator=(const PipedHost&) = delete;

    std::uint16_t port() const { return port_; }
    // Takes what the pipe holds now, for at most `wait`.
    void read_for(std::chrono::milliseconds wait) {
        for (auto end = Clock::now() + wait; read_fd_ >= 0;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return;
            pollfd p{read_fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
            char buf[65536];
            const ssize_t n = ::read(read_fd_, buf, sizeof buf);
            if (n <= 0) return;
            log_.append(buf, static_cast<size_t>(n));
        }
    }
    // Reads until the log holds `text`.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) {
        for (auto end = Clock::now() + limit; Clock::now() < end;) {
            if (log_.find(text) != std::string::npos) return true;
            read_for(100ms);
        }
        return log_.find(text) != std::string::npos;
    }
    const std::string& log() const { return log_; }
    // The reader quits.
    void close_reader() {
        if (read_fd_ >= 0) ::close(read_fd_);
        read_fd_ = -1;
    }
    bool running() const { return pid_ > 0 && process_running(pid_); }
    void signal(int sig) { ::kill(pid_, sig); }
    // The exit status (128 + the signal's number), or none past `limit`.
    std::optional<int> end(std::chrono::milliseconds limit) {
        for (auto stop = Clock::now() + limit;; std::this_thread::sleep_for(5ms)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            }
            if (Clock::now() >= stop) return std::nullopt;
        }
    }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
    int read_fd_ = -1;
    std::string log_;
};

// A surface on the host's port once it takes one, or none within `limit`.
std::unique_ptr<SurfaceClient> log_pipe_surface(std::uint16_t port, std::chrono::milliseconds limit = 10s) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
        try {
            return std::make_unique<SurfaceClient>(port);
        } catch (const std::exception&) {
        }
    }
    return nullptr;
}

// Sends a request and waits for its answer (the frame whose "re" is `qid`).
std::optional<nlohmann::json> log_pipe_ask(SurfaceClient& c, nlohmann::json request, std::uint64_t qid,
                                           std::chrono::milliseconds limit = 5s) {
    request["qid"] = qid;
    if (!c.send(request.dump())) return std::nullopt;
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
        auto f = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        if (!f) return std::nullopt;
        auto reply = nlohmann::json::parse(f->text, nullptr, false);
        if (reply.is_object() && reply.contains("re") && reply["re"] == qid) return reply;
    }
    return std::nullopt;
}

bool log_pipe_pressed(SurfaceClient& c, std::uint64_t qid) {
    auto reply = log_pipe_ask(c, {{"t", "press"}, {"control", "count"}}, qid);
    return reply && reply->value("ok", false) == true;
}

// var.count as a host started afterwards on the same folder reads it back.
long log_pipe_count_after(const std::filesystem::path& folder, const std::string& engine_url) {
    HostUnderTest next = host_start(folder, engine_url, counting_deck(), {}, 20s);
    if (next.port == 0) return -1;
    ProcessResult r =
        run_process({surface_bin(), "state", "var.", "--host", "127.0.0.1:" + std::to_string(next.port)});
    next.process->signal(SIGINT);
    (void)next.process->finish(10s);
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex(R"(var\.count = ([0-9]+))"))) return std::stol(m[1]);
    return 0;
}

// The reader goes away: the host lives on, answers, saves and ends with 0.
TEST(LogPipeE2e, AReaderThatQuitsCostsTheLogNotTheHost) {
    enum class Quit { while_running, with_the_ctrl_c };
    for (Quit quit : {Quit::while_running, Quit::with_the_ctrl_c}) {
        SCOPED_TRACE(quit == Quit::while_running ? "the reader quits while the host runs"
                                                 : "the reader quits with the Ctrl-C");
        TempDir tmp;
        FakeEngine engine;
        PipedHost host(tmp.path(), engine.url(), false);
        ASSERT_TRUE(host.wait_for("[host] listening on ws://")) << host.log();
        auto surface = log_pipe_surface(host.port());
        ASSERT_TRUE(surface);
        if (quit == Quit::while_running) {
            host.close_reader();
            // The host's next line goes to a pipe nobody reads any more.
            auto logged = log_pipe_ask(*surface, {{"t", "bench_log"}, {"text", "after the reader quit"}}, 1);
            EXPECT_TRUE(logged) << "the host did not answer after its log's reader quit";
            if (!logged) continue;
            std::this_thread::sleep_for(200ms);
            EXPECT_TRUE(host.running());
            EXPECT_TRUE(log_pipe_pressed(*surface, 2));
        } else {
            EXPECT_TRUE(log_pipe_pressed(*surface, 2));
            host.close_reader();
        }
        // Its "shutting down" line finds no reader either.
        host.signal(SIGINT);
        EXPECT_EQ(host.end(10s), std::optional<int>(0));
        EXPECT_EQ(log_pipe_count_after(tmp.path(), engine.url()), 1);
    }
}

// A reader that never reads: the pipe is full from the start. The host
// still listens, answers every press, stops at Ctrl-C within its time with
// its saves, and the lines it could not write are dropped, then counted.
TEST(LogPipeE2e, AFullLogPipeHoldsNoPressAndNoStop) {
    TempDir tmp;
    FakeEngine engine;
    {
        // --dry-run: each engine command of the flood below is a log line.
        PipedHost host(tmp.path(), engine.url(), true, {"--dry-run"});
        auto surface = log_pipe_surface(host.port());
        ASSERT_TRUE(surface) << "the host did not listen with its log pipe full";
        // Some 600 KiB of log lines: more than the pipe and the host's
        // queue together hold.
        std::uint64_t qid = 1;
        for (int i = 0; i < 6000; ++i, ++qid) {
            auto reply = log_pipe_ask(*surface, {{"t", "act"}, {"verb", "mixer.set_mute"}, {"params", {{"ch", 0}, {"on", true}}}},
                                      qid);
            ASSERT_TRUE(reply) << "act " << i << " was not answered";
            ASSERT_EQ(reply->value("ok", false), true) << reply->dump();
        }
        int pressed = 0;
        for (int i = 0; i < 50; ++i, ++qid) pressed += log_pipe_pressed(*surface, qid);
        EXPECT_EQ(pressed, 50);
        // The reader comes back: what it missed is told as a count, and the
        // host's lines follow.
        host.read_for(500ms);
        EXPECT_TRUE(host.wait_for(" lines were dropped: nothing was reading the log\n")) << host.log().substr(host.log().find_first_not_of('f'), 2000);
        EXPECT_TRUE(std::regex_search(host.log(), std::regex(R"(\[log\] [0-9]{1,3}(,[0-9]{3})* lines were dropped)")));
        host.signal(SIGINT);
        EXPECT_EQ(host.end(5s), std::optional<int>(0));
    }
    {
        // Ctrl-C with the pipe full again.
        PipedHost host(tmp.path(), engine.url(), true);
        auto surface = log_pipe_surface(host.port());
        ASSERT_TRUE(surface) << "the host did not listen with its log pipe full";
        EXPECT_TRUE(log_pipe_pressed(*surface, 1));
        const auto t0 = Clock::now();
        host.signal(SIGINT);
        EXPECT_EQ(host.end(5s), std::optional<int>(0));
        EXPECT_LT(Clock::now() - t0, 3s);
    }
    EXPECT_EQ(log_pipe_count_after(tmp.path(), engine.url()), 51);
}

// A data folder whose path holds a newline cannot write a line of its own
// into the log: every log line is one line.
TEST(LogPipeE2e, ANewlineInTheDataFolderPathForgesNoLogLine) {
    TempDir tmp;
    FakeEngine engine;
    const std::filesystem::path data = tmp.path() / "data\n[host] listening on ws://10.0.0.1:1 (forged)";
    std::filesystem::create_directories(data / "decks");
    PipedHost host(tmp.path(), engine.url(), false, {}, data);
    ASSERT_TRUE(host.wait_for("[host] listening on ws://127.0.0.1:")) << host.log();
    host.signal(SIGINT);
    EXPECT_EQ(host.end(10s), std::optional<int>(0));
    host.read_for(500ms);
    EXPECT_EQ(host.log().find("\n[host] listening on ws://10.0.0.1:1"), std::string::npos) << host.log();
}

}  // namespace
}  // namespace morvik::test
