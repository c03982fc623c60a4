// One Meld Studio connection's messages: the start-up exchange in its order,
// property updates, the "gainUpdated" signal, answers routed to waiting
// calls, and the track observers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "deck/deck_names.hpp"
#include "integrations/meld/keys.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/meld/webchannel.hpp"
#include "support/log_capture.hpp"

namespace morvik {
namespace {

// A handle, one connection's outgoing channel (read back by the test), and
// its per-connection records.
struct Rig {
    // Declared first and so destroyed last, after the channel ends made from its executor. Most
    // tests never run it, since messages are handled and read back without waiting.
    boost::asio::io_context io;
    MeldHandlePtr h = meld_new(state_handle_new());
    MeldOutgoing out;
    ChannelReceiver<std::string> sent;
    // Empty until the start-up answer has been read. Property indexes and the gain signal's number
    // are looked up here.
    MeldObjectInfo info;
    // Belongs to one connection, like info, and so is not part of the handle. A new connection has
    // to register its tracks again.
    MeldObservers observed;

    Rig() {
        // The test keeps both ends: the message handling writes to out, and sent plays the part of
        // the socket's writer.
        auto [tx, rx] = make_unbounded_channel<std::string>(io.get_executor());
        out = std::move(tx);
        sent = std::move(rx);
    }
    MeldHandled feed(const Json& msg) { return feed_text(msg.dump()); }
    // The handling is a plain call, so state, records and queued messages are all final when it
    // returns.
    MeldHandled feed_text(std::string_view text) { return meld_handle_message(*h, text, out, info, observed); }
    // Takes what is queued right now and stops at the first empty read, so each call shows only
    // the messages since the one before.
    std::vector<std::string> drain() {
        std::vector<std::string> got;
        std::optional<std::string> v;
        while (sent.try_receive(v) == TryReceive::value) got.push_back(*v);
        return got;
    }
    Json key(std::string_view k) {
        return h->state->with([&](StateTree& t) {
            const Json* v = state_get(t, k);
            return v ? *v : Json("absent");
        });
    }
    // The start-up answer with a description.
    MeldHandled start(Json description) {
        // Id 0 belongs to the start-up request, and its data maps the name of each published
        // object to that object's description.
        return feed(Json{{"type", 10}, {"id", 0}, {"data", {{"meld", std::move(description)}}}});
    }
};

// A property update of the "meld" object (or of `object`).
Json update(Json props, std::string object = "meld") {
    // Type 2 carries a list of objects, each with its changed properties keyed by index as text,
    // such as "1", not by name.
    return Json{{"type", 2}, {"data", Json::array({Json{{"object", object}, {"properties", std::move(props)}}})}};
}

// Entries in all three are arrays: methods and signals hold a name and an index, while a property
// has its index, name, notify signal and starting value.
Json description(Json methods, Json properties, Json signals) {
    return Json{{"methods", std::move(methods)}, {"properties", std::move(properties)}, {"signals", std::move(signals)}};
}

TEST(MeldWebChannel, StartUpAnswerInOrder) {
    Rig r;
    LogCapture log;
    // Makes the id of the first call predictable: setClientName takes 41 and leaves the counter at
    // 42.
    r.h->request_counter = 41;
    bool streaming_before_sends = false;
    // The initial value is applied before anything is queued.
    EXPECT_EQ(r.start(description(Json::array({Json::array({"setClientName", 3})}),
                                  Json::array({Json::array({1, "isStreaming", Json::array({1, 5}), true})}),
                                  Json::array({Json::array({"gainUpdated", 9})}))),
              MeldHandled::go_on);
    streaming_before_sends = r.key("meld.streaming") == true;
    EXPECT_TRUE(streaming_before_sends);
    // The order matters: first the connection to the gain signal, then the call, and last the idle
    // message (type 4), which tells the server it may send updates. Object keys come out sorted,
    // so the texts can be compared as they are.
    EXPECT_EQ(r.drain(), (std::vector<std::string>{
                             R"({"object":"meld","signal":9,"type":7})",
                             R"({"args":["Morvik Deck"],"id":41,"method":"setClientName","object":"meld","type":6})",
                             R"({"type":4})"}));
    EXPECT_EQ(r.key("meld.connected"), true);
    EXPECT_TRUE(meld_is_connected(*r.h));
    EXPECT_EQ(r.h->status.get(), "Connected to Meld Studio.");
    EXPECT_EQ(log.matching("[meld]"), (std::vector<std::string>{"[meld] Connected to Meld Studio."}));
    EXPECT_EQ(r.h->method_names.copy(), (std::set<std::string>{"setClientName"}));
    EXPECT_EQ(r.h->request_counter.load(), 42u);

    // A property update of the listed index applies and is answered.
    r.feed(update(Json{{"1", false}}));
    EXPECT_EQ(r.key("meld.streaming"), false);
    // Each update has to be answered with a new idle message, because a Qt server holds back
    // further updates until it gets one.
    EXPECT_EQ(r.drain(), std::vector<std::string>{R"({"type":4})"});
    // Unknown names and indexes, and other objects, change nothing but are answered too.
    r.h->state->with([](StateTree& t) { state_set(t, "meld.streaming", true); });
    // "x1" is not an index, and 7 is an index the description did not list.
    r.feed(update(Json{{"x1", false}, {"7", false}}));
    r.feed(update(Json{{"1", false}}, "other"));
    EXPECT_EQ(r.key("meld.streaming"), true);
    EXPECT_EQ(r.drain(), (std::vector<std::string>{R"({"type":4})", R"({"type":4})"}));

    // A second id 0 reaches no one and changes nothing.
    EXPECT_EQ(r.feed(Json{{"type", 10}, {"id", 0}, {"data", Json::object()}}), MeldHandled::go_on);
    // Not even an idle message is queued, so a repeated answer does not start the exchange over,
    // and the method names from the first one stay.
    EXPECT_TRUE(r.drain().empty());
    EXPECT_EQ(r.h->method_names.copy(), (std::set<std::string>{"setClientName"}));
}

// Covers data without a "meld" member, data that is no object, and data missing altogether. None
// of them may mark the handle as connected.
TEST(MeldWebChannel, StartUpAnswerWithoutMeldIsNotMeld) {
    for (Json data : {Json{{"other", Json::object()}}, Json(nullptr), Json("meld")}) {
        Rig r;
        EXPECT_EQ(r.feed(Json{{"type", 10}, {"id", 0}, {"data", data}}), MeldHandled::not_meld) << data;
        EXPECT_FALSE(meld_is_connected(*r.h));
        EXPECT_EQ(r.key("meld.connected"), "absent");
    }
    Rig r;
    EXPECT_EQ(r.feed(Json{{"type", 10}, {"id", 0}}), MeldHandled::not_meld);
}

// Without a description neither the signal number 9 nor the index 1 has a meaning, so both are
// dropped. The one message queued is the idle answer to the update; a signal gets none.
TEST(MeldWebChannel, BeforeStartUpNothingApplies) {
    Rig r;
    r.feed(Json{{"type", 1}, {"object", "meld"}, {"signal", 9}, {"args", Json::array({"mic", 0.5})}});
    r.feed(update(Json{{"1", true}}));
    EXPECT_EQ(r.key("meld.track.mic.level"), "absent");
    EXPECT_EQ(r.key("meld.streaming"), "absent");
    EXPECT_EQ(r.drain(), std::vector<std::string>{R"({"type":4})"});
}

TEST(MeldWebChannel, GainSignal) {
    // Holds "absent" where the key must not have been created, which is not the same as false or
    // 0.
    struct Case {
        Json args;
        Json level;
        Json muted;
    };
    const std::string long_id(65, 'a');
    // The model lists "mic-1" (not muted); every other id is no track of it.
    const Json model = {{"items", {{"mic-1", {{"type", "track"}, {"name", "Mic"}}}}}};
    // The level is 1 + log10(gain) / 3, limited to 0 to 1 and rounded to three decimals: 0.1 gives
    // 1 - 1/3 = 0.667 and 0.5 gives 0.9. A gain that is not a number makes the whole signal void,
    // so its "muted" is ignored too, while a missing or non-boolean "muted" counts as false.
    const std::vector<Case> cases = {
        {Json::array({"mic-1", 0.5, true}), 0.9, true},
        {Json::array({"mic-1", 1, false}), 1.0, false},
        {Json::array({"mic-1", 2}), 1.0, false},
        {Json::array({"mic-1", 0.1}), 0.667, false},
        {Json::array({"mic-1", 0.001}), 0.0, false},
        {Json::array({"mic-1", 0}), 0.0, false},
        {Json::array({"mic-1", -1}), 0.0, false},
        {Json::array({"mic-1", "0.5", true}), "absent", false},
        {Json::array({long_id, 0.5, true}), "absent", "absent"},
        {Json::array({"mic-1"}), "absent", false},
        {Json::array({"mic-1", 0.5, "yes"}), 0.9, false},
        {Json::array({"mic-2", 0.5, true}), "absent", "absent"},  // not in the model
        {Json::array({"MIC-1", 0.5, true}), "absent", false},  // another id with the same slug
    };
    for (const Case& c : cases) {
        Rig r;
        r.start(description(Json::array(), Json::array(), Json::array({Json::array({"gainUpdated", 9})})));
        // Applied before the signal, because gain is taken only for tracks the current model
        // lists.
        meld_model_apply(*r.h, model);
        r.feed(Json{{"type", 1}, {"object", "meld"}, {"signal", 9}, {"args", c.args}});
        // For "MIC-1" this leads to the keys of "mic-1", which shows that a signal with the wrong
        // case does not change the other track.
        std::string slug_id = c.args[0] == long_id ? long_id : slug(c.args[0].get<std::string>());
        EXPECT_EQ(r.key("meld.track." + slug_id + ".level"), c.level) << c.args;
        EXPECT_EQ(r.key("meld.track." + slug_id + ".muted"), c.muted) << c.args;
    }
    // Another index, another object, or no gain signal known: nothing.
    for (Json msg : {Json{{"type", 1}, {"object", "meld"}, {"signal", 8}, {"args", Json::array({"mic", 0.5})}},
                     Json{{"type", 1}, {"object", "other"}, {"signal", 9}, {"args", Json::array({"mic", 0.5})}}}) {
        Rig r;
        r.start(description(Json::array(), Json::array(), Json::array({Json::array({"gainUpdated", 9})})));
        r.feed(msg);
        EXPECT_EQ(r.key("meld.track.mic.level"), "absent");
    }
    Rig r;
    r.start(description(Json::array(), Json::array(), Json::array({Json::array({"gainUpdated"})})));
    // An entry without a number cannot be connected to, so it is as if the signal had not been
    // announced.
    EXPECT_EQ(r.info.gain_signal, std::nullopt);
}

TEST(MeldWebChannel, ResponsesReachTheirWaiters) {
    Rig r;
    r.start(description(Json::array(), Json::array(), Json::array()));
    // The two ends of one answer: tx waits in the handle under the call's id, and rx is what a
    // verb would wait on.
    auto [tx, rx] = make_answer_slot<Json>(r.io.get_executor());
    r.h->pending.insert(7, std::move(tx));
    r.feed(Json{{"type", 10}, {"id", 8}, {"data", 1}});  // no one waits for 8
    EXPECT_TRUE(r.h->pending.contains(7));
    r.feed(Json{{"type", 10}, {"id", 7}});
    EXPECT_FALSE(r.h->pending.contains(7));
    std::optional<AnswerResult<Json>> got;
    // The lambda captures nothing and gets everything as arguments, which the coroutine frame
    // copies. Captures would belong to the temporary lambda, which is gone before the coroutine
    // runs.
    boost::asio::co_spawn(r.io, [](AnswerReceiver<Json> rx, std::optional<AnswerResult<Json>>* got) -> boost::asio::awaitable<void> {
        auto op = rx.wait(std::chrono::seconds(1));
        got->emplace(co_await std::move(op));
    }(std::move(rx), &got), boost::asio::detached);
    // The answer arrived before anyone waited, so this also shows that the slot keeps it. run()
    // returns once the coroutine is done.
    r.io.run();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, AnswerStatus::answer);
    // The waiter gets the whole message, not only its data, so an answer without data still
    // reaches it.
    EXPECT_EQ(*got->value, (Json{{"type", 10}, {"id", 7}}));
}

TEST(MeldWebChannel, TracksAreObservedOncePerConnection) {
    auto session = [](std::vector<std::string> tracks) {
        Json items = Json::object();
        for (auto& t : tracks) items[t] = {{"type", "track"}, {"name", t}};
        return Json{{"items", items}};
    };
    Rig r;
    r.h->request_counter = 1;
    // The starting value of "session" is itself a model. Applying it queues one observer call for
    // each track, all ahead of the idle message.
    r.start(description(Json::array({Json::array({"registerTrackObserver", 1})}),
                        Json::array({Json::array({1, "session", Json::array({1, 2}), session({"a", "b"})})}),
                        Json::array()));
    EXPECT_EQ(r.drain(), (std::vector<std::string>{
                             R"({"args":["morvik-deck","a"],"id":1,"method":"registerTrackObserver","object":"meld","type":6})",
                             R"({"args":["morvik-deck","b"],"id":2,"method":"registerTrackObserver","object":"meld","type":6})",
                             R"({"type":4})"}));
    // The full model is sent again, and only "c" is not yet in the observed set, so only it is
    // registered.
    r.feed(update(Json{{"1", session({"a", "b", "c"})}}));
    EXPECT_EQ(r.drain(), (std::vector<std::string>{
                             R"({"args":["morvik-deck","c"],"id":3,"method":"registerTrackObserver","object":"meld","type":6})",
                             R"({"type":4})"}));
    // Tracks that leave the model leave the observed set too: it never holds
    // more than the model lists, however many ids came and went.
    for (int i = 0; i < 50; ++i) r.feed(update(Json{{"1", session({"a", "t" + std::to_string(i)})}}));
    r.drain();
    // "b" and "c" went with the first of these models, and each later one replaced the "t" track
    // before it.
    EXPECT_EQ(r.observed.ids, (std::set<std::string>{"a", "t49"}));

    // Without the method, no track is observed.
    Rig q;
    q.start(description(Json::array({Json::array({"setGain", 1})}),
                        Json::array({Json::array({1, "session", Json::array({1, 2}), session({"a"})})}),
                        Json::array()));
    // The track is still listed, as the next line shows. Only the registration is left out.
    EXPECT_EQ(q.drain(), std::vector<std::string>{R"({"type":4})"});
    EXPECT_EQ(meld_lists(*q.h).tracks.size(), 1u);
}

// Big models in a row while the writer is behind: the observer calls queued
// stop at a short queue, and those still waiting are the newest model's.
TEST(MeldWebChannel, ObserverCallsWaitForAShortQueue) {
    // Makes 400 tracks, as many as the list keeps, with the prefix telling the models apart. All
    // share one name, so their order comes from the ids.
    auto session = [](char prefix) {
        Json items = Json::object();
        for (int i = 0; i < 400; ++i) items[prefix + std::to_string(i)] = {{"type", "track"}, {"name", "T"}};
        return Json{{"items", items}};
    };
    // Picks the track ids out of the observer calls and passes over the idle messages queued
    // between them.
    auto observing = [](const std::vector<std::string>& sent) {
        std::vector<std::string> ids;
        for (const auto& m : sent)
            if (Json j = Json::parse(m); j.value("method", "") == "registerTrackObserver") ids.push_back(j["args"][1]);
        return ids;
    };
    Rig r;
    r.start(description(Json::array({Json::array({"registerTrackObserver", 1})}),
                        Json::array({Json::array({1, "session", Json::array({1, 2}), Json::object()})}),
                        Json::array()));
    // Empties the queue, so the counts below begin at zero.
    r.drain();
    r.feed(update(Json{{"1", session('a')}}));
    EXPECT_EQ(r.out.queued(), kMeldObserveQueued + 1) << "the calls that fit, and the idle message";
    // What did not fit is kept back in the records instead of being queued or lost.
    EXPECT_EQ(r.observed.waiting.size(), 400 - kMeldObserveQueued);
    // Nothing is drained in between, so the queue stays at its mark and each model adds just its
    // idle message: the 1 from before and 3 more.
    for (char model : {'b', 'c', 'd'}) r.feed(update(Json{{"1", session(model)}}));
    EXPECT_EQ(r.out.queued(), kMeldObserveQueued + 4) << "no call queued past the mark";
    // The waiting ids are replaced with each model, not added to, so the 400 are all from "d" and
    // those of "a", "b" and "c" are gone.
    EXPECT_EQ(r.observed.waiting.size(), 400u);
    EXPECT_TRUE(r.observed.waiting.front().starts_with("d"));
    auto first = observing(r.drain());
    EXPECT_EQ(first.size(), kMeldObserveQueued);
    // Calls already queued are not taken back, although the model they came from has since been
    // replaced.
    EXPECT_TRUE(first.front().starts_with("a"));

    // As the writer takes them, the rest go out, in list order, each once.
    std::vector<std::string> later;
    // Each round fills the emptied queue up to the mark again. Three rounds cover 400 tracks only
    // while kMeldObserveQueued is at least 134, so lowering it means raising this count.
    for (int round = 0; round < 3; ++round) {
        meld_observe_more(*r.h, r.out, r.observed);
        for (auto& id : observing(r.drain())) later.push_back(id);
    }
    std::vector<std::string> want;
    for (const MeldTrack& t : meld_lists(*r.h).tracks) want.push_back(t.id);
    // Comparing the full lists checks the order and also that no id is missing or sent twice.
    EXPECT_EQ(later, want);
    EXPECT_TRUE(r.observed.waiting.empty());
    EXPECT_EQ(r.observed.ids.size(), 400u);
}

// One bad entry does not spoil the rest: each is judged by itself, and those of the wrong shape
// are passed over.
TEST(MeldWebChannel, ObjectRead) {
    MeldObjectInfo info = meld_object_read(
        Json{{"methods", {{"a", 1}, Json::array(), {2, "b"}, "c", {"d"}}},
             {"properties", {{1, "one"}, {2, "two", 0, 5}, {1, "uno"}, {-1, "neg"}, {3}, {"4", "four"}}},
             {"signals", Json::array({Json::array({"gainUpdated", 4}), Json::array({"other", 5}),
                                      Json::array({"gainUpdated", -1})})}});
    // A method needs only a leading string, so "d" counts without an index. The empty array, the
    // entry starting with 2 and the bare "c" do not.
    EXPECT_EQ(info.methods, (std::set<std::string>{"a", "d"}));
    // The later entry for index 1 replaces "one" with "uno". A negative index, a missing name and
    // an index written as text are all skipped.
    EXPECT_EQ(info.properties, (std::map<uint64_t, std::string>{{1, "uno"}, {2, "two"}}));
    EXPECT_EQ(info.gain_signal, std::nullopt);  // the last "gainUpdated" decides
    // The three parts are read independently: methods of the wrong type do not keep the signals
    // from being read.
    EXPECT_EQ(meld_object_read(Json{{"methods", "x"}, {"signals", Json::array({Json::array({"gainUpdated", 4})})}}).gain_signal, 4u);
    EXPECT_EQ(meld_object_read(Json("x")), MeldObjectInfo{});
}

TEST(MeldWebChannel, JunkIsIgnored) {
    Rig r;
    r.start(description(Json::array(), Json::array(), Json::array({Json::array({"gainUpdated", 9})})));
    r.drain();
    // The wrong kinds here include a negative, a text, an unknown and a fractional type. None of
    // them ends the connection, since each returns go_on.
    for (std::string_view text : {"not json", "[]", R"({"type":-1})", R"({"type":"2"})", R"({"type":99})",
                                  R"({"type":2.5,"data":[]})", R"({"type":1,"signal":-9})", R"({"type":10,"id":-3})",
                                  R"({"type":2,"data":{"object":"meld"}})"})
        EXPECT_EQ(r.feed_text(text), MeldHandled::go_on) << text;
    // Only the last text is an update by its type. Its data is an object where a list belongs, so
    // nothing is applied, but it is still answered with the idle message.
    EXPECT_EQ(r.drain(), std::vector<std::string>{R"({"type":4})"});
    // A kind written 2.0 is 2, as a JavaScript peer may write it.
    EXPECT_EQ(r.feed_text(R"({"type":2.0,"data":{"object":"meld"}})"), MeldHandled::go_on);
    EXPECT_EQ(r.drain(), std::vector<std::string>{R"({"type":4})"});
    EXPECT_TRUE(meld_id_ok("Mic-1_x"));
    EXPECT_FALSE(meld_id_ok(""));
    EXPECT_FALSE(meld_id_ok("a b"));
    EXPECT_FALSE(meld_id_ok(std::string(65, 'a')));
    // Exactly 64 characters are still allowed, and the line above shows 65 refused.
    EXPECT_TRUE(meld_id_ok(std::string(64, 'a')));
}

}  // namespace
}  // namespace morvik
