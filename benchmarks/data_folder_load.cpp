// Load driver for the data folder's ownership and its seen marker, with the
// real host on temporary data folders. Prints one JSON line.
//
//   data_folder_load --moved
//       Host A runs on DATA; DATA is moved to DATA.moved; host B starts on a
//       new DATA, saves "B's deck" from the Bench and a press sets var.b=1;
//       then A saves "A's deck v2" and a press of A sets var.a. Gives A's
//       answers and the log lines A wrote after the move, what each folder
//       holds, and what a next start on each folder reads (the open deck's
//       name and the saved values).
//   data_folder_load --marker-gib N [--starts K]
//       morvik.json a sparse file of N GiB (default 1) that cannot be moved
//       aside (immutable: the driver runs as root); K starts (default 3),
//       each timed from the program's start to its listening line, with its
//       peak memory (VmHWM) at that moment; the marker's size after the runs.
//   data_folder_load --dangling-current
//       Two decks and decks/current a link to a file that is not there (a
//       deck on a disk not mounted): whether the host listens, its [deck]
//       lines, and the answer to a Bench save of a third deck.
//   data_folder_load --backups-link N
//       "backups" a link to a folder elsewhere; N Bench saves of one deck:
//       the backups the linked folder keeps, and the log lines on pruning.
//   data_folder_load --through-link
//       The data folder given as CURRENT/../data with CURRENT a link to
//       releases/v1: whether the host listens, its [host] lines, a Bench
//       save's answer and where the deck file landed.
//
// The binary is MORVIK_SURFACE_BIN, else "morvik-surface" beside this program.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "support/surface_client.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string dead_engine() { return "ws://127.0.0.1:" + std::to_string(test::unused_local_port()); }

// A deck "show" whose one button "t" sets `var` to 1.
json one_button_deck(const std::string& name, const std::string& var) {
    json action = {{"action", "var.set"}, {"settings", {{"name", var}, {"value", 1}}}};
    json tile = {{"id", "t"}, {"kind", "button"}, {"triggers", {{"down", json::array({action})}}}};
    json page = {{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", json::array({tile})}};
    return {{"schema", 2}, {"deck_id", "show"}, {"name", name}, {"pages", json::array({page})}};
}

// One Bench request on a fresh connection and its answer.
json bench_ask(std::uint16_t port, json request) {
    test::SurfaceClient c(port);
    (void)c.next();  // hello
    request["qid"] = 1;
    c.send(request.dump());
    for (auto until = Clock::now() + 20s; Clock::now() < until;) {
        auto f = c.next(10s);
        if (!f) break;
        json reply = json::parse(f->text, nullptr, false);
        if (reply.is_object() && reply.value("re", json()) == 1) return reply;
    }
    return "(no answer)";
}

json press(std::uint16_t port) {
    auto r = test::run_process({test::surface_bin(), "press", "t", "--host", "127.0.0.1:" + std::to_string(port)}, 20s);
    return {{"status", r.status}, {"out", r.out}, {"err", r.err}};
}

json listing(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        out.push_back(fs::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The lines of `log` holding any of `words`.
json lines_with(const std::string& log, std::initializer_list<std::string_view> words) {
    json out = json::array();
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (std::any_of(words.begin(), words.end(), [&](std::string_view w) { return line.find(w) != std::string::npos; }))
            out.push_back(line);
    return out;
}

// The host started with its data folder given as `given` (its other
// folders in `home`), and its surface port: 0 when it did not listen within
// 20 s.
struct Started {
    std::unique_ptr<test::RunningProcess> process;
    std::uint16_t port = 0;
};
Started try_start(const fs::path& home, const std::string& given) {
    auto args = test::host_run_args(home, dead_engine());
    *std::find(args.begin(), args.end(), (home / "data").string()) = given;
    Started s{std::make_unique<test::RunningProcess>(args, test::host_run_env(home))};
    const std::string said = "[host] listening on ws://127.0.0.1:";
    if (s.process->wait_for_err(said, 20s)) {
        const std::string err = s.process->err();
        s.port = static_cast<std::uint16_t>(std::stoi(err.substr(err.find(said) + said.size())));
    }
    return s;
}
Started start_on(const fs::path& home, const fs::path& data) {
    Started s = try_start(home, data.string());
    if (s.port == 0) die("the host did not listen on " + data.string() + ": " + s.process->err());
    return s;
}

// What a next start on the data folder `data` reads (as the same user, whose
// other folders are in `home`): its open deck's name and its saved values.
json next_start(const fs::path& home, const fs::path& data) {
    Started host = start_on(home, data);
    json out;
    const json got = bench_ask(host.port, {{"t", "deck_get"}});
    out["deck"] = got.contains("deck") && got["deck"].is_object() ? got["deck"].value("name", json()) : got;
    out["values"] =
        test::run_process({test::surface_bin(), "state", "var.", "--host", "127.0.0.1:" + std::to_string(host.port)}, 20s)
            .out;
    out["log"] = lines_with(host.process->err(), {"[values]", "[deck]", "[vault]", "another PC"});
    host.process->signal(SIGINT);
    (void)host.process->finish(20s);
    return out;
}

json moved_case() {
    // Both hosts run as one user: the same folders but the data folder.
    TempDir home;
    const fs::path data = home.path() / "data";
    const fs::path moved = home.path() / "data.moved";
    fs::create_directory(data);
    Started a = start_on(home.path(), data);
    json out;
    const json first = bench_ask(a.port, {{"t", "deck_put"}, {"deck", one_button_deck("A's deck", "a")}});
    if (first.value("t", "") != "deck_saved") die("A's first save: " + first.dump());

    fs::rename(data, moved);
    const size_t a_log_from = a.process->err().size();
    // B on a new folder at DATA's path.
    fs::create_directory(data);
    Started b = start_on(home.path(), data);
    out["b_save"] = bench_ask(b.port, {{"t", "deck_put"}, {"deck", one_button_deck("B's deck", "b")}}).value("t", json());
    out["b_press"] = press(b.port);
    for (auto until = Clock::now() + 20s; !fs::exists(data / "values.json") && Clock::now() < until;)
        std::this_thread::sleep_for(20ms);

    out["a_save"] = bench_ask(a.port, {{"t", "deck_put"},
                                       {"deck", one_button_deck("A's deck v2", "a")},
                                       {"base_rev", first["rev"]}});
    out["a_press"] = press(a.port);
    std::this_thread::sleep_for(3s);  // the values saver looks each second
    a.process->signal(SIGINT);
    out["a_exit"] = a.process->finish(20s).status;
    b.process->signal(SIGINT);
    out["b_exit"] = b.process->finish(20s).status;
    out["a_log_after_move"] = lines_with(a.process->err().substr(a_log_from), {"[host]", "[values]", "[deck]", "[bench]"});
    out["data"] = {{"files", listing(data)}, {"next_start", next_start(home.path(), data)}};
    out["data_moved"] = {{"files", listing(moved)}, {"next_start", next_start(home.path(), moved)}};
    return out;
}

json stop_and_say(Started& t, json out, std::initializer_list<std::string_view> words) {
    out["listened"] = t.port != 0;
    if (t.port != 0) t.process->signal(SIGINT);
    auto end = t.process->finish(20s);
    out["exit"] = end.status;
    out["log"] = lines_with(end.err, words);
    return out;
}

json dangling_current_case() {
    TempDir home;
    const fs::path decks = home.path() / "data" / "decks";
    fs::create_directories(decks);
    for (const std::string name : {"A's deck", "B's deck"}) {
        json deck = one_button_deck(name, "a");
        deck["deck_id"] = name == "A's deck" ? "dk_aaaaaaaaaaaa" : "dk_bbbbbbbbbbbb";
        std::ofstream(decks / (deck["deck_id"].get<std::string>() + ".json")) << deck.dump();
    }
    fs::create_symlink("/media/usb-not-mounted/decks/current", decks / "current");
    Started host = try_start(home.path(), (home.path() / "data").string());
    json out;
    if (host.port != 0) {
        json deck = one_button_deck("C's deck", "c");
        deck["deck_id"] = "dk_cccccccccccc";
        out["save"] = bench_ask(host.port, {{"t", "deck_put"}, {"deck", deck}});
    }
    out = stop_and_say(host, std::move(out), {"[deck]", "Error"});
    out["current_after"] = fs::is_symlink(decks / "current") ? "the same link" : "replaced";
    return out;
}

json backups_link_case(int saves) {
    TempDir home;
    const fs::path kept = home.path() / "other-disk" / "deck-backups";
    fs::create_directories(kept);
    fs::create_directories(home.path() / "data");
    fs::create_directory_symlink(kept, home.path() / "data" / "backups");
    Started host = try_start(home.path(), (home.path() / "data").string());
    if (host.port == 0) die("the host did not listen: " + host.process->err());
    json out;
    std::string rev;
    int saved = 0;
    for (int i = 0; i < saves; ++i) {
        json request = {{"t", "deck_put"}, {"deck", one_button_deck("v" + std::to_string(i), "a")}};
        if (!rev.empty()) request["base_rev"] = rev;
        json reply = bench_ask(host.port, request);
        if (reply.value("t", "") != "deck_saved") die("save " + std::to_string(i) + ": " + reply.dump());
        rev = reply.value("rev", "");
        ++saved;
    }
    out["saves"] = saved;
    // One folder per backup: its files are not backups of their own.
    std::size_t backups = 0;
    std::error_code ec;
    for (fs::directory_iterator it(kept, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++backups;
    out["backups_kept"] = backups;
    return stop_and_say(host, std::move(out), {"pruned", "[deck]"});
}

json through_link_case() {
    TempDir home;
    const fs::path releases = home.path() / "releases";
    fs::create_directories(releases / "v1");
    fs::create_directories(releases / "data");
    fs::create_directory_symlink("releases/v1", home.path() / "CURRENT");
    const std::string given = (home.path() / "CURRENT" / ".." / "data").string();
    Started host = try_start(home.path(), given);
    json out = {{"data_dir", given}};
    if (host.port != 0)
        out["save"] = bench_ask(host.port, {{"t", "deck_put"}, {"deck", one_button_deck("Show", "a")}}).value("t", json());
    out = stop_and_say(host, std::move(out), {"[host]", "Error"});
    out["deck_in_releases_data"] = fs::exists(releases / "data" / "decks" / "show.json");
    out["text_path_made"] = fs::exists(home.path() / "data");
    return out;
}

// Sets or clears the immutable flag; false when the file system refuses.
bool immutable(const fs::path& p, bool on) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

json marker_case(int gib, int starts) {
    TempDir home;
    const fs::path data = home.path() / "data";
    fs::create_directories(data);
    const fs::path marker = data / "morvik.json";
    {
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(gib) << 30) != 0) die("cannot make the marker");
        ::close(fd);
    }
    if (!immutable(marker, true)) die("the marker cannot be made immutable here (root on ext4 is needed)");
    json out = {{"marker_bytes", fs::file_size(marker)}, {"starts", json::array()}};
    for (int i = 0; i < starts; ++i) {
        const auto t0 = Clock::now();
        test::RunningProcess host(test::host_run_args(home.path(), dead_engine()), test::host_run_env(home.path()));
        if (!host.wait_for_err("[host] listening on ws://127.0.0.1:", 60s)) {
            immutable(marker, false);
            die("the host did not listen: " + host.err());
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const double peak_mb = status_mb(host.pid(), "VmHWM");
        host.signal(SIGINT);
        const int status = host.finish(20s).status;
        out["starts"].push_back({{"listening_ms", ms}, {"peak_mb", peak_mb}, {"exit", status}});
        if (i == 0) out["log"] = lines_with(host.err(), {"morvik.json"});
    }
    out["marker_bytes_after"] = fs::file_size(marker);
    out["files_after"] = listing(data);
    immutable(marker, false);
    return out;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "data_folder_load";
    const std::string usage =
        "data_folder_load --moved | --marker-gib N [--starts K] | --dangling-current | --backups-link N | "
        "--through-link [--bin PATH]";
    bool moved = false, dangling = false, through = false;
    int gib = 0;
    int starts = 3;
    int link_saves = 0;
    parse_options(argc, argv, usage, {{"--marker-gib", &gib}, {"--starts", &starts}, {"--backups-link", &link_saves}},
                  {{"--moved", &moved}, {"--dangling-current", &dangling}, {"--through-link", &through}});
    if (int{moved} + int{gib > 0} + int{dangling} + int{through} + int{link_saves > 0} != 1) die("usage: " + usage);
    json out = moved         ? moved_case()
               : dangling    ? dangling_current_case()
               : through     ? through_link_case()
               : link_saves  ? backups_link_case(link_saves)
                             : marker_case(gib, starts);
    std::cout << out.dump() << std::endl;
    return 0;
}
