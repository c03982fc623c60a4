// vMix against a fake of its web API on 127.0.0.1: the state reader, the
// check's status texts and keys (with the prune of gone inputs), and the
// "vmix.function" verb's checks, query, stale inputs and failures.
#include <gtest/gtest.h>

#include "hub/verb_error.hpp"
#include "integrations/vmix/client.hpp"
#include "integrations/vmix/keys.hpp"
#include "integrations/vmix/settings.hpp"
#include "integrations/vmix/verbs.hpp"
#include "support/log_capture.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/run_async.hpp"
#include "support/state_probe.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Tests the vMix client, from its XML reader and query builder up to whole checks and verb runs
// against a fake web server. The state document built here, whose recording flag is True in each
// case, is what the fake answers with. A check fetches it, sets the status text and publishes keys
// for each input; a verb run then relies on what the last check left behind. So a fixture test
// first sets the port, then registers a reply, then checks, and only after that can a verb find
// its inputs.
std::string state_doc(std::string inputs, int active, int preview, bool streaming = false) {
    return "<vmix><version>27</version><inputs>" + inputs + "</inputs><active>" + std::to_string(active) +
           "</active><preview>" + std::to_string(preview) + "</preview><streaming>" +
           (streaming ? "True" : "False") + "</streaming><recording>True</recording></vmix>";
}

// Three inputs that differ on purpose: one with an escaped title and muted, one with no muted
// attribute, and one that closes itself and has a title escaped twice.
const std::string kThree =
    R"(<input key="k1" number="1" title="Cam &amp; Mic" muted="True">x</input>)"
    R"(<input key="k2" number="2" title="Slides">y</input>)"
    R"(<input key="k3" number="3" title="&amp;lt;b&amp;gt;" muted="False"/>)";

// Two kinds of missing value come back: a key that was never published reads as the text
// "(absent)", and the key of an input that has gone reads as null.
Json vmix_key(VmixHandle& h, std::string_view k) { return state_value(h.state, k); }

// Each test gets a new fixture, so no settings, keys or replies pass from one test to the next.
class VmixTest : public testing::Test {
protected:
    VmixTest() : h(vmix_new(state_handle_new())) {}
    // Changes only the settings. Whether vMix counts as connected stays as the last check left it,
    // which the lost-connection case at the end depends on.
    void point_at(uint16_t port) { h->settings.put_for_tests(vmix::Settings{"127.0.0.1", port}); }
    void check() { run_async(vmix_check(h)); }
    // The id comes last so that it can default to the one verb vMix has here.
    VerbResult run(Json settings, std::string id = "vmix.function") {
        return run_for_result(vmix_run_verb(h, std::move(id), std::move(settings)));
    }
    FakeHttpApp app;
    std::shared_ptr<VmixHandle> h;
};

}  // namespace

TEST(VmixParse, ReadsInputsAndTransport) {
    // Active is 2, preview 3 and streaming on, so a mix-up between the fields would show.
    auto st = vmix_parse_state(state_doc(kThree, 2, 3, true));
    ASSERT_TRUE(st);
    ASSERT_EQ(st->inputs.size(), 3u);
    EXPECT_EQ(st->inputs[0], (VmixInput{"k1", "Cam & Mic", 1, true}));
    // An input without a muted attribute counts as not muted.
    EXPECT_EQ(st->inputs[1], (VmixInput{"k2", "Slides", 2, false}));
    // The title "&amp;lt;b&amp;gt;" must lose one level of escaping only. Replacing "&amp;" first
    // would give "&lt;b&gt;" to the later replacements, and the title would end as "<b>".
    EXPECT_EQ(st->inputs[2].title, "&lt;b&gt;");  // "&amp;" is replaced last
    EXPECT_EQ(st->active, 2u);
    EXPECT_EQ(st->preview, 3u);
    EXPECT_TRUE(st->streaming);
    EXPECT_TRUE(st->recording);
}

TEST(VmixParse, EdgeCases) {
    // Inputs without a key or a readable number are left out.
    auto st = vmix_parse_state(state_doc(R"(<input number="1" title="a"/><input key="b" number="x"/>)"
                                         R"(<input key="c" number="+7" title=")" +
                                             std::string(80, 't') + R"("/>)",
                                         0, 0));
    ASSERT_TRUE(st);
    // Of three inputs, the first has no key and the second has "x" for a number. The third stays:
    // "+7" is read as 7, and its title of 80 letters is cut to 64.
    ASSERT_EQ(st->inputs.size(), 1u);
    EXPECT_EQ(st->inputs[0].number, 7u);
    EXPECT_EQ(st->inputs[0].title, std::string(64, 't'));
    EXPECT_FALSE(st->streaming);
    // Not vMix's state, and a document cut inside an input tag.
    EXPECT_FALSE(vmix_parse_state("<html></html>"));
    // The second tag runs into the closing of the inputs. The whole document is refused, not kept
    // with the one good input.
    EXPECT_FALSE(vmix_parse_state("<vmix><inputs><input key=\"k\" number=\"1\"/><input key=\"a\" number=\"1\"</inputs></vmix>"));
    // No inputs section, no active element.
    auto bare = vmix_parse_state("<vmix></vmix>");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->inputs.empty());
    // A missing active element reads as 0, which matches no input, since the numbers used here
    // start at 1.
    EXPECT_EQ(bare->active, 0u);
}

TEST_F(VmixTest, CheckStatusTextsAndKeys) {
    LogCapture log;
    // No settings yet: the check still finishes, and it publishes false where the key would
    // otherwise be absent.
    check();
    EXPECT_EQ(h->status.get(), "vMix is not set up.");
    EXPECT_EQ(vmix_key(*h, "vmix.connected"), false);

    // A port with no listener, so the connection itself fails and no HTTP status is involved.
    point_at(closed_port());
    check();
    EXPECT_EQ(h->status.get(),
              "vMix is not answering. Open it, and turn on its Web Controller (Settings, Web Controller).");

    point_at(app.port());
    // The server answers but refuses, which needs advice of its own, different from the text for
    // no answer.
    app.on("GET /api/", 401, "");
    check();
    EXPECT_EQ(h->status.get(),
              "vMix asks for a password. Turn off the password on vMix's Web Controller (Settings, Web Controller).");
    EXPECT_EQ(vmix_key(*h, "vmix.connected"), false);
    EXPECT_FALSE(vmix_is_connected(*h));

    // Input 2 is active and 3 is in preview, so live and preview must each be true for one input
    // and false for the others.
    app.on("GET /api/", 200, state_doc(kThree, 2, 3));
    check();
    EXPECT_EQ(h->status.get(), "Connected to vMix.");
    EXPECT_EQ(vmix_key(*h, "vmix.connected"), true);
    EXPECT_EQ(vmix_key(*h, "vmix.recording"), true);
    EXPECT_EQ(vmix_key(*h, "vmix.input.k1.name"), "Cam & Mic");
    EXPECT_EQ(vmix_key(*h, "vmix.input.k1.live"), false);
    EXPECT_EQ(vmix_key(*h, "vmix.input.k2.live"), true);
    EXPECT_EQ(vmix_key(*h, "vmix.input.k3.preview"), true);
    EXPECT_EQ(vmix_key(*h, "vmix.input.k2.preview"), false);
    EXPECT_EQ(vmix_key(*h, "vmix.input.k1.muted"), true);
    EXPECT_EQ(log.matching("[vmix] Connected to vMix.").size(), 1u);

    // A 200 that is not vMix's state: not connected, the status unchanged.
    app.on("GET /api/", 200, "hello");
    check();
    EXPECT_EQ(h->status.get(), "Connected to vMix.");
    EXPECT_EQ(vmix_key(*h, "vmix.connected"), false);
    EXPECT_EQ(vmix_key(*h, "vmix.input.k2.live"), true);  // keys keep their values

    // An input with an empty key is left out: no keys, not in the snapshot.
    app.on("GET /api/", 200, state_doc(kThree + R"(<input key="" number="4" title="Blank"/>)", 4, 0));
    check();
    // The snapshot holds the three inputs with keys, and the blank fourth one is missing.
    EXPECT_EQ(vmix_lists(*h).size(), 3u);
    // Three inputs with four keys each: name, live, preview and muted.
    EXPECT_EQ(h->state->with([](StateTree& t) { return state_keys_with_prefix(t, "vmix.input.").size(); }), 12u);
    EXPECT_EQ(vmix_key(*h, "vmix.input.k2.live"), false);  // the blank one is what is live
}

// vMix's inputs are kept to a cap, with one log line while it bites; each
// answer's inputs replace the last, and the keys of those gone leave.
TEST_F(VmixTest, InputsAreCappedWithOneLogLine) {
    LogCapture log;
    point_at(app.port());
    // Builds 1001 inputs, numbered from 1, which is one over the cap. The prefix makes two sets
    // that share no key.
    auto many = [](const std::string& key_prefix) {
        std::string inputs;
        for (int i = 0; i <= 1000; ++i)
            inputs += R"(<input key=")" + key_prefix + std::to_string(i) + R"(" number=")" + std::to_string(i + 1) +
                      R"(" title="I"/>)";
        return inputs;
    };
    app.on("GET /api/", 200, state_doc(many("a"), 1, 2));
    check();
    // The second check would repeat the log line if it were written each time.
    check();
    EXPECT_EQ(vmix_lists(*h).size(), kVmixInputsMost);
    // Input a999 is the thousandth and the last one kept; a1000 is over the cap and never gets a
    // key.
    EXPECT_EQ(vmix_key(*h, "vmix.input.a999.name"), "I");
    EXPECT_EQ(vmix_key(*h, "vmix.input.a1000.name"), "(absent)");
    app.on("GET /api/", 200, state_doc(many("b"), 1, 2));
    check();
    // The keys of a gone input first turn null and stay in the tree, so that the loss can be seen.
    EXPECT_TRUE(vmix_key(*h, "vmix.input.a5.name").is_null());
    // Removes those null keys. Without it the count below would include the first set as well as
    // the second.
    h->state->with([](StateTree& t) { state_retired_drop(t); });
    EXPECT_EQ(h->state->with([](StateTree& t) { return state_keys_with_prefix(t, "vmix.input.").size(); }),
              4 * kVmixInputsMost);
    // One line for three checks that each went over the cap.
    EXPECT_EQ(log.matching("[vmix] vMix listed more than the 1000 inputs Morvik Deck keeps; the rest are left out").size(),
              1u);
}

TEST_F(VmixTest, GoneInputsArePrunedOnceAndComeBack) {
    point_at(app.port());
    app.on("GET /api/", 200, state_doc(kThree, 2, 3));
    check();
    // Only k1 is left, and it is now both active and in preview.
    app.on("GET /api/", 200, state_doc(R"(<input key="k1" number="1" title="Cam"/>)", 1, 1));
    check();
    EXPECT_EQ(vmix_key(*h, "vmix.input.k3.name"), nullptr);
    EXPECT_EQ(vmix_key(*h, "vmix.input.k3.preview"), nullptr);
    EXPECT_EQ(vmix_key(*h, "vmix.input.k1.live"), true);
    // The keys that had turned null must take values again when their inputs return.
    app.on("GET /api/", 200, state_doc(kThree, 2, 3));
    check();
    EXPECT_EQ(vmix_key(*h, "vmix.input.k3.name"), "&lt;b&gt;");
    EXPECT_EQ(vmix_key(*h, "vmix.input.k3.preview"), true);
}

TEST(VmixVerb, Checks) {
    struct Case {
        const char* id;
        Json settings;
        std::optional<std::string> want;
    };
    // A function name may be 64 characters, with spaces around it but none inside. Control
    // characters and line breaks are refused with the same text as excess length. The last row
    // passes with an input that vMix does not list, because the check sees only the settings;
    // known inputs are looked at when the verb runs.
    const Case cases[] = {
        {"vmix.other", Json::object(), "'vmix.other' is not one of vMix's actions here"},
        {"vmix.function", Json::object(), "choose what vMix does"},
        {"vmix.function", {{"function", "Cut Now"}}, "choose what vMix does"},
        {"vmix.function", {{"function", std::string(65, 'a')}}, "choose what vMix does"},
        {"vmix.function", {{"function", std::string(64, 'a')}}, std::nullopt},
        {"vmix.function", {{"function", "Cut"}, {"input", std::string(257, 'i')}}, "that input is too long"},
        {"vmix.function", {{"function", "Cut"}, {"input", "a\u0001"}}, "that input is too long"},
        {"vmix.function", {{"function", "Cut"}, {"value", "a\nb"}}, "that value is too long"},
        {"vmix.function", {{"function", " Cut "}, {"input", std::string(256, 'i')}, {"value", 5}}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(vmix_verb_check(c.id, c.settings), c.want) << c.settings.dump();
}

TEST(VmixVerb, QueryIsTrimmedAndEncoded) {
    // An empty value is left out of the query altogether. The & inside the input must be encoded,
    // or it would start a new parameter.
    EXPECT_EQ(vmix_function_query({{"function", " PreviewInput "}, {"input", " a b&c "}, {"value", ""}}),
              "/api/?Function=PreviewInput&Input=a%20b%26c");
    EXPECT_EQ(vmix_function_query({{"function", "SetText"}, {"value", "x=1/2"}}),
              "/api/?Function=SetText&Value=x%3D1%2F2");
}

TEST_F(VmixTest, VerbRunsChecksStaleInputsAndFailures) {
    // The refusals come in a fixed order: settings first, then the connection, then the input.
    EXPECT_EQ(run({{"function", "Cut"}}).error().display(), "vMix is not set up");
    point_at(app.port());
    // Not connected comes before any input check.
    EXPECT_EQ(run({{"function", "Cut"}, {"input", "gone"}}).error().display(), "vMix is not connected");

    app.on("GET /api/", 200, state_doc(kThree, 2, 3));
    check();
    // Forgets the check's own request, so that the emptiness below speaks for the refused runs
    // alone.
    app.clear_requests();
    // The name is used only for the refusal text, trimmed; without it the text falls back to the
    // input's key.
    VerbResult stale = run({{"function", "PreviewInput"}, {"input", "gone"}, {"name", " Old cam "}});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().display(), "Old cam isn't in vMix now. Pick another in Morvik Deck on your PC.");
    EXPECT_EQ(run({{"function", "PreviewInput"}, {"input", "gone"}}).error().display(),
              "gone isn't in vMix now. Pick another in Morvik Deck on your PC.");
    EXPECT_TRUE(app.requests().empty());  // nothing was sent

    app.on("GET /api/?Function=PreviewInput&Input=k1", 200, "Function completed successfully.");
    EXPECT_TRUE(run({{"function", "PreviewInput"}, {"input", "k1"}}));
    // The call, then a fresh check.
    auto seen = app.requests();
    // Also keeps the two lookups below from reading past the end.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/api/?Function=PreviewInput&Input=k1");
    EXPECT_EQ(seen[1].path, "/api/");

    // Longer than the 200 characters the error text keeps. The different first letter shows that
    // the cut keeps the start of the body.
    std::string long_body(300, 'e');
    long_body[0] = 'S';
    app.on("GET /api/?Function=Cut", 500, long_body);
    EXPECT_EQ(run({{"function", "Cut"}}).error().display(), "vMix answered 500: " + long_body.substr(0, 200));
    // Even another 2xx status is reported as a failure, and an empty body leaves nothing after the
    // colon.
    app.on("GET /api/?Function=Cut", 201, "");
    EXPECT_EQ(run({{"function", "Cut"}}).error().display(), "vMix answered 201: ");

    // vMix goes away after its last check: the request's own text reaches
    // the surface, not the general fallback.
    const uint16_t gone = closed_port();
    // No check follows the change of port, so the client still counts as connected and the run
    // gets as far as sending the request.
    point_at(gone);
    VerbResult lost = run({{"function", "Cut"}});
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().cause(), VerbError::Cause::Message);
    // Only the beginning is compared, since the rest describes the particular connection failure.
    EXPECT_TRUE(lost.error().display().starts_with("could not reach 127.0.0.1: ")) << lost.error().display();
}
