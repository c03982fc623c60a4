// Big-message load driver. It starts the real host (`run` with a temporary
// data folder and no engine), connects two surfaces over 127.0.0.1 and has
// both send one big message at the same moment, then prints one JSON line:
// the message size, the host's resident memory before, its peak (VmHWM) and
// after, and how long each answer took.
//
//   big_message_load [--mib M] [--kind values|label|text] [--bin PATH] [--trace MS]
//
// With --trace, the host's resident memory is read every MS milliseconds
// while the messages are handled and the readings that moved by 10 MB or
// more are printed on standard error, with the moments the answers came.
//
// Kinds: "values" is a deck_put whose deck carries an extra member holding
// an array of small numbers (a parsed form many times the text's size);
// "label" is a deck_put of one tile whose label is one long text; "text" is
// a request of a type no host answers carrying one long text (what reading
// a big message costs, without a deck to keep). Defaults: 60 MiB, values.
// It talks only to 127.0.0.1 and stops by itself.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
    std::cerr << "big_message_load: " << why << "\n";
    std::exit(1);
}

long status_kb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

std::string message(const std::string& kind, std::size_t bytes, int qid) {
    const std::string head = R"({"t":"deck_put","qid":)" + std::to_string(qid) + R"(,"deck":{"schema":2,"name":"Big",)";
    if (kind == "label") {
        std::string text(bytes, 'L');
        return head + R"("pages":[{"page_id":"main","name":"Main","kind":"custom","tiles":[{"id":"t","kind":"button","style":{"label":")" +
               text + R"("}}]}]}})";
    }
    if (kind == "text")
        return R"({"t":"big_text","qid":)" + std::to_string(qid) + R"(,"x":")" + std::string(bytes, 'T') + R"("})";
    std::string out = head + R"("pages":[],"x":[)";
    out.reserve(bytes + 64);
    while (out.size() < bytes) out += "0,";
    out += "0]}}";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = 60;
    std::string kind = "values", bin;
    long trace_ms = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--kind") kind = argv[i + 1];
        else if (a == "--bin") bin = argv[i + 1];
        else if (a == "--trace") trace_ms = std::strtol(argv[i + 1], nullptr, 10);
        else die("unknown option " + a);
    }
    if (kind != "values" && kind != "label" && kind != "text") die("unknown kind " + kind);
    if (!bin.empty()) setenv("MORVIK_SURFACE_BIN", bin.c_str(), 1);

    TempDir tmp;
    auto host = host_start(tmp.path(), "ws://127.0.0.1:" + std::to_string(unused_local_port()), "");
    if (host.port == 0) die("the host did not start: " + host.process->err());
    const int pid = host.process->pid();
    SurfaceClient a(host.port), b(host.port);
    a.next();  // hello
    b.next();
    const std::string ma = message(kind, mib << 20, 1), mb = message(kind, mib << 20, 2);
    const long before = status_kb(pid, "VmRSS");

    // The readings of --trace: milliseconds since the sends, and MB.
    std::vector<std::pair<double, double>> trace;
    std::atomic<bool> tracing{trace_ms > 0};
    const auto t0 = Clock::now();
    auto since = [&t0] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
    std::thread tracer([&] {
        while (tracing) {
            trace.emplace_back(since(), status_kb(pid, "VmRSS") / 1024.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(trace_ms));
        }
    });

    double took[2] = {0, 0};
    std::string answer[2];
    auto send = [&](SurfaceClient& c, const std::string& text, int i) {
        const auto start = Clock::now();
        c.send(text);
        for (;;) {
            auto f = c.next(std::chrono::seconds(300));
            if (!f) {
                answer[i] = "(no answer)";
                break;
            }
            auto j = json::parse(f->text, nullptr, false);
            if (j.is_object() && (j.value("t", "") == "error" || j.contains("re"))) {
                answer[i] = j.value("t", "?") + (j.contains("error") ? ": " + j["error"].get<std::string>() : "");
                break;
            }
        }
        took[i] = std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::thread ta([&] { send(a, ma, 0); });
    std::thread tb([&] { send(b, mb, 1); });
    ta.join();
    tb.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tracing = false;
    tracer.join();
    if (trace_ms > 0) {
        double shown = -1e9;
        for (const auto& [ms, mb] : trace)
            if (std::abs(mb - shown) >= 10) {
                std::cerr << "trace " << static_cast<long>(ms) << " ms " << static_cast<long>(mb) << " MB\n";
                shown = mb;
            }
        for (int i = 0; i < 2; ++i)
            std::cerr << "trace answer " << i << " at " << static_cast<long>(took[i] * 1000) << " ms\n";
    }
    json out = {{"kind", kind},
                {"message_mib", mib},
                {"rss_before_mb", before / 1024.0},
                {"rss_peak_mb", status_kb(pid, "VmHWM") / 1024.0},
                {"rss_after_mb", status_kb(pid, "VmRSS") / 1024.0},
                {"answers", {answer[0], answer[1]}},
                {"seconds", {took[0], took[1]}}};
    std::cout << out.dump() << "\n";
    host.process->signal(SIGINT);
    host.process->finish();
    return 0;
}
