// `morvik-surface run --lan` as a user starts it: the LAN start-up lines,
// and phones on the LAN listener that are paired, removed or never paired.
#include <algorithm>
#include <csignal>
#include <latch>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "support/idle_crowd.hpp"
#include "support/phone_client.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// The lines of a standard error text that begin with one of `tags`, in order.
std::vector<std::string> tagged_lines(const std::string& err, std::vector<std::string> tags) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        std::string line = err.substr(start, end - start);
        for (const auto& t : tags)
            if (line.starts_with(t)) out.push_back(line);
        start = end + 1;
    }
    return out;
}

std::string after(const std::string& err, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(pattern))) return "";
    return m[1];
}

class LanE2e : public testing::Test {
protected:
    std::filesystem::path data() const { return tmp.path() / "data"; }
    std::vector<std::string> args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a{surface_bin(),  "run",         "--engine",
                                   "ws://127.0.0.1:" + std::to_string(closed_local_port()),
                                   "--listen",     "127.0.0.1:0", "--window",
                                   "127.0.0.1:0",  "--data-dir",  data().string(),
                                   "--window-dir", (tmp.path() / "window").string()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::vector<std::string> env() const { return {"XDG_STATE_HOME=" + (tmp.path() / "state").string()}; }
    std::vector<std::string> lan_args() const {
        return args({"--lan", "--no-mdns", "--lan-listen", "127.0.0.1:0", "--host-label", "  Studio PC\t"});
    }
    // Starts the host with --lan and waits for its LAN listener; its port.
    std::uint16_t start(RunningProcess& host) {
        EXPECT_TRUE(host.wait_for_err("[host] listening on ws://")) << host.err();
        std::string port = after(host.err(), R"(\[lan\] listening on 127\.0\.0\.1:([0-9]+) )");
        EXPECT_FALSE(port.empty()) << host.err();
        return port.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(port));
    }
    // A phone's visit: hello, register, the first answer. Its TLS hello
    // follows its connection after `hello_delay`.
    static std::optional<Json> visit(std::uint16_t port, const PhoneCert& cert,
                                     std::chrono::milliseconds hello_delay = {}) {
        PhoneClient phone(cert);
        phone.delay_hello(hello_delay);
        if (!phone.connect(port)) return std::nullopt;
        auto hello = phone.next();
        if (!hello) return std::nullopt;
        phone.send(Json{{"t", "register"}, {"caps", {{"pages", 1}}}});
        return phone.next();
    }

    // The PC's own window, registered on the loopback surface port so that
    // it hears pairing requests (a deck is in the store).
    std::unique_ptr<SurfaceClient> pc_window(RunningProcess& host) {
        const std::string port = after(host.err(), R"(listening on ws://127\.0\.0\.1:([0-9]+))");
        auto pc = std::make_unique<SurfaceClient>(static_cast<std::uint16_t>(std::stoi(port)));
        pc->drop_types({"patch", "meters", "keyframe", "hello", "registered", "pages"});
        pc->send(R"({"t":"register","caps":{"pages":1}})");
        return pc;
    }
    // The next frame from the window that answers `qid`, or whose "t" is
    // `type`, skipping the others.
    static std::optional<Json> window_reply(SurfaceClient& pc, std::optional<int> qid, const std::string& type = "") {
        for (auto f = pc.next(); f; f = pc.next()) {
            Json j = Json::parse(f->text, nullptr, false);
            if (qid ? j.value("re", -1) == *qid : j.value("t", "") == type) return j;
        }
        return std::nullopt;
    }
    static std::optional<Json> bench(SurfaceClient& pc, Json request) {
        static int qid = 100;
        request["qid"] = ++qid;
        pc.send(request.dump());
        return window_reply(pc, qid);
    }
    // Pairs `phone` through the window's Bench; the phone stays on as a surface.
    static void pair(SurfaceClient& pc, PhoneClient& phone, std::uint16_t lan_port, const std::string& nickname) {
        auto info = bench(pc, Json{{"t", "pair_begin"}});
        ASSERT_TRUE(info && info->contains("nonce"));
        ASSERT_TRUE(phone.pair(lan_port, (*info)["nonce"], nickname));
        ASSERT_TRUE(window_reply(pc, std::nullopt, "pair_request"));
        auto decided = bench(pc, Json{{"t", "pair_decide"}, {"fp", phone.cert().fingerprint}, {"allow", true}});
        ASSERT_TRUE(decided);
        EXPECT_EQ((*decided)["t"], "pair_decided") << decided->dump();
        auto result = phone.next();
        ASSERT_TRUE(result);
        EXPECT_EQ((*result)["ok"], true) << result->dump();
    }
    // The list as a user saves it by hand; `head` goes before the JSON (an
    // editor's byte order mark).
    void write_paired(const std::vector<const PhoneCert*>& phones, const std::string& head = "") const {
        Json list = Json::object();
        for (const PhoneCert* p : phones) list[p->fingerprint] = {{"nickname", "phone"}, {"paired_at", "unix:1"}};
        ASSERT_TRUE(write_whole_file(data() / "surfaces.json", head + list.dump(2), 0600).has_value());
    }
    void write_show_deck() const {
        std::filesystem::create_directories(data() / "decks");
        ASSERT_TRUE(write_whole_file(data() / "decks" / "show.json",
                                     R"({"schema":2,"deck_id":"show","name":"Show","pages":[{"page_id":"main","name":"Main","kind":"custom","tiles":[]}]})",
                                     0600));
    }
    Json paired_file() const { return Json::parse(read_file(data() / "surfaces.json").value(), nullptr, false); }
    static std::set<std::string> listed(SurfaceClient& pc) {
        std::set<std::string> out;
        if (auto list = bench(pc, Json{{"t", "pair_list"}}))
            for (const auto& d : (*list)["devices"]) out.insert(d["fp"].get<std::string>());
        return out;
    }
    static std::string code_of(const std::optional<Json>& answer) {
        return answer ? answer->value("code", answer->value("t", "?")) : "(nothing)";
    }

    TempDir tmp;
};

TEST_F(LanE2e, StartUpLinesWithLanAndNoMdns) {
    RunningProcess host(lan_args(), env());
    start(host);
    host.signal(SIGINT);
    auto done = host.finish();
    EXPECT_EQ(done.status, 0) << done.err;
    auto lines = tagged_lines(done.err, {"[lan] ", "[mdns] ", "[identity] "});
    const std::string fp16 = after(done.err, R"(\[lan\] host identity: ([0-9a-f]{16})\n)");
    ASSERT_EQ(fp16.size(), 16u) << done.err;
    ASSERT_EQ(lines.size(), 5u) << done.err;
    EXPECT_EQ(lines[0], "[identity] new host identity minted at " + data().string() +
                            " -- deleting these files un-pairs every device");
    EXPECT_EQ(lines[1], "[lan] host identity: " + fp16);
    EXPECT_EQ(lines[2], "[lan] this PC will appear to phones as \"Studio PC\"");
    // The accept loop's own line may come before or after the mDNS line.
    std::vector<std::string> rest{lines[3], lines[4]};
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest[0], "[lan] listening on 127.0.0.1:" + after(done.err, R"(127\.0\.0\.1:([0-9]+) \(TLS)") +
                           " (TLS, paired devices only; fingerprint " + fp16 + ")");
    EXPECT_EQ(rest[1], "[mdns] disabled by --no-mdns; the QR and cached addresses still work");
    EXPECT_EQ(read_file(data() / "host-label.txt").value(), "Studio PC");

    // Without --lan: no identity, no LAN and no mDNS line, whatever --no-mdns says.
    RunningProcess plain(args({"--no-mdns"}), env());
    ASSERT_TRUE(plain.wait_for_err("[host] listening on ws://")) << plain.err();
    plain.signal(SIGINT);
    auto plain_done = plain.finish();
    EXPECT_TRUE(tagged_lines(plain_done.err, {"[lan] ", "[mdns] "}).empty()) << plain_done.err;
}

TEST_F(LanE2e, PairedPhoneIsServedAndARemovedOneIsRefused) {
    PhoneCert phone = phone_cert_new();
    std::filesystem::create_directories(data());
    const std::string paired = Json{{phone.fingerprint, {{"nickname", "Pixel"}, {"paired_at", "unix:1"}}}}.dump();
    ASSERT_TRUE(write_whole_file(data() / "surfaces.json", paired, 0600).has_value());
    {
        RunningProcess host(lan_args(), env());
        auto served = visit(start(host), phone);
        ASSERT_TRUE(served) << host.err();
        EXPECT_NE((*served)["code"], "not_paired") << served->dump();
        host.signal(SIGINT);
        EXPECT_EQ(host.finish().status, 0);
    }
    // The phone is removed from the paired devices.
    ASSERT_TRUE(write_whole_file(data() / "surfaces.json", "{}", 0600).has_value());
    RunningProcess host(lan_args(), env());
    auto refused = visit(start(host), phone);
    ASSERT_TRUE(refused) << host.err();
    EXPECT_EQ((*refused)["code"], "not_paired");
    EXPECT_EQ((*refused)["stop"], true);
    host.signal(SIGINT);
    EXPECT_EQ(host.finish().status, 0);
}

// A phone taken off the list through the Bench loses its open session at
// once; one taken out of surfaces.json by hand while the host runs is
// refused at its next visit. Neither comes back: not when another phone
// pairs, not after a restart.
TEST_F(LanE2e, APhoneTakenOffTheListStaysOff) {
    PhoneCert through_bench = phone_cert_new(), by_hand = phone_cert_new(), kept = phone_cert_new();
    write_show_deck();
    write_paired({&through_bench, &by_hand, &kept});
    PhoneClient newcomer;
    {
        RunningProcess host(lan_args(), env());
        const std::uint16_t port = start(host);
        auto pc = pc_window(host);
        PhoneClient open(through_bench);
        ASSERT_TRUE(open.connect(port));
        ASSERT_EQ(code_of(open.next()), "hello");
        open.send(Json{{"t", "register"}, {"caps", {{"pages", 1}}}});
        ASSERT_EQ(code_of(open.next()), "registered") << host.err();
        EXPECT_EQ(code_of(visit(port, by_hand)), "registered");

        auto removed = bench(*pc, Json{{"t", "pair_remove"}, {"fp", through_bench.fingerprint}});
        ASSERT_TRUE(removed);
        EXPECT_EQ(*removed, (Json{{"t", "pair_removed"}, {"fp", through_bench.fingerprint}, {"re", (*removed)["re"]}}));
        // Its open session is told at once and closed.
        std::optional<Json> told;
        for (auto f = open.next(); f && !told; f = told ? f : open.next())
            if (f->value("t", "") == "notice") told = f;
        ASSERT_TRUE(told) << host.err();
        EXPECT_EQ((*told)["code"], "not_paired");
        EXPECT_EQ((*told)["stop"], true);
        EXPECT_TRUE(open.closed());
        EXPECT_TRUE(open.got_close());

        write_paired({&kept});  // by hand, while the host runs
        EXPECT_EQ(code_of(visit(port, through_bench)), "not_paired");
        EXPECT_EQ(code_of(visit(port, by_hand)), "not_paired");
        EXPECT_EQ(code_of(visit(port, kept)), "registered");
        EXPECT_EQ(listed(*pc), std::set<std::string>{kept.fingerprint});

        // Another phone's pairing writes neither back.
        pair(*pc, newcomer, port, "Newcomer");
        const Json file = paired_file();
        EXPECT_EQ(file.size(), 2u) << file.dump();
        EXPECT_TRUE(file.contains(kept.fingerprint) && file.contains(newcomer.cert().fingerprint)) << file.dump();
        host.signal(SIGINT);
        EXPECT_EQ(host.finish().status, 0);
    }
    RunningProcess host(lan_args(), env());
    const std::uint16_t port = start(host);
    EXPECT_EQ(code_of(visit(port, through_bench)), "not_paired");
    EXPECT_EQ(code_of(visit(port, by_hand)), "not_paired");
    EXPECT_EQ(code_of(visit(port, kept)), "registered");
    EXPECT_EQ(code_of(visit(port, newcomer.cert())), "registered");
    EXPECT_EQ(paired_file().size(), 2u);
    host.signal(SIGINT);
    EXPECT_EQ(host.finish().status, 0);
}

// A list an editor saves with a byte order mark reads as the list it holds,
// while the host runs and at a start made a moment after the save (when
// the host looks at the file again, as its time is that recent): the phone
// left in it is served, the one taken out is refused, and nothing is said
// about the file.
TEST_F(LanE2e, AListSavedWithAByteOrderMarkKeepsThePhonesInIt) {
    const std::string bom = "\xEF\xBB\xBF";
    PhoneCert kept = phone_cert_new(), removed = phone_cert_new();
    write_show_deck();
    write_paired({&kept, &removed});
    // Looks made right after the save, and after its time stops being
    // recent; then the host stops, having said nothing of the file.
    auto looks_then_stop = [&](RunningProcess& host, std::uint16_t port, SurfaceClient& pc) {
        for (int look = 0; look < 3; ++look) {
            SCOPED_TRACE(look);
            EXPECT_EQ(code_of(visit(port, kept)), "registered");
            EXPECT_EQ(code_of(visit(port, removed)), "not_paired");
            EXPECT_EQ(listed(pc), std::set<std::string>{kept.fingerprint});
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
        host.signal(SIGINT);
        const auto done = host.finish();
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.err.find("surfaces.json"), std::string::npos) << done.err;
    };
    {
        RunningProcess host(lan_args(), env());
        const std::uint16_t port = start(host);
        auto pc = pc_window(host);
        EXPECT_EQ(code_of(visit(port, removed)), "registered") << host.err();
        write_paired({&kept}, bom);  // by hand, while the host runs
        looks_then_stop(host, port, *pc);
    }
    // Saved again and the host started a second later.
    write_paired({&kept}, bom);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    RunningProcess host(lan_args(), env());
    const std::uint16_t port = start(host);
    looks_then_stop(host, port, *pc_window(host));
    // The user's file stays as they saved it.
    const Json left{{kept.fingerprint, {{"nickname", "phone"}, {"paired_at", "unix:1"}}}};
    EXPECT_EQ(read_file(data() / "surfaces.json").value(), bom + left.dump(2));
}

// A list saved half-written pairs no phone until it is mended, and the log
// says so once however often phones look, then once more when it is
// mended, with how many looks found it so.
TEST_F(LanE2e, AListThatDoesNotReadIsSaidOnceAndAgainWhenMended) {
    PhoneCert phone = phone_cert_new();
    write_show_deck();
    write_paired({&phone});
    RunningProcess host(lan_args(), env());
    const std::uint16_t port = start(host);
    ASSERT_EQ(code_of(visit(port, phone)), "registered") << host.err();
    ASSERT_TRUE(write_whole_file(data() / "surfaces.json", "{\"" + phone.fingerprint + "\": {", 0600));
    for (int look = 0; look < 4; ++look) {
        EXPECT_EQ(code_of(visit(port, phone)), "not_paired");
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    write_paired({&phone});
    EXPECT_EQ(code_of(visit(port, phone)), "registered");
    host.signal(SIGINT);
    const auto done = host.finish();
    EXPECT_EQ(done.status, 0);
    const std::string path = (data() / "surfaces.json").string();
    std::vector<std::string> said;
    for (auto& line : tagged_lines(done.err, {"[identity] "}))
        if (line.find("surfaces.json") != std::string::npos) said.push_back(line);
    ASSERT_EQ(said.size(), 2u) << done.err;
    EXPECT_EQ(said[0], "[identity] " + path + " does not hold paired devices; no phone is paired until it does");
    EXPECT_TRUE(std::regex_match(said[1], std::regex(R"(\[identity\] surfaces\.json can be used again \(after [0-9]+ failed tries\))")))
        << said[1];
}

// Devices on the network that open connections to the LAN port and say
// nothing, opening each again as the host closes it, never keep a paired
// phone out: neither one address holding fifty nor ten holding five each.
TEST_F(LanE2e, IdleConnectionsNeverKeepAPairedPhoneOut) {
    PhoneCert phone = phone_cert_new();
    std::filesystem::create_directories(data());
    const std::string paired = Json{{phone.fingerprint, {{"nickname", "Pixel"}, {"paired_at", "unix:1"}}}}.dump();
    ASSERT_TRUE(write_whole_file(data() / "surfaces.json", paired, 0600).has_value());
    RunningProcess host(lan_args(), env());
    const std::uint16_t port = start(host);
    std::vector<std::string> ten;
    for (int i = 2; i <= 11; ++i) ten.push_back("127.0.0." + std::to_string(i));
    struct Crowd {
        std::string what;
        std::vector<std::string> addresses;
        int each;
    };
    for (const auto& c : {Crowd{"one address holding 50", {"127.0.0.2"}, 50}, Crowd{"ten addresses holding 5", ten, 5}}) {
        IdleCrowd crowd(port, c.addresses, c.each);
        ASSERT_TRUE(crowd.all_connected(std::chrono::seconds(10))) << c.what;
        for (int n = 1; n <= 3; ++n) {
            auto served = visit(port, phone);
            ASSERT_TRUE(served) << c.what << ": visit " << n << " was turned away";
            EXPECT_NE((*served)["code"], "not_paired") << served->dump();
        }
    }
    host.signal(SIGINT);
    EXPECT_EQ(host.finish().status, 0);
}

// Phones behind one address (a host in a virtual machine or a container
// behind a forwarded port) all get in: six paired phones connecting at once
// from one address register on their first try, round after round, and a
// phone whose address is shared by a device reopening its idle connections as
// fast as they are dropped registers at every visit (no deck is open: each
// session's first answer says so). Each phone's hello comes a moment after
// its connection, as over Wi-Fi that lost the first packet: on loopback the
// handshakes would otherwise end before the next phone's connection came.
TEST_F(LanE2e, PhonesBehindOneAddressAllGetIn) {
    const std::chrono::milliseconds late_hello(300);
    std::vector<PhoneCert> phones;
    for (int i = 0; i < 6; ++i) phones.push_back(phone_cert_new());
    std::vector<const PhoneCert*> listed_phones;
    for (const auto& p : phones) listed_phones.push_back(&p);
    std::filesystem::create_directories(data());
    write_paired(listed_phones);
    RunningProcess host(lan_args(), env());
    const std::uint16_t port = start(host);
    for (int round = 1; round <= 3; ++round) {
        std::vector<std::string> answers(phones.size());
        std::latch ready(static_cast<std::ptrdiff_t>(phones.size()));
        std::vector<std::thread> visits;
        for (std::size_t i = 0; i < phones.size(); ++i)
            visits.emplace_back([&, i] {
                ready.arrive_and_wait();
                answers[i] = code_of(visit(port, phones[i], late_hello));
            });
        for (auto& v : visits) v.join();
        for (std::size_t i = 0; i < phones.size(); ++i)
            EXPECT_EQ(answers[i], "no_deck") << "round " << round << ", phone " << i;
    }
    {
        IdleCrowd device(port, {"127.0.0.1"}, 4);
        ASSERT_TRUE(device.all_connected(std::chrono::seconds(10)));
        for (int n = 1; n <= 5; ++n) EXPECT_EQ(code_of(visit(port, phones[0], late_hello)), "no_deck") << "visit " << n;
    }
    host.signal(SIGINT);
    EXPECT_EQ(host.finish().status, 0);
}

TEST_F(LanE2e, LanListenAddressInUseEndsTheRun) {
    RunningProcess first(lan_args(), env());
    std::uint16_t port = start(first);
    auto clash_args = args({"--lan", "--no-mdns", "--lan-listen", "127.0.0.1:" + std::to_string(port)});
    // A data folder of its own: the first host's is taken.
    *(std::find(clash_args.begin(), clash_args.end(), "--data-dir") + 1) = (tmp.path() / "other-data").string();
    RunningProcess clash(clash_args, env());
    auto second = clash.finish(std::chrono::seconds(20));
    EXPECT_NE(second.status, 0);
    EXPECT_EQ(second.err.find("[host] deck window at"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("in use"), std::string::npos) << second.err;
    first.signal(SIGINT);
    first.finish();
}

}  // namespace
