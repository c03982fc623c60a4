#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace morvik::test {

namespace {
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
}  // namespace

RunningProcess::RunningProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    if (args.empty()) throw std::invalid_argument("RunningProcess: no program");
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("RunningProcess: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& over : env)
            if (over.substr(0, over.find('=')) == name) replaced = true;
        if (!replaced) envs.push_back(entry);
    }
    for (const auto& over : env) envs.push_back(over);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    fds_[0] = out_pipe[0];
    fds_[1] = err_pipe[0];
    if (rc != 0) {
        close_fd(fds_[0]);
        close_fd(fds_[1]);
        throw std::runtime_error("RunningProcess: cannot start " + args[0]);
    }
    pid_ = pid;
}

RunningProcess::~RunningProcess() {
    if (!done_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        finish(std::chrono::seconds(5));
    }
    close_fd(fds_[0]);
    close_fd(fds_[1]);
}

void RunningProcess::pump(std::chrono::milliseconds wait) {
    pollfd polls[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
        if (fds_[i] < 0) continue;
        polls[n] = pollfd{fds_[i], POLLIN, 0};
        which[n++] = i;
    }
    if (n == 0) return;
    int ready = ::poll(polls, n, static_cast<int>(wait.count()));
    if (ready <= 0) return;
    std::string* sinks[2] = {&result_.out, &result_.err};
    for (nfds_t k = 0; k < n; ++k) {
        if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t got = ::read(polls[k].fd, buf, sizeof buf);
        if (got > 0)
            sinks[which[k]]->append(buf, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            close_fd(fds_[which[k]]);
    }
}

bool RunningProcess::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (result_.err.find(text) != std::string::npos) return true;
        if (fds_[1] < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pump(std::min(left, std::chrono::milliseconds(100)));
    }
}

std::string RunningProcess::err() {
    pump(std::chrono::milliseconds(0));
    return result_.err;
}

void RunningProcess::signal(int sig) {
    if (pid_ > 0 && !done_) ::kill(pid_, sig);
}

ProcessResult RunningProcess::finish(std::chrono::milliseconds timeout) {
    if (done_) return result_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool killed = false;
    while (fds_[0] >= 0 || fds_[1] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid_, SIGKILL);
            killed = true;
            break;
        }
        pump(std::min(left, std::chrono::milliseconds(100)));
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result_.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result_.status = 128 + WTERMSIG(status);
    if (killed) result_.err += "\n[run_process: killed after the time-out]\n";
    done_ = true;
    return result_;
}

ProcessResult run_process(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    RunningProcess p(args);
    return p.finish(timeout);
}

std::vector<std::string> host_run_args(const std::filesystem::path& folder, const std::string& engine_url) {
    return {surface_bin(),  "run",        "--engine", engine_url,
            "--listen",     "127.0.0.1:0", "--window", "127.0.0.1:0", "--no-mdns",
            "--data-dir",   (folder / "data").string(),
            "--window-dir", (folder / "window").string()};
}

std::vector<std::string> host_run_env(const std::filesystem::path& folder) {
    return {"XDG_STATE_HOME=" + (folder / "state").string()};
}

HostUnderTest host_start(const std::filesystem::path& folder, const std::string& engine_url,
                         const std::string& deck_text, const std::vector<std::string>& env,
                         std::chrono::milliseconds limit) {
    std::vector<std::string> a = host_run_args(folder, engine_url);
    if (!deck_text.empty()) {
        std::ofstream(folder / "deck.json") << deck_text;
        a.insert(a.end(), {"--deck", (folder / "deck.json").string()});
    }
    HostUnderTest h;
    std::vector<std::string> vars = host_run_env(folder);
    vars.insert(vars.end(), env.begin(), env.end());
    h.process = std::make_unique<RunningProcess>(a, vars);
    if (!h.process->wait_for_err("[host] listening on ws://127.0.0.1:", limit)) return h;
    std::smatch m;
    std::string err = h.process->err();
    if (std::regex_search(err, m, std::regex(R"(listening on ws://127\.0\.0\.1:([0-9]+))")))
        h.port = static_cast<std::uint16_t>(std::stoi(m[1]));
    return h;
}

bool process_running(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string surface_bin() {
    if (const char* bin = std::getenv("MORVIK_SURFACE_BIN"); bin && *bin) return bin;
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("MORVIK_SURFACE_BIN is not set");
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "morvik-surface";
}

std::string old_system_lib() {
    if (const char* lib = std::getenv("MORVIK_OLD_SYSTEM_LIB"); lib && *lib) return lib;
    const std::string bin = surface_bin();
    return bin.substr(0, bin.rfind('/') + 1) + "libmorvik_old_system.so";
}

long rss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

double cpu_share_percent(int pid, int seconds, int settle_seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
    const double cpu0 = cpu_ms(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu1 = cpu_ms(pid);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return (cpu1 - cpu0) / wall * 100.0;
}

double cpu_ms(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name may hold spaces; the fields after it do not.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int threads_named(int pid, const std::string& name) {
    std::error_code ec;
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) ++n;
    }
    return n;
}

long wakeups(int pid) {
    std::error_code ec;
    long total = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("voluntary_ctxt_switches:")) {
                total += std::stol(line.substr(24));
                any = true;
            }
    }
    return any ? total : -1;
}

}  // namespace morvik::test
