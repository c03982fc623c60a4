// Load driver for the press road. It starts the real host (`run` with a
// temporary data folder, a deck of engine-verb tiles and a fake engine),
// connects N surfaces that show pages over 127.0.0.1, presses tiles at a
// total rate for a while, and prints one JSON line: the press->result
// latency, the host's CPU time per 1,000 presses and its resident memory
// before and after.
//
//   press_load [--surfaces N] [--rate PRESSES_PER_S] [--duration S] [--bin PATH]
//   press_load --phones P [--surfaces N] [--rate PRESSES_PER_S] [--duration S] [--bin PATH]
//   press_load --fanout [--surfaces N] [--keys KEYS_PER_S] [--duration S] [--bin PATH]
//
// With --phones the host also runs its LAN listener, P phones paired with
// it (their certificates in surfaces.json before the start) connect over TLS
// as phones do, and they press at the same total rate beside the N loopback
// surfaces; the latency is given for each kind of surface.
//
// The fan-out mode has the fake engine change KEYS_PER_S state keys a second
// (default 10,000) while every surface watches them all, and prints the
// delivery latency (engine frame -> patch at the surface) and the host's CPU.
//
// Defaults: 64 surfaces, 400 presses/s, 10 s. It sends only to 127.0.0.1 and
// stops by itself.
//
// The host, the fake engine and the surface set are set up by the functions
// below so that other modes (the engine changing keys, delivery latency) can
// reuse them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ir/taper.hpp"
#include "support/fake_engine.hpp"
#include "support/phone_client.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

extern char** environ;

namespace morvik::load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

[[noreturn]] void die(const std::string& why) {
    std::cerr << "press_load: " << why << "\n";
    std::exit(1);
}

// ---- the host process ----

// The real binary, started with `run` on a temporary data folder; its log
// goes to a file in that folder, so a busy log never blocks it.
class HostProcess {
public:
    HostProcess(const std::string& bin, const std::filesystem::path& folder, const std::string& deck_text,
                const std::string& engine_url, const std::vector<std::string>& more_args = {}) {
        std::ofstream(folder / "deck.json") << deck_text;
        log_path_ = folder / "host.log";
        std::vector<std::string> args{bin,
                                      "run",
                                      "--engine",
                                      engine_url,
                                      "--listen",
                                      "127.0.0.1:0",
                                      "--window",
                                      "127.0.0.1:0",
                                      "--no-mdns",
                                      "--data-dir",
                                      (folder / "data").string(),
                                      "--window-dir",
                                      (folder / "window").string(),
                                      "--deck",
                                      (folder / "deck.json").string()};
        args.insert(args.end(), more_args.begin(), more_args.end());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).substr(0, 15) != "XDG_STATE_HOME=") env.emplace_back(*e);
        env.push_back("XDG_STATE_HOME=" + (folder / "state").string());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) die("cannot start " + bin);
    }
    ~HostProcess() { stop(); }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // The surface port (or the port of another listener the log names the
    // same way), once the host says it listens.
    uint16_t wait_port(std::chrono::seconds limit = std::chrono::seconds(10),
                       const std::regex& listening = std::regex(R"(listening on ws://127\.0\.0\.1:([0-9]+))")) {
        for (auto end = Clock::now() + limit; Clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            std::smatch m;
            std::string text = log();
            if (std::regex_search(text, m, listening)) return static_cast<uint16_t>(std::stoi(m[1]));
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                die("the host ended at start:\n" + text);
            }
        }
        die("the host did not listen in time:\n" + log());
    }
    // Waits until the log holds `text`.
    bool wait_log(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10)) {
        for (auto end = Clock::now() + limit; Clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(20)))
            if (log().find(text) != std::string::npos) return true;
        return false;
    }
    std::string log() const {
        std::ifstream in(log_path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // User plus system CPU time so far, from /proc.
    double cpu_ms() const {
        double ms = test::cpu_ms(pid_);
        if (ms < 0) die("cannot read the host's CPU time");
        return ms;
    }
    // Resident memory in MiB, from /proc.
    double rss_mb() const {
        long kb = test::rss_kb(pid_);
        if (kb < 0) die("cannot read the host's memory");
        return static_cast<double>(kb) / 1024.0;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::filesystem::path log_path_;
};

// A deck of one page of `tiles` buttons (at most 45), each placed on the grid
// so it fires at the down, each running one engine verb.
std::string engine_tile_deck(int tiles) {
    std::string list;
    for (int t = 0; t < tiles; ++t)
        list += fmt::format(R"({}{{"id":"t{}","kind":"button","cells":{{"up":[{},{},1,1]}},)"
                            R"("triggers":{{"down":[{{"action":"morvik.mixer.set_mute",)"
                            R"("settings":{{"ch":{},"on":{}}}}}]}}}})",
                            t ? "," : "", t, t % 5, t / 5, t % 7, t % 2 ? "true" : "false");
    return fmt::format(R"({{"schema":2,"name":"Load","open":"main","pages":[)"
                       R"({{"page_id":"main","name":"Main","kind":"custom","tiles":[{}]}}]}})",
                       list);
}

// The engine's answer to the host's first question: seven channels and the
// outputs, as the real engine gives them.
json engine_snapshot() {
    json channels = json::array(), outputs = json::array();
    for (int i = 0; i < 7; ++i) channels.push_back({{"volume", 0.7}, {"muted", false}});
    for (int i = 0; i < 9; ++i) outputs.push_back({{"volume", 0.7}, {"muted", false}});
    return {{"channels", channels}, {"outputs", outputs}};
}

// ---- the surfaces ----

// N surfaces on one thread of their own, each registered as a surface that
// shows pages and showing `page`. Every frame that comes is handed to
// `on_frame` (surface number, text, moment) on that thread. `Next` is what
// carries a surface's WebSocket: a plain socket on the loopback surface
// port, or TLS for a paired phone on the LAN listener.
template <class Next>
class SurfaceSetOf {
public:
    using Ws = beast::websocket::stream<Next>;
    using FrameHandler = std::function<void(int, const std::string&, Clock::time_point)>;
    // Makes surface i's stream on `io`, connected and past its handshakes.
    using Opener = std::function<std::unique_ptr<Ws>(int, asio::io_context&)>;

    SurfaceSetOf(int n, std::string page, Opener open) : open_(std::move(open)), page_(std::move(page)) {
        for (int i = 0; i < n; ++i) {
            auto s = std::make_unique<Surface>();
            s->ws = open_(i, io_);
            s->ws->read_message_max(std::size_t(1) << 28);
            surfaces_.push_back(std::move(s));
        }
        for (int i = 0; i < n; ++i) read(i);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SurfaceSetOf() {
        asio::post(io_, [this] {
            for (auto& s : surfaces_) {
                beast::error_code ec;
                beast::get_lowest_layer(*s->ws).shutdown(tcp::socket::shutdown_both, ec);
                beast::get_lowest_layer(*s->ws).close(ec);
            }
        });
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    SurfaceSetOf(const SurfaceSetOf&) = delete;
    SurfaceSetOf& operator=(const SurfaceSetOf&) = delete;

    // Set before `register_all`; called on the surfaces' thread.
    // Called on the surfaces' thread with every frame of the set-up (the
    // pages document, the page's picture, its snapshot); set before
    // `register_all`.
    void on_setup_frame(std::function<void(int, const json&)> h) {
        asio::post(io_, [this, h = std::move(h)] { setup_handler_ = h; });
    }
    void on_frame(FrameHandler h) {
        asio::post(io_, [this, h = std::move(h)] { handler_ = h; });
    }
    // Registers every surface (unless its opener did) and shows its page;
    // true when all got the page's snapshot within `limit`.
    bool register_all(std::chrono::seconds limit = std::chrono::seconds(20), bool registered = false) {
        for (int i = 0; i < static_cast<int>(surfaces_.size()) && !registered; ++i)
            send(i, register_text(i));
        for (auto end = Clock::now() + limit; Clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(10)))
            if (ready_.load() == static_cast<int>(surfaces_.size())) return true;
        return false;
    }
    // Queues a text frame to surface `i` (any thread).
    void send(int i, std::string text) {
        asio::post(io_, [this, i, text = std::move(text)]() mutable {
            Surface& s = *surfaces_[static_cast<size_t>(i)];
            s.out.push_back(std::move(text));
            if (!s.writing) write(i);
        });
    }
    int size() const { return static_cast<int>(surfaces_.size()); }
    asio::io_context& io() { return io_; }

    static std::string register_text(int i) {
        return R"({"t":"register","caps":{"pages":1},"surface":{"nickname":"load)" + std::to_string(i) + R"("}})";
    }

private:
    struct Surface {
        std::unique_ptr<Ws> ws;
        beast::flat_buffer buffer;
        std::deque<std::string> out;
        bool writing = false;
        int stage = 0;  // 0 waiting for "pages", 1 waiting for the snapshot, 2 ready
    };

    void write(int i) {
        Surface& s = *surfaces_[static_cast<size_t>(i)];
        s.writing = true;
        s.ws->text(true);
        s.ws->async_write(asio::buffer(s.out.front()), [this, i](beast::error_code ec, std::size_t) {
            Surface& s = *surfaces_[static_cast<size_t>(i)];
            s.out.pop_front();
            s.writing = false;
            if (!ec && !s.out.empty()) write(i);
        });
    }
    void read(int i) {
        Surface& s = *surfaces_[static_cast<size_t>(i)];
        s.ws->async_read(s.buffer, [this, i](beast::error_code ec, std::size_t) {
            if (ec) return;
            const auto at = Clock::now();
            Surface& s = *surfaces_[static_cast<size_t>(i)];
            std::string text = beast::buffers_to_string(s.buffer.data());
            s.buffer.consume(s.buffer.size());
            if (s.stage < 2) {
                setting_up(i, s, text);
            } else if (handler_) {
                handler_(i, text, at);
            }
            read(i);
        });
    }
    void setting_up(int i, Surface& s, const std::string& text) {
        auto j = json::parse(text, nullptr, false);
        const std::string t = j.is_object() ? j.value("t", "") : "";
        if (setup_handler_ && j.is_object()) setup_handler_(i, j);
        if (s.stage == 0 && t == "pages") {
            s.stage = 1;
            send(i, R"({"t":"view","page_id":")" + page_ + R"("})");
        } else if (s.stage == 1 && t == "snapshot") {
            s.stage = 2;
            ++ready_;
        }
    }

    asio::io_context io_;
    Opener open_;  // what it holds (TLS contexts) outlives the streams
    std::vector<std::unique_ptr<Surface>> surfaces_;
    std::thread thread_;
    std::string page_;
    FrameHandler handler_;
    std::function<void(int, const json&)> setup_handler_;
    std::atomic<int> ready_{0};
};

using SurfaceSet = SurfaceSetOf<tcp::socket>;
using PhoneSet = SurfaceSetOf<ssl::stream<tcp::socket>>;

// Surfaces on the loopback surface port.
SurfaceSet::Opener loopback_opener(uint16_t port) {
    return [port](int, asio::io_context& io) {
        auto ws = std::make_unique<SurfaceSet::Ws>(io);
        ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws->next_layer().set_option(tcp::no_delay(true));
        ws->handshake("127.0.0.1", "/");
        return ws;
    };
}

// Paired phones on the LAN listener, each with its own certificate: TLS 1.3,
// the WebSocket, the host's hello, then the register, whose answer is
// awaited so that the phone holds none of the listener's connection permits
// when the next one connects.
PhoneSet::Opener phone_opener(uint16_t port, std::vector<test::PhoneCert> certs) {
    auto contexts = std::make_shared<std::vector<std::unique_ptr<ssl::context>>>();
    return [port, certs = std::move(certs), contexts](int i, asio::io_context& io) {
        const test::PhoneCert& cert = certs.at(static_cast<size_t>(i));
        auto& ctx = *contexts->emplace_back(std::make_unique<ssl::context>(ssl::context::tls_client));
        SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
        ctx.use_certificate(asio::buffer(cert.cert_der), ssl::context::asn1);
        ctx.use_private_key(asio::buffer(cert.key_der), ssl::context::asn1);
        ctx.set_verify_mode(ssl::verify_none);  // the host is known by its fingerprint, not checked here
        auto ws = std::make_unique<PhoneSet::Ws>(io, ctx);
        auto& sock = beast::get_lowest_layer(*ws);
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        sock.set_option(tcp::no_delay(true));
        ws->next_layer().handshake(ssl::stream_base::client);
        ws->handshake("127.0.0.1", "/");
        ws->text(true);
        beast::flat_buffer buffer;
        ws->read(buffer);  // the hello
        ws->write(asio::buffer(PhoneSet::register_text(i)));
        for (std::string t; t != "registered";) {
            buffer.consume(buffer.size());
            ws->read(buffer);
            auto j = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
            t = j.is_object() ? j.value("t", "") : "";
            if (t == "notice") die("phone " + std::to_string(i) + " was turned away: " + j.dump());
        }
        return ws;
    };
}

// ---- press mode ----

struct PressOptions {
    int surfaces = 64;
    int phones = 0;     // paired phones over TLS beside the surfaces
    double rate = 400;  // presses per second, over all surfaces (and again over all phones)
    double duration = 10;
    std::string bin;
};

struct Percentiles {
    double p50_us = 0, p99_us = 0;
};

Percentiles percentiles(std::vector<double> us) {
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(us.size())));
        return us[std::min(us.size() - 1, k == 0 ? 0 : k - 1)];
    };
    return {at(0.50), at(0.99)};
}

// What one kind of surface's presses gave, gathered on its set's thread.
struct PressFigures {
    std::vector<double> latency_us;
    int failed = 0;
};

// Takes the "result" frames of presses sent at `sent` (by ts) into `got`.
template <class Set>
void take_results(Set& set, const std::vector<std::atomic<Clock::rep>>& sent, PressFigures& got,
                  std::atomic<int>& answered) {
    set.on_frame([&](int, const std::string& text, Clock::time_point at) {
        auto j = json::parse(text, nullptr, false);
        if (!j.is_object() || j.value("t", "") != "result") return;
        const json& ts = j["ts"];
        if (!ts.is_number_unsigned() || ts.get<size_t>() >= sent.size()) return;
        if (!j["ok"].is_null()) ++got.failed;
        const Clock::time_point when{Clock::duration(sent[ts.get<size_t>()].load())};
        got.latency_us.push_back(std::chrono::duration<double, std::micro>(at - when).count());
        ++answered;
    });
}

template <class Set>
PressFigures gathered(Set& set, const PressFigures& got) {
    std::promise<PressFigures> copy;
    asio::post(set.io(), [&] { copy.set_value(got); });
    return copy.get_future().get();
}

json figures_json(PressFigures f, int answered) {
    Percentiles p = percentiles(std::move(f.latency_us));
    return {{"answered", answered}, {"p50_us", std::round(p.p50_us)}, {"p99_us", std::round(p.p99_us)}};
}

int run_press(const PressOptions& o) {
    constexpr int kTiles = 40;
    TempDir folder;
    FakeEngine engine;
    engine.set_snapshot(engine_snapshot());
    // Phones paired before the start, as a user's phones are.
    std::vector<test::PhoneCert> certs;
    std::vector<std::string> lan_args;
    if (o.phones > 0) {
        json paired = json::object();
        for (int i = 0; i < o.phones; ++i) {
            certs.push_back(test::phone_cert_new());
            paired[certs.back().fingerprint] = {{"nickname", fmt::format("phone{}", i)}, {"paired_at", "unix:1"}};
        }
        std::filesystem::create_directories(folder.path() / "data");
        std::ofstream(folder.path() / "data" / "surfaces.json") << paired.dump();
        lan_args = {"--lan", "--lan-listen", "127.0.0.1:0"};
    }
    HostProcess host(o.bin, folder.path(), engine_tile_deck(kTiles), engine.url(), lan_args);
    const uint16_t port = host.wait_port();
    if (!host.wait_log("[engine] state snapshot applied")) die("the engine link did not come up:\n" + host.log());

    // Each kind of surface presses at `rate` in all: press i goes to the
    // loopback surfaces when i is a multiple of `kinds`, else to the phones.
    const int kinds = o.phones > 0 ? 2 : 1;
    const int each = std::max(1, static_cast<int>(std::llround(o.rate * o.duration)));
    const int total = each * kinds;
    std::vector<std::atomic<Clock::rep>> sent(static_cast<size_t>(total));
    std::atomic<int> answered{0}, phone_answered{0};
    PressFigures loop_got, phone_got;
    SurfaceSet surfaces(o.surfaces, "main", loopback_opener(port));
    take_results(surfaces, sent, loop_got, answered);
    if (!surfaces.register_all()) die("not every surface registered:\n" + host.log());
    std::unique_ptr<PhoneSet> phones;
    if (o.phones > 0) {
        const uint16_t lan_port =
            host.wait_port(std::chrono::seconds(10), std::regex(R"(\[lan\] listening on 127\.0\.0\.1:([0-9]+))"));
        phones = std::make_unique<PhoneSet>(o.phones, "main", phone_opener(lan_port, certs));
        take_results(*phones, sent, phone_got, phone_answered);
        if (!phones->register_all(std::chrono::seconds(20), true)) die("not every phone registered:\n" + host.log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the start-up settle

    const double rss_before = host.rss_mb();
    const double cpu_before = host.cpu_ms();
    // The presses run on the surfaces' thread at fixed moments: press i at
    // start + i / (rate * kinds), on surface (i / kinds) mod N of its kind,
    // on the next tile of that surface.
    asio::steady_timer timer(surfaces.io());
    const auto start = Clock::now() + std::chrono::milliseconds(10);
    const auto gap = std::chrono::duration<double>(1.0 / (o.rate * kinds));
    std::function<void(int)> press = [&](int i) {
        timer.expires_at(start + std::chrono::duration_cast<Clock::duration>(gap * i));
        timer.async_wait([&, i](boost::system::error_code ec) {
            if (ec) return;
            const bool phone = i % kinds != 0;
            const int n = phone ? o.phones : o.surfaces;
            const int s = (i / kinds) % n;
            const int tile = (i / kinds / n) % kTiles;
            sent[static_cast<size_t>(i)].store(Clock::now().time_since_epoch().count());
            std::string down = fmt::format(R"({{"t":"down","c":"t{}","ts":{}}})", tile, i);
            std::string up = fmt::format(R"({{"t":"up","c":"t{}"}})", tile);
            if (phone) {
                phones->send(s, std::move(down));
                phones->send(s, std::move(up));
            } else {
                surfaces.send(s, std::move(down));
                surfaces.send(s, std::move(up));
            }
            if (i + 1 < total) press(i + 1);
        });
    };
    asio::post(surfaces.io(), [&] { press(0); });
    const auto end = start + std::chrono::duration_cast<Clock::duration>(gap * total) + std::chrono::seconds(3);
    while (answered.load() + phone_answered.load() < total && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double cpu_after = host.cpu_ms();
    const double rss_after = host.rss_mb();

    PressFigures loop_figures = gathered(surfaces, loop_got);
    PressFigures phone_figures = phones ? gathered(*phones, phone_got) : PressFigures{};
    const int failures = loop_figures.failed + phone_figures.failed;
    json line = json::object();
    line["surfaces"] = o.surfaces;
    line["rate"] = o.rate;
    if (phones) {
        line["phones"] = o.phones;
        line["presses_each"] = each;
        line["loopback"] = figures_json(std::move(loop_figures), answered.load());
        line["phone"] = figures_json(std::move(phone_figures), phone_answered.load());
    } else {
        line["presses"] = total;
        line["answered"] = answered.load();
        Percentiles p = percentiles(std::move(loop_figures.latency_us));
        line["p50_us"] = std::round(p.p50_us);
        line["p99_us"] = std::round(p.p99_us);
    }
    line["cpu_ms_per_1000"] = std::round((cpu_after - cpu_before) * 1000.0 / total * 10) / 10;
    line["rss_mb_before"] = std::round(rss_before * 10) / 10;
    line["rss_mb_after"] = std::round(rss_after * 10) / 10;
    std::cout << line.dump() << std::endl;
    if (failures) std::cerr << "press_load: " << failures << " presses were answered as failed\n";
    return answered.load() + phone_answered.load() == total ? 0 : 1;
}

// ---- fan-out mode ----

// The engine changes `keys` state keys per second, toggling each of its 165
// channel, output and route values between two settings; every surface shows
// a page that watches them all. It reports how long a change takes from the
// engine's frame to the patch at a surface, and the host's CPU.
struct FanoutOptions {
    int surfaces = 64;
    double keys = 10000;  // changed keys per second
    double duration = 10;
    std::string bin;
};

// One engine value the fan-out mode toggles: the frames that set it one way
// and the other, and the state values they leave.
struct ToggledKey {
    std::string key;
    std::string frame_a, frame_b;
    json value_a, value_b;
};

std::vector<ToggledKey> toggled_keys() {
    constexpr int kChannels = 7, kOutputs = 9;  // three hardware outputs and six buses
    const double pos_a = fader_from_amplitude(0.25), pos_b = fader_from_amplitude(0.5);
    std::vector<ToggledKey> keys;
    auto change = [](json c) { return json{{"type", "state_changed"}, {"change", std::move(c)}}.dump(); };
    auto toggle = [&](std::string key, json base, const char* member, bool number) {
        json a = base, b = base;
        a[member] = number ? json(0.25) : json(true);
        b[member] = number ? json(0.5) : json(false);
        keys.push_back({std::move(key), change(a), change(b), number ? json(pos_a) : json(true),
                        number ? json(pos_b) : json(false)});
    };
    for (int c = 0; c < kChannels; ++c) {
        toggle(fmt::format("mixer.ch.{}.muted", c), {{"type", "set_mute"}, {"channel", c}}, "muted", false);
        toggle(fmt::format("mixer.ch.{}.soloed", c), {{"type", "set_solo"}, {"channel", c}}, "soloed", false);
        toggle(fmt::format("mixer.ch.{}.volume", c), {{"type", "set_volume"}, {"channel", c}}, "value", true);
    }
    for (int o = 0; o < kOutputs; ++o) {
        toggle(fmt::format("mixer.out.{}.muted", o), {{"type", "set_mute_output"}, {"strip", o}}, "muted", false);
        toggle(fmt::format("mixer.out.{}.volume", o), {{"type", "set_output_volume"}, {"strip", o}}, "value", true);
    }
    for (int c = 0; c < kChannels; ++c)
        for (int o = 0; o < kOutputs; ++o) {
            json route = {{"channel", c}, {"strip", o}};
            json on = route, gain = route;
            on["type"] = "set_route";
            gain["type"] = "set_route_gain";
            toggle(fmt::format("mixer.route.{}.{}.on", c, o), on, "enabled", false);
            toggle(fmt::format("mixer.route.{}.{}.gain", c, o), gain, "value", true);
        }
    return keys;
}

// One page whose tiles light up on every toggled key, eight keys a tile.
std::string watching_deck(const std::vector<ToggledKey>& keys) {
    json tiles = json::array();
    for (std::size_t k = 0; k < keys.size(); k += 8) {
        json feedback = json::array();
        for (std::size_t j = k; j < std::min(keys.size(), k + 8); ++j) {
            const bool number = keys[j].value_a.is_number();
            feedback.push_back({{"when", number ? keys[j].key + " > 0.3" : keys[j].key}, {"set", {{"lit", true}}}});
        }
        tiles.push_back({{"id", fmt::format("w{}", k / 8)}, {"kind", "button"}, {"feedback", feedback}});
    }
    json page = {{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}};
    return json{{"schema", 2}, {"name", "Fanout"}, {"open", "main"}, {"pages", json::array({page})}}.dump();
}

int run_fanout(const FanoutOptions& o) {
    const std::vector<ToggledKey> keys = toggled_keys();
    TempDir folder;
    FakeEngine engine;
    engine.set_snapshot(engine_snapshot());
    HostProcess host(o.bin, folder.path(), watching_deck(keys), engine.url());
    const uint16_t port = host.wait_port();
    if (!host.wait_log("[engine] state snapshot applied")) die("the engine link did not come up:\n" + host.log());

    // When each key was last sent either way, in steady-clock ticks; written
    // by the feeding thread, read by the surfaces' thread.
    const std::size_t n = keys.size();
    std::vector<std::atomic<Clock::rep>> sent_a(n), sent_b(n);
    std::vector<double> latency_us;
    std::unordered_map<std::string, std::size_t> key_of_slot;  // filled from the page's picture
    std::size_t delivered = 0;
    SurfaceSet surfaces(o.surfaces, "main", loopback_opener(port));
    std::atomic<bool> measuring{false};
    surfaces.on_frame([&](int, const std::string& text, Clock::time_point at) {
        auto j = json::parse(text, nullptr, false);
        if (!j.is_object() || j.value("t", "") != "patch" || !measuring.load()) return;
        const json* v = j.contains("v") ? &j["v"] : nullptr;
        if (!v || !v->is_object()) return;
        for (const auto& [slot, value] : v->items()) {
            auto it = key_of_slot.find(slot);
            if (it == key_of_slot.end()) continue;
            const ToggledKey& k = keys[it->second];
            bool is_a = value.is_number() && k.value_a.is_number()
                            ? std::abs(value.get<double>() - k.value_a.get<double>()) <
                                  std::abs(value.get<double>() - k.value_b.get<double>())
                            : value == k.value_a;
            const Clock::rep sent = (is_a ? sent_a : sent_b)[it->second].load();
            if (sent == 0) continue;
            ++delivered;
            latency_us.push_back(std::chrono::duration<double, std::micro>(at - Clock::time_point(Clock::duration(sent))).count());
        }
    });
    // The page's slots by key, from its picture as the host serves it.
    std::promise<json> picture;
    bool picture_taken = false;
    surfaces.on_setup_frame([&](int, const json& frame) {
        if (!picture_taken && frame.value("t", "") == "layout") {
            picture_taken = true;
            picture.set_value(frame);
        }
    });
    if (!surfaces.register_all()) die("not every surface registered:\n" + host.log());
    const json layout = picture.get_future().get();
    std::unordered_map<std::string, std::size_t> index_of_key;
    for (std::size_t k = 0; k < n; ++k) index_of_key[keys[k].key] = k;
    std::unordered_map<std::string, std::size_t> slots;
    if (layout.contains("slots") && layout["slots"].is_object())
        for (const auto& [key, slot] : layout["slots"].items())
            if (auto it = index_of_key.find(key); it != index_of_key.end()) slots[slot.dump()] = it->second;
    if (slots.size() != n) die(fmt::format("the page watches {} of the {} keys:\n{}", slots.size(), n, host.log()));
    asio::post(surfaces.io(), [&, slots] { key_of_slot = slots; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the start-up settle
    measuring = true;

    const double cpu_before = host.cpu_ms();
    const auto start = Clock::now();
    const auto total = static_cast<std::size_t>(std::llround(o.keys * o.duration));
    std::size_t sent = 0;
    for (int ms = 1; sent < total; ++ms) {
        const auto due = std::min(total, static_cast<std::size_t>(std::llround(o.keys * ms / 1000.0)));
        for (; sent < due; ++sent) {
            const std::size_t k = sent % n;
            const bool second = (sent / n) % 2 == 1;
            (second ? sent_b : sent_a)[k].store(Clock::now().time_since_epoch().count());
            engine.send(second ? keys[k].frame_b : keys[k].frame_a);
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
    }
    const double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double cpu_after = host.cpu_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last patches
    measuring = false;

    std::promise<std::pair<std::vector<double>, std::size_t>> gathered;
    asio::post(surfaces.io(), [&] { gathered.set_value({latency_us, delivered}); });
    auto [latencies, values] = gathered.get_future().get();
    Percentiles p = percentiles(std::move(latencies));
    const std::string log = host.log();
    std::size_t lags = 0;
    for (auto at = log.find("surface lagged"); at != std::string::npos; at = log.find("surface lagged", at + 1)) ++lags;
    json line = json::object();
    line["mode"] = "fanout";
    line["surfaces"] = o.surfaces;
    line["keys_per_s"] = o.keys;
    line["changes_sent"] = total;
    line["values_delivered"] = values;
    line["p50_us"] = std::round(p.p50_us);
    line["p99_us"] = std::round(p.p99_us);
    line["host_cpu_percent"] = std::round((cpu_after - cpu_before) / elapsed_ms * 1000.0) / 10;
    line["lag_lines"] = lags;
    std::cout << line.dump() << std::endl;
    return values > 0 ? 0 : 1;
}

// The host binary beside this program, unless told otherwise.
std::string default_bin() {
    if (const char* env = std::getenv("MORVIK_SURFACE_BIN")) return env;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "morvik-surface").string();
}

}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    PressOptions o;
    FanoutOptions f;
    o.bin = f.bin = default_bin();
    bool fanout = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(flag + " needs a value");
            return argv[++i];
        };
        try {
            if (flag == "--fanout") fanout = true;
            else if (flag == "--surfaces") o.surfaces = f.surfaces = std::stoi(value());
            else if (flag == "--phones") o.phones = std::stoi(value());
            else if (flag == "--rate") o.rate = std::stod(value());
            else if (flag == "--keys") f.keys = std::stod(value());
            else if (flag == "--duration") o.duration = f.duration = std::stod(value());
            else if (flag == "--bin") o.bin = f.bin = value();
            else
                die("unknown flag " + flag +
                    " (flags: --surfaces N, --phones P, --rate PRESSES_PER_S, --fanout, --keys KEYS_PER_S, --duration S, "
                    "--bin PATH)");
        } catch (const std::logic_error&) {
            die("bad value for " + flag);
        }
    }
    if (o.surfaces < 1 || o.surfaces > 1000 || o.phones < 0 || o.phones > 64 || !(o.rate > 0) || o.rate > 100000 || !(o.duration > 0) ||
        o.duration > 600 || !(f.keys > 0) || f.keys > 200000)
        die("surfaces 1..1000, phones 0..64, rate above 0 up to 100000, keys above 0 up to 200000, duration above 0 up to 600 s");
    return fanout ? run_fanout(f) : run_press(o);
}
