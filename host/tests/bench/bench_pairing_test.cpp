/*
 * Checks the Bench's pairing and phone requests by calling each request's immediate handler
 * directly, with no event loop running. A test starts with pairing off and turns it on by loading
 * an identity from a temporary folder and placing a pairing hub in the shared hub. A waiting phone
 * is played by a pending pair whose decision channel the test reads at the other end. The replies
 * show what the Bench is told, and that channel shows what the phone is told, so the tests compare
 * the two.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "bench/dispatch.hpp"
#include "core/vault.hpp"
#include "lan/identity.hpp"
#include "lan/pairing.hpp"
#include "hub/hub.hpp"
#include "support/hub_rig.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
namespace fs = std::filesystem;

namespace {

// `ioc` comes first among the members and so is destroyed last, after the hub and the pairing hub
// whose channels were made on its executor.
class BenchPairingTest : public ::testing::Test {
protected:
    void SetUp() override {
        vault_key_forget_for_tests();
        hub = hub_with_engine_queue(ioc.get_executor()).first;
    }
    // Kept out of SetUp so that a test can first see the replies given while pairing is off. It
    // must run before phone_waits or anything else that uses `pairing` or `id`, which are unset
    // until then.
    void pairing_on() {
        id = load_identity(dir.path()).value();
        pairing = pairing_hub_new(id);
        hub->lan_pairing.set(pairing);
    }
    // Only requests with a `now` handler can be asked this way. A missing one fails the
    // expectation and gives back a null Json, so the test goes on to report instead of calling an
    // empty handler.
    Json ask(const Json& request) {
        const BenchBranch* branch = bench_branch_find(request.at("t").get<std::string>());
        EXPECT_TRUE(branch && branch->now);
        return branch && branch->now ? branch->now(*hub, request) : Json();
    }
    // A phone waiting with `fp`; its end of the decision channel.
    ChannelReceiver<PairDecision> phone_waits(const std::string& fp) {
        // Room for one message lets the handler leave its decision without a receiver waiting, and
        // the test picks it up later with try_receive.
        auto [tx, rx] = make_channel<PairDecision>(ioc.get_executor(), 1);
        EXPECT_TRUE(pair_pending_set(*pairing, PendingPair{fp, "Pixel", "ABC234", std::move(tx)}).has_value());
        // `rx` is a structured binding, which a return statement doesn't move by itself, so the
        // move is spelled out.
        return std::move(rx);
    }
    static Json error(std::string_view text) { return Json{{"t", "error"}, {"error", text}}; }

    boost::asio::io_context ioc;
    TempDir dir;
    HubHandle hub;
    IdentityHandle id;
    PairingHandle pairing;
};

TEST_F(BenchPairingTest, WithoutLanEachRequestSaysPairingIsOff) {
    EXPECT_EQ(ask({{"t", "pair_begin"}}),
              error("Pairing is off. Restart the Morvik Deck host with --lan, then click Pair a device."));
    EXPECT_EQ(ask({{"t", "pair_decide"}, {"fp", "x"}, {"allow", true}}),
              error("Pairing is off. Restart the Morvik Deck host with --lan."));
    EXPECT_EQ(ask({{"t", "pair_waiting"}}),
              error("Pairing is off. Restart Morvik Deck on this PC with --lan, then pair again."));
    // The list is the one request here that answers normally with pairing off: it is empty, not an
    // error.
    EXPECT_EQ(ask({{"t", "pair_list"}}), (Json{{"t", "pair_list"}, {"devices", Json::array()}}));
    EXPECT_EQ(ask({{"t", "phone_info"}}),
              error("Phone browser is off. Restart the Morvik Deck host with --phone to use it."));
}

TEST_F(BenchPairingTest, PairBeginUsesTheRecordedPortOr9010) {
    pairing_on();
    Json info = ask({{"t", "pair_begin"}});
    EXPECT_EQ(info["t"], "pair_info");
    EXPECT_EQ(info["port"], 9010);
    EXPECT_NE(info["uri"].get<std::string>().find("&p=9010&n=" + info["nonce"].get<std::string>()), std::string::npos);
    // The order matters: the first request has to come before any port is recorded to get 9010,
    // and the second then gets the recorded 40123.
    hub->lan_port.set(40123);
    EXPECT_EQ(ask({{"t", "pair_begin"}})["port"], 40123);
}

TEST_F(BenchPairingTest, DecideWaitingAndList) {
    pairing_on();
    const std::string fp(64, 'a');
    auto phone = phone_waits(fp);
    EXPECT_EQ(ask({{"t", "pair_waiting"}}),
              (Json{{"t", "pair_waiting"}, {"request", {{"fp", fp}, {"nickname", "Pixel"}, {"sas", "ABC234"}}}}));
    // "allow" missing (or not the boolean true) denies.
    EXPECT_EQ(ask({{"t", "pair_decide"}, {"fp", fp}, {"allow", "yes"}}),
              (Json{{"t", "pair_decided"}, {"fp", fp}, {"allow", false}}));
    std::optional<PairDecision> d;
    // The denial is already in the channel when the request returns, so one poll without running
    // `ioc` finds it.
    ASSERT_EQ(phone.try_receive(d), TryReceive::value);
    EXPECT_EQ(*d, PairDecision::denied);
    // A decision uses up the waiting request. Allowing the same fingerprint afterwards finds
    // nothing open, so a denial can't be turned into an allow without the phone asking again.
    EXPECT_EQ(ask({{"t", "pair_decide"}, {"fp", fp}, {"allow", true}}),
              error("That pairing request is no longer open. Click Pair a device to start again."));

    auto again = phone_waits(fp);
    EXPECT_EQ(ask({{"t", "pair_decide"}, {"fp", fp}, {"allow", true}}),
              (Json{{"t", "pair_decided"}, {"fp", fp}, {"allow", true}}));
    Json list = ask({{"t", "pair_list"}});
    ASSERT_EQ(list["devices"].size(), 1u);
    EXPECT_EQ(list["devices"][0]["fp"], fp);
    EXPECT_EQ(list["devices"][0]["nickname"], "Pixel");
    // The time is text with a "unix:" prefix. Only the prefix is compared, since the rest depends
    // on the clock.
    EXPECT_TRUE(list["devices"][0]["paired_at"].get<std::string>().starts_with("unix:"));

    // A new QR code withdraws a waiting phone.
    auto superseded = phone_waits(std::string(64, 'b'));
    ask({{"t", "pair_begin"}});
    EXPECT_EQ(ask({{"t", "pair_waiting"}}), (Json{{"t", "pair_waiting"}, {"request", nullptr}}));
}

// A phone taken off the list loses its open connections at once; another
// phone's stay.
TEST_F(BenchPairingTest, RemoveTakesThePhoneOffAndCutsItsConnections) {
    EXPECT_EQ(ask({{"t", "pair_remove"}, {"fp", "x"}}), error("Pairing is off. Restart the Morvik Deck host with --lan."));
    pairing_on();
    const std::string anna(64, 'a'), ben(64, 'b');
    ASSERT_TRUE(paired_add(*id, anna, "Anna").has_value());
    ASSERT_TRUE(paired_add(*id, ben, "Ben").has_value());
    std::vector<std::string> cut;
    // Two links for anna and one for ben. Each callback notes the first letter of its fingerprint,
    // so `cut` tells whose connections were closed and how many. The pointer `fp` is captured by
    // value and points at a string that outlives the links' use here.
    for (const std::string* fp : {&anna, &anna, &ben})
        phone_link_add(*pairing, PhoneLink{*fp, [&cut, fp] { cut.push_back(fp->substr(0, 1)); }});
    // This link is dropped before the phone is removed, so its callback must not run. If it did,
    // "gone" would turn up in `cut`.
    const auto dropped = phone_link_add(*pairing, PhoneLink{anna, [&cut] { cut.push_back("gone"); }});
    phone_link_drop(*pairing, dropped);

    EXPECT_EQ(ask({{"t", "pair_remove"}, {"fp", anna}}), (Json{{"t", "pair_removed"}, {"fp", anna}}));
    EXPECT_EQ(cut, (std::vector<std::string>{"a", "a"}));
    Json list = ask({{"t", "pair_list"}});
    ASSERT_EQ(list["devices"].size(), 1u);
    EXPECT_EQ(list["devices"][0]["fp"], ben);
    // A second removal of the same phone is an error, not a repeat of the success reply.
    EXPECT_EQ(ask({{"t", "pair_remove"}, {"fp", anna}}), error("That phone isn't paired with this PC."));
}

TEST_F(BenchPairingTest, AllowThatCannotBeSavedIsToldToTheBench) {
    pairing_on();
    const std::string fp(64, 'c');
    auto phone = phone_waits(fp);
    // A folder standing where the list of paired phones is saved makes the write fail. It is made
    // after pairing_on, so loading the identity isn't disturbed by it.
    fs::create_directory(dir.path() / "surfaces.json");
    Json reply = ask({{"t", "pair_decide"}, {"fp", fp}, {"allow", true}});
    EXPECT_EQ(reply["t"], "error");
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Morvik Deck couldn't save the pairing (")) << reply;
    std::optional<PairDecision> d;
    ASSERT_EQ(phone.try_receive(d), TryReceive::value);
    // The phone hears not_saved, not an allow, so it doesn't take itself for paired when the PC
    // kept no record of it.
    EXPECT_EQ(*d, PairDecision::not_saved);
    // The failed save is not left in memory either: the list stays empty.
    EXPECT_TRUE(ask({{"t", "pair_list"}})["devices"].empty());
}

TEST_F(BenchPairingTest, PhoneInfoGivesTheLinkAndItsCode) {
    // The third value gets no member of its own in the reply, which holds just the link and the
    // picture.
    hub->phone_link.set(PhoneRig{"http://10.0.0.7:9003/?k=abc&s=9002", "<svg/>", "abc"});
    EXPECT_EQ(ask({{"t", "phone_info"}}),
              (Json{{"t", "phone_info"}, {"url", "http://10.0.0.7:9003/?k=abc&s=9002"}, {"qr_svg", "<svg/>"}}));
}

}  // namespace
