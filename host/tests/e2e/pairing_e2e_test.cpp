// Pairing a phone with the real host: the Bench on the PC's own session asks
// for a QR code, the phone scans it and waits, the PC allows it with the
// short code both show, and the phone goes on as a surface.
#include <csignal>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "lan/pairing.hpp"
#include "support/phone_client.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Gives the first capture group of the first match, or "" when nothing matches. Where the result
// is a port, std::stoi throws on that "", which fails the test.
std::string after(const std::string& err, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(pattern))) return "";
    return m[1];
}

// The next frame from the PC's window that answers `qid` (or, with no qid,
// whose "t" is `type`), skipping the others.
std::optional<Json> reply(SurfaceClient& pc, std::optional<int> qid, const std::string& type = "") {
    // The limit of 50 frames ends the search even if the host keeps sending frames that do not
    // match.
    for (int i = 0; i < 50; ++i) {
        auto f = pc.next();
        if (!f) return std::nullopt;
        Json j = Json::parse(f->text, nullptr, false);
        // The default -1 keeps a frame without "re" from passing as the answer to one of the qids
        // used here, 1 to 4.
        if (qid && j.value("re", -1) == *qid) return j;
        if (!qid && j.value("t", "") == type) return j;
    }
    return std::nullopt;
}

class PairingE2e : public testing::Test {
protected:
    std::vector<std::string> args() const {
        // The engine address is a local port that nothing listens on, so pairing has to work
        // without an engine. Port 0 lets the system pick free ports, and the test reads the real
        // ones from the host's log.
        return {surface_bin(),  "run",          "--engine",   "ws://127.0.0.1:" + std::to_string(closed_local_port()),
                "--listen",     "127.0.0.1:0",  "--window",   "127.0.0.1:0",
                "--data-dir",   (tmp.path() / "data").string(),
                "--window-dir", (tmp.path() / "window").string(),
                "--lan",        "--no-mdns",    "--lan-listen", "127.0.0.1:0"};
    }
    // Keeps the host's state in the test's own folder, apart from that of the account running the
    // test.
    std::vector<std::string> env() const { return {"XDG_STATE_HOME=" + (tmp.path() / "state").string()}; }
    TempDir tmp;
};

TEST_F(PairingE2e, PhonePairsWithTheShortCodeConfirmedOnThePc) {
    // A deck in the store, so the PC's window registers and hears pairing requests.
    std::filesystem::create_directories(tmp.path() / "data" / "decks");
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the host starts and reads it.
    std::ofstream(tmp.path() / "data" / "decks" / "show.json")
        << R"({"schema":2,"deck_id":"show","name":"Show","pages":[{"page_id":"main","name":"Main","kind":"custom","tiles":[]}]})";
    RunningProcess host(args(), env());
    ASSERT_TRUE(host.wait_for_err("[host] listening on ws://")) << host.err();
    // Both ports are taken from this one copy of the log.
    const std::string err = host.err();
    const auto surface_port = static_cast<std::uint16_t>(std::stoi(after(err, R"(listening on ws://127\.0\.0\.1:([0-9]+))")));
    const auto lan_port = static_cast<std::uint16_t>(std::stoi(after(err, R"(\[lan\] listening on 127\.0\.0\.1:([0-9]+))")));

    SurfaceClient pc(surface_port);
    ASSERT_TRUE(pc.next());  // hello
    ASSERT_TRUE(pc.send(R"({"t":"register","caps":{"pages":1}})"));
    ASSERT_TRUE(pc.send(R"({"t":"pair_begin","qid":1})"));
    auto info = reply(pc, 1);
    ASSERT_TRUE(info) << host.err();
    ASSERT_EQ((*info)["t"], "pair_info") << info->dump();
    EXPECT_EQ((*info)["port"], lan_port);
    // The phone presents this nonce when it pairs, and it also goes into the short code checked
    // below.
    const std::string nonce = (*info)["nonce"];

    PhoneClient phone;
    ASSERT_TRUE(phone.pair(lan_port, nonce, "Pixel"));
    // The certificate the phone met on the link must be the one named in the pairing info, which
    // ties the scanned code to this host.
    EXPECT_EQ(phone.host_fingerprint(), (*info)["fp"]);
    auto request = reply(pc, std::nullopt, "pair_request");
    ASSERT_TRUE(request);
    const std::string sas = (*request)["sas"];
    EXPECT_EQ((*request)["fp"], phone.cert().fingerprint);
    // Works the code out again from both fingerprints and the nonce, so a code that left out
    // either side would not match.
    EXPECT_EQ(sas, pair_sas((*info)["fp"].get<std::string>(), phone.cert().fingerprint, nonce));

    // The request can also be asked for, not just heard when it is pushed, and must carry the same
    // code.
    ASSERT_TRUE(pc.send(R"({"t":"pair_waiting","qid":2})"));
    auto waiting = reply(pc, 2);
    ASSERT_TRUE(waiting);
    EXPECT_EQ((*waiting)["request"]["sas"], sas);

    // The decision names the phone by its certificate's fingerprint, not by the nickname it gave
    // itself.
    ASSERT_TRUE(pc.send(Json{{"t", "pair_decide"}, {"fp", phone.cert().fingerprint}, {"allow", true}, {"qid", 3}}.dump()));
    auto decided = reply(pc, 3);
    ASSERT_TRUE(decided);
    EXPECT_EQ((*decided)["t"], "pair_decided");
    auto result = phone.next();
    ASSERT_TRUE(result);
    // Compares the whole object, so an extra or missing field fails as well.
    EXPECT_EQ(*result, (Json{{"t", "pair_result"}, {"ok", true}, {"sas", sas}}));
    ASSERT_TRUE(phone.send(Json{{"t", "register"}, {"caps", {{"pages", 1}}}}));
    auto served = phone.next();
    ASSERT_TRUE(served);
    // The phone registers on the link it paired over, without connecting again. Any frame type but
    // hello is accepted as the answer.
    EXPECT_NE((*served)["t"], "hello");

    ASSERT_TRUE(pc.send(R"({"t":"pair_list","qid":4})"));
    auto list = reply(pc, 4);
    ASSERT_TRUE(list);
    ASSERT_EQ((*list)["devices"].size(), 1u);
    EXPECT_EQ((*list)["devices"][0]["nickname"], "Pixel");

    host.signal(SIGINT);
    EXPECT_EQ(host.finish().status, 0);
}

}  // namespace
