// The lights against fakes on 127.0.0.1 (an Elgato light, a Hue bridge and a
// Nanoleaf controller over HTTP; a LIFX and a Govee light over UDP): packets
// and bodies byte by byte, the probe of every kind, adding and removing, the
// verbs' checks and what they send, the keys a refresh writes, the saved
// file and the poll at its real pace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "core/vault.hpp"
#include "hub/verb_error.hpp"
#include "integrations/lights/client.hpp"
#include "integrations/lights/discovery.hpp"
#include "integrations/lights/elgato_nanoleaf.hpp"
#include "integrations/lights/hue.hpp"
#include "integrations/lights/keys.hpp"
#include "integrations/lights/lifx_packet.hpp"
#include "integrations/lights/settings.hpp"
#include "integrations/lights/verbs.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/fake_lights.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/peers/tool_peers.hpp"
#include "support/race_points.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Drives the lights integration in two ways: plain tests hand values to the packet, body, check
// and listing functions, and fixture tests run coroutines to their end against a scripted fake. A
// fixture test sets the fake's replies, saves or adds a device, refreshes or runs a verb, then
// compares what the fake received, the "light." keys in the state and the JSON of the view. One
// handle holds the devices, the entries and the state, so order matters: a verb finds its light
// among the entries an earlier add or refresh made. A light that leaves has its keys set to null
// first, and they disappear only when the tick's drop has run.
std::string hex(std::string_view bytes) {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    // The bytes are taken as unsigned because char may be signed: 0xff would then be -1, and the
    // shift would index before the table. The high half comes first, so 0xac gives "ac".
    for (unsigned char c : bytes) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

// Fills both the whole percent and the fraction, so level(50) carries p 50 and f 0.5 and a body
// builder may read either. Nothing is range checked here.
LightChange level(int p) {
    LightChange c;
    c.what = LightChange::What::level;
    c.p = p;
    c.f = p / 100.0;
    return c;
}
// The kelvin value goes in unchecked, so 1500 or 9000 reaches the body builders and shows the
// limits each kind puts on it.
LightChange white(uint32_t k) {
    LightChange c;
    c.what = LightChange::What::color;
    c.color.white = true;
    c.color.kelvin = k;
    return c;
}
// Goes through the real argument reader so that red, green, blue, hue and saturation agree with
// each other. The result is dereferenced without a test, so the text must be a colour the reader
// accepts.
LightChange colour(std::string_view rgb) {
    LightChange c;
    c.what = LightChange::What::color;
    c.color = *light_color_arg(Json{{"color", rgb}});
    return c;
}

class LightsTest : public testing::Test {
protected:
    // Each test gets a new handle on a new state. No file path is set yet, so until lights_load
    // has run a save writes nothing.
    LightsTest() : h(lights_new(state_handle_new())) {
        // Port 0 lets the system choose a free UDP port, so tests running side by side do not
        // compete for a fixed one.
        h->net.with([](LightsNet& n) { n.govee_listen_port = 0; });
    }
    template <class T>
    T go(boost::asio::awaitable<T> a) {
        // The optional lets a result type without a default constructor be filled from inside the
        // coroutine. It is read only after run_async has returned, and the result is moved out.
        std::optional<T> out;
        run_async(ioc, store_result(std::move(a), &out));
        return std::move(*out);
    }
    void refresh() { run_async(ioc, lights_refresh(h)); }
    Result<Json> add(Json req) { return go(lights_add(h, std::move(req))); }
    VerbResult verb(std::string id, Json s) { return go(light_run_verb(h, std::move(id), std::move(s))); }
    Json key(std::string_view k) { return key_value(*h->state, k); }
    std::vector<std::string> light_keys() {
        return h->state->with([](StateTree& t) { return state_keys_with_prefix(t, "light."); });
    }
    // What the tick does after taking the changes: retired keys leave.
    void tick_drop() {
        h->state->with([](StateTree& t) { state_retired_drop(t); });
    }
    // Puts a device straight into the list, with no probe, no id made from the address and no
    // save. It has no entries or keys until the next refresh.
    void save_device(Device d) {
        h->devices.with([&](std::vector<Device>& l) { l.push_back(std::move(d)); });
    }

    boost::asio::io_context ioc;  // first: the Govee socket lives on it
    // Members are destroyed in reverse order, so declaring the handle after ioc lets it release
    // its socket while the context still exists.
    std::shared_ptr<LightsHandle> h;
    TempDir dir;
};

// ---- packets, bodies and conversions ----

TEST(LifxPacket, HeaderBytes) {
    // With no target the frame is the tagged form, 0x3400, and the target field is zeros. Numbers
    // are little endian: the size 36 is 0x24 and is written "2400".
    std::string get_service = lifx_packet(2, std::nullopt, 1, {});
    EXPECT_EQ(hex(get_service),
              "24000034" "314b4b4d" "0000000000000000" "000000000000" "01" "01" "0000000000000000" "0200" "0000");
    // With a target the frame word is 0x1400 instead. The two payload bytes raise the size from 36
    // to 38, written "2600", the six target bytes are padded with two zeros to eight, and type 21
    // appears as "1500".
    std::string set_power = lifx_packet(21, *hex_mac_parse("d073d5010203"), 0, "\xff\xff");
    ASSERT_EQ(set_power.size(), 38u);
    EXPECT_EQ(hex(set_power.substr(0, 4)), "26000014");
    EXPECT_EQ(hex(set_power.substr(8, 8)), "d073d50102030000");
    EXPECT_EQ(hex(set_power.substr(32)), "15000000ffff");
    // A datagram longer than its size field is no packet.
    EXPECT_FALSE(lifx_read(get_service + "xxxx"));
    EXPECT_TRUE(lifx_read(get_service));
    // One reserved byte comes first, then four little endian 16-bit fields: 21845 is 0x5555, 32768
    // is 0x8000 and becomes "0080", 3500 is 0x0dac and becomes "ac0d". The last four bytes are the
    // transition time, 0xfa or 250 ms.
    EXPECT_EQ(hex(lifx_set_color(21845, 65535, 32768, 3500)), "00" "5555" "ffff" "0080" "ac0d" "fa000000");
}

// A target is twelve hex digits in either case with no separators, and it is written back in lower
// case. Eleven digits or one wrong letter give no target at all, not a partial one.
TEST(LifxPacket, TargetTexts) {
    EXPECT_TRUE(hex_mac_parse("D073D5010203"));
    EXPECT_FALSE(hex_mac_parse("d0:73:d5:01:02:03"));
    EXPECT_FALSE(hex_mac_parse("d073d501020"));
    EXPECT_FALSE(hex_mac_parse("d073d501020g"));
    EXPECT_EQ(lifx_target_text(*hex_mac_parse("D073D5010203")), "d073d5010203");
    // The length 9 is passed because a plain literal would end at its first NUL, and the label
    // reader must be the one that stops there.
    EXPECT_EQ(lifx_label(std::string("Desk\0junk", 9)), "Desk");
    EXPECT_EQ(lifx_label(std::string(40, 'a')), std::string(32, 'a'));
    // A byte that is not UTF-8 becomes U+FFFD, since the label ends up in JSON. The outer spaces
    // go and the inner one stays.
    EXPECT_EQ(lifx_label("  \xff lamp "), "\xef\xbf\xbd lamp");
}

TEST(LightBodies, PerKind) {
    struct Case {
        const char* what;
        Json got;
        Json want;
    };
    // A white is a million divided by the kelvin, held to the kind's range. For Hue 2700 K gives
    // 370, 6500 K gives 153.8 cut to 153, 9000 K would give 111 and stays at 153, and 1500 K would
    // give 666 and stops at 500. Elgato's range is 143 to 344, and Nanoleaf takes kelvin up to
    // 6500. Level 0 switches a Hue light off, while Elgato stays on at its lowest brightness, 3.
    // Hue green is a third of 65535, which is 21845.
    const std::vector<Case> cases = {
        {"hue level 0", hue_body(level(0)), {{"bri", 1}, {"on", false}}},
        {"hue level 100", hue_body(level(100)), {{"bri", 254}, {"on", true}}},
        {"hue white 2700", hue_body(white(2700)), {{"ct", 370}, {"on", true}}},
        {"hue white 6500", hue_body(white(6500)), {{"ct", 153}, {"on", true}}},
        {"hue white 9000", hue_body(white(9000)), {{"ct", 153}, {"on", true}}},
        {"hue white 1500", hue_body(white(1500)), {{"ct", 500}, {"on", true}}},
        {"hue red", hue_body(colour("ff0000")), {{"hue", 0}, {"on", true}, {"sat", 254}}},
        {"hue green", hue_body(colour("00ff00")), {{"hue", 21845}, {"on", true}, {"sat", 254}}},
        {"hue blue", hue_body(colour("0000ff")), {{"hue", 43690}, {"on", true}, {"sat", 254}}},
        {"hue grey", hue_body(colour("808080")), {{"hue", 0}, {"on", true}, {"sat", 0}}},
        {"elgato level 0", elgato_item(level(0)), {{"brightness", 3}, {"on", 1}}},
        {"elgato level 2", elgato_item(level(2)), {{"brightness", 3}, {"on", 1}}},
        {"elgato level 4", elgato_item(level(4)), {{"brightness", 4}, {"on", 1}}},
        {"elgato white 2700", elgato_item(white(2700)), {{"on", 1}, {"temperature", 344}}},
        {"elgato white 5000", elgato_item(white(5000)), {{"on", 1}, {"temperature", 200}}},
        {"elgato white 9000", elgato_item(white(9000)), {{"on", 1}, {"temperature", 143}}},
        {"elgato green", elgato_item(colour("00ff00")), {{"hue", 120.0}, {"on", 1}, {"saturation", 100.0}}},
        {"nanoleaf level 0", nanoleaf_request(level(0)).second, {{"brightness", {{"value", 0}}}}},
        {"nanoleaf white 9000", nanoleaf_request(white(9000)).second, {{"ct", {{"value", 6500}}}, {"on", {{"value", true}}}}},
        {"nanoleaf white 1500", nanoleaf_request(white(1500)).second, {{"ct", {{"value", 1500}}}, {"on", {{"value", true}}}}},
        {"nanoleaf orange", nanoleaf_request(colour("ff8000")).second,
         {{"hue", {{"value", 30}}}, {"on", {{"value", true}}}, {"sat", {{"value", 100}}}}},
    };
    // The bodies are compared as text because 30 and 30.0 are equal as JSON values but differ in
    // what is sent.
    for (const Case& c : cases) EXPECT_EQ(json_dump(c.got), json_dump(c.want)) << c.what;
    // Elgato writes a colour's hue and saturation as floating point numbers.
    EXPECT_EQ(json_dump(elgato_item(colour("ff8000"))), R"({"hue":30.0,"on":1,"saturation":100.0})");
    LightChange scene;
    scene.what = LightChange::What::scene;
    scene.scene = "Aurora";
    // The first half of the pair is the last part of the request path, the second the body. A
    // scene goes to "effects", where the pairing test later sees it arrive.
    EXPECT_EQ(nanoleaf_request(scene).first, "effects");
}

// The check sees only the settings, with no handle, so it judges form and ranges and not whether
// the light exists. No value means the settings may run.
TEST(LightVerbs, Checks) {
    struct Case {
        const char* verb;
        Json settings;
        std::optional<std::string> want;
    };
    // One character more than the 48 an entry id may have, so it cannot name a light.
    const std::string long_id(49, 'a');
    // "Desk" is refused because ids have no capitals. A "do" that is no text counts as not given,
    // and so does a "pos" of the wrong type beside a valid level. Ranges are tested before
    // rounding: a level of 100.5 and a white of 1499.6 K are both refused, although 1499.6 would
    // round to 1500.
    const std::vector<Case> cases = {
        {"light.power", {{"light", "   "}}, "choose the light"},
        {"light.power", {{"light", long_id}}, "that isn't one of your lights"},
        {"light.power", {{"light", "Desk"}}, "that isn't one of your lights"},
        {"light.power", {{"light", "desk"}, {"do", "ON"}}, "'ON' is not toggle, on or off"},
        {"light.power", {{"light", "desk"}, {"do", 1}}, std::nullopt},
        {"light.power", {{"light", "desk"}, {"do", "off"}}, std::nullopt},
        {"light.level", {{"light", "desk"}, {"level", "50"}}, "the brightness is 0 to 100"},
        {"light.level", {{"light", "desk"}, {"level", 100.5}}, "the brightness is 0 to 100"},
        {"light.level", {{"light", "desk"}, {"level", -1}}, "the brightness is 0 to 100"},
        {"light.level", {{"light", "desk"}, {"level", 100}, {"pos", "x"}}, std::nullopt},
        {"light.scene", {{"light", "desk"}, {"scene", " "}}, "choose the scene"},
        {"light.scene", {{"light", "desk"}, {"scene", "a\x01"}}, "choose the scene"},
        {"light.scene", {{"light", "desk"}, {"scene", std::string(129, 's')}}, "choose the scene"},
        {"light.scene", {{"light", "desk"}, {"scene", "Relax"}}, std::nullopt},
        {"light.color", {{"light", "desk"}, {"color", "fff"}}, "choose the color"},
        {"light.color", {{"light", "desk"}, {"mode", "white"}, {"kelvin", 1499.6}},
         "a white is 1500 to 9000 K (2700 is warm, 6500 is daylight)"},
        {"light.color", {{"light", "desk"}, {"mode", "white"}}, "a white is 1500 to 9000 K (2700 is warm, 6500 is daylight)"},
        {"light.blink", {{"light", "desk"}}, "'light.blink' is not one of the lights' actions here"},
    };
    for (const Case& c : cases) EXPECT_EQ(light_verb_check(c.verb, c.settings), c.want) << c.verb << " " << c.settings;
}

TEST(LightVerbs, ColourArgument) {
    // Leading # marks are dropped, even two of them. The hue is 60 degrees times 128/255, or
    // 30.117, which the Nanoleaf and Elgato bodies round to 30.
    auto orange = light_color_arg(Json{{"color", "##ff8000"}});
    ASSERT_TRUE(orange);
    EXPECT_EQ(orange->r, 255);
    EXPECT_EQ(orange->g, 128);
    EXPECT_EQ(orange->b, 0);
    EXPECT_NEAR(orange->hue, 30.117, 0.001);
    EXPECT_DOUBLE_EQ(orange->saturation, 1.0);
    // Kelvin may be text with spaces around it, unlike the level, which must be a number.
    auto warm = light_color_arg(Json{{"mode", "white"}, {"kelvin", " 2700 "}});
    ASSERT_TRUE(warm && warm->white);
    EXPECT_EQ(warm->kelvin, 2700u);
    // Kelvin is rounded to the nearest whole number once its range has been accepted, so 8999.6
    // becomes 9000.
    EXPECT_EQ(light_color_arg(Json{{"mode", "white"}, {"kelvin", 8999.6}})->kelvin, 9000u);
    // With three equal channels the spread is zero, and a hue worked out from it would divide by
    // zero. Black also has a zero maximum, the divisor of the saturation. Both must come out as
    // plain zeros.
    for (const char* grey : {"#000000", "#808080"}) {
        auto c = light_color_arg(Json{{"color", grey}});
        EXPECT_EQ(c->hue, 0);
        EXPECT_EQ(c->saturation, 0);
    }
    // Here green minus blue over the spread is -1, which times 60 is -60 degrees and a full turn
    // later 300.
    EXPECT_NEAR(light_color_arg(Json{{"color", "ff00ff"}})->hue, 300.0, 1e-9);  // a negative remainder turns round
}

TEST(LightsHue, EntriesOfABridge) {
    // The fields are id, kind, name, host, port, token and target, in that order. For a bridge the
    // token is the key its request paths carry.
    Device bridge{"hue1", "hue", "Bridge", "10.0.0.2", 80, "key", ""};
    // The numbers are listed out of order and mixed with ones that are no number. The state
    // members are missing, well formed or of the wrong type, so each fallback is met once.
    Json lights = {{"10", {{"name", "Ten"}, {"state", {{"on", true}, {"bri", 254}}}}},
                   {"2", {{"name", std::string("T\0w\ao", 5)}}},
                   {"abc", {{"state", {{"on", 1}, {"bri", "x"}}}}},
                   {"abd", {{"name", "\x07 \x1b"}}},
                   {"7", {{"name", std::string(70, 'n')}, {"state", {{"on", false}, {"bri", 127}}}}}};
    Json groups = {{"1", {{"name", "Living"}, {"type", "Room"}, {"state", {{"any_on", true}}}, {"action", {{"bri", 254}}}}},
                   {"3", {{"name", "Lounge"}, {"type", "LightGroup"}}},
                   {"2", {{"name", "Up"}, {"type", "Zone"}}}};
    Json scenes = {{"s1", {{"name", "relax"}, {"group", "1"}}},
                   {"s2", {{"name", "Bright"}, {"group", "1"}}},
                   {"s3", {{"group", "1"}}},
                   {"s4", {{"name", "Nowhere"}}}};
    auto r = lights_hue_entries(bridge, lights, groups, scenes);
    std::vector<std::string> ids;
    for (auto& x : r) ids.push_back(x.entry.id);
    // Lights come before rooms, and numbers sort by value, so 2, 7 and 10 and not "10" first, with
    // ids that are no number after them. Group 3 is a LightGroup, neither a room nor a zone, and
    // gives no entry.
    EXPECT_EQ(ids, (std::vector<std::string>{"hue1_l2", "hue1_l7", "hue1_l10", "hue1_labc", "hue1_labd", "hue1_g1",
                                             "hue1_g2"}));
    EXPECT_EQ(r[0].entry.name, "Two");  // shown without its control characters
    EXPECT_EQ(r[0].on, false);
    // A light without a state reads as off at level 0, not as an error that would lose the rest of
    // the bridge.
    EXPECT_EQ(r[0].level, 0.0);
    EXPECT_EQ(r[1].entry.name, std::string(64, 'n'));
    // The level is bri divided by 254, so 254 is exactly 1.0.
    EXPECT_EQ(r[2].level, 1.0);
    EXPECT_TRUE(r[2].on);
    EXPECT_EQ(r[3].entry.name, "Hue light");
    EXPECT_FALSE(r[3].on);  // "on": 1 is no boolean
    EXPECT_EQ(r[4].entry.name, "Hue light");  // a name that shows nothing is no name
    EXPECT_EQ(r[5].entry.selector, (LightSelector{LightSelector::What::hue_group, "1"}));
    using Scenes = std::vector<std::pair<std::string, std::string>>;
    // The pairs are id and name, sorted by name: "Bright", "Hue light", "relax". Scene s4 names no
    // group and so appears in no room.
    EXPECT_EQ(r[5].entry.scenes, (Scenes{{"s2", "Bright"}, {"s3", "Hue light"}, {"s1", "relax"}}));
    EXPECT_TRUE(r[5].on);
    EXPECT_EQ(r[5].level, 1.0);
    EXPECT_TRUE(r[6].entry.scenes.empty());
}

// A bridge id long enough that "_l" and the number reach past the slug's 48
// characters: ids stay distinct, keep their form where they fit, and are
// the same at every reading.
TEST(LightsHue, EntryIdsStayDistinctForLongBridgeIds) {
    // The form an entry id must keep: 1 to 48 characters out of a to z, 0 to 9 and the underscore.
    // It becomes part of a state key and is what a button's settings name.
    auto id_rule = [](const std::string& id) {
        if (id.empty() || id.size() > 48) return false;
        for (char c : id)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
        return true;
    };
    struct Case {
        std::string bridge;
        std::string number_a, number_b;
    };
    const std::string b44(44, 'b'), b45(45, 'c'), b46(46, 'd'), b48(48, 'e');
    // The suffix decides whether an id fits. 45 characters and "_l7" make exactly 48, while 46
    // make 49. With 44, "_l10" fits but "_l100" does not, and simply cutting the longer one at 48
    // would turn it into the other. The twenty-digit numbers differ only in their last digit, so
    // the whole number has to count when an id is shortened.
    for (const Case& c : {Case{b46, "7", "8"}, Case{b45, "7", "8"}, Case{b44, "10", "100"}, Case{b48, "1", "2"},
                          Case{b48, "12345678901234567890", "12345678901234567891"}}) {
        for (bool light : {true, false}) {
            const std::string a = hue_entry_id(c.bridge, light, c.number_a);
            const std::string b = hue_entry_id(c.bridge, light, c.number_b);
            EXPECT_NE(a, b) << c.bridge.size() << " " << c.number_a << " " << c.number_b;
            EXPECT_TRUE(id_rule(a)) << a;
            EXPECT_TRUE(id_rule(b)) << b;
            // The id is worked out again from the same input and must match, because settings that
            // name a light keep the id from one reading to the next.
            EXPECT_EQ(a, hue_entry_id(c.bridge, light, c.number_a));
        }
        // Lights and groups are numbered separately on a bridge, so light 7 and group 7 need
        // different ids even after shortening.
        EXPECT_NE(hue_entry_id(c.bridge, true, c.number_a), hue_entry_id(c.bridge, false, c.number_a));
    }
    // Where the whole slug fits, the id is the one it always was.
    EXPECT_EQ(hue_entry_id("hue1", true, "7"), "hue1_l7");
    EXPECT_EQ(hue_entry_id("hue1", false, "1"), "hue1_g1");
    EXPECT_EQ(hue_entry_id(b44, true, "7"), b44 + "_l7");
    EXPECT_EQ(hue_entry_id(b44, true, "10"), b44 + "_l10");
    // The bridge id goes through the same slug step as the rest: lower case, with the space as an
    // underscore.
    EXPECT_EQ(hue_entry_id("Hue Bridge", true, "7"), "hue_bridge_l7");

    // Two numbers whose ids would meet anyway ("A" and "a"): one entry, the
    // first, so no button drives the other light.
    Device bridge{"hue1", "hue", "Bridge", "10.0.0.2", 80, "key", ""};
    HueCapped capped;
    // The JSON object yields "A" before "a", as capitals sort first, which makes "Upper" the entry
    // that is kept.
    auto r = lights_hue_entries(bridge, Json{{"A", {{"name", "Upper"}}}, {"a", {{"name", "Lower"}}}}, Json::object(),
                                Json::object(), &capped);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].entry.name, "Upper");
    EXPECT_TRUE(capped.same_id);
}

// Five more of each are listed than are kept. Which ones stay matters as much as how many: the
// first by number, so that the same lights stay from one reading to the next.
TEST(LightsHue, CapsOnWhatABridgeLists) {
    Device bridge{"hue1", "hue", "Bridge", "10.0.0.2", 80, "key", ""};
    Json lights = Json::object(), groups = Json::object(), scenes = Json::object();
    for (std::size_t i = 1; i <= kHueLightsMost + 5; ++i) lights[std::to_string(i)] = Json::object();
    for (std::size_t g = 1; g <= kHueGroupsMost + 5; ++g) groups[std::to_string(g)] = {{"type", "Room"}};
    // The zero padding makes text order equal to number order. The scenes have no names, so they
    // share one fallback name and their ids decide the order.
    for (std::size_t s = 0; s < kHueScenesMost + 5; ++s) scenes[fmt::format("s{:05}", s)] = {{"group", "1"}};
    HueCapped capped;
    auto r = lights_hue_entries(bridge, lights, groups, scenes, &capped);
    ASSERT_EQ(r.size(), kHueLightsMost + kHueGroupsMost);
    // Had the numbers been sorted as text, "10" would come before "2" and the last light kept
    // would not be the one numbered with the cap.
    EXPECT_EQ(r[kHueLightsMost - 1].entry.selector.number, std::to_string(kHueLightsMost));
    // The index just past the lights is the first room, number 1, which the scenes all belong to.
    EXPECT_EQ(r[kHueLightsMost].entry.scenes.size(), kHueScenesMost);
    EXPECT_EQ(r[kHueLightsMost].entry.scenes.back().first, fmt::format("s{:05}", kHueScenesMost - 1));
    EXPECT_TRUE(capped.lights && capped.groups && capped.scenes);
    // The flag for meeting ids is separate from the caps and must stay clear when entries are
    // merely left out for their number.
    EXPECT_FALSE(capped.same_id);
}

TEST(LightsLists, FoundEffectsRoomsScenes) {
    const std::vector<Device> saved = {Device{"elgato_a", "elgato", "Key", "10.0.0.3", 9123, "", ""},
                                       Device{"hue_b", "hue", "Bridge", "10.0.0.2", 80, "secret", ""}};
    // Against the saved list, elgato_a is dropped even though its address differs, hue_b at the
    // saved address is dropped, hue_b at a new address stays because the bridge has moved, and
    // govee_c is new.
    const std::vector<Device> found = {Device{"elgato_a", "elgato", "Other", "10.0.0.8", 1, "", ""},
                                       Device{"hue_b", "hue", "Bridge", "10.0.0.2", 80, "", ""},
                                       Device{"hue_b", "hue", "Bridge", "10.0.0.9", 80, "tok", ""},
                                       Device{"govee_c", "govee", "Govee", "10.0.0.4", 4003, "tok", ""}};
    Json entries = lights_found_entries(found, saved);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["host"], "10.0.0.9");
    EXPECT_EQ(entries[1]["id"], "govee_c");
    // The finds carry tokens here on purpose: a token is a credential and must not reach what the
    // view shows.
    for (const Json& e : entries) EXPECT_FALSE(e.contains("token"));
    // With nothing saved the finds pass through as they are, both sightings of hue_b included.
    EXPECT_EQ(lights_found_entries(found, {}).size(), 4u);

    // The values that are no text are passed over and do not use up a place: "a" and then e0 to
    // e198 make the 200 that are kept.
    Json effects = Json::array({1, "a", nullptr});
    for (int i = 0; i < 250; ++i) effects.push_back("e" + std::to_string(i));
    auto scenes = nanoleaf_effect_scenes(Json{{"effects", {{"effectsList", effects}}}});
    ASSERT_EQ(scenes.size(), 200u);
    EXPECT_EQ(scenes[0], (std::pair<std::string, std::string>{"a", "a"}));
    EXPECT_EQ(scenes[199].first, "e198");
    EXPECT_TRUE(nanoleaf_effect_scenes(Json{{"effects", {{"effectsList", "x"}}}}).empty());

    // The type is compared exactly, so "room" in lower case does not count, and neither does a
    // group without a type.
    auto rooms = hue_rooms_and_zones(Json{{"1", {{"type", "room"}}}, {"2", {{"type", "Zone"}}}, {"3", {{"name", "x"}}},
                                          {"4", {{"type", "Room"}}}});
    ASSERT_EQ(rooms.size(), 2u);
    EXPECT_EQ(rooms[0].first, "2");
    EXPECT_EQ(rooms[1].first, "4");
    // Each room's scenes: a scene without a text name is "Hue light", names
    // are cut to 64 characters, and a "group" that is no text is no room's.
    const Device bridge{"hue1", "hue", "Bridge", "10.0.0.2", 80, "key", ""};
    auto read = lights_hue_entries(bridge, Json::object(), Json{{"1", {{"type", "Room"}}}, {"2", {{"type", "Zone"}}}},
                                   Json{{"a", {{"group", "1"}}},
                                        {"b", {{"group", "1"}, {"name", std::string(70, 'x')}}},
                                        {"c", {{"group", 1}, {"name", "n"}}},
                                        {"d", {{"group", "2"}}}});
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].entry.scenes,
              (std::vector<std::pair<std::string, std::string>>{{"a", "Hue light"}, {"b", std::string(64, 'x')}}));
    EXPECT_EQ(read[1].entry.scenes, (std::vector<std::pair<std::string, std::string>>{{"d", "Hue light"}}));
}

// ---- the saved file ----

TEST_F(LightsTest, FileRules) {
    const std::string one = R"({"id":"a","kind":"elgato","name":"A","host":"h","port":9123})";
    // Each pair is a file's text and the words it is refused with. Places are counted from 1: the
    // second light is "devices" 2, and the stray x after the fourteen characters of the object and
    // a space is column 16. One bad light refuses the whole file, so that no light drops out
    // silently.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"devices":[)" + one + R"(,{"id":"b","kind":"elgato","name":"B","host":"h"}]})",
         R"(can't be used: "port" of the light at "devices" 2 must be a whole number from 0 to 65535)"},
        {R"({"devices":[],"devices":[]})", "can't be used: a member is given twice"},
        {R"({"devices":[{"id":"a","id":"b","kind":"elgato","name":"A","host":"h","port":1}]})",
         "can't be used: a member is given twice"},
        {R"({"devices":[{"id":"a","kind":"elgato","name":"A","host":"h","port":70000}]})",
         R"(can't be used: "port" of the light at "devices" 1 must be a whole number from 0 to 65535)"},
        {R"({"devices":[{"id":"a","kind":"elgato","name":7,"host":"h","port":1}]})",
         R"(can't be used: "name" of the light at "devices" 1 must be text)"},
        {R"({"devices":[)" + one + R"(,"b"]})", R"(can't be used: the light at "devices" 2 must be an object)"},
        {R"({"devices":{"id":"a"}})", R"(can't be used: "devices" must be a list of lights)"},
        {R"([])", "can't be used: it must be a JSON object ({ ... })"},
        {R"({"devices":[]} x)", "is not valid JSON at line 1, column 16"},
    };
    for (const auto& [text, problem] : refused) {
        auto s = lights::settings_parse(text);
        // An accepted text gives an empty string here, which matches none of the expected messages
        // and so fails the case.
        EXPECT_EQ(s ? std::string() : s.error().message(), problem) << text;
    }
    EXPECT_TRUE(lights::settings_parse(R"({"x":{"y":1,"y":2}})"));  // repeats inside unknown members do not count
    auto s = lights::settings_parse(R"({"extra":1,"devices":[{"id":"a","kind":"lifx","name":"A","host":"h","port":56700,"note":1}]})");
    ASSERT_TRUE(s);
    // Members that may be missing, such as the token, read as empty text, while unknown ones such
    // as "note" are passed over.
    EXPECT_EQ(s->devices.at(0).token, "");

    // Saving before start writes nothing; start keeps the path even for a bad file.
    const fs::path file = dir.path() / "lights.json";
    // With no path the save reports success, so code that changes the list before start needs no
    // special case.
    EXPECT_TRUE(lights_save(*h));
    EXPECT_FALSE(fs::exists(file));
    vault_save(file, R"({"extra":1,"devices":[{"id":"a","kind":"lifx","name":"A","host":"h","port":56700,"note":1}]})");
    EXPECT_TRUE(lights_load(*h, file));
    // A handle loads once. The second call returns false and leaves the path and the list alone,
    // which is why the refused file below needs a handle of its own.
    EXPECT_FALSE(lights_load(*h, file));
    EXPECT_TRUE(lights_set_up(*h));
    ASSERT_TRUE(lights_save(*h));
    // The save writes the list as the program knows it: "extra" and "note" are gone, the empty
    // token and target are written out, and the members keep a fixed order.
    EXPECT_EQ(*vault_load_or_migrate(file),
              "{\n  \"devices\": [\n    {\n      \"id\": \"a\",\n      \"kind\": \"lifx\",\n      \"name\": \"A\",\n"
              "      \"host\": \"h\",\n      \"port\": 56700,\n      \"token\": \"\",\n      \"target\": \"\"\n    }\n  ]\n}");
    // Clearing empties the list and saves in the same call, as the file read back shows.
    ASSERT_TRUE(lights_clear(*h));
    EXPECT_FALSE(lights_set_up(*h));
    EXPECT_EQ(*vault_load_or_migrate(file), "{\n  \"devices\": []\n}");
    EXPECT_FALSE(lights_view(*h).contains("status"));

    // A file its reader refuses is kept aside and the lights view says so until the next save.
    auto fresh = lights_new(state_handle_new());
    ASSERT_TRUE(write_whole_file(file, R"({"devices":{"id":"a"}})").has_value());
    EXPECT_TRUE(lights_load(*fresh, file));
    EXPECT_FALSE(lights_set_up(*fresh));
    // The kept file's name has a changing ending, so the folder is searched by prefix. There must
    // be exactly one, with its content unchanged, so that the user can still repair it by hand.
    std::vector<fs::path> aside;
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("lights.json.unreadable-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]).value(), R"({"devices":{"id":"a"}})");
    EXPECT_EQ(lights_view(*fresh).value("status", ""),
              R"(No lights are saved. Its settings file can't be used: "devices" must be a list of lights; it is kept as )" +
                  aside[0].filename().string() + ".");
    // The save also clears the status, because from now on the file matches the list in memory.
    ASSERT_TRUE(lights_save(*fresh));
    EXPECT_FALSE(lights_view(*fresh).contains("status"));
}

// ---- the keys ----

TEST_F(LightsTest, RefreshKeys) {
    // The readings are built by hand, with no light asked. A level is rounded to three decimals,
    // 0.33333 to 0.333, and a full level stays a fraction, "1.0", which only the dumped text can
    // show.
    LightReading a = device_reading(Device{"a", "elgato", "A", "h", 1, "", ""}, true, 0.33333).front();
    LightReading b = device_reading(Device{"b", "elgato", "B", "h", 1, "", ""}, false, 1).front();
    lights_publish(*h->state, {a, b});
    EXPECT_EQ(json_dump(key("light.a.level")), "0.333");
    EXPECT_EQ(json_dump(key("light.b.level")), "1.0");
    EXPECT_EQ(key("light.a.name"), "A");
    EXPECT_EQ(key("light.a.on"), true);
    // "a" does not answer: shown gone, its last level kept.
    lights_publish(*h->state, {b}, {"a"});
    EXPECT_EQ(key("light.a.name"), nullptr);
    EXPECT_EQ(key("light.a.on"), false);
    EXPECT_EQ(json_dump(key("light.a.level")), "0.333");
    EXPECT_EQ(key("light.b.name"), "B");
    // "a" is no light any more (removed, or its bridge lists it no more):
    // every key of it leaves once the tick has sent its null.
    lights_publish(*h->state, {b});
    EXPECT_EQ(key("light.a.level"), nullptr);
    // The three keys of "a" are still in the tree with null values, so that the tick can send the
    // null to whoever watches them before they go.
    EXPECT_EQ(light_keys(), (std::vector<std::string>{"light.a.level", "light.a.name", "light.a.on", "light.b.level",
                                                      "light.b.name", "light.b.on"}));
    tick_drop();
    EXPECT_EQ(light_keys(), (std::vector<std::string>{"light.b.level", "light.b.name", "light.b.on"}));
    // A dark entry another light's reading has (the same id) is shown as read.
    lights_publish(*h->state, {b}, {"b"});
    EXPECT_EQ(key("light.b.name"), "B");
    // An empty reading with no dark entries retires all the lights, as happens when the last one
    // is removed.
    lights_publish(*h->state, {});
    tick_drop();
    EXPECT_TRUE(light_keys().empty());
    // A name the lights file holds is shown as every outside name is.
    LightReading c = device_reading(Device{"c", "elgato", std::string("C\0\a", 3), "h", 1, "", ""}, false, 1).front();
    lights_publish(*h->state, {c});
    EXPECT_EQ(key("light.c.name"), "C");
}

// A bridge that lists its lights and rooms under new numbers at every read
// once grew the state by every number it ever used. Only what it lists now
// stays; when it stops answering its last entries show it; when it is
// removed none of its keys stay, and the other lights keep theirs.
TEST_F(LightsTest, TheKeysFollowWhatABridgeListsNow) {
    FakeHttpApp bridge, elgato;
    elgato.on("GET /elgato/lights", 200, R"({"lights":[{"on":1,"brightness":40}]})");
    auto list = [&](int round) {
        Json lights = Json::object(), groups = Json::object();
        for (int i = 0; i < 20; ++i) {
            // Each round uses its own hundred: round 4 lists 400 to 419. Lights and rooms share
            // the numbers, which are told apart by the l and g in the ids. A bri of 127 is half of
            // 254, a level of 0.5.
            lights[std::to_string(round * 100 + i)] = {{"name", fmt::format("L{}", i)}, {"state", {{"on", true}, {"bri", 127}}}};
            groups[std::to_string(round * 100 + i)] = {{"name", fmt::format("R{}", i)}, {"type", "Room"}};
        }
        bridge.on("GET /api/k/lights", 200, lights.dump());
        bridge.on("GET /api/k/groups", 200, groups.dump());
        bridge.on("GET /api/k/scenes", 200, "{}");
    };
    save_device(Device{"hue1", "hue", "Bridge", "127.0.0.1", bridge.port(), "k", ""});
    save_device(Device{"desk", "elgato", "Desk", "127.0.0.1", elgato.port(), "", ""});
    const std::vector<std::string> desk_keys{"light.desk.level", "light.desk.name", "light.desk.on"};
    auto bridge_keys = [&] {
        std::vector<std::string> out;
        for (std::string& k : light_keys())
            if (k.starts_with("light.hue1_")) out.push_back(std::move(k));
        return out;
    };
    for (int round = 1; round <= 4; ++round) {
        list(round);
        refresh();
        // Without the drop the last round's keys would still stand as nulls and be counted with
        // the new ones.
        tick_drop();
        const auto keys = bridge_keys();
        // 20 lights and 20 rooms with a level, a name and an on key each make 120, in the fourth
        // round the same as in the first.
        ASSERT_EQ(keys.size(), 3u * 40) << "round " << round;
        for (const std::string& k : keys)
            EXPECT_TRUE(k.starts_with(fmt::format("light.hue1_l{}", round)) || k.starts_with(fmt::format("light.hue1_g{}", round)))
                << k;
    }
    EXPECT_EQ(key(fmt::format("light.hue1_l{}.name", 403)), "L3");
    // Gone from the network: the entries it listed last show it gone.
    h->devices.with([&](std::vector<Device>& l) { l[0].port = closed_port(); });
    refresh();
    tick_drop();
    // The dark entries keep all 120 keys through the drop. Silence is not removal, so a widget
    // bound to one of them finds it again when the bridge returns.
    EXPECT_EQ(bridge_keys().size(), 3u * 40);
    EXPECT_EQ(key("light.hue1_l403.name"), nullptr);
    EXPECT_EQ(key("light.hue1_l403.on"), false);
    EXPECT_EQ(json_dump(key("light.hue1_l403.level")), "0.5");
    // Removed: its keys leave, the desk light's stay.
    ASSERT_TRUE(go(lights_remove(h, "hue1")));
    tick_drop();
    EXPECT_EQ(light_keys(), desk_keys);
    EXPECT_EQ(key("light.desk.name"), "Desk");
    ASSERT_TRUE(go(lights_remove(h, "desk")));
    tick_drop();
    EXPECT_TRUE(light_keys().empty());
}

// ---- Elgato: add, verbs, status ----

TEST_F(LightsTest, ElgatoAddAndVerbs) {
    FakeHttpApp elgato;
    elgato.on("GET /elgato/lights", 200, R"({"numberOfLights":1,"lights":[{"on":1,"brightness":40,"temperature":200}]})");
    elgato.on("PUT /elgato/lights", 200, "{}");
    // No file exists yet, which is a normal first start: the load succeeds and the view has no
    // status.
    EXPECT_TRUE(lights_load(*h, dir.path() / "lights.json"));
    EXPECT_EQ(lights_view(*h), Json::parse(R"({"t":"lights","added":[],"found":[]})"));

    // The spaces around the host are trimmed before it is used and before the id is made from it.
    // With no id and no name given, the id is the kind and the host as a slug, and the name is the
    // kind.
    auto view = add(Json{{"kind", "elgato"}, {"host", " 127.0.0.1 "}, {"port", elgato.port()}});
    ASSERT_TRUE(view) << view.error().message();
    const Json& added = (*view)["added"];
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]["id"], "elgato_127_0_0_1");
    EXPECT_EQ(added[0]["name"], "elgato");
    EXPECT_EQ(added[0]["status"], "Connected");
    // The add has already read the light: brightness 40 is the level 0.4, with no refresh in
    // between.
    EXPECT_EQ(json_dump(key("light.elgato_127_0_0_1.level")), "0.4");
    EXPECT_EQ(key("light.elgato_127_0_0_1.on"), true);

    ASSERT_TRUE(verb("light.level", Json{{"light", "elgato_127_0_0_1"}, {"level", 50}}));
    auto puts = elgato.requests("PUT /elgato/lights");
    ASSERT_EQ(puts.size(), 1u);
    // Setting a brightness also switches the light on, so a slider moved on a dark light has a
    // visible effect.
    EXPECT_EQ(puts[0].body, R"({"lights":[{"brightness":50,"on":1}],"numberOfLights":1})");
    // The key moves as soon as the light has accepted the change and does not wait for the next
    // poll.
    EXPECT_EQ(json_dump(key("light.elgato_127_0_0_1.level")), "0.5");

    // A toggle of a light shown on switches it off, and the key follows.
    ASSERT_TRUE(verb("light.power", Json{{"light", "elgato_127_0_0_1"}}));
    EXPECT_EQ(elgato.requests("PUT /elgato/lights").back().body, R"({"lights":[{"on":0}],"numberOfLights":1})");
    EXPECT_EQ(key("light.elgato_127_0_0_1.on"), false);

    elgato.on("PUT /elgato/lights", 404, "");
    auto refused = verb("light.power", Json{{"light", "elgato_127_0_0_1"}, {"do", "on"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "elgato answered 404");
    // A refused request must leave the key as it was, or the deck would show a light as on that is
    // still off.
    EXPECT_EQ(key("light.elgato_127_0_0_1.on"), false);

    // Stale names, scenes on a light without any, and kinds that cannot.
    auto gone = verb("light.power", Json{{"light", "porch"}, {"name", "Porch"}});
    // The error names the light by the "name" in the settings when there is one and by its id
    // otherwise, as the next check shows.
    EXPECT_EQ(gone.error(), VerbError::stale(StaleKind::Light, "Porch"));
    EXPECT_EQ(verb("light.power", Json{{"light", "porch"}}).error(), VerbError::stale(StaleKind::Light, "porch"));
    // The light exists but does not list the scene, and the message then carries the scene's name.
    auto scene = verb("light.scene", Json{{"light", "elgato_127_0_0_1"}, {"scene", "x"}, {"scene_name", "Party"}});
    EXPECT_EQ(scene.error(), VerbError::stale(StaleKind::Light, "Party"));

    // The light goes silent: its status says why, its keys show it gone.
    h->devices.with([&](std::vector<Device>& l) { l[0].port = closed_port(); });
    refresh();
    EXPECT_NE(lights_view(*h)["added"][0]["status"], "Connected");
    EXPECT_EQ(key("light.elgato_127_0_0_1.name"), nullptr);
    EXPECT_EQ(key("light.elgato_127_0_0_1.on"), false);
    // A light that does not answer has no entry to offer, though it stays in the saved list with
    // its status.
    EXPECT_TRUE(lights_entries(*h).empty());
}

TEST_F(LightsTest, AddChecksAndDefaults) {
    struct Case {
        Json req;
        std::string want;
    };
    // The address is checked before the kind: the third case has both wrong and gets the address
    // text. A space, a slash, an empty text and 254 characters are all refused before anything is
    // sent.
    const std::vector<Case> cases = {
        {{{"kind", "elgato"}, {"host", "a b"}}, std::string(kLightAddressText)},
        {{{"kind", "elgato"}, {"host", "a/b"}}, std::string(kLightAddressText)},
        {{{"kind", ""}, {"host", std::string(254, 'a')}}, std::string(kLightAddressText)},
        {{{"kind", "elgato"}, {"host", ""}}, std::string(kLightAddressText)},
        {{{"kind", ""}, {"host", "10.0.0.1"}}, std::string(kLightKindText)},
        {{{"kind", "hue "}, {"host", "10.0.0.1"}}, std::string(kLightKindText) /* trimmed, "hue" passes */},
    };
    for (const Case& c : cases) {
        auto r = add(c.req);
        if (c.req["kind"] == "hue ") {
            // A trimmed kind is known; the bridge is simply not there.
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().message(), c.want);
            continue;
        }
        ASSERT_FALSE(r) << c.req;
        EXPECT_EQ(r.error().message(), c.want) << c.req;
    }
    // Ports that are not whole numbers in range fall back to the kind's own:
    // the probe then knocks at the default port, where nothing listens.
    FakeHttpApp elgato;
    elgato.on("GET /elgato/lights", 200, R"({"lights":[{"on":0}]})");
    // Zero, a number over 65535, a fraction and a number written as text are the four ways a port
    // can be unusable.
    for (Json port : {Json(0), Json(70000), Json(80.5), Json("80")}) {
        auto r = add(Json{{"kind", "elgato"}, {"host", "127.0.0.1"}, {"port", port}, {"name", "Key"}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("Key didn't answer: ")) << r.error().message();
    }
    // The fake listens on a port of its own, so an empty request list proves that no bad value was
    // bent into a usable port and tried.
    EXPECT_TRUE(elgato.requests().empty());
    auto named = add(Json{{"kind", "elgato"}, {"host", "127.0.0.1"}, {"port", elgato.port()}, {"id", "Desk Lamp"}});
    ASSERT_TRUE(named);
    // "Desk Lamp" and "desk_lamp" give the same id, so the second add replaces the first. The
    // third has no id and gets one from its address, which makes it a second device at the same
    // host and port.
    auto kept = add(Json{{"kind", "elgato"}, {"host", "127.0.0.1"}, {"port", elgato.port()}, {"id", "desk_lamp"}});
    ASSERT_TRUE(kept);
    auto again = add(Json{{"kind", "elgato"}, {"host", "127.0.0.1"}, {"port", elgato.port()}, {"name", "Again"}});
    ASSERT_TRUE(again);
    std::vector<std::string> ids;
    for (const Device& d : lights_devices(*h)) ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"desk_lamp", "elgato_127_0_0_1"}));  // the same id once, at the end
    EXPECT_EQ(lights_devices(*h).back().name, "Again");
}

// ---- Hue ----

TEST_F(LightsTest, HueBridge) {
    FakeHttpApp bridge;
    // The id is fixed here so that the entry ids and keys below are known in advance.
    auto pair = [&] { return add(Json{{"kind", "hue"}, {"host", "127.0.0.1"}, {"port", bridge.port()}, {"id", "hue1"}}); };
    // The bridge answers 200 even when it refuses; the error sits in the body, and type 101
    // becomes the text that asks for the link button.
    bridge.on("POST /api", 200, R"([{"error":{"type":101,"description":"link button not pressed"}}])");
    EXPECT_EQ(pair().error().message(), kHueLinkText);
    bridge.on("POST /api", 200, "");
    EXPECT_EQ(pair().error().message(), kHueNoKeyText);
    bridge.on("POST /api", 200, R"([{"success":{"username":"../lights"}}])");  // never goes into a path
    EXPECT_EQ(pair().error().message(), kHueNoKeyText);
    EXPECT_EQ(bridge.requests("POST /api").back().body, R"({"devicetype":"morvik_deck#pc"})");
    // Three failed pairings leave nothing behind: a bridge is saved only once it has given a
    // usable key.
    EXPECT_TRUE(lights_devices(*h).empty());

    bridge.on("POST /api", 200, R"([{"success":{"username":"key-1_A"}}])");
    bridge.on("GET /api/key-1_A/lights", 200, R"({"7":{"name":"Desk","state":{"on":true,"bri":127}}})");
    // A room has its on state under "state" and its brightness under "action", unlike a light,
    // which has both in one place.
    bridge.on("GET /api/key-1_A/groups", 200, R"({"1":{"name":"Office","type":"Room","state":{"any_on":true},"action":{"bri":254}}})");
    bridge.on("GET /api/key-1_A/scenes", 200, R"({"sc1":{"name":"Focus","group":"1"}})");
    auto view = pair();
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ((*view)["added"][0]["status"], "Connected");
    std::vector<std::string> ids;
    for (const LightEntry& e : lights_entries(*h)) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"hue1_l7", "hue1_g1"}));
    EXPECT_EQ(key("light.hue1_g1.name"), "Office");

    bridge.on("PUT /api/key-1_A/lights/7/state", 200, R"([{"success":{"/lights/7/state/on":true}}])");
    ASSERT_TRUE(verb("light.power", Json{{"light", "hue1_l7"}, {"do", "on"}}));
    EXPECT_EQ(bridge.requests("PUT /api/key-1_A/lights/7/state").back().body, R"({"on":true})");
    bridge.on("PUT /api/key-1_A/lights/7/state", 500, "");
    // A position of 0.3 times 254 is 76.2, sent as 76. The verb succeeds although the status is
    // 500 with an empty body; the refusal further down comes from an error entry in an answer with
    // status 200.
    ASSERT_TRUE(verb("light.level", Json{{"light", "hue1_l7"}, {"pos", 0.3}}));
    EXPECT_EQ(bridge.requests("PUT /api/key-1_A/lights/7/state").back().body, R"({"bri":76,"on":true})");
    // One error in the list is enough to refuse the press, even with a success beside it, and its
    // description is passed on to the user.
    bridge.on("PUT /api/key-1_A/lights/7/state", 200, R"([{"error":{"type":201,"description":"device is off"}},{"success":{}}])");
    EXPECT_EQ(verb("light.color", Json{{"light", "hue1_l7"}, {"color", "ff0000"}}).error().display(),
              "the Hue bridge refused it: device is off");
    // Scenes belong to rooms, so a single light has none. Without a "scene_name" the error falls
    // back to the scene's id.
    EXPECT_EQ(verb("light.scene", Json{{"light", "hue1_l7"}, {"scene", "sc1"}}).error(),
              VerbError::stale(StaleKind::Light, "sc1"));
    bridge.on("PUT /api/key-1_A/groups/1/action", 200, "[]");
    ASSERT_TRUE(verb("light.scene", Json{{"light", "hue1_g1"}, {"scene", "sc1"}}));
    EXPECT_EQ(bridge.requests("PUT /api/key-1_A/groups/1/action").back().body, R"({"scene":"sc1"})");

    // The bridge forgets the key; removing the bridge takes all its entries.
    bridge.on("GET /api/key-1_A/lights", 200, R"([{"error":{"type":1}}])");
    // The answer is a list holding an error where an object of lights was due. It is read as a
    // lost key, not as a bridge with no lights, so the status can tell the user to pair again.
    refresh();
    EXPECT_EQ(lights_view(*h)["added"][0]["status"], kHueKeyGoneText);
    auto removed = go(lights_remove(h, "hue1"));
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["added"], Json::array());
    EXPECT_EQ(key("light.hue1_g1.name"), nullptr);
}

// A bridge saved under a 46-character id: lights 7 and 8 once shared one
// entry id, the state showed one light and a button for "Lamp" switched
// "Desk". Each light now has its own entry, keys and request.
TEST_F(LightsTest, AHueBridgeWithALongIdSwitchesTheLightItNames) {
    FakeHttpApp bridge;
    // 46 characters and "_l7" make 49, one past the limit, so both lights depend on the shortened
    // form of the id.
    const std::string id(46, 'h');
    bridge.on("GET /api/k/lights", 200, R"({"7":{"name":"Desk","state":{"on":false}},"8":{"name":"Lamp","state":{"on":false}}})");
    bridge.on("GET /api/k/groups", 200, "{}");
    bridge.on("GET /api/k/scenes", 200, "{}");
    save_device(Device{id, "hue", "Bridge", "127.0.0.1", bridge.port(), "k", ""});
    refresh();
    // The test looks the ids up by name because the shortened form is not fixed here; what counts
    // is that there are two.
    std::map<std::string, std::string> by_name;
    for (const LightEntry& e : lights_entries(*h)) by_name[e.name] = e.id;
    ASSERT_EQ(by_name.size(), 2u);
    ASSERT_NE(by_name["Desk"], by_name["Lamp"]);
    EXPECT_EQ(key("light." + by_name["Desk"] + ".name"), "Desk");
    EXPECT_EQ(key("light." + by_name["Lamp"] + ".name"), "Lamp");

    bridge.on("PUT /api/k/lights/8/state", 200, "[]");
    ASSERT_TRUE(verb("light.power", Json{{"light", by_name["Lamp"]}, {"do", "on"}}));
    // The request must carry the bridge's own number, 8, which comes from the entry's selector and
    // cannot be read back out of a shortened id.
    EXPECT_EQ(bridge.requests("PUT /api/k/lights/8/state").size(), 1u);
    EXPECT_TRUE(bridge.requests("PUT /api/k/lights/7/state").empty());
}

// A bridge that lists 20,000 rooms and 20,000 scenes: its answers are read
// off the I/O thread, and what is kept stays within the caps, said once in
// the log.
TEST_F(LightsTest, AHueBridgesAnswersAreReadOffTheIoThread) {
    MORVIK_NEED_RACE_POINTS();
    test::RacePointsReleased released;
    auto& points = test::RacePoints::get();
    FakeHttpApp bridge;
    std::string groups = "{", scenes = "{";
    for (int g = 1; g <= 20000; ++g) {
        // The braces are doubled because the format takes single ones as places to fill. The
        // answers are joined as text with a comma before each member but the first.
        groups += fmt::format(R"({}"{}":{{"name":"Room {}","type":"Room"}})", g == 1 ? "" : ",", g, g);
        scenes += fmt::format(R"({}"s{}":{{"name":"Scene {}","group":"{}"}})", g == 1 ? "" : ",", g, g, g);
    }
    bridge.on("GET /api/k/lights", 200, R"({"1":{"name":"Desk","state":{"on":true}}})");
    bridge.on("GET /api/k/groups", 200, groups + "}");
    bridge.on("GET /api/k/scenes", 200, scenes + "}");
    save_device(Device{"hue1", "hue", "Bridge", "127.0.0.1", bridge.port(), "k", ""});
    LogCapture log;
    // While the reading stands still on the pool, the one I/O thread still
    // runs other work.
    ASSERT_TRUE(h->pool);
    points.hold("lights.hue_reading", 1);
    std::thread refresher([&] { run_async(ioc, lights_refresh(h), 1); });
    // An EXPECT and not an ASSERT, because leaving the test here would destroy a thread that has
    // not been joined, which ends the program.
    EXPECT_TRUE(points.wait_held("lights.hue_reading"));
    std::atomic<bool> served{false};
    // This lands on the same context the refresh runs on. If the reading were held on the I/O
    // thread itself, the flag could not be set before the release.
    boost::asio::post(ioc, [&] { served = true; });
    EXPECT_TRUE(test::eventually([&] { return served.load(); }, 5s));
    // The release has to come before the join, since the refresh cannot finish while its reading
    // is held.
    points.release("lights.hue_reading");
    refresher.join();
    // A second full reading hits the same caps, so the single log line checked below means once
    // per bridge and not once per refresh.
    refresh();

    EXPECT_EQ(lights_view(*h)["added"][0]["status"], "Connected");
    const auto entries = lights_entries(*h);
    // One light and as many rooms as the cap allows. Scene n belongs to room n, so the first room
    // has just s1.
    ASSERT_EQ(entries.size(), 1 + kHueGroupsMost);
    EXPECT_EQ(entries[1].scenes, (std::vector<std::pair<std::string, std::string>>{{"s1", "Scene 1"}}));
    EXPECT_EQ(log.matching("[lights] the Hue bridge Bridge lists more than Morvik Deck keeps").size(), 1u);
}

// The scenes are grouped by room in one pass: a reading of as many rooms as
// are kept and 40 scenes each costs a few walks over the scenes, where a
// scan of every scene for each room cost one walk per room (a thousand).
// The bound is against a plain walk timed alongside, so a busy machine
// slows both alike.
TEST(LightsHue, ScenesAreGroupedByRoomInOnePass) {
    using Clock = std::chrono::steady_clock;
    const Device bridge{"hue1", "hue", "Bridge", "10.0.0.2", 80, "key", ""};
    Json groups = Json::object(), scenes = Json::object();
    for (std::size_t g = 1; g <= kHueGroupsMost; ++g) {
        groups[std::to_string(g)] = {{"type", "Room"}};
        for (int n = 0; n < 40; ++n) scenes[fmt::format("s{}_{}", g, n)] = {{"group", std::to_string(g)}};
    }
    // Both times start at the largest duration and keep the smallest of three rounds, so one pause
    // by the system does not decide the result.
    Clock::duration walk = Clock::duration::max(), took = Clock::duration::max();
    std::size_t named = 0;
    for (int round = 0; round < 3; ++round) {
        auto started = Clock::now();
        // The lengths are summed and checked at the end so that the walk has a result somebody
        // uses and cannot be optimised away.
        for (const auto& [id, scene] : scenes.items()) named += id.size() + scene["group"].get_ref<const std::string&>().size();
        walk = std::min(walk, Clock::now() - started);
        started = Clock::now();
        auto read = lights_hue_entries(bridge, Json::object(), groups, scenes);
        took = std::min(took, Clock::now() - started);
        ASSERT_EQ(read.size(), kHueGroupsMost);
        EXPECT_EQ(read.back().entry.scenes.size(), 40u);
    }
    EXPECT_GT(named, 0u);
    // With a walk of 1 ms the limit is 120 ms, while a thousand rooms at one walk each would take
    // about a second. The 20 ms keep very short walks from making the limit too tight.
    EXPECT_LT(took, 100 * walk + 20ms) << "one walk over the scenes took " << walk.count() << " ns";
}

// ---- Nanoleaf ----

TEST_F(LightsTest, NanoleafPairingAndToken) {
    FakeHttpApp panel;
    auto pair = [&] { return add(Json{{"kind", "nanoleaf"}, {"host", "127.0.0.1"}, {"port", panel.port()}}); };
    // A 403 on the pairing request means the controller is not in pairing mode, so the user is
    // told what to hold.
    panel.on("POST /api/v1/new", 403, "");
    EXPECT_EQ(pair().error().message(), kNanoleafHoldText);
    panel.on("POST /api/v1/new", 200, R"({"auth_token":"tok"})");
    Json effects = Json::array();
    for (int i = 0; i < 250; ++i) effects.push_back("e" + std::to_string(i));
    // The token is part of the path, and each value sits in an object of its own under "value".
    panel.on("GET /api/v1/tok/", 200,
             json_dump(Json{{"state", {{"on", {{"value", true}}}, {"brightness", {{"value", 25}}}}},
                            {"effects", {{"effectsList", effects}}}}));
    ASSERT_TRUE(pair());
    auto entries = lights_entries(*h);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].scenes.size(), 200u);
    EXPECT_EQ(json_dump(key("light.nanoleaf_127_0_0_1.level")), "0.25");
    panel.on("PUT /api/v1/tok/effects", 204, "");
    ASSERT_TRUE(verb("light.scene", Json{{"light", "nanoleaf_127_0_0_1"}, {"scene", "e3"}}));
    // An effect has no id of its own: its name is both the scene's id and what is sent.
    EXPECT_EQ(panel.requests("PUT /api/v1/tok/effects").back().body, R"({"select":"e3"})");
    // A 401 gets its own status, since only a new pairing helps, not another try.
    panel.on("GET /api/v1/tok/", 401, "");
    refresh();
    EXPECT_EQ(lights_view(*h)["added"][0]["status"], kNanoleafTokenGoneText);
}

// ---- LIFX ----

TEST_F(LightsTest, LifxProbeAddAndVerbs) {
    FakeLifx bulb;
    // The numbers are hue, saturation, brightness, kelvin and power, on a scale up to 65535 except
    // for kelvin. 32768 of 65535 is shown as the level 0.5.
    bulb.set_state(21845, 65535, 32768, 3500, 65535);
    // Without a target the light is searched for, and named by its label.
    auto view = add(Json{{"kind", "lifx"}, {"host", "127.0.0.1"}, {"port", bulb.port()}, {"target", "d073d501020"}});
    ASSERT_TRUE(view) << view.error().message();
    const Device d = lights_devices(*h).at(0);
    EXPECT_EQ(d.target, "d073d5010203");
    EXPECT_EQ(d.name, "Desk Lamp");
    EXPECT_EQ(d.id, "lifx_127_0_0_1");
    EXPECT_EQ(key("light.lifx_127_0_0_1.on"), true);
    EXPECT_EQ(json_dump(key("light.lifx_127_0_0_1.level")), "0.5");
    ASSERT_EQ(bulb.of_type(lifx::kGetService).size(), 1u);
    // Byte 23 of the header is the sequence number, by which an answer is matched to its request.
    EXPECT_EQ(static_cast<uint8_t>(bulb.of_type(lifx::kGetService)[0][23]), 3);

    ASSERT_TRUE(verb("light.level", Json{{"light", "lifx_127_0_0_1"}, {"level", 50}}));
    ASSERT_TRUE(bulb.wait_received(bulb.received().size()));
    // A datagram can reach the fake after the verb has returned, so the test waits for it to turn
    // up.
    ASSERT_TRUE(wait_until([&] { return bulb.of_type(lifx::kSetColor).size() == 1; }));
    // The text after the 36 header bytes is the payload. A level of 50 is 32767.5 rounded to
    // 32768, sent with the hue, saturation and kelvin the bulb already had, as the packet carries
    // all four.
    EXPECT_EQ(hex(bulb.of_type(lifx::kSetColor)[0].substr(36)), hex(lifx_set_color(21845, 65535, 32768, 3500)));
    // The bulb changes without the program knowing. The white sent next keeps the new brightness,
    // 40000, which shows that the verb reads the bulb first and does not use the last refresh.
    bulb.set_state(1, 2, 40000, 4000, 0);
    ASSERT_TRUE(verb("light.color", Json{{"light", "lifx_127_0_0_1"}, {"mode", "white"}, {"kelvin", 2700}}));
    ASSERT_TRUE(wait_until([&] { return bulb.of_type(lifx::kSetColor).size() == 2; }));
    EXPECT_EQ(hex(bulb.of_type(lifx::kSetColor)[1].substr(36)), hex(lifx_set_color(0, 0, 40000, 2700)));
    ASSERT_TRUE(verb("light.power", Json{{"light", "lifx_127_0_0_1"}, {"do", "on"}}));
    ASSERT_TRUE(wait_until([&] { return bulb.of_type(lifx::kSetPower).size() == 1; }));
    EXPECT_EQ(hex(bulb.of_type(lifx::kSetPower)[0].substr(36)), "ffff");

    // Answers of another sequence, of a wrong size or from another address
    // are passed over; the right one still counts.
    bulb.set_state(0, 0, 65535, 3500, 65535);
    bulb.set_mode(FakeLifx::Mode::noise_first);
    refresh();
    EXPECT_EQ(lights_view(*h)["added"][0]["status"], "Connected");
    EXPECT_EQ(json_dump(key("light.lifx_127_0_0_1.level")), "1.0");

    // The bulb stops answering: a press says so, and it is not called gone.
    bulb.set_mode(FakeLifx::Mode::foreign_only);
    refresh();
    EXPECT_EQ(lights_view(*h)["added"][0]["status"], "it didn't answer");
    // The count before and after must match: a bulb that does not answer the question gets no
    // power packet, so a press reported as failed has not switched it anyway.
    const auto powers = bulb.of_type(lifx::kSetPower).size();
    auto silent = verb("light.power", Json{{"light", "lifx_127_0_0_1"}, {"name", "Desk"}, {"do", "off"}});
    ASSERT_FALSE(silent);
    // The message uses the saved name, "Desk Lamp", and not the "Desk" in the button's settings,
    // and it is an ordinary error, not the stale one.
    EXPECT_EQ(silent.error(), error_from_text("Desk Lamp: it didn't answer"));
    EXPECT_EQ(bulb.of_type(lifx::kSetPower).size(), powers);
    // A light that is no longer saved is still the stale one.
    EXPECT_EQ(verb("light.power", Json{{"light", "lifx_127_0_0_2"}, {"name", "Porch"}}).error(),
              VerbError::stale(StaleKind::Light, "Porch"));
}

TEST_F(LightsTest, LifxAnswerWindow) {
    FakeLifx bulb;
    // The bulb does send something, just nothing that counts, so a stray answer must neither end
    // the wait early nor keep it going.
    bulb.set_mode(FakeLifx::Mode::foreign_only);
    Device d{"bulb", "lifx", "Bulb", "127.0.0.1", bulb.port(), "", "d073d5010203"};
    const auto t0 = std::chrono::steady_clock::now();
    auto r = go(light_probe(h, d));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "it didn't answer");
    // The lower bound leaves a slow bulb its time to answer; the upper one keeps a press on a dead
    // bulb from hanging.
    EXPECT_GE(took, 800ms);
    EXPECT_LT(took, 3s);
    // The probe itself refuses a malformed target, where the add drops it and searches. It does
    // not trim the kind either, so "hue " is unknown here although an add accepts it.
    EXPECT_EQ(go(light_probe(h, Device{"b", "lifx", "B", "127.0.0.1", bulb.port(), "", "d0:73:d5:01:02"})).error().message(),
              "not a LIFX light");
    EXPECT_EQ(go(light_probe(h, Device{"b", "hue ", "B", "127.0.0.1", 1, "", ""})).error().message(), "unknown kind hue ");
}

// ---- Govee ----

TEST_F(LightsTest, GoveeStatusAndCommands) {
    FakeGovee lamp;
    lamp.set_foreign_first(true);
    // The device is saved under a host name while answers come from an address, so the name has to
    // be resolved before the two can match.
    save_device(Device{"strip", "govee", "Strip", "localhost", lamp.port(), "", ""});
    refresh();
    EXPECT_EQ(lights_view(*h)["added"][0]["status"], "Connected");
    EXPECT_EQ(key("light.strip.on"), true);
    EXPECT_EQ(json_dump(key("light.strip.level")), "0.4");
    lamp.set_status(Json{{"onOff", true}, {"brightness", 100}});
    refresh();
    EXPECT_EQ(key("light.strip.on"), false);  // only the number 1 is on

    struct Case {
        Json settings;
        const char* want;
    };
    // Level 0 is sent as 1, the lowest brightness, and 1500 K is raised to 2000. A white sends its
    // colour as zeros and a colour sends a kelvin of 0, so each message says which of the two is
    // meant.
    const std::vector<Case> cases = {
        {{{"do", "on"}}, R"({"msg":{"cmd":"turn","data":{"value":1}}})"},
        {{{"level", 0}}, R"({"msg":{"cmd":"brightness","data":{"value":1}}})"},
        {{{"level", 100}}, R"({"msg":{"cmd":"brightness","data":{"value":100}}})"},
        {{{"mode", "white"}, {"kelvin", 1500}}, R"({"msg":{"cmd":"colorwc","data":{"color":{"b":0,"g":0,"r":0},"colorTemInKelvin":2000}}})"},
        {{{"color", "ff8000"}}, R"({"msg":{"cmd":"colorwc","data":{"color":{"b":0,"g":128,"r":255},"colorTemInKelvin":0}}})"},
    };
    for (const Case& c : cases) {
        Json s = c.settings;
        s["light"] = "strip";
        std::string id = s.contains("do") ? "light.power" : s.contains("level") ? "light.level" : "light.color";
        // The count is taken first because the status questions of the refreshes are among the
        // datagrams received; the wait then asks for one more than before.
        const size_t before = lamp.received().size();
        ASSERT_TRUE(verb(id, s)) << s;
        ASSERT_TRUE(lamp.wait_received(before + 1));
        EXPECT_EQ(lamp.received().back(), c.want);
    }

    lamp.silent(true);
    const auto t0 = std::chrono::steady_clock::now();
    refresh();
    // A silent lamp is given its whole answer window before its status changes, so one slow answer
    // does not mark it as gone.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);
    EXPECT_EQ(lights_view(*h)["added"][0]["status"], "it didn't answer; turn on LAN Control for it in the Govee app");
}

// ---- saving first ----

TEST_F(LightsTest, FailedSaveChangesNothing) {
    FakeHttpApp elgato;
    elgato.on("GET /elgato/lights", 200, R"({"lights":[{"on":1,"brightness":10}]})");
    BlockableFolder folder(dir.path());
    // The handle writes through path(), whose writes block() makes fail, while the test reads the
    // same file through real().
    ASSERT_TRUE(lights_load(*h, folder.path() / "lights.json"));
    ASSERT_TRUE(add(Json{{"kind", "elgato"}, {"host", "127.0.0.1"}, {"port", elgato.port()}, {"id", "one"}}));
    const std::string file_before = *vault_load_or_migrate(folder.real() / "lights.json");
    const Json view_before = lights_view(*h);
    folder.block();
    // The fake still answers, so the probe succeeds and the save alone can fail. The view must
    // then look as if the add had never been tried.
    EXPECT_FALSE(add(Json{{"kind", "elgato"}, {"host", "127.0.0.1"}, {"port", elgato.port()}, {"id", "two"}}));
    EXPECT_EQ(lights_view(*h), view_before);
    EXPECT_FALSE(go(lights_remove(h, "one")));
    EXPECT_EQ(lights_view(*h), view_before);
    folder.unblock();
    EXPECT_EQ(*vault_load_or_migrate(folder.real() / "lights.json"), file_before);
}

// A save that fails takes back its own request's change alone: a removal
// made by another request between this one's change and its failed write
// stays made.
TEST_F(LightsTest, AFailedSaveKeepsWhatAnotherRequestChangedMeanwhile) {
    MORVIK_NEED_RACE_POINTS();
    test::RacePointsReleased released;
    auto& points = test::RacePoints::get();
    BlockableFolder folder(dir.path());
    ASSERT_TRUE(lights_load(*h, folder.path() / "lights.json"));
    const uint16_t nobody = closed_local_port();
    auto ids = [&] {
        std::vector<std::string> out;
        for (const Device& d : lights_devices(*h)) out.push_back(d.id);
        return out;
    };
    struct Case {
        const char* what;
        // A function that makes the coroutine, and not the coroutine itself, so it is created and
        // run on the thread that is to be held.
        std::function<boost::asio::awaitable<Result<Json>>()> held;
        std::vector<std::string> want;
    };
    FakeHttpApp elgato;
    elgato.on("GET /elgato/lights", 200, R"({"lights":[{"on":1,"brightness":10}]})");
    const std::vector<Case> cases = {
        // Removing "a" fails; "b" went meanwhile: "a" is back where it was.
        {"remove", [&] { return lights_remove(h, "a"); }, {"a", "c"}},
        // Adding "d" fails; "b" went meanwhile: "d" is gone again, "b" stays gone.
        {"add",
         [&] {
             return lights_add(h, Json{{"kind", "elgato"}, {"host", "127.0.0.1"}, {"port", elgato.port()}, {"id", "d"}});
         },
         {"a", "c"}},
    };
    for (const Case& c : cases) {
        h->devices.set({});
        for (const char* id : {"a", "b", "c"}) save_device(Device{id, "elgato", id, "127.0.0.1", nobody, "", ""});
        // The folder is still blocked from the round before, and the other request's save has to
        // succeed.
        folder.unblock();
        // One stop is enough: the first request to reach the point waits there, and the second
        // goes through.
        points.hold("lights.list_changed", 1);
        std::optional<Result<Json>> first;
        std::thread held([&] {
            // Each request has a context of its own, because the held one keeps its thread busy
            // while the other must run to its end.
            boost::asio::io_context own;
            run_async(own, store_result(c.held(), &first));
        });
        EXPECT_TRUE(points.wait_held("lights.list_changed")) << c.what;
        // Another request while the first stands between its change and its
        // write: it passes the point and saves.
        {
            boost::asio::io_context own;
            std::optional<Result<Json>> other;
            run_async(own, store_result(lights_remove(h, "b"), &other));
            EXPECT_TRUE(other && *other) << c.what;
        }
        // Blocked after the other request has saved and before the held one writes. Earlier, the
        // wrong save would fail; later, none would.
        folder.block();
        points.release("lights.list_changed");
        held.join();
        // Reading the result needs the join above, since the other thread fills it.
        ASSERT_TRUE(first.has_value()) << c.what;
        EXPECT_FALSE(*first) << c.what;
        // Putting back a copy of the whole list taken before the change would bring "b" back as
        // well. Undoing just the request's own change keeps it out.
        EXPECT_EQ(ids(), c.want) << c.what;
    }
}

// ---- the view's lists ----

TEST_F(LightsTest, ViewLists) {
    // Saved with a token, which makes it a paired bridge. Neither device has been read yet, hence
    // the waiting status below.
    save_device(Device{"hue_a", "hue", "Bridge", "10.0.0.2", 80, "k", ""});
    save_device(Device{"elgato_a", "elgato", "Key", "10.0.0.3", 9123, "", ""});
    h->found.set({Device{"hue_a", "hue", "Bridge", "10.0.0.9", 80, "", ""},
                  Device{"elgato_a", "elgato", "Key", "10.0.0.3", 9123, "", ""},
                  Device{"lifx_d073d5010203", "lifx", "Bulb", "10.0.0.4", 56700, "", "d073d5010203"}});
    Json v = lights_view(*h);
    EXPECT_EQ(v["added"][0]["status"], "Reading it...");
    // The Elgato light at its saved address is not offered again, which leaves the moved bridge
    // and the bulb.
    ASSERT_EQ(v["found"].size(), 2u);
    EXPECT_EQ(v["found"][0]["host"], "10.0.0.9");  // a keyed bridge that moved is offered again
    EXPECT_EQ(v["found"][1], Json::parse(R"({"id":"lifx_d073d5010203","kind":"lifx","name":"Bulb","host":"10.0.0.4","port":56700,"target":"d073d5010203"})"));
}

// ---- the poll at its real pace ----

TEST_F(LightsTest, PollPace) {
    FakeHttpApp elgato;
    elgato.on("GET /elgato/lights", 200, R"({"lights":[{"on":1,"brightness":10}]})");
    vault_save(dir.path() / "lights.json",
               lights::settings_text({{Device{"key", "elgato", "Key", "127.0.0.1", elgato.port(), "", ""}}}));
    // Declared after the fake, so the threads stop before the fake they ask goes away.
    IoThreads io;
    lights_start(h, dir.path() / "lights.json", io.io().get_executor());
    lights_start(h, dir.path() / "lights.json", io.io().get_executor());  // once only
    // The first request comes at the start and the second after one real pause, so the test takes
    // several seconds.
    ASSERT_TRUE(elgato.wait_requests("GET /elgato/lights", 2, 15s));
    auto seen = elgato.requests("GET /elgato/lights");
    // The pause is measured between arrivals at the fake. It must be long enough not to flood the
    // lights and short enough for the keys to follow a change made elsewhere.
    EXPECT_GE(seen[1].at - seen[0].at, 3s);
    EXPECT_LT(seen[1].at - seen[0].at, 8s);
    EXPECT_EQ(lights_view(*h)["added"][0]["status"], "Connected");
    // A second task would have asked twice in the first pause.
    EXPECT_LE(elgato.requests("GET /elgato/lights").size(), 3u);
}

// ---- discovery on loopback: the LIFX and Govee legs and the merge ----

TEST_F(LightsTest, LifxAndGoveeLegs) {
    FakeLifx bulb;
    bulb.set_mode(FakeLifx::Mode::no_label);
    FakeGovee lamp;
    h->net.with([&](LightsNet& n) {
        n.lifx_broadcast = "127.0.0.1";
        n.lifx_port = bulb.port();
        n.govee_multicast = "127.0.0.1";
        n.govee_scan_port = lamp.port();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto lifx = go(discover_lifx(h));
    // The scan listens for its whole window even after an answer, since more bulbs may follow.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
    ASSERT_EQ(lifx.size(), 1u);
    // The id comes from the target and not the address, so a bulb that gets a new address is still
    // the same find. With no label it is called "LIFX light".
    EXPECT_EQ(lifx[0], (Device{"lifx_d073d5010203", "lifx", "LIFX light", "127.0.0.1", 56700, "", "d073d5010203"}));
    auto govee = go(discover_govee(h));
    ASSERT_EQ(govee.size(), 1u);  // answered twice: one light
    // The colons of the device text become underscores in the id, and the model completes the
    // name.
    EXPECT_EQ(govee[0], (Device{"govee_aa_bb_cc", "govee", "Govee H6159", "127.0.0.1", 4003, "", ""}));

    // A label or model that shows nothing names the light as none does, and
    // an add keeps the name typed over such a label.
    bulb.set_mode(FakeLifx::Mode::answer);
    bulb.set_label("\x01 \x1b");
    std::vector<Device> unnamed = go(discover_lifx(h));
    ASSERT_EQ(unnamed.size(), 1u);
    EXPECT_EQ(unnamed[0].name, "LIFX light");
    lamp.set_scan(Json{{"ip", "127.0.0.1"}, {"device", "AA:BB:CC"}, {"sku", "\x07\x1b"}});
    unnamed = go(discover_govee(h));
    ASSERT_EQ(unnamed.size(), 1u);
    EXPECT_EQ(unnamed[0].name, "Govee light");
    auto added = add(Json{{"kind", "lifx"}, {"host", "127.0.0.1"}, {"port", bulb.port()}, {"name", "Porch"}});
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(lights_devices(*h).at(0).name, "Porch");

    // The address comes from the answer's own text and would be connected to later, so only a
    // plain IP address is taken: not blanks, not a host name, not an address with something after
    // it.
    for (const char* ip : {"  ", "lamp.local", "127.0.0.1; rm"}) {
        lamp.set_scan(Json{{"ip", ip}, {"device", "x"}});
        EXPECT_TRUE(go(discover_govee(h)).empty()) << ip;
    }
    // Anything on the network may answer, and as often as it likes: a scan
    // keeps 128 finds, and no longer a model than a name needs.
    lamp.set_scan(Json{{"ip", "127.0.0.1"}, {"device", "AA:BB:CC"}, {"sku", "H6159"}});
    lamp.set_scan_flood(500);
    std::vector<Device> flood = go(discover_govee(h));
    lamp.set_scan_flood(0);
    ASSERT_EQ(flood.size(), 128u);
    EXPECT_EQ(flood[0].id, "govee_aa_bb_cc");
    // The model is cut to 32 characters before it goes into the name. The first find is still the
    // real lamp, so a flood does not push out what came before it.
    EXPECT_EQ(flood[1].name, "Govee " + std::string(32, 'S'));

    DiscoveredLights d;
    // The merge looks at the lists alone and connects to nothing, so "1" and "2" will do as hosts.
    d.mdns = {Device{"hue_b", "hue", "b", "1", 80, "", ""}, Device{"elgato_z", "elgato", "Z", "2", 9123, "", ""}};
    d.lifx = lifx;
    d.govee = govee;
    std::vector<std::string> ids;
    for (const Device& x : lights_merge_finds(d)) ids.push_back(x.id);
    // The merged list is in the order of the ids and not of the sources: elgato_z comes first
    // although hue_b was found before it, so the view does not reshuffle with the order of the
    // answers.
    EXPECT_EQ(ids, (std::vector<std::string>{"elgato_z", "govee_aa_bb_cc", "hue_b", "lifx_d073d5010203"}));
}

}  // namespace
