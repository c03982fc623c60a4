// OSC input load driver. It starts the real host with "osc-in.json" on a
// port of 127.0.0.1, sends it OSC messages at a steady rate (default 20,000
// datagrams a second for 5 seconds), each a float to one of more paths than
// the listener keeps (default 2,000 against its 500), and prints one JSON
// line: the host's CPU over the window as a share of one core, beside the
// same host idle; its resident memory before, after a first window and after
// a second, so growth past the path cap shows; the datagrams the kernel
// dropped for a full receive queue; and what the deck sees afterwards: the
// "osc." keys the host holds and whether a last value reached its key.
//
//   osc_input_load [--rate N] [--seconds S] [--paths P] [--bin PATH]
//
// It talks only to 127.0.0.1 and stops by itself.
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load_driver.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::udp;

// One OSC message: `address` with one float.
std::vector<char> message(const std::string& address, float value) {
    std::vector<char> b(address.begin(), address.end());
    do b.push_back(0);
    while (b.size() % 4);
    for (char c : {',', 'f', '\0', '\0'}) b.push_back(c);
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((bits >> shift) & 0xFF));
    return b;
}

// The kernel's count of UDP datagrams dropped for a full receive queue.
long udp_rcvbuf_errors() {
    std::ifstream in("/proc/net/snmp");
    std::string head, values;
    while (std::getline(in, head) && std::getline(in, values)) {
        if (!head.starts_with("Udp:")) continue;
        std::istringstream h(head), v(values);
        for (std::string name, value; h >> name && v >> value;)
            if (name == "RcvbufErrors") return std::stol(value);
    }
    return -1;
}

struct Sender {
    asio::io_context ioc;
    udp::socket socket{ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    udp::endpoint to;
    explicit Sender(uint16_t port) : to(asio::ip::make_address("127.0.0.1"), port) {}
    void send(const std::vector<char>& b) {
        boost::system::error_code ec;
        socket.send_to(asio::buffer(b), to, 0, ec);
    }
};

// Sends `rate` datagrams a second for `seconds`, in steps of a millisecond,
// cycling through `paths` paths; the number sent.
long blast(Sender& s, int rate, int seconds, int paths, long& n) {
    const long total = static_cast<long>(rate) * seconds;
    const auto t0 = std::chrono::steady_clock::now();
    long sent = 0;
    for (long ms = 1; sent < total; ++ms) {
        const long due = std::min(total, rate * ms / 1000);
        for (; sent < due; ++sent, ++n)
            s.send(message(fmt::format("/track/{}/vol", n % paths), static_cast<float>(n % 1000) / 1000.0f));
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(ms));
    }
    return sent;
}

int run(int rate, int seconds, int paths) {
    uint16_t port;
    {
        asio::io_context ioc;
        udp::socket probe(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    LoadHost host({{"osc-in.json", fmt::format(R"({{"port": {}, "network": false}})", port)}});
    Sender s(port);
    // Listening once a first message reaches its key.
    bool ready = false;
    for (auto end = std::chrono::steady_clock::now() + 30s; !ready && std::chrono::steady_clock::now() < end;) {
        s.send(message("/load/ready", 1.0f));
        ready = host.keys("osc.num.load.").contains("osc.num.load.ready");
        if (!ready) std::this_thread::sleep_for(100ms);
    }
    if (!ready) die("the host did not hear OSC: " + host.process().err());
    std::this_thread::sleep_for(1s);
    const double idle = cpu_percent(host.pid(), 3s);
    const double rss_start = host.rss_mb();

    // Two windows of load, the second after the path cap was long reached.
    struct Window {
        long sent;
        double cpu, rss_after;
        long dropped;
    };
    long n = 0;
    auto window = [&] {
        const long dropped0 = udp_rcvbuf_errors();
        CpuMeter meter(host.pid());
        Window w{blast(s, rate, seconds, paths, n), meter.percent(), 0, 0};
        w.dropped = udp_rcvbuf_errors() - dropped0;
        std::this_thread::sleep_for(1s);
        w.rss_after = host.rss_mb();
        host.drain();
        return w;
    };
    const Window first = window();
    const Window second = window();

    // A last value to a known path reaches its key.
    s.send(message("/track/1/vol", 0.75f));
    bool last_shown = false;
    for (auto end = std::chrono::steady_clock::now() + 10s; !last_shown && std::chrono::steady_clock::now() < end;) {
        last_shown = host.keys("osc.num.track.1.vol")["osc.num.track.1.vol"] == "0.75";
        if (!last_shown) std::this_thread::sleep_for(100ms);
    }
    const auto keys = host.keys("osc.");
    std::cout << json{{"rate", rate},
                      {"seconds", seconds},
                      {"paths_sent_to", paths},
                      {"datagrams_sent", first.sent + second.sent},
                      {"host_cpu_percent_idle", idle},
                      {"host_cpu_percent_first_window", first.cpu},
                      {"host_cpu_percent_second_window", second.cpu},
                      {"kernel_dropped_first_window", first.dropped},
                      {"kernel_dropped_second_window", second.dropped},
                      {"rss_mb_start", rss_start},
                      {"rss_mb_after_first", first.rss_after},
                      {"rss_mb_after_second", second.rss_after},
                      {"osc_keys_held", keys.size()},
                      {"last_value_shown", last_shown}}
                     .dump()
              << "\n";
    return 0;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "osc_input_load";
    int rate = 20000, seconds = 5, paths = 2000;
    parse_options(argc, argv, "osc_input_load [--rate N] [--seconds S] [--paths P] [--bin PATH]",
                  {{"--rate", &rate}, {"--seconds", &seconds}, {"--paths", &paths}});
    return run(rate, seconds, paths);
}
