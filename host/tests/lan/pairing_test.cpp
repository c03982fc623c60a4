/*
 * Drives the pairing flow from the hub's side without a network. Each fixture test starts from an
 * identity loaded out of a new temporary directory and a hub built on it. An offer is opened and
 * taken by its nonce, a phone's request then waits in the hub's single slot, and the decision
 * comes back to the phone over a channel. The tests follow both ends: what the hub returns and
 * keeps, and what the channel delivers or whether it closes. The short code, the nickname rules
 * and the QR picture are checked as plain functions.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/vault.hpp"
#include "lan/identity.hpp"
#include "lan/pairing.hpp"
#include "lan/qr.hpp"
#include "support/hub_rig.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
namespace fs = std::filesystem;

namespace {

// Members are destroyed in reverse order, so the directory outlives the identity and the hub that
// were built from it.
class PairingTest : public ::testing::Test {
protected:
    void SetUp() override {
        vault_key_forget_for_tests();
        id = load_identity(dir.path()).value();
        hub = pairing_hub_new(id);
    }
    TempDir dir;
    IdentityHandle id;
    PairingHandle hub;
    boost::asio::io_context ioc;

    // A waiting request from `fp`, and the phone's end of its channel.
    ChannelReceiver<PairDecision> wait_for(const std::string& fp, const std::string& nick = "Phone") {
        // Room for one decision lets the hub send while nobody is receiving; the tests never run
        // `ioc` and pick the value up afterwards with try_receive.
        auto [tx, rx] = make_channel<PairDecision>(ioc.get_executor(), 1);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function has one to return.
        EXPECT_TRUE(pair_pending_set(*hub, PendingPair{fp, nick, "ABCDEF", std::move(tx)}).has_value());
        return std::move(rx);
    }
    // The decision sent, or none when the channel closed without one.
    std::optional<PairDecision> decision(ChannelReceiver<PairDecision>& rx) {
        std::optional<PairDecision> d;
        // Both a received value and a closed channel pass here. Only `empty` fails: the channel is
        // still open and the phone would go on waiting.
        EXPECT_NE(rx.try_receive(d), TryReceive::empty);
        return d;
    }
};

TEST_F(PairingTest, ShortCodeIsBase32OfTheDigest) {
    // SHA-256("") = e3b0c442…: 11100 01110 11000 01100 01000 10... -> "4OYMIQ"
    EXPECT_EQ(pair_sas("", "", ""), "4OYMIQ");
    std::string a(64, 'a'), b(64, 'b');
    std::string sas = pair_sas(a, b, "0123456789abcdef");
    EXPECT_EQ(sas.size(), 6u);
    EXPECT_EQ(sas.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    // Swapping the first two arguments changes the code, so both ends must pass them in the same
    // order to show the same six characters.
    EXPECT_NE(sas, pair_sas(b, a, "0123456789abcdef"));
}

// Control characters are removed, not replaced, so "Ann\ta\nphone" closes up to "Annaphone". A
// name left empty or blank gets the default, as does a missing or non-string one, while spaces
// around a real name stay. Longer names are cut to 32.
TEST_F(PairingTest, NicknameRules) {
    struct Case {
        Json frame;
        std::string nick;
    } cases[] = {
        {{{"nickname", "   "}}, "Unnamed device"},
        {{{"nickname", "\x01\x02"}}, "Unnamed device"},
        {{{"nickname", 5}}, "Unnamed device"},
        {Json::object(), "Unnamed device"},
        {{{"nickname", std::string(40, 'p')}}, std::string(32, 'p')},
        {{{"nickname", "Ann\ta\nphone"}}, "Annaphone"},
        {{{"nickname", " Anna "}}, " Anna "},
    };
    for (const auto& c : cases) EXPECT_EQ(pair_nickname(c.frame), c.nick) << c.frame.dump();
}

TEST_F(PairingTest, PairInfoCarriesTheAddressAndOpensASingleUseOffer) {
    // Read before the offer is made, so the measured life can't come out below 120 seconds; the
    // bound of 121 leaves the call up to a second.
    auto before = std::chrono::steady_clock::now();
    Json info = pair_begin_with(*hub, 9123, {"10.0.0.7", "192.168.1.20"});
    const std::string nonce = info["nonce"];
    EXPECT_EQ(nonce.size(), 16u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The link carries only the first 16 digits of the fingerprint, while the "fp" field below has
    // all of it.
    EXPECT_EQ(info["uri"], "morvik://pair?v=1&fp=" + id->fingerprint.substr(0, 16) +
                               "&a=10.0.0.7,192.168.1.20&p=9123&n=" + nonce);
    EXPECT_EQ(info["fp"], id->fingerprint);
    EXPECT_EQ(info["expires_in"], 120);
    EXPECT_EQ(info["port"], 9123);
    EXPECT_EQ(info["t"], "pair_info");
    EXPECT_EQ(info["qr_svg"], qr_svg(info["uri"].get<std::string>()));
    {
        // The block gives the mutex back before the offer is taken; a std::mutex can't be locked
        // twice by one thread.
        std::lock_guard lk(hub->offer_mu);
        ASSERT_TRUE(hub->offer);
        auto life = hub->offer->expiry - before;
        EXPECT_GE(life, std::chrono::seconds(120));
        EXPECT_LT(life, std::chrono::seconds(121));
    }
    EXPECT_FALSE(pair_offer_take(*hub, "ffffffffffffffff"));  // a wrong nonce leaves it
    EXPECT_TRUE(pair_offer_take(*hub, nonce));
    EXPECT_FALSE(pair_offer_take(*hub, nonce));  // used once

    // With no addresses the "a" parameter stays in the link with an empty value, and "addrs" is an
    // empty array, not null.
    Json none = pair_begin_with(*hub, 9010, {});
    EXPECT_NE(none["uri"].get<std::string>().find("&a=&p=9010&n="), std::string::npos);
    EXPECT_EQ(none["addrs"], Json::array());
}

TEST_F(PairingTest, ExpiredOfferIsRefusedAndGone) {
    Json info = pair_begin_with(*hub, 9010, {});
    {
        std::lock_guard lk(hub->offer_mu);
        // The clock can't be earlier than this when the offer is taken, and may read the same, so
        // the instant of expiry already counts as expired.
        hub->offer->expiry = std::chrono::steady_clock::now();
    }
    EXPECT_FALSE(pair_offer_take(*hub, info["nonce"].get<std::string>()));
    std::lock_guard lk(hub->offer_mu);
    // The nonce was right, so expiry alone caused the refusal. It also removes the offer, which a
    // wrong nonce does not.
    EXPECT_FALSE(hub->offer);
}

TEST_F(PairingTest, OneRequestWaitsAtATime) {
    auto rx = wait_for(std::string(64, '1'));
    auto [tx2, rx2] = make_channel<PairDecision>(ioc.get_executor(), 1);
    auto second = pair_pending_set(*hub, PendingPair{std::string(64, '2'), "B", "XXXXXX", std::move(tx2)});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "another pairing is already awaiting approval");
    std::optional<PairDecision> none;
    EXPECT_EQ(rx2.try_receive(none), TryReceive::closed);  // dropped: its channel closed
    EXPECT_EQ(pair_waiting(*hub), (Json{{"fp", std::string(64, '1')}, {"nickname", "Phone"}, {"sas", "ABCDEF"}}));
    pair_pending_clear(*hub, std::string(64, '2'));  // not the waiting phone: stays
    EXPECT_FALSE(pair_waiting(*hub).is_null());
    pair_pending_clear(*hub, std::string(64, '1'));
    EXPECT_TRUE(pair_waiting(*hub).is_null());
}

TEST_F(PairingTest, DecisionsReachThePhoneAndAllowSavesIt) {
    const std::string fp(64, 'c');
    auto rx = wait_for(fp, "Cleo");
    // False means that this phone was not the one waiting. The request stays in its slot, which is
    // why the next call can still allow it.
    EXPECT_EQ(pair_decide(*hub, std::string(64, 'd'), true).value(), false);  // another phone
    EXPECT_EQ(pair_decide(*hub, fp, true).value(), true);
    EXPECT_EQ(decision(rx), PairDecision::allowed);
    EXPECT_TRUE(is_paired(*id, fp));
    EXPECT_EQ(pair_decide(*hub, fp, true).value(), false);  // decided already

    auto denied = wait_for(std::string(64, 'e'));
    // True here says that the decision reached a waiting request, not that the phone was paired.
    EXPECT_TRUE(pair_decide(*hub, std::string(64, 'e'), false).value());
    EXPECT_EQ(decision(denied), PairDecision::denied);
    EXPECT_FALSE(is_paired(*id, std::string(64, 'e')));

    auto superseded = wait_for(std::string(64, 'f'));
    // Opening a new offer ends the request still waiting from before and frees the slot.
    pair_begin_with(*hub, 9010, {});
    EXPECT_EQ(decision(superseded), PairDecision::superseded);
    EXPECT_TRUE(pair_waiting(*hub).is_null());
}

TEST_F(PairingTest, AllowThatCannotBeSavedIsNotReportedAsPaired) {
    const std::string fp(64, '9');
    auto rx = wait_for(fp);
    // A directory under this name makes the save fail. It is created after SetUp has loaded the
    // identity, so loading is not disturbed.
    fs::create_directory(dir.path() / "surfaces.json");
    auto decided = pair_decide(*hub, fp, true);
    ASSERT_FALSE(decided.has_value());
    // The phone gets an answer even though the caller gets an error, and the failed save must not
    // leave the phone paired in memory.
    EXPECT_EQ(decision(rx), PairDecision::not_saved);
    EXPECT_FALSE(is_paired(*id, fp));
}

TEST(QrSvg, PictureRules) {
    // These 78 bytes are more than the 62 that version 4 holds at level M and within the 84 of
    // version 5.
    std::string svg = qr_svg("morvik://pair?v=1&fp=0123456789abcdef&a=192.168.1.20&p=9010&n=0123456789abcdef");
    ASSERT_TRUE(svg.starts_with("<svg"));
    EXPECT_NE(svg.find("#f4f4f5"), std::string::npos);
    EXPECT_NE(svg.find("transparent"), std::string::npos);
    EXPECT_NE(svg.find("crispEdges"), std::string::npos);
    // That text needs version 5 at level M (37 modules): 45 per side with the
    // quiet zone, 5 pixels each.
    EXPECT_NE(svg.find("width=\"225\" height=\"225\" viewBox=\"0 0 225 225\""), std::string::npos);
    // Level M and not higher: 2331 bytes fit in version 40 at M, not at Q.
    EXPECT_FALSE(qr_svg(std::string(2331, 'x')).empty());
    // One byte too many gives an empty string, so callers have to check for it.
    EXPECT_TRUE(qr_svg(std::string(2332, 'x')).empty());
    // A tiny text: version 1 (21 modules), 29 per side, 8 pixels each.
    std::string tiny = qr_svg("a");
    EXPECT_NE(tiny.find("width=\"232\""), std::string::npos);
    // The finder pattern's corner module is dark, drawn after the 4-module quiet zone.
    EXPECT_NE(tiny.find("M32,32h8v8h-8z"), std::string::npos);
    // Nothing is drawn from the origin: the quiet zone takes the first 4 x 8 = 32 pixels.
    EXPECT_EQ(tiny.find("M0,0"), std::string::npos);
}

}  // namespace
