// Meld Studio's connection against a real Qt WebChannel server (PyQt5's
// QWebChannel over a QWebSocketServer on 127.0.0.1) publishing a "meld"
// object: the start-up exchange, Qt's own property updates and signals, and
// methods called by name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "integrations/meld/settings.hpp"
#include "integrations/meld/verbs.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using test::eventually;

TEST(MeldQtWebChannel, RealServer) {
    // The path of the Python peer is built from this variable, so the test fails at once when the
    // environment does not set it.
    const char* source = std::getenv("MORVIK_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    test::RunningProcess qt({"/usr/bin/python3", std::string(source) + "/host/tests/support/peers/qt_meld.py"});
    ASSERT_TRUE(qt.wait_for_err("PORT ", 20s)) << qt.err();
    // "PORT " can arrive before the digits after it. Waiting for the line's end keeps a
    // half-written port number from being used.
    ASSERT_TRUE(eventually([&] { return qt.err().find('\n', qt.err().find("PORT ")) != std::string::npos; }));
    std::string err = qt.err();
    // Skips the 5 characters of "PORT ", so the port is the text from there to the newline.
    size_t at = err.find("PORT ") + 5;
    const std::string port = err.substr(at, err.find('\n', at) - at);

    boost::asio::io_context io;
    // Keeps run() from returning at a moment when the connection has nothing pending, which would
    // leave later verbs without a thread to run on.
    auto work = boost::asio::make_work_guard(io);
    MeldHandlePtr h = meld_new(state_handle_new());
    // The address has to be in the settings before meld_start, and it is known only once the
    // server has printed its port.
    h->settings.put_for_tests(meld::Settings{"ws://127.0.0.1:" + port});
    meld_start(h, std::nullopt, io.get_executor());
    // From here to the join use EXPECT, not ASSERT: an early return would destroy a joinable
    // std::thread, which ends the whole process.
    std::thread thread([&] { io.run(); });
    auto key = [&](std::string_view k) {
        return h->state->with([&](StateTree& t) {
            const Json* v = state_get(t, k);
            return v ? *v : Json("absent");
        });
    };
    auto verb = [&](std::string id, Json settings) {
        // The verb runs on the io thread while get() blocks the test's own thread. Calling this
        // from a handler on io would wait for itself forever.
        auto done = boost::asio::co_spawn(io, meld_run_verb(h, std::move(id), std::move(settings)),
                                          boost::asio::use_future);
        return done.get();
    };

    EXPECT_TRUE(eventually([&] { return key("meld.connected") == true; }, 10s)) << h->status.get() << qt.err();
    EXPECT_TRUE(qt.wait_for_err("CALL setClientName [\"Morvik Deck\"]\n")) << qt.err();
    EXPECT_TRUE(qt.wait_for_err("CALL registerTrackObserver [\"morvik-deck\", \"Mic-1\"]\n")) << qt.err();
    // No wait is needed here: the observer call seen above names a track of the model, so the
    // model has been applied by then.
    EXPECT_EQ(key("meld.scene.scene_a.name"), "Intro");
    EXPECT_EQ(key("meld.scene.scene_a.live"), true);
    EXPECT_EQ(key("meld.layer.layer_1.visible"), true);
    EXPECT_EQ(key("meld.streaming"), false);
    EXPECT_TRUE(h->method_names.copy().contains("toggleStream"));

    // A call by name, and the property update Qt sends for its effect.
    EXPECT_TRUE(verb("meld.scene", {{"scene", "scene-b"}}));
    EXPECT_TRUE(qt.wait_for_err("CALL showScene [\"scene-b\"]\n")) << qt.err();
    EXPECT_TRUE(eventually([&] { return key("meld.scene.scene_b.live") == true; })) << qt.err();
    EXPECT_EQ(key("meld.scene.scene_a.live"), false);

    EXPECT_TRUE(verb("meld.stream", {{"do", "start"}}));
    EXPECT_TRUE(eventually([&] { return key("meld.streaming") == true; })) << qt.err();
    EXPECT_TRUE(verb("meld.stream", {{"do", "start"}}));  // already streaming: nothing sent

    // The "gainUpdated" signal the mute sets off.
    EXPECT_TRUE(verb("meld.mute", {{"track", "Mic-1"}}));
    EXPECT_TRUE(eventually([&] { return key("meld.track.mic_1.muted") == true; })) << qt.err();
    EXPECT_EQ(key("meld.track.mic_1.level"), 0.9);

    EXPECT_TRUE(verb("meld.camera", Json::object()));
    EXPECT_TRUE(qt.wait_for_err("CALL sendCommand [\"meld.toggleVirtualCameraAction\"]\n")) << qt.err();
    std::string calls = qt.err();
    size_t streams = 0;
    // Counts each call once by searching on from one past the last hit. Two "start" verbs ran, and
    // only the first may have toggled, since a second toggle would have stopped the stream.
    for (size_t p = calls.find("CALL toggleStream"); p != std::string::npos; p = calls.find("CALL toggleStream", p + 1))
        ++streams;
    EXPECT_EQ(streams, 1u);

    // The thread uses io and h by reference and through handlers, so it must have ended before
    // these locals are destroyed.
    io.stop();
    thread.join();
}

}  // namespace
}  // namespace morvik
