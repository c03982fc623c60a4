// Name lookup load driver: the real host resolving names inside namespaces
// of its own (loopback only, its own /etc/hosts and /etc/resolv.conf mounted
// over the machine's), where name servers on 127.0.0.1:53 and 127.0.0.2:53
// answer only what the driver gives them. One JSON line:
//  - "hosts": a 1.5 MiB ad-block hosts file ending with the user's own
//    "pinned.test" (the name server says another address, where nothing
//    listens) and "quiet.test" (the name server never answers), both at the
//    driver's web server: what the host shows for a web value at each, and
//    when (ms after it listened);
//  - "resolv": per option set ("timeout:5 attempts:2", "timeout:10
//    attempts:3"), a web value at "svc.test" read every 10 s, the old name
//    server never answering; 1 s after the host listened resolv.conf names a
//    working server: when that server is first asked and when the value
//    shows (s after the host listened);
//  - "local": web values at 20 ".local" names nobody answers, read every 5 s,
//    and one at "on.local", which the name server answers: when it first
//    shows (ms after the host listened), and the lines its reads failing
//    logged in the 30 s after;
//  - "servers": per option set, two name servers that never answer before
//    one that does: when a web value at a name the third answers shows (s
//    after the host listened), beside the time `getent ahosts` takes;
//  - "orders": per "hosts:" line of nsswitch.conf, web values at a name of
//    the hosts file that the name server gives another address (where
//    nothing listens), a name only the name server gives, a name only the
//    hosts file gives and a name nobody gives: what the host shows for
//    each, beside what `getent ahosts` answers;
//  - "stop": --stops runs (default 5) of a host with 100 ".local" web values
//    waiting on the system's name service (every one of them in a call):
//    the time from Ctrl-C to its end, its status, and whether it logged
//    "ending anyway".
//
//   name_lookup_load [--stops N] [--bin PATH]
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "support/fake_engine.hpp"
#include "support/net_namespace.hpp"
#include "support/peers/calendar_feed.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kInside = "MORVIK_NAME_LOOKUP_LOAD_INSIDE";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string deck_of(const std::vector<std::string>& urls, int every) {
    std::string values, tiles;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        values += fmt::format(R"({}{{"id":"wv_{}","url":"{}","path":"temp.c","every":{}}})", i > 0 ? "," : "", i,
                              urls[i], every);
        tiles += fmt::format(R"({}{{"id":"t{}","cells":{{"up":[{},{},1,1]}},"kind":"button","label_from":"web.wv_{}"}})",
                             i > 0 ? "," : "", i, i % 8, i / 8, i);
    }
    return R"({"schema":2,"name":"D","web_values":[)" + values +
           R"(],"pages":[{"page_id":"main","name":"Main","kind":"custom","tiles":[)" + tiles + "]}]}";
}

std::string shown(const test::HostUnderTest& host, const std::string& key) {
    std::string out =
        test::run_process({test::surface_bin(), "state", key, "--host", "127.0.0.1:" + std::to_string(host.port)}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void resolv_write(const std::string& server, const std::string& options) {
    std::ofstream("/etc/resolv.conf", std::ios::trunc) << "nameserver " << server << "\noptions " << options << "\n";
}

json hosts_run() {
    resolv_write("127.0.0.1", "timeout:5 attempts:2");
    test::AnsweringNameServer names(std::map<std::string, std::string>{{"pinned.test", "127.0.0.12"}});
    if (!names.listening()) die("no name server on 127.0.0.1:53");
    TempDir tmp;
    FakeEngine engine;
    test::CalendarServer server([](const std::string&) { return test::http_answer(200, R"({"temp":{"c":21.5}})"); });
    auto host = test::host_start(tmp.path(), engine.url(),
                                 deck_of({fmt::format("http://pinned.test:{}/json", server.port()),
                                          fmt::format("http://quiet.test:{}/json", server.port())},
                                         10));
    if (host.port == 0) die("the host did not start: " + host.process->err());
    const auto t0 = Clock::now();
    json out;
    for (const auto& [key, name] : {std::pair{"web.wv_0", "pinned.test"}, std::pair{"web.wv_1", "quiet.test"}}) {
        std::string seen;
        double at = -1;
        while (ms_since(t0) < 20'000) {
            seen = shown(host, key);
            if (seen.find("21.5") != std::string::npos) {
                at = ms_since(t0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        out[name] = {{"shown", seen}, {"ms", at}};
    }
    out["name_server_questions"] = names.questions();
    host.process->signal(SIGINT);
    host.process->finish(10s);
    return out;
}

json resolv_run(const std::string& options) {
    resolv_write("127.0.0.1", options);
    test::SilentNameServer old_server;
    test::AnsweringNameServer new_server(std::map<std::string, std::string>{{"svc.test", "127.0.0.1"}}, "127.0.0.2");
    if (!old_server.listening() || !new_server.listening()) die("no name servers on 127.0.0.1/2:53");
    TempDir tmp;
    FakeEngine engine;
    test::CalendarServer server([](const std::string&) { return test::http_answer(200, R"({"temp":{"c":21.5}})"); });
    auto host =
        test::host_start(tmp.path(), engine.url(), deck_of({fmt::format("http://svc.test:{}/json", server.port())}, 10));
    if (host.port == 0) die("the host did not start: " + host.process->err());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(1s);
    resolv_write("127.0.0.2", options);
    double asked = -1, value = -1;
    while (ms_since(t0) < 100'000 && (asked < 0 || value < 0)) {
        if (asked < 0 && new_server.questions() > 0) asked = ms_since(t0) / 1000;
        if (value < 0 && shown(host, "web.wv_0").find("21.5") != std::string::npos) value = ms_since(t0) / 1000;
        std::this_thread::sleep_for(20ms);
    }
    host.process->signal(SIGINT);
    host.process->finish(10s);
    return json{{"options", options}, {"new_server_first_asked_s", asked}, {"value_shown_s", value}};
}

// The first address `getent ahosts` gives `name` ("none" when it gives
// none), and how long it took, in seconds.
std::pair<std::string, double> getent_first(const std::string& name) {
    const auto t0 = Clock::now();
    test::ProcessResult r = test::run_process({"/usr/bin/getent", "ahosts", name}, 60s);
    const double took = ms_since(t0) / 1000;
    if (r.status != 0 || r.out.empty()) return {"none", took};
    return {r.out.substr(0, r.out.find_first_of(" \t\n")), took};
}

json local_run() {
    resolv_write("127.0.0.1", "timeout:5 attempts:2");
    test::AnsweringNameServer names(std::map<std::string, std::string>{{"on.local", "127.0.0.1"}});
    if (!names.listening()) die("no name server on 127.0.0.1:53");
    TempDir tmp;
    FakeEngine engine;
    test::CalendarServer server([](const std::string&) { return test::http_answer(200, R"({"temp":{"c":21.5}})"); });
    std::vector<std::string> urls;
    for (int i = 0; i < 20; ++i) urls.push_back(fmt::format("http://off{}.local/v", i));
    urls.push_back(fmt::format("http://on.local:{}/json", server.port()));
    auto host = test::host_start(tmp.path(), engine.url(), deck_of(urls, 5));
    if (host.port == 0) die("the host did not start: " + host.process->err());
    const auto t0 = Clock::now();
    double first = -1;
    while (ms_since(t0) < 60'000 && first < 0) {
        if (shown(host, "web.wv_20").find("21.5") != std::string::npos) first = ms_since(t0);
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(30s);
    int failed = 0;
    std::string log = host.process->err();
    for (std::size_t at = 0; (at = log.find("could not reach on.local", at)) != std::string::npos; ++at) ++failed;
    const auto getent = getent_first("on.local");
    host.process->signal(SIGINT);
    host.process->finish(10s);
    return json{{"on_local_first_shown_ms", first},
                {"on_local_failures_logged_in_30s_after", failed},
                {"getent_s", getent.second}};
}

json servers_run(const std::string& options) {
    std::ofstream("/etc/resolv.conf", std::ios::trunc)
        << "nameserver 127.0.0.2\nnameserver 127.0.0.3\nnameserver 127.0.0.1\n"
        << (options.empty() ? "" : "options " + options + "\n");
    test::AnsweringNameServer dead1(std::map<std::string, std::string>{}, "127.0.0.2");
    test::AnsweringNameServer dead2(std::map<std::string, std::string>{}, "127.0.0.3");
    test::AnsweringNameServer live(std::map<std::string, std::string>{{"live.test", "127.0.0.1"}});
    if (!dead1.listening() || !dead2.listening() || !live.listening()) die("no name servers on 127.0.0.1-3:53");
    const auto getent = getent_first("live.test");
    TempDir tmp;
    FakeEngine engine;
    test::CalendarServer server([](const std::string&) { return test::http_answer(200, R"({"temp":{"c":21.5}})"); });
    auto host =
        test::host_start(tmp.path(), engine.url(), deck_of({fmt::format("http://live.test:{}/json", server.port())}, 10));
    if (host.port == 0) die("the host did not start: " + host.process->err());
    const auto t0 = Clock::now();
    double value = -1;
    while (ms_since(t0) < 40'000 && value < 0) {
        if (shown(host, "web.wv_0").find("21.5") != std::string::npos) value = ms_since(t0) / 1000;
        std::this_thread::sleep_for(20ms);
    }
    host.process->signal(SIGINT);
    host.process->finish(10s);
    return json{{"options", options.empty() ? "defaults" : options},
                {"value_shown_s", value},
                {"getent_s", getent.second},
                {"getent", getent.first}};
}

json orders_run() {
    resolv_write("127.0.0.1", "timeout:5 attempts:2");
    // The hosts file gives pinned.test and quiet.test 127.0.0.1.
    test::AnsweringNameServer names(std::map<std::string, std::string>{
        {"pinned.test", "127.0.0.12"}, {"dnsonly.test", "127.0.0.1"}, {"quiet.test", ""}, {"nowhere.test", ""}});
    if (!names.listening()) die("no name server on 127.0.0.1:53");
    test::CalendarServer server([](const std::string&) { return test::http_answer(200, R"({"temp":{"c":21.5}})"); });
    const std::vector<std::string> hosts{"pinned.test", "dnsonly.test", "quiet.test", "nowhere.test"};
    json out = json::array();
    for (const char* order : {"files dns", "dns files", "dns", "files"}) {
        std::ofstream("/etc/nsswitch.conf", std::ios::trunc) << "hosts: " << order << "\n";
        std::vector<std::string> urls;
        for (const auto& h : hosts) urls.push_back(fmt::format("http://{}:{}/json", h, server.port()));
        TempDir tmp;
        FakeEngine engine;
        auto host = test::host_start(tmp.path(), engine.url(), deck_of(urls, 10));
        if (host.port == 0) die("the host did not start: " + host.process->err());
        std::this_thread::sleep_for(3s);
        json answers;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            const std::string key = fmt::format("web.wv_{}", i);
            const std::string seen = shown(host, key);
            std::string why;
            const std::string log = host.process->err();
            if (const auto at = log.find("could not reach " + hosts[i]); at != std::string::npos)
                why = log.substr(at, log.find('\n', at) - at);
            answers[hosts[i]] = {{"shown", seen}, {"log", why}, {"getent", getent_first(hosts[i]).first}};
        }
        host.process->signal(SIGINT);
        host.process->finish(10s);
        out.push_back({{"hosts", order}, {"answers", answers}});
    }
    std::ofstream("/etc/nsswitch.conf", std::ios::trunc) << "hosts: files dns\n";
    return out;
}

json stop_run(int stops) {
    resolv_write("127.0.0.1", "timeout:15 attempts:1");
    test::SilentNameServer names;
    if (!names.listening()) die("no name server on 127.0.0.1:53");
    std::vector<std::string> urls;
    for (int i = 0; i < 100; ++i) urls.push_back(fmt::format("http://box{}.local/v", i));
    std::vector<double> ends;
    int exit0 = 0, ending_anyway = 0;
    for (int i = 0; i < stops; ++i) {
        TempDir tmp;
        FakeEngine engine;
        auto host = test::host_start(tmp.path(), engine.url(), deck_of(urls, 60));
        if (host.port == 0) die("the host did not start: " + host.process->err());
        const auto t0 = Clock::now();
        while (test::threads_named(host.process->pid(), "name lookup") < 100 && ms_since(t0) < 10'000)
            std::this_thread::sleep_for(20ms);
        if (test::threads_named(host.process->pid(), "name lookup") < 100)
            die("the .local names are not being looked up");
        const auto stop = Clock::now();
        host.process->signal(SIGINT);
        test::ProcessResult end = host.process->finish(10s);
        ends.push_back(ms_since(stop));
        if (end.status == 0) ++exit0;
        if (end.err.find("ending anyway") != std::string::npos) ++ending_anyway;
    }
    std::sort(ends.begin(), ends.end());
    return json{{"stops", stops},
                {"exit_0", exit0},
                {"ending_anyway", ending_anyway},
                {"median_ms", ends[ends.size() / 2]},
                {"slowest_ms", ends.back()}};
}

int inside(int stops) {
    json out;
    out["hosts"] = hosts_run();
    out["resolv"] = json::array({resolv_run("timeout:5 attempts:2"), resolv_run("timeout:10 attempts:3")});
    out["local"] = local_run();
    out["servers"] = json::array({servers_run("timeout:2 attempts:2"), servers_run("timeout:3 attempts:2"),
                                  servers_run(""), servers_run("timeout:4 attempts:1")});
    out["orders"] = orders_run();
    out["stop"] = stop_run(stops);
    std::cout << out.dump() << std::endl;
    return 0;
}

int outside(char* self, int stops) {
    TempDir tmp;
    const auto conf = tmp.path() / "resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.1\n";
    const auto hosts = tmp.path() / "hosts";
    {
        std::ofstream out(hosts);
        out << std::ifstream("/etc/hosts").rdbuf() << "\n";
        for (int i = 0; i < 55'000; ++i) out << "0.0.0.0 ad" << i << ".tracker.example\n";
        out << "127.0.0.1 pinned.test quiet.test\n";
    }
    const auto nsswitch = tmp.path() / "nsswitch.conf";
    std::ofstream(nsswitch) << "hosts: files dns\n";
    const std::string script = fmt::format(
        "ip link set lo up && mount --bind {} /etc/resolv.conf && mount --bind {} /etc/hosts && mount --bind {} "
        "/etc/nsswitch.conf && exec env {}=1 MORVIK_SURFACE_BIN='{}' \"$0\" --stops {}",
        conf.string(), hosts.string(), nsswitch.string(), kInside, test::surface_bin(), stops);
    test::ProcessResult r = test::run_process({"/usr/bin/unshare", "-rnm", "sh", "-c", script, self}, 600s);
    std::cout << r.out;
    if (r.status != 0) std::cerr << r.err;
    return r.status == 0 ? 0 : 1;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "name_lookup_load";
    int stops = 5;
    parse_options(argc, argv, "name_lookup_load [--stops N] [--bin PATH]", {{"--stops", &stops}});
    if (stops < 1) die("--stops needs at least 1");
    if (std::getenv(kInside)) return inside(stops);
    return outside(argv[0], stops);
}
