/*
 * Checks what phone_link_start leaves behind: with run.phone set, a rig in hub->phone_link and a
 * banner in the log; without it, neither. The LogCapture is set up before the call so that it
 * catches the banner, which is compared line for line.
 */
#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/io_context.hpp>

#include "app/lan_start.hpp"
#include "app/run.hpp"
#include "lan/qr.hpp"
#include "hub/hub.hpp"
#include "support/hub_rig.hpp"
#include "support/log_capture.hpp"

using namespace morvik;

namespace {

TEST(PhoneLink, BannerAndRigWithPhone) {
    boost::asio::io_context ioc;
    auto hub = hub_with_engine_queue(ioc.get_executor()).first;
    morvik::Run run;
    run.phone = true;
    LogCapture log;
    phone_link_start(run, "0.0.0.0:9002", "0.0.0.0:9003", *hub);
    auto rig = hub->phone_link.copy();
    ASSERT_TRUE(rig);
    EXPECT_TRUE(std::regex_match(rig->key, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(rig->url, "http://" + phone_link_host() + ":9003/?k=" + rig->key + "&s=9002");
    EXPECT_EQ(rig->qr_svg, qr_svg(rig->url));
    const std::string rule = "[phone] " + std::string(60, '=');
    EXPECT_EQ(log.lines(), (std::vector<std::string>{rule, "[phone] deck on your phone:  " + rig->url,
                                                     "[phone] or press the phone button in the deck window for a QR.",
                                                     "[phone] DEBUG RIG: anyone holding this URL controls the mixer.",
                                                     rule}));
    // Every start makes a new key.
    phone_link_start(run, "0.0.0.0:9002", "0.0.0.0:9003", *hub);
    // rig was copied out before the second start, so it still holds the first key to compare with.
    EXPECT_NE(hub->phone_link.copy()->key, rig->key);
}

TEST(PhoneLink, NothingWithoutPhone) {
    boost::asio::io_context ioc;
    auto hub = hub_with_engine_queue(ioc.get_executor()).first;
    LogCapture log;
    phone_link_start(morvik::Run{}, "127.0.0.1:9002", "127.0.0.1:9003", *hub);
    EXPECT_FALSE(hub->phone_link.copy());
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
