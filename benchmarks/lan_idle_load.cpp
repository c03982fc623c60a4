// lan_idle_load: a paired phone registering over TLS while devices on the
// network hold idle connections to the LAN port, opening each one again as
// the host closes it: none (the control), one address holding 50, and ten
// addresses holding 5 each. For each crowd, N visits of the phone one after
// another (a new connection each: TLS, hello, register, the session's first
// answer), timed from the connect to that answer.
//
//   lan_idle_load [--visits N] [--bin PATH]
//
// Prints one JSON line: per crowd, the visits served (in all and within a
// second), their p50 and slowest time, how often the crowd's connections
// were closed by the host, and the host's CPU over the visits.
#include <algorithm>
#include <csignal>
#include <fstream>

#include "core/json.hpp"
#include "load_driver.hpp"
#include "support/idle_crowd.hpp"
#include "support/phone_client.hpp"

using namespace morvik;
using namespace morvik::test;
using Clock = std::chrono::steady_clock;

namespace {

struct Crowd {
    std::string name;
    std::vector<std::string> addresses;
    int each;
};

// One visit: true when the session answered the register (not "not_paired"),
// with its time in milliseconds.
std::pair<bool, double> visit(std::uint16_t port, const PhoneCert& cert) {
    const auto t0 = Clock::now();
    PhoneClient phone(cert);
    bool ok = phone.connect(port);
    std::optional<Json> answer;
    if (ok && phone.next() && phone.send(Json{{"t", "register"}, {"caps", {{"pages", 1}}}})) answer = phone.next();
    ok = answer && answer->is_object() && answer->value("code", "") != "not_paired";
    return {ok, std::chrono::duration<double, std::milli>(Clock::now() - t0).count()};
}

}  // namespace

int main(int argc, char** argv) {
    load::driver_name() = "lan_idle_load";
    int visits = 15;
    load::parse_options(argc, argv, "lan_idle_load [--visits N] [--bin PATH]", {{"--visits", &visits}});

    TempDir tmp;
    const PhoneCert phone = phone_cert_new();
    std::filesystem::create_directories(tmp.path() / "data");
    std::ofstream(tmp.path() / "data" / "surfaces.json")
        << Json{{phone.fingerprint, {{"nickname", "Phone"}, {"paired_at", "unix:1"}}}}.dump();
    load::LanLoadHost lan(tmp.path());
    RunningProcess& host = lan.process();
    const std::uint16_t port = lan.port();

    std::vector<std::string> ten;
    for (int i = 2; i <= 11; ++i) ten.push_back("127.0.0." + std::to_string(i));
    const std::vector<Crowd> crowds = {{"none", {}, 0}, {"one_address_50", {"127.0.0.2"}, 50}, {"ten_addresses_5", ten, 5}};
    Json out = {{"driver", "lan_idle_load"}, {"visits", visits}};
    for (const auto& c : crowds) {
        IdleCrowd crowd(port, c.addresses, c.each);
        if (!crowd.all_connected(std::chrono::seconds(10))) load::die(c.name + ": the crowd could not connect");
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the crowd settles in the host's room
        load::CpuMeter cpu(host.pid());
        const long closed0 = crowd.closed_by_host();
        std::vector<double> times;
        int served = 0, within_1s = 0;
        for (int v = 0; v < visits; ++v) {
            auto [ok, ms] = visit(port, phone);
            if (ok) {
                ++served;
                if (ms <= 1000) ++within_1s;
                times.push_back(ms);
            }
            host.err();  // keep the host's log pipe drained
        }
        std::sort(times.begin(), times.end());
        Json r = {{"served", served},
                  {"served_within_1s", within_1s},
                  {"p50_ms", times.empty() ? -1.0 : times[times.size() / 2]},
                  {"max_ms", times.empty() ? -1.0 : times.back()},
                  {"crowd_closed_by_host", crowd.closed_by_host() - closed0},
                  {"host_cpu_percent", cpu.percent()}};
        out[c.name] = r;
    }
    host.signal(SIGINT);
    (void)host.finish();
    std::cout << out.dump() << "\n";
    return 0;
}
