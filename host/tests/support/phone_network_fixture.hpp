#pragma once
// Tests of phones on a network of their own (`PhoneNetworkHost`), run again
// inside namespaces of their own: each kind of phone (a paired one over TLS,
// one through the phone rig) on the real host, with an X display whose key
// "a" a "Hold keys" tile holds.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/desktop_session.hpp"
#include "support/host_e2e.hpp"
#include "support/net_namespace.hpp"
#include "support/phone_network_host.hpp"
#include "support/xvfb_server.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status
#undef Bool
#undef None

namespace morvik::test {

enum class PhoneKind { paired, rig };

inline std::string phone_kind_name(const testing::TestParamInfo<PhoneKind>& info) {
    return info.param == PhoneKind::paired ? "PairedPhone" : "PhoneRig";
}

class PhoneNetworkTest : public testing::TestWithParam<PhoneKind> {
protected:
    // `inside`: the variable that tells the run inside the namespaces.
    explicit PhoneNetworkTest(const char* inside) : inside_(inside) {}

    void SetUp() override {
        if (!net_namespace_inside(inside_)) GTEST_SKIP() << "runs only inside the namespace";
        XInitThreads();
        std::string why;
        desktop = XDisplaySession::start(why);
        ASSERT_TRUE(desktop) << "no X display: " << why;
        rig = std::make_unique<PhoneNetworkHost>(GetParam() == PhoneKind::rig, desktop->display(),
                                                 std::vector<PhoneCert>{cert});
        ASSERT_EQ(rig->missing(), "");
        display = XOpenDisplay(desktop->display().c_str());
        ASSERT_TRUE(display);
    }
    void TearDown() override {
        if (display) XCloseDisplay(display);
        if (rig && rig->missing().empty()) host_log_on_failure(rig->host().err());
    }

    PhoneLink phone_on_page(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string why;
        auto link = rig->phone_on_page(cert, why, limit);
        EXPECT_TRUE(link) << why << "\n" << rig->host().err();
        return link ? *link : PhoneLink{};
    }
    bool key_a_down() { return key_held(display, XK_a); }
    bool host_said(const std::string& line) { return rig->host().err().find(line) != std::string::npos; }

    std::unique_ptr<XDisplaySession> desktop;
    PhoneCert cert = phone_cert_new();
    std::unique_ptr<PhoneNetworkHost> rig;
    Display* display = nullptr;

private:
    const char* inside_;
};

}  // namespace morvik::test
