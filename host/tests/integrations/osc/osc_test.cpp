/*
 * Checks both directions of OSC traffic. Outgoing, a button's settings are read and checked,
 * encoded, and sent as one UDP datagram; incoming, bytes are decoded, the address becomes a dotted
 * path, and the first argument is published as a state key. The early tests call these steps
 * directly, with packets built by hand so that the decoder isn't tested against the encoder. The
 * later ones open real loopback sockets, with the listener running on the fixture's own io_context
 * thread, so they poll for keys and status texts instead of reading them once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "integrations/osc/client.hpp"
#include "integrations/osc/codec.hpp"
#include "integrations/osc/settings.hpp"
#include "integrations/osc/verbs.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/state_probe.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace asio = boost::asio;
using asio::ip::udp;

// Goes by the view's length, so zero bytes inside the text are kept; the bundle header depends on
// that.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

using test::state_value;

// A message written by hand: address, tags and raw argument bytes.
Bytes message(std::string_view address, std::string_view tags, Bytes args = {}) {
    Bytes out = bytes_of(address);
    // One zero is added before the padding loop, because the text must end in at least one. "/go"
    // takes one and fills 4 bytes, while "/abc" takes four and fills 8.
    out.push_back(0);
    while (out.size() % 4) out.push_back(0);
    // Empty tags leave the tag string out entirely, which is a different packet from "," (a tag
    // string that announces no arguments).
    if (!tags.empty()) {
        Bytes t = bytes_of(tags);
        out.insert(out.end(), t.begin(), t.end());
        out.push_back(0);
        while (out.size() % 4) out.push_back(0);
    }
    // The argument bytes go in untouched, so a caller pads text itself: "hi" is given as 'h', 'i',
    // 0, 0.
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// Wraps ready-made elements in a bundle: a 16-byte header, then each element behind its size. An
// element may itself be a bundle, which is how the nesting tests build their depth.
Bytes bundle(std::vector<Bytes> elements) {
    // The length is spelled out because a view made from the bare literal would stop at the first
    // zero. 7 characters, 8 zeros and the final 1 make 16 bytes.
    Bytes out = bytes_of(std::string_view("#bundle\0\0\0\0\0\0\0\0\1", 16));
    for (const Bytes& e : elements) {
        const uint32_t n = e.size();
        // The size is big-endian, and each push_back keeps only the low byte of the shifted value:
        // 8 becomes 0, 0, 0, 8.
        out.push_back(n >> 24);
        out.push_back(n >> 16);
        out.push_back(n >> 8);
        out.push_back(n);
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// Goes from settings to bytes through osc_send_read, so the splitting of the values text and the
// choice of type tags are checked along with the layout.
TEST(OscEncode, ExactBytes) {
    struct Case {
        const char* address;
        const char* values;
        Bytes want;
    };
    // In the third row the tags ",fiTs" fill 8 bytes with padding, then come 1.0f as 3F 80 00 00,
    // the integer 2 in four bytes, nothing for T, and "on" padded to four. In the last row "abcd"
    // is already four bytes long and still gets four zeros, since text must end in one.
    const Case cases[] = {
        {"/x", "", Bytes{'/', 'x', 0, 0, ',', 0, 0, 0}},
        {"/abc", "", Bytes{'/', 'a', 'b', 'c', 0, 0, 0, 0, ',', 0, 0, 0}},
        {"/a", "1, 2i, true, on",
         Bytes{'/', 'a', 0, 0, ',', 'f', 'i', 'T', 's', 0, 0, 0, 0x3F, 0x80, 0, 0, 0, 0, 0, 2, 'o', 'n', 0, 0}},
        {"/a", "-5i", Bytes{'/', 'a', 0, 0, ',', 'i', 0, 0, 0xFF, 0xFF, 0xFF, 0xFB}},
        {"/a", "abcd", Bytes{'/', 'a', 0, 0, ',', 's', 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Json settings{{"port", 9000}, {"address", c.address}, {"values", c.values}};
        auto read = osc_send_read(settings);
        // The assertion has to come before the dereference below, since a refused read holds no
        // address or values.
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(osc_encode(read->address, read->values), c.want) << c.address << " " << c.values;
    }
}

TEST(OscValues, ParsedByTheirRules) {
    struct Case {
        const char* text;
        OscArg want;
    };
    // Whatever doesn't fit a rule exactly stays text and is not an error. An integer needs digits,
    // a final i and a value within 32 bits, so 2147483648i, one past the largest, is text. A plain
    // number becomes a float only when it is finite as one, which 1e60 is not. Quotes force text,
    // so "42" in quotes is not a number.
    const Case cases[] = {
        {"true", OscTrue{}},       {"false", OscFalse{}},     {"True", std::string("True")},
        {"12i", int32_t(12)},      {"-5i", int32_t(-5)},      {"+7i", int32_t(7)},
        {"+i", std::string("+i")}, {"-i", std::string("-i")}, {"1.5i", std::string("1.5i")},
        {"2147483648i", std::string("2147483648i")},          {"12", 12.0f},
        {"0.75", 0.75f},           {"nan", std::string("nan")}, {"inf", std::string("inf")},
        {"1e60", std::string("1e60")},                        {"\"42\"", std::string("42")},
        {"", std::string("")},
    };
    for (const Case& c : cases) EXPECT_EQ(osc_value_parse(c.text), c.want) << c.text;

    // An empty place between commas counts as an empty text and keeps its position, whereas a
    // wholly empty values setting gives no arguments at all.
    auto three = osc_send_read(Json{{"port", 1}, {"address", "/a"}, {"values", "1,,2"}});
    ASSERT_TRUE(three);
    EXPECT_EQ(three->values, (std::vector<OscArg>{1.0f, std::string(""), 2.0f}));
}

TEST(OscSendRead, BrokenRulesInOrder) {
    const char* host_text = "an OSC host is an address like 192.168.1.20 or a name like studio-pc";
    const char* address_text = "an OSC address starts with / and has no spaces, like /track/1/mute";
    struct Case {
        Json settings;
        const char* want;  // nullptr: passes
    };
    // Builds "0,1,...,16", then cuts at the last comma to get "0,1,...,15", so the two texts lie
    // on either side of the limit of 16 values.
    std::string seventeen, sixteen;
    for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + std::to_string(i);
    sixteen = seventeen.substr(0, seventeen.rfind(','));
    // Several rows sit right at a limit: an address of 256 characters with its slash passes and
    // 257 fails; ports 0 and 65536 fall just outside the range. A port of the wrong type, even
    // 9000.0, gets the same text as a missing one, while a host that isn't text is let through.
    const Case cases[] = {
        {Json{{"port", 9000}, {"address", "/x"}}, nullptr},
        {Json{{"host", "studio pc"}, {"port", 9000}, {"address", "/x"}}, host_text},
        {Json{{"host", std::string(254, 'a')}, {"port", 9000}, {"address", "/x"}}, host_text},
        {Json{{"host", "studio_pc"}, {"port", 9000}, {"address", "/x"}}, host_text},
        {Json{{"host", 7}, {"port", 9000}, {"address", "/x"}}, nullptr},
        {Json{{"port", "9000"}, {"address", "/x"}}, "set the port it listens on"},
        {Json{{"port", 9000.0}, {"address", "/x"}}, "set the port it listens on"},
        {Json{{"port", -1}, {"address", "/x"}}, "set the port it listens on"},
        {Json{{"address", "/x"}}, "set the port it listens on"},
        {Json{{"port", 0}, {"address", "/x"}}, "a port is 1 to 65535"},
        {Json{{"port", 65536}, {"address", "/x"}}, "a port is 1 to 65535"},
        {Json{{"port", 1}, {"address", "/track/1 mute"}}, address_text},
        {Json{{"port", 1}, {"address", "/track/*"}}, address_text},
        {Json{{"port", 1}, {"address", "/a,b"}}, address_text},
        {Json{{"port", 1}, {"address", "x"}}, address_text},
        {Json{{"port", 1}, {"address", "/a\u00a0b"}}, address_text},
        {Json{{"port", 1}, {"address", "/a\u2028"}}, nullptr},  // trimmed away at the end
        {Json{{"port", 1}, {"address", "/a\u3000b"}}, address_text},
        {Json{{"port", 1}, {"address", "/caf\u00e9"}}, nullptr},
        {Json{{"port", 1}, {"address", "/" + std::string(255, 'a')}}, nullptr},
        {Json{{"port", 1}, {"address", "/" + std::string(256, 'a')}}, address_text},
        {Json{{"port", 1}, {"address", "/x"}, {"values", seventeen}},
         "an OSC message from a button carries at most 16 values"},
        {Json{{"port", 1}, {"address", "/x"}, {"values", sixteen}}, nullptr},
    };
    for (const Case& c : cases) {
        auto check = osc_verb_check("osc.send", c.settings);
        if (!c.want) EXPECT_EQ(check, std::nullopt) << c.settings.dump();
        else EXPECT_EQ(check, std::string(c.want)) << c.settings.dump();
    }
    // The settings are empty and would be refused under osc.send too, so this text shows that the
    // action's name is judged before its settings.
    EXPECT_EQ(osc_verb_check("osc.sendx", Json::object()), "'osc.sendx' is not one of OSC's actions here");
}

// Bad input is never reported as an error by osc_decode: it shows only as fewer messages or fewer
// arguments.
TEST(OscDecode, MessagesBundlesAndBadInput) {
    // No type tags: a message without arguments.
    auto plain = osc_decode(message("/go", ""));
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].address, "/go");
    EXPECT_TRUE(plain[0].args.empty());

    // A text then an integer; a tag without its bytes ends the reading.
    auto mixed = osc_decode(message("/m", ",sii", Bytes{'h', 'i', 0, 0, 0, 0, 0, 9}));
    // The 8 argument bytes are used up by the padded text and the first integer, so the second i
    // finds nothing left and adds no argument.
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed[0].args, (std::vector<OscArg>{std::string("hi"), int32_t(9)}));

    // An unknown tag stops there; what was read is kept.
    auto unknown = osc_decode(message("/m", ",iXi", Bytes{0, 0, 0, 1, 0, 0, 0, 2}));
    // An unknown tag has an unknown size, so the place of the argument after it can't be told; the
    // 2 is therefore never read.
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].args, (std::vector<OscArg>{int32_t(1)}));

    // Four packets that give nothing: no bytes, an address without its closing zero, an address
    // that doesn't start with a slash, and an empty address.
    EXPECT_TRUE(osc_decode(Bytes{}).empty());
    EXPECT_TRUE(osc_decode(bytes_of("/no-nul")).empty());
    EXPECT_TRUE(osc_decode(message("nope", ",")).empty());
    EXPECT_TRUE(osc_decode(Bytes{0, 0, 0, 0}).empty());

    // Bundles nest four deep; a fifth level is ignored whole, and messages
    // come out in packet order.
    Bytes inner = message("/d4", ",i", Bytes{0, 0, 0, 4});
    // /d1 lies directly in the outer bundle and /d4 inside the fourth, the deepest level still
    // read.
    Bytes nested = bundle({message("/d1", ""), bundle({bundle({bundle({inner})})})});
    auto four = osc_decode(nested);
    ASSERT_EQ(four.size(), 2u);
    EXPECT_EQ(four[0].address, "/d1");
    EXPECT_EQ(four[1].address, "/d4");
    auto five = osc_decode(bundle({bundle({bundle({bundle({bundle({inner})})})})}));
    EXPECT_TRUE(five.empty());
    // An element running past the end stops the bundle.
    Bytes cut = bundle({message("/a", ""), message("/b", "")});
    // "/b" takes 4 bytes and its size field says so, but only 2 remain after the cut. /a came
    // before it whole and is kept.
    cut.resize(cut.size() - 2);
    EXPECT_EQ(osc_decode(cut).size(), 1u);
}

// A path that breaks a limit is refused whole, never shortened, so two long addresses can't end up
// sharing one key.
TEST(OscPaths, SegmentsMappedAndLimited) {
    EXPECT_EQ(osc_path("/Track/1/Mute"), "track.1.mute");
    // Replacement goes by character, not by byte: the accented letter is two bytes in UTF-8 and
    // becomes a single underscore.
    EXPECT_EQ(osc_path("/a b/\u00e9"), "a_b._");
    EXPECT_EQ(osc_path("/a//b"), std::nullopt);
    EXPECT_EQ(osc_path("/a/"), std::nullopt);
    EXPECT_EQ(osc_path("/1/2/3/4/5/6/7/8"), "1.2.3.4.5.6.7.8");
    EXPECT_EQ(osc_path("/1/2/3/4/5/6/7/8/9"), std::nullopt);
    EXPECT_EQ(osc_path("/" + std::string(32, 'a')), std::string(32, 'a'));
    EXPECT_EQ(osc_path("/" + std::string(33, 'a')), std::nullopt);
}

// Calls osc_publish directly, without osc_start, so no socket or thread is involved and the keys
// can be read at once.
TEST(OscPublish, FirstArgumentDecidesTheKey) {
    auto h = osc_new(state_handle_new());
    osc_publish(*h, "/Track/1/Mute", {int32_t(1)});
    osc_publish(*h, "/go", {});
    // The control character is dropped from the text, and the second argument is ignored: the
    // number 5 doesn't create osc.num.name.
    osc_publish(*h, "/name", {std::string("Vox\x01"), 5.0f});
    osc_publish(*h, "/f", {std::nanf("")});
    osc_publish(*h, "/t", {OscTrue{}});
    osc_publish(*h, "/long", {std::string(300, 'x')});
    EXPECT_EQ(state_value(h->state, "osc.num.track.1.mute").dump(), "1");
    EXPECT_EQ(state_value(h->state, "osc.num.go").dump(), "1");
    EXPECT_EQ(state_value(h->state, "osc.text.name"), "Vox");
    EXPECT_EQ(state_value(h->state, "osc.num.name"), "(absent)");
    // A NaN is published as null, which differs from a key that was never set; that one reads as
    // "(absent)".
    EXPECT_TRUE(state_value(h->state, "osc.num.f").is_null());
    EXPECT_EQ(state_value(h->state, "osc.num.t").dump(), "1");
    EXPECT_EQ(state_value(h->state, "osc.text.long"), std::string(200, 'x'));
    // In alphabetical order the six paths are f, go, long, name, t, track.1.mute, which puts long
    // at 2 and the track at 5. The prefix plays no part: ordered by full key, osc.text.long would
    // be at 4.
    EXPECT_EQ(osc_reply(*h)["heard"][5], "osc.num.track.1.mute");
    EXPECT_EQ(osc_reply(*h)["heard"][2], "osc.text.long");

    // Past 500 paths a new one is not published; known ones still are.
    for (int i = 0; i < 600; ++i) osc_publish(*h, "/p/" + std::to_string(i), {int32_t(i)});
    // Six paths are known before the loop, so the first 494 of the 600 fill the table and /p/599
    // comes too late.
    EXPECT_EQ(h->heard.copy().size(), kOscHeardMax);
    EXPECT_EQ(state_value(h->state, "osc.num.p.599"), "(absent)");
    osc_publish(*h, "/go", {int32_t(7)});
    EXPECT_EQ(state_value(h->state, "osc.num.go").dump(), "7");
    // The reply lists at most 50 keys, though the table holds far more.
    EXPECT_EQ(osc_reply(*h)["heard"].size(), 50u);
}

TEST(OscSenders, NetworkFilter) {
    struct Case {
        const char* address;
        bool local_only, network;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true},   {"127.8.9.1", true, true},     {"::1", true, true},
        {"10.1.2.3", false, true},   {"172.16.0.1", false, true},   {"172.31.255.1", false, true},
        {"172.32.0.1", false, false}, {"192.168.1.20", false, true}, {"169.254.3.3", false, true},
        {"8.8.8.8", false, false},   {"fe80::1", false, true},      {"fd00::1", false, true},
        {"2001:db8::1", false, false}, {"::ffff:192.168.0.1", false, true}, {"::ffff:1.1.1.1", false, false},
    };
    for (const Case& c : cases) {
        // The second argument is the network switch: with it off only loopback senders pass, with
        // it on private and link-local ones do too.
        EXPECT_EQ(osc_sender_allowed(c.address, false), c.local_only) << c.address;
        EXPECT_EQ(osc_sender_allowed(c.address, true), c.network) << c.address;
    }
}

TEST(OscSettings, FileFormsAndText) {
    // The exact text matters, spacing included, because the listening tests compare the saved file
    // with it character by character.
    EXPECT_EQ(osc_settings_text(osc::Settings{9000, false}), "{\n  \"port\": 9000,\n  \"network\": false\n}");
    EXPECT_EQ(osc_settings_text(osc::Settings{std::nullopt, true}), "{\n  \"port\": null,\n  \"network\": true\n}");
    // An unknown member is ignored in the object form, while an extra value in the list form is
    // refused below.
    EXPECT_EQ(osc_settings_parse(R"({"port":9000,"network":true,"x":1})"), (osc::Settings{9000, true}));
    EXPECT_EQ(osc_settings_parse("[9001]"), (osc::Settings{9001, false}));
    EXPECT_EQ(osc_settings_parse("[null, true]"), (osc::Settings{std::nullopt, true}));
    EXPECT_EQ(osc_settings_parse("{}"), (osc::Settings{}));
    // Each refusal names what is wrong, worded to follow the file's name.
    const std::pair<const char*, const char*> bad[] = {
        {"[1, true, 3]", "can't be used: the list holds at most a port and the network switch"},
        {R"({"port":1,"port":2})", "can't be used: a member is given twice"},
        {R"({"port":70000})", R"(can't be used: "port" must be a whole number from 0 to 65535, or null)"},
        {R"({"port":"9000"})", R"(can't be used: "port" must be a whole number from 0 to 65535, or null)"},
        {"[\"9000\"]", "can't be used: the port (the list's first value) must be a whole number from 0 to 65535, or null"},
        {R"({"network":1})", R"(can't be used: "network" must be true or false)"},
        {"[9000, 1]", "can't be used: the network switch (the list's second value) must be true or false"},
        {"\"9000\"", "can't be used: it must be a JSON object ({ ... })"},
        {"nope", "is not valid JSON at line 1, column 2"},
    };
    // In the last row the n could still begin null, so the error falls on the o, at column 2.
    for (auto [text, problem] : bad) {
        auto parsed = osc_settings_parse(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), problem) << text;
    }
}

// A port that was free a moment ago on 127.0.0.1 (the listener's settings
// need a number, not port 0).
uint16_t free_udp_port() {
    // Binding to port 0 lets the system pick a number. The socket closes on return, which is what
    // frees the port for the listener to bind.
    asio::io_context ioc;
    udp::socket s(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
}

// Binds the sending socket to `from`, since that is the address the listener sees. The send is
// synchronous, so this io_context never has to run.
void send_to(uint16_t port, const Bytes& b, const char* from = "127.0.0.1") {
    asio::io_context ioc;
    udp::socket s(ioc, udp::endpoint(asio::ip::make_address(from), 0));
    s.send_to(asio::buffer(b), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

// Runs the listener's tasks on a thread of their own while the test body acts and polls. Member
// order matters: the thread starts running ioc as soon as it is built, so ioc and its work guard
// must exist by then. Without the guard, run() would return at once for lack of work.
struct OscListening : ::testing::Test {
    TempDir dir;
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
    std::thread runner{[this] { ioc.run(); }};
    OscPtr h = osc_new(state_handle_new());
    ~OscListening() override {
        h->generation.fetch_add(1);
        // Releasing the guard alone would still let run() wait for pending handlers; stop() makes
        // it return regardless. The join must follow here, because destroying a thread that is
        // still joinable ends the program.
        work.reset();
        ioc.stop();
        runner.join();
    }
    std::string status() { return h->status.copy(); }
};

TEST_F(OscListening, DatagramsSetKeysAndTheBenchSavesThePort) {
    osc_start(h, dir.path() / "osc-in.json", ioc.get_executor());
    EXPECT_EQ(status(), "Not listening.");
    // 1023 is one below the lowest port accepted here. The refusal leaves no settings file behind,
    // as the check below shows.
    auto low = osc_in_set(h, Json{{"port", 1023}});
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error().message(), "Choose a port from 1024 to 65535.");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "osc-in.json"));

    const uint16_t port = free_udp_port();
    // A network value that isn't a boolean counts as off here, whereas the settings file parser
    // refuses one.
    auto set = osc_in_set(h, Json{{"port", port}, {"network", "yes"}});
    ASSERT_TRUE(set) << set.error().message();
    // No polling is needed: with the port free, the listener is already bound when osc_in_set
    // returns.
    EXPECT_EQ((*set)["status"], fmt::format("Listening on port {}, from this PC.", port));
    EXPECT_EQ((*set)["network"], false);
    EXPECT_EQ(*read_file(dir.path() / "osc-in.json"),
              fmt::format("{{\n  \"port\": {},\n  \"network\": false\n}}", port));

    send_to(port, message("/Track/1/Mute", ",i", Bytes{0, 0, 0, 1}));
    // The datagram is handled on the runner thread, so the key appears some time after the send
    // returns.
    ASSERT_TRUE(test::eventually([&] { return state_value(h->state, "osc.num.track.1.mute") == 1; }));
    EXPECT_EQ(osc_reply(*h)["heard"], Json::parse(R"(["osc.num.track.1.mute"])"));

    // A port past 65535 turns listening off and saves a null port.
    auto off = osc_in_set(h, Json{{"port", 70000}});
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)["status"], "Not listening.");
    EXPECT_TRUE((*off)["port"].is_null());
    EXPECT_EQ(*read_file(dir.path() / "osc-in.json"), "{\n  \"port\": null,\n  \"network\": false\n}");
}

TEST_F(OscListening, ARebindWaitsForTheOldTaskToLetThePortGo) {
    osc_start(h, dir.path() / "osc-in.json", ioc.get_executor());
    const uint16_t a = free_udp_port();
    const uint16_t b = free_udp_port();
    ASSERT_TRUE(osc_listen_set(h, a, false));
    ASSERT_TRUE(osc_listen_set(h, b, false));
    // Straight back: the task on `a` holds it until its next wake (500 ms),
    // so the first bind fails and a retry 250 ms apart takes it.
    const auto t0 = std::chrono::steady_clock::now();
    // Succeeds although the port can't be bound yet: opening goes on in the background, and the
    // status tells how far it has got.
    ASSERT_TRUE(osc_listen_set(h, a, false));
    EXPECT_EQ(status(), fmt::format("Opening port {}.", a));
    ASSERT_TRUE(test::eventually([&] { return status() == fmt::format("Listening on port {}, from this PC.", a); },
                                 10s));
    const auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound proves that a retry was needed, since a first bind that worked would finish
    // at once. It sits just under the 250 ms wait to leave room for timer rounding.
    EXPECT_GE(took, 240ms);
    EXPECT_LT(took, 8s);
    // A datagram that arrives shows the reopened socket is really being read, which the status
    // text alone doesn't.
    send_to(a, message("/back", ""));
    ASSERT_TRUE(test::eventually([&] { return state_value(h->state, "osc.num.back") == 1; }));
}

TEST_F(OscListening, APortHeldElsewhereGivesUpAfterSixRetries) {
    asio::io_context other;
    // Being bound is enough to hold the port; `other` never runs. The socket must live until the
    // end of the test, or a retry would succeed.
    udp::socket holder(other, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = holder.local_endpoint().port();
    osc_start(h, dir.path() / "osc-in.json", ioc.get_executor());
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(osc_listen_set(h, port, false));
    // Only the final text starts with "Port "; while retries go on the status reads "Opening port
    // ...", so this waits for the giving up.
    ASSERT_TRUE(test::eventually([&] { return status().starts_with("Port "); }, 15s));
    const auto took = std::chrono::steady_clock::now() - t0;
    // The comparison stops at the opening bracket because what follows depends on the system.
    EXPECT_TRUE(status().starts_with(fmt::format("Port {} couldn't be opened. Another app may be using it. (", port)))
        << status();
    // Six waits add up to 1500 ms; the bound is a little lower to allow for timing.
    EXPECT_GE(took, 1400ms);  // six waits of 250 ms
}

// liblo's own tools as the peers: oscsend into the listener, oscdump
// receiving a button's message.
TEST_F(OscListening, LibloToolsAreHeardAndHear) {
    if (!std::filesystem::exists("/usr/bin/oscsend") || !std::filesystem::exists("/usr/bin/oscdump"))
        GTEST_SKIP() << "liblo-tools is not installed";
    osc_start(h, dir.path() / "osc-in.json", ioc.get_executor());
    const uint16_t port = free_udp_port();
    ASSERT_TRUE(osc_listen_set(h, port, false));
    struct Case {
        std::vector<std::string> args;  // types and values after the address
        const char* key;
        Json want;
    };
    // T and F carry their value in the tag itself, so oscsend gets no value after them, and they
    // are published as 1 and 0.
    const Case cases[] = {
        {{"i", "1"}, "osc.num.track.1.mute", 1},
        {{"f", "0.5"}, "osc.num.fader", 0.5},
        {{"s", "Vox"}, "osc.text.name", "Vox"},
        {{"T"}, "osc.num.armed", 1},
        {{"F"}, "osc.num.solo", 0},
    };
    // Matched to `cases` by index, so the two lists must keep the same length and order.
    const char* addresses[] = {"/track/1/mute", "/fader", "/name", "/armed", "/solo"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<std::string> argv = {"/usr/bin/oscsend", "127.0.0.1", std::to_string(port), addresses[i]};
        argv.insert(argv.end(), cases[i].args.begin(), cases[i].args.end());
        ASSERT_EQ(test::run_process(argv).status, 0) << addresses[i];
        ASSERT_TRUE(test::eventually([&] { return state_value(h->state, cases[i].key) == cases[i].want; }))
            << cases[i].key << " is " << state_value(h->state, cases[i].key).dump();
    }

    const uint16_t out = free_udp_port();
    // exec puts oscdump in the shell's place, so the process being held is the tool itself and not
    // a parent of it. Its output is moved to the error stream because that is what dump.err()
    // reads.
    test::RunningProcess dump({"/bin/sh", "-c", "exec /usr/bin/oscdump -L " + std::to_string(out) + " 1>&2"});
    // oscdump binds a moment after it starts: send until it has printed one.
    ASSERT_TRUE(test::eventually(
        [&] {
            // Sends again on every poll, because a datagram that arrives before oscdump has bound
            // its port is lost.
            auto sent = run_for_result(osc_run_verb(Json{{"port", out}, {"address", "/x"}, {"values", "2i, on"}}));
            return sent && dump.err().find("/x is 2 \"on\"") != std::string::npos;
        },
        20s))
        << dump.err();
}

TEST(OscSend, OneDatagramToTheTarget) {
    asio::io_context ioc;
    // Bound before the send, so the system queues the datagram until receive_from asks for it.
    udp::socket peer(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = peer.local_endpoint().port();
    // No host is given, and the message still reaches the peer on 127.0.0.1. The spaces around the
    // address are trimmed before encoding, as the expected bytes show.
    auto sent = run_for_result(osc_run_verb(Json{{"port", port}, {"address", " /x "}}));
    ASSERT_TRUE(sent) << sent.error().display();
    uint8_t buf[64];
    udp::endpoint from;
    size_t n = peer.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(Bytes(buf, buf + n), (Bytes{'/', 'x', 0, 0, ',', 0, 0, 0}));

    // Names under .invalid are reserved and never resolve, so the lookup fails on any network.
    auto nowhere = run_for_result(osc_run_verb(Json{{"host", "no-such-host.invalid"}, {"port", 9}, {"address", "/x"}}));
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(nowhere.error().display().starts_with("could not find no-such-host.invalid"))
        << nowhere.error().display();
    // The rules are applied again when the verb runs, with the same text that osc_verb_check gives
    // for port 0.
    auto zero = run_for_result(osc_run_verb(Json{{"port", 0}, {"address", "/x"}}));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().display(), "a port is 1 to 65535");

    // A send the system refuses (a broadcast address, which a socket without
    // leave to broadcast may not send to) is the verb's failure in the
    // system's words, shown as they are rather than as the general fallback.
    auto refused = run_for_result(osc_run_verb(Json{{"host", "255.255.255.255"}, {"port", 9}, {"address", "/x"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause(), VerbError::Cause::Message);
    // Only checked for being present, as the system's wording differs between platforms.
    EXPECT_FALSE(refused.error().display().empty());
}

}  // namespace
}  // namespace morvik
