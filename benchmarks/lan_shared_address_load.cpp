// lan_shared_address_load: paired phones over TLS that reach the host from
// one address, as they do when the host runs in a virtual machine or a
// container behind a forwarded port. Two figures, each beside its control:
//
// - rounds of six paired phones connecting at once, all from one address and
//   each from an address of its own: how many registered on their first try;
// - a paired phone's visits (a new connection each) beside a device that
//   holds 4 idle connections and opens each again as fast as the host closes
//   it, the device on the phone's own address and on another: how many of
//   the visits registered.
//
// `--hello-delay MS` holds each phone's TLS hello back after its connection
// opens (a Wi-Fi link that lost the first packet); 0 by default.
//
//   lan_shared_address_load [--rounds N] [--visits N] [--hello-delay MS] [--bin PATH]
//
// Prints one JSON line.
#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "core/json.hpp"
#include "load_driver.hpp"
#include "support/idle_crowd.hpp"
#include "support/phone_client.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// One visit from `from`: true when the session answered the register.
bool visit(std::uint16_t port, const PhoneCert& cert, const std::string& from, std::chrono::milliseconds hello_delay) {
    PhoneClient phone(cert);
    phone.delay_hello(hello_delay);
    if (!phone.connect(port, true, "127.0.0.1", from) || !phone.next()) return false;
    if (!phone.send(Json{{"t", "register"}, {"caps", {{"pages", 1}}}})) return false;
    auto answer = phone.next();
    return answer && answer->is_object() && answer->value("code", "") != "not_paired";
}

// Phones connecting at once, phone i from `from[i]`; how many registered.
int round_at_once(std::uint16_t port, const std::vector<PhoneCert>& phones, const std::vector<std::string>& from,
                  std::chrono::milliseconds hello_delay) {
    std::atomic<int> served{0};
    std::latch ready(static_cast<std::ptrdiff_t>(phones.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < phones.size(); ++i)
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            if (visit(port, phones[i], from[i], hello_delay)) ++served;
        });
    for (auto& t : threads) t.join();
    return served.load();
}

}  // namespace

int main(int argc, char** argv) {
    load::driver_name() = "lan_shared_address_load";
    int rounds = 3, visits = 10, hello_delay_ms = 0;
    load::parse_options(argc, argv, "lan_shared_address_load [--rounds N] [--visits N] [--hello-delay MS] [--bin PATH]",
                        {{"--rounds", &rounds}, {"--visits", &visits}, {"--hello-delay", &hello_delay_ms}});
    const std::chrono::milliseconds hello_delay(hello_delay_ms);

    TempDir tmp;
    std::vector<PhoneCert> phones;
    Json paired = Json::object();
    for (int i = 0; i < 6; ++i) {
        phones.push_back(phone_cert_new());
        paired[phones.back().fingerprint] = {{"nickname", "Phone " + std::to_string(i + 1)}, {"paired_at", "unix:1"}};
    }
    std::filesystem::create_directories(tmp.path() / "data");
    std::ofstream(tmp.path() / "data" / "surfaces.json") << paired.dump();
    load::LanLoadHost lan(tmp.path());
    RunningProcess& host = lan.process();
    const std::uint16_t port = lan.port();

    const std::vector<std::string> one_address(phones.size(), "127.0.0.1");
    std::vector<std::string> six_addresses;
    for (std::size_t i = 0; i < phones.size(); ++i) six_addresses.push_back("127.0.0." + std::to_string(21 + i));
    Json at_once = {{"phones", phones.size()}, {"one_address", Json::array()}, {"six_addresses", Json::array()}};
    for (int r = 0; r < rounds; ++r) {
        at_once["one_address"].push_back(round_at_once(port, phones, one_address, hello_delay));
        host.err();  // keep the host's log pipe drained
        at_once["six_addresses"].push_back(round_at_once(port, phones, six_addresses, hello_delay));
        host.err();
    }

    Json beside_device = {{"visits", visits}, {"device_connections", 4}};
    for (const auto& [name, device_address] :
         std::vector<std::pair<std::string, std::string>>{{"same_address", "127.0.0.1"}, {"other_address", "127.0.0.30"}}) {
        IdleCrowd device(port, {device_address}, 4);
        if (!device.all_connected(std::chrono::seconds(10))) load::die(name + ": the device could not connect");
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the device settles in the host's room
        const long closed0 = device.closed_by_host();
        int served = 0;
        for (int v = 0; v < visits; ++v) {
            if (visit(port, phones[0], "127.0.0.1", hello_delay)) ++served;
            host.err();
        }
        beside_device[name] = {{"registered", served}, {"device_closed_by_host", device.closed_by_host() - closed0}};
    }
    host.signal(SIGINT);
    (void)host.finish();
    std::cout << Json{{"driver", "lan_shared_address_load"},
                      {"hello_delay_ms", hello_delay_ms},
                      {"at_once", at_once},
                      {"beside_device", beside_device}}
                     .dump()
              << "\n";
    return 0;
}
