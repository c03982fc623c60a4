// Programs started with argument vectors (never through a shell), files and
// web addresses handed to xdg-open, and apps asked to close by signal.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "platform/desktop.hpp"
#include "platform/linux_desktop.hpp"
#include "platform/process_info.hpp"
#include "platform/scheduling.hpp"

extern char** environ;

namespace morvik {

namespace {

// Collects each program the host started when it ends, so no finished one
// lingers: one thread for them all, asleep on their pidfds until one ends.
// It holds nothing of the host; the program's end wakes and joins it (the
// programs still running go on without it).
class Reaper {
public:
    ~Reaper() {
        std::thread t;
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
            t = std::move(thread_);
        }
        wake();
        if (t.joinable()) t.join();
        for (const Child& c : children_) ::close(c.fd);
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    void add(pid_t pid) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) {
            // No pidfd (an old kernel): collected now if it has ended already.
            int status = 0;
            (void)::waitpid(pid, &status, WNOHANG);
            return;
        }
        {
            std::lock_guard lk(mu_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            children_.push_back(Child{pid, fd});
            if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (!thread_.joinable()) {
                try {
                    thread_ = std::thread([this] { run(); });
                } catch (const std::system_error&) {
                }
            }
        }
        wake();
    }

private:
    struct Child {
        pid_t pid;
        int fd;
    };

    void wake() {
        if (wake_fd_ >= 0) {
            const uint64_t one = 1;
            (void)!::write(wake_fd_, &one, sizeof one);
        }
    }

    void run() {
        for (;;) {
            std::vector<pollfd> fds;
            {
                std::lock_guard lk(mu_);
                if (stopping_) return;
                fds.push_back(pollfd{wake_fd_, POLLIN, 0});
                for (const Child& c : children_) fds.push_back(pollfd{c.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            uint64_t drained = 0;
            (void)!::read(wake_fd_, &drained, sizeof drained);
            std::lock_guard lk(mu_);
            std::erase_if(children_, [](const Child& c) {
                int status = 0;
                const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
                // Collected, or not ours to collect any more.
                if (r != c.pid && !(r < 0 && errno == ECHILD)) return false;
                ::close(c.fd);
                return true;
            });
        }
    }

    std::mutex mu_;
    std::vector<Child> children_;
    int wake_fd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

void reap_later(pid_t pid) {
    static Reaper reaper;
    reaper.add(pid);
}

Result<pid_t> start(const std::string& program, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Nothing else of the host's goes with it, close-on-exec or not (a
    // library's descriptor, one opened on another thread a moment ago): a
    // program that kept a listening port would hold it past the host's end
    // and the next host could not bind.
    if (const int rc = posix_spawn_file_actions_addclosefrom_np(&files, 3); rc != 0) {
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
        return fail(std::strerror(rc));
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own session: a program the user opened outlives the host.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The program takes its scheduling from this thread: the default turn,
    // not the host's short one.
    SchedulerDefaultTurns turns;
    int rc = program.find('/') == std::string::npos
                 ? posix_spawnp(&pid, program.c_str(), &files, &attr, argv.data(), environ)
                 : posix_spawn(&pid, program.c_str(), &files, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(std::strerror(rc));
    return pid;
}

class LinuxProcesses final : public Processes {
public:
    explicit LinuxProcesses(std::string opener) : opener_(std::move(opener)) {}

    Status spawn(const std::string& program, const std::vector<std::string>& args) override {
        if (program.empty()) return fail(std::strerror(ENOENT));
        auto pid = start(program, args);
        if (!pid) return fail(pid.error());
        reap_later(*pid);
        return {};
    }

    Status open_default(const std::string& target) override {
        auto pid = start(opener_, {target});
        if (!pid) return fail(fmt::format("{} did not start: {}", opener_, pid.error().message()));
        // xdg-open usually hands over and ends at once; one that stays (a
        // handler run in its place) is let go after a few seconds.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            pid_t r = ::waitpid(*pid, &status, WNOHANG);
            if (r == *pid) {
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
                if (WIFEXITED(status))
                    return fail(fmt::format("{} found no program for it (status {})", opener_, WEXITSTATUS(status)));
                return fail(fmt::format("{} stopped", opener_));
            }
            if (r < 0 && errno != EINTR) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        reap_later(*pid);
        return {};
    }

    Result<int> close_app(const std::string& program_name, bool force) override {
        std::string wanted = unicode_lower(program_name);
        int asked = 0;
        const uid_t me = ::getuid();
        const pid_t self = ::getpid();
        for (long pid : process_ids()) {
            if (pid == self) continue;
            struct stat st {};
            if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0 || st.st_uid != me) continue;
            auto name = process_program_name(pid);
            if (!name || unicode_lower(*name) != wanted) continue;
            if (::kill(pid_t(pid), force ? SIGKILL : SIGTERM) == 0) ++asked;
        }
        return asked;
    }

private:
    std::string opener_;
};

}  // namespace

std::shared_ptr<Processes> linux_processes(const std::string& opener) {
    return std::make_shared<LinuxProcesses>(opener);
}

}  // namespace morvik
