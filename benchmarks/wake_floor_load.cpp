// What this machine itself costs a request that wakes a sleeping thread: the
// floor under the press road's figures. No host runs here.
//
//   wake_floor_load echo [--conns N] [--rate REQ_PER_S] [--duration S] [--hops H]
//   wake_floor_load pingpong [--rate ROUNDS_PER_S] [--duration S]
//
//   wake_floor_load fanout [--conns N] [--rate MSGS_PER_S] [--threads T] [--patch BYTES] [--duration S]
//
// "echo": a one-thread epoll server over N loopback connections (default 64)
// answers each small message at once; a client thread sends REQ_PER_S
// (default 400) spread over the connections, each at its own moment, and
// waits for the answer. With --hops H the server hands each message H times
// to a second thread and back over eventfds before answering, as a request
// that crosses between two sleeping contexts would. "pingpong": two threads
// wake each other over eventfds, ROUNDS_PER_S times a second.
//
// "fanout": the syscalls and wake-ups of a state fan-out with no work of its
// own. A feeder writes MSGS_PER_S small messages a second (default 10,000),
// one write each, a millisecond's share at a time, to one connection; the
// server's first thread reads whatever has come whenever it wakes, and every
// 16 ms wakes T-1 other threads (default: one per logical processor) over
// eventfds; each thread, the first included, then writes one BYTES-long
// message (default 1,700) to each of its share of N connections (default 64),
// which a drain thread reads and drops.
//
// Prints one JSON line: p50 and p99 in microseconds, and for "echo" the
// server side's CPU time (its thread and the hop thread) per 1,000 requests;
// for "fanout" the server threads' CPU time as a percentage of one core.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
    std::cerr << "wake_floor_load: " << why << "\n";
    std::exit(1);
}

struct Options {
    std::string mode;
    int conns = 64;
    double rate = 0;  // 0: the mode's default (400 requests, 10,000 messages a second)
    double duration = 8;
    int hops = 0;
    int threads = 0;  // fanout: 0 is one per logical processor
    int patch = 1700;
};

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void sleep_until(Clock::time_point at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
}

void eventfd_put(int fd) {
    const uint64_t one = 1;
    if (write(fd, &one, sizeof one) != sizeof one) die("eventfd write");
}

void eventfd_take(int fd) {
    uint64_t n = 0;
    if (read(fd, &n, sizeof n) != sizeof n) die("eventfd read");
}

nlohmann::json percentiles(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        if (us.empty()) return 0.0;
        size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(us.size())));
        return us[std::min(us.size() - 1, k == 0 ? 0 : k - 1)];
    };
    return {{"p50_us", std::round(at(0.5))}, {"p99_us", std::round(at(0.99))}};
}

int run_pingpong(const Options& o) {
    const int there = eventfd(0, 0);
    const int back = eventfd(0, 0);
    const int total = std::max(1, static_cast<int>(std::llround(o.rate * o.duration)));
    std::thread other([&] {
        for (int i = 0; i < total; ++i) {
            eventfd_take(there);
            eventfd_put(back);
        }
    });
    std::vector<double> us;
    us.reserve(static_cast<size_t>(total));
    const auto gap = std::chrono::duration<double>(1.0 / o.rate);
    const auto start = Clock::now() + std::chrono::milliseconds(10);
    for (int i = 0; i < total; ++i) {
        sleep_until(start + std::chrono::duration_cast<Clock::duration>(gap * i));
        const auto sent = Clock::now();
        eventfd_put(there);
        eventfd_take(back);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    other.join();
    nlohmann::json line = percentiles(std::move(us));
    line["mode"] = "pingpong";
    line["rounds"] = total;
    std::cout << line.dump() << std::endl;
    return 0;
}

// N connected loopback pairs with Nagle off on both ends: the client ends and
// the server ends, in the same order.
struct LoopbackPairs {
    std::vector<int> clients, servers;
    int listener = -1;
    ~LoopbackPairs() {
        for (int c : clients) close(c);
        for (int s : servers) close(s);
        if (listener >= 0) close(listener);
    }
};

void loopback_pairs(LoopbackPairs& out, int n) {
    out.listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(out.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(out.listener, 128) != 0 ||
        getsockname(out.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        die("cannot listen on 127.0.0.1");
    const int one = 1;
    for (int i = 0; i < n; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("cannot connect");
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        out.clients.push_back(c);
        const int s = accept(out.listener, nullptr, nullptr);
        if (s < 0) die("cannot accept");
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        out.servers.push_back(s);
    }
}

// An epoll set watching each of `fds` for input.
int epoll_over(const std::vector<int>& fds) {
    const int ep = epoll_create1(0);
    for (int fd : fds) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    return ep;
}

int run_echo(const Options& o) {
    LoopbackPairs pairs;
    loopback_pairs(pairs, o.conns);
    const std::vector<int>& clients = pairs.clients;
    const int ep = epoll_over(pairs.servers);
    // The hop thread: takes a message's turn and hands it back.
    const int to_hop = eventfd(0, 0);
    const int from_hop = eventfd(0, EFD_NONBLOCK);
    const int stop = eventfd(0, EFD_NONBLOCK);
    epoll_event sev{};
    sev.events = EPOLLIN;
    sev.data.fd = stop;
    epoll_ctl(ep, EPOLL_CTL_ADD, stop, &sev);
    std::atomic<double> hop_cpu{0};
    std::atomic<bool> hop_end{false};
    std::thread hop([&] {
        for (;;) {
            eventfd_take(to_hop);
            if (hop_end.load()) break;
            eventfd_put(from_hop);
        }
        hop_cpu = thread_cpu_ms();
    });
    std::atomic<double> server_cpu{0};
    std::thread server([&] {
        const int hop_ep = epoll_over({from_hop});
        char buf[512];
        std::vector<epoll_event> events(static_cast<size_t>(o.conns) + 1);
        for (;;) {
            const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
            for (int k = 0; k < n; ++k) {
                const int fd = events[static_cast<size_t>(k)].data.fd;
                if (fd == stop) {
                    server_cpu = thread_cpu_ms();
                    close(hop_ep);
                    return;
                }
                const ssize_t got = read(fd, buf, sizeof buf);
                if (got <= 0) continue;
                for (int h = 0; h < o.hops; ++h) {
                    eventfd_put(to_hop);
                    epoll_event e{};
                    while (epoll_wait(hop_ep, &e, 1, -1) != 1) {
                    }
                    eventfd_take(from_hop);
                }
                if (write(fd, buf, static_cast<size_t>(got)) != got) die("echo write");
            }
        }
    });

    const int total = std::max(1, static_cast<int>(std::llround(o.rate * o.duration)));
    std::vector<double> us;
    us.reserve(static_cast<size_t>(total));
    const std::string msg = R"({"t":"down","c":"t1","ts":1})";
    char buf[512];
    const auto gap = std::chrono::duration<double>(1.0 / o.rate);
    const auto start = Clock::now() + std::chrono::milliseconds(10);
    for (int i = 0; i < total; ++i) {
        sleep_until(start + std::chrono::duration_cast<Clock::duration>(gap * i));
        const int c = clients[static_cast<size_t>(i % o.conns)];
        const auto sent = Clock::now();
        if (write(c, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) die("client write");
        size_t have = 0;
        while (have < msg.size()) {
            const ssize_t got = read(c, buf, sizeof buf);
            if (got <= 0) die("client read");
            have += static_cast<size_t>(got);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    eventfd_put(stop);
    server.join();
    hop_end = true;
    eventfd_put(to_hop);
    hop.join();
    nlohmann::json line = percentiles(std::move(us));
    line["mode"] = "echo";
    line["conns"] = o.conns;
    line["hops"] = o.hops;
    line["requests"] = total;
    line["cpu_ms_per_1000"] = std::round((server_cpu.load() + hop_cpu.load()) * 1000.0 / total * 10) / 10;
    std::cout << line.dump() << std::endl;
    close(ep);
    return 0;
}

int run_fanout(const Options& o) {
    const int threads = o.threads > 0 ? o.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    LoopbackPairs feed, surfaces;
    loopback_pairs(feed, 1);
    loopback_pairs(surfaces, o.conns);
    const std::string patch(static_cast<size_t>(o.patch), 'p');
    std::atomic<bool> end{false};
    std::vector<int> wake(static_cast<size_t>(threads));
    for (int& w : wake) w = eventfd(0, 0);
    std::vector<double> cpu(static_cast<size_t>(threads), 0);
    // Thread t writes to every threads-th connection from t on.
    auto send_share = [&](int t) {
        for (size_t c = static_cast<size_t>(t); c < surfaces.servers.size(); c += static_cast<size_t>(threads))
            if (write(surfaces.servers[c], patch.data(), patch.size()) != static_cast<ssize_t>(patch.size()))
                die("patch write");
    };
    std::vector<std::thread> writers;
    for (int t = 1; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (;;) {
                eventfd_take(wake[static_cast<size_t>(t)]);
                if (end.load()) break;
                send_share(t);
            }
            cpu[static_cast<size_t>(t)] = thread_cpu_ms();
        });
    const int tick = timerfd_create(CLOCK_MONOTONIC, 0);
    const itimerspec every{{0, 16'000'000}, {0, 16'000'000}};
    timerfd_settime(tick, 0, &every, nullptr);
    const int stop = eventfd(0, EFD_NONBLOCK);
    std::thread first([&] {
        const int ep = epoll_over({feed.servers[0], tick, stop});
        std::vector<char> buf(64 * 1024);
        epoll_event events[3];
        for (;;) {
            const int n = epoll_wait(ep, events, 3, -1);
            for (int k = 0; k < n; ++k) {
                const int fd = events[k].data.fd;
                if (fd == stop) {
                    cpu[0] = thread_cpu_ms();
                    close(ep);
                    return;
                }
                if (fd == tick) {
                    uint64_t expired = 0;
                    if (read(tick, &expired, sizeof expired) != sizeof expired) die("timer read");
                    for (int t = 1; t < threads; ++t) eventfd_put(wake[static_cast<size_t>(t)]);
                    send_share(0);
                } else if (read(fd, buf.data(), buf.size()) <= 0) {
                    die("feed read");
                }
            }
        }
    });
    std::thread drain([&] {
        const int ep = epoll_over(surfaces.clients);
        std::vector<char> buf(64 * 1024);
        std::vector<epoll_event> events(surfaces.clients.size());
        while (!end.load()) {
            const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
            for (int k = 0; k < n; ++k)
                if (read(events[static_cast<size_t>(k)].data.fd, buf.data(), buf.size()) < 0) die("drain read");
        }
        close(ep);
    });

    const std::string msg = R"({"type":"state_changed","change":{"type":"set_mute","channel":3,"muted":true}})";
    const auto total = static_cast<size_t>(std::llround(o.rate * o.duration));
    const auto start = Clock::now();
    size_t sent = 0;
    for (int ms = 1; sent < total; ++ms) {
        const auto due = std::min(total, static_cast<size_t>(std::llround(o.rate * ms / 1000.0)));
        for (; sent < due; ++sent)
            if (write(feed.clients[0], msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) die("feed write");
        sleep_until(start + std::chrono::milliseconds(ms));
    }
    const double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    eventfd_put(stop);
    first.join();
    end = true;
    for (int t = 1; t < threads; ++t) eventfd_put(wake[static_cast<size_t>(t)]);
    for (auto& w : writers) w.join();
    drain.join();
    double server_ms = 0;
    for (double c : cpu) server_ms += c;
    nlohmann::json line = nlohmann::json::object();
    line["mode"] = "fanout";
    line["conns"] = o.conns;
    line["threads"] = threads;
    line["msgs_per_s"] = o.rate;
    line["patch_bytes"] = o.patch;
    line["server_cpu_percent"] = std::round(server_ms / elapsed_ms * 1000.0) / 10;
    std::cout << line.dump() << std::endl;
    for (int w : wake) close(w);
    close(tick);
    close(stop);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (argc < 2)
        die("usage: wake_floor_load echo|pingpong|fanout [--conns N] [--rate R] [--duration S] [--hops H] "
            "[--threads T] [--patch BYTES]");
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string flag = argv[i];
        if (i + 1 >= argc) die(flag + " needs a value");
        std::string value = argv[++i];
        try {
            if (flag == "--conns") o.conns = std::stoi(value);
            else if (flag == "--rate") o.rate = std::stod(value);
            else if (flag == "--duration") o.duration = std::stod(value);
            else if (flag == "--hops") o.hops = std::stoi(value);
            else if (flag == "--threads") o.threads = std::stoi(value);
            else if (flag == "--patch") o.patch = std::stoi(value);
            else die("unknown flag " + flag);
        } catch (const std::logic_error&) {
            die("bad value for " + flag);
        }
    }
    if (o.rate == 0) o.rate = o.mode == "fanout" ? 10000 : 400;
    if (o.conns < 1 || o.conns > 1000 || !(o.rate > 0) || o.rate > 100000 || !(o.duration > 0) ||
        o.duration > 600 || o.hops < 0 || o.hops > 16 || o.threads < 0 || o.threads > 256 || o.patch < 1 ||
        o.patch > 1'000'000)
        die("conns 1..1000, rate above 0 up to 100000, duration above 0 up to 600 s, hops 0..16, threads 0..256, "
            "patch 1..1000000");
    if (o.mode == "echo") return run_echo(o);
    if (o.mode == "pingpong") return run_pingpong(o);
    if (o.mode == "fanout") return run_fanout(o);
    die("mode is echo, pingpong or fanout");
}
