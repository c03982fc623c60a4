// The phone key, the window proof and the surface port's Origin check.
#include <gtest/gtest.h>

#include "lan/window_proof.hpp"
#include "support/log_capture.hpp"

using namespace morvik;
namespace ip = boost::asio::ip;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

TEST(PhoneKey, OnlyTheExactPieceOpensThePage) {
    struct Case {
        std::optional<std::string> key;
        std::string target;
        bool ok;
    };
    // The key must match the whole value, so a longer or shorter one fails. Empty pieces, as in
    // "&&", are skipped. "%66" is the encoded form of "f", the key's last character, so that case
    // would pass if the target were decoded first.
    const Case cases[] = {
        {kKey, "/?k=" + kKey, true},
        {kKey, "/?k=" + kKey + "&s=9002", true},
        {kKey, "/?s=9002&&k=" + kKey, true},
        {kKey, "/?K=" + kKey, false},          // the name's case matters
        {kKey, "/?k=" + kKey + "0", false},    // a byte more
        {kKey, "/?k=" + kKey.substr(1), false},
        {kKey, "/k=" + kKey, false},           // no query
        {kKey, "/?k=" + kKey.substr(0, 31) + "%66", false},  // no percent-decoding
        {std::nullopt, "/?k=", false},         // no phone rig: no key works
        {std::string(), "/?k=", true},
    };
    for (const auto& c : cases) EXPECT_EQ(phone_key_ok(c.key, c.target), c.ok) << c.target;
}

TEST(WindowProof, QueryValueAndFileName) {
    EXPECT_EQ(proof_query_value("/window-proof?q=abc"), "abc");
    // The first "q=" wins, and later ones are ignored.
    EXPECT_EQ(proof_query_value("/window-proof?x=1&q=abc&q=def"), "abc");
    EXPECT_EQ(proof_query_value("/window-proof?q&q=b"), "b");  // "q" without "=" is not it
    EXPECT_EQ(proof_query_value("/window-proof"), std::nullopt);
    EXPECT_EQ(proof_query_value("/window-proof?q"), std::nullopt);

    const std::string hex = "0123456789abcdef0123456789abcdef";
    // The accepted value becomes part of a file name, so only 32 lowercase hex digits get through;
    // slashes, dots and capitals are refused, not converted.
    EXPECT_EQ(check_window_proof(hex), "window-proof-" + hex);
    EXPECT_EQ(check_window_proof(hex.substr(1)), std::nullopt);
    EXPECT_EQ(check_window_proof(hex + "0"), std::nullopt);
    EXPECT_EQ(check_window_proof("0123456789ABCDEF0123456789abcdef"), std::nullopt);
    EXPECT_EQ(check_window_proof("../../../../../../../etc/passwd00"), std::nullopt);
}

TEST(WindowProof, DigestOfTheLabelAndTheBytes) {
    // The label goes into the digest below, so changing its text changes every proof, and whoever
    // computes the same proof elsewhere has to change with it.
    EXPECT_EQ(kWindowProofLabel.size(), 25u);
    EXPECT_EQ(window_proof("0123456789"), "46428fc0beca2b2ee4f5612e0ee7108d98dbfb8606a144b11eb2772765882f2e");
}

// Handed to origin_allowed as a function, not as a finished list. It stands for the machine's own
// addresses, which matter when the window server listens on a wildcard address.
std::vector<std::string> lan() { return {"192.168.1.20", "10.0.0.7"}; }

TEST(OriginCheck, TheWindowServersOwnAddressOnly) {
    const WindowAddress loop{ip::make_address("127.0.0.1"), 9003};
    const WindowAddress port80{ip::make_address("127.0.0.1"), 80};
    const WindowAddress any4{ip::make_address("0.0.0.0"), 9003};
    const WindowAddress any6{ip::make_address("::"), 9003};
    struct Case {
        std::optional<WindowAddress> window;
        std::string origin;
        bool ok;
    };
    const Case cases[] = {
        {loop, "http://127.0.0.1:9003", true},
        {loop, "http://127.0.0.1:+9003", true},
        {loop, "http://localhost:9003", false},
        {loop, "http://127.0.0.1:9004", false},
        {loop, "http://127.0.0.2:9003", false},
        {loop, "https://127.0.0.1:9003", false},
        {loop, "http://127.0.0.1:9003/", false},
        {loop, "http://127.0.0.1:", false},
        {loop, "http://127.0.0.1:+", false},
        {loop, "http://127.0.0.1:99999", false},
        {loop, "null", false},
        {loop, "http://127.0.0.1:9003\x01", false},
        {loop, "http://[::ffff:127.0.0.1]:9003", false},  // another family
        {port80, "http://127.0.0.1", true},
        {any4, "http://127.0.0.1:9003", true},
        {any4, "http://192.168.1.20:9003", true},
        {any4, "http://10.0.0.7:9003", true},
        {any4, "http://10.0.0.8:9003", false},
        {any4, "http://[::1]:9003", false},
        {any6, "http://[::1]:9003", true},
        {any6, "http://[::1]x:9003", false},
        {any6, "http://[::1", false},
        {std::nullopt, "http://127.0.0.1:9003", false},  // no window server: every page refused
    };
    for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.origin, c.window, lan), c.ok) << c.origin;
}

TEST(OriginCheck, NoOriginIsAcceptedAndARefusalIsLoggedQuoted) {
    LogCapture log;
    // Browsers send an Origin with each WebSocket handshake, so a client without one is not a web
    // page. It is accepted even when there is no window server, and nothing is logged.
    EXPECT_TRUE(ws_origin_check(std::nullopt, std::nullopt));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(ws_origin_check(std::string_view("http://e\"v\\il\x7f"), std::nullopt));
    // Fatal, because the next line reads the first entry.
    ASSERT_EQ(log.lines().size(), 1u);
    // The origin is text chosen by the other side. Quotes and backslashes get a backslash and the
    // byte 0x7f is written as \x7f, so the text can't end its own quotes in the log.
    EXPECT_EQ(log.lines()[0], "[host] refused a WebSocket from the web page at \"http://e\\\"v\\\\il\\x7f\"");
}

TEST(WindowAddressText, RoundTripsBothFamilies) {
    // IPv6 addresses need the brackets to tell their own colons from the one before the port.
    // Ports 0 and 65535 cover both ends of the range.
    for (std::string text : {"127.0.0.1:9003", "[::1]:80", "0.0.0.0:0", "[::]:65535"}) {
        auto a = window_address_parse(text);
        ASSERT_TRUE(a) << text;
        EXPECT_EQ(window_address_text(*a), text);
    }
    // Only a literal address with a numeric port parses; names are not looked up and no default
    // port is filled in.
    EXPECT_EQ(window_address_parse("localhost:9003"), std::nullopt);
    EXPECT_EQ(window_address_parse("127.0.0.1"), std::nullopt);
    EXPECT_EQ(window_address_parse("127.0.0.1:x"), std::nullopt);
}

TEST(PortText, SixteenBitDecimalWithAnOptionalPlus) {
    EXPECT_EQ(parse_port_text("9003"), 9003);
    EXPECT_EQ(parse_port_text("+9003"), 9003);
    EXPECT_EQ(parse_port_text("65535"), 65535);
    // Zero is a valid result, distinct from nullopt, so a caller that needs a usable port has to
    // test for it separately.
    EXPECT_EQ(parse_port_text("0"), 0);
    // 65536 is refused instead of wrapping round to 0, and the whole text must be consumed: a
    // trailing letter, a leading space, a minus or a second plus makes it fail.
    for (std::string_view bad : {"", "+", "65536", "9003a", "-1", " 9003", "++1"})
        EXPECT_EQ(parse_port_text(bad), std::nullopt) << bad;
}

}  // namespace
