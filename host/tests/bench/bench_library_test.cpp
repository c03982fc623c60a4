// The Bench's library request and its deck files: the pages and Persona
// settings the library is built from, exports into a temporary folder one at
// a time, showing the last file through a recording file manager, and
// reading an exported file back.
#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>


#include "bench/dispatch.hpp"
#include "bench/export_requests.hpp"
#include "bench/library_request.hpp"
#include "core/async.hpp"
#include "core/blocking.hpp"
#include "core/fsutil.hpp"
#include "hub/hub.hpp"
#include "pc/system.hpp"
#include "support/fake_desktop.hpp"
#include "support/library_fixture.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"
#include "support/json_text.hpp"

using namespace morvik;
using namespace morvik::test;
namespace fs = std::filesystem;

namespace {


Deck deck_from(const char* text) {
    auto d = deck_read(J(text));
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
    return d ? *d : Deck{};
}

const char* kShow = R"({"schema":2,"deck_id":"dk","name":"Show","pages":[
  {"page_id":"main","name":"Main","kind":"custom","tiles":[{"id":"b","kind":"button",
    "triggers":{"down":[{"action":"system.web","settings":{"url":"http://x","headers":"X-Key: 1"}}]}}]},
  {"page_id":"mix","name":"Mixer","kind":"mixer"},
  {"page_id":"voices","name":"Voices","kind":"persona","settings":{"channel":4}},
  {"page_id":"voices2","name":"More voices","kind":"persona","settings":{"channel":1}}]})";

struct Rig {
    TempDir tmp;
    FakeDesktop desktop;
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(4);
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    Rig() {
        hub->pc = std::make_shared<PcRuntime>(
            PcRuntime{std::make_shared<PcDeps>(PcDeps{desktop.desktop(), nullptr}), pool, {}});
        hub->exports.with([&](ExportPlaces& e) { e.folder = tmp.path() / "exp"; });
    }
    ~Rig() { pool->shutdown(); }
    void save(const char* deck) { hub->saved_deck.set(SavedDeck{std::make_shared<const Deck>(deck_from(deck)), "rev", 1}); }
    // One request on a run time of its own, kept running (as the host's
    // always is) until the reply is in.
    Json ask(Json request) {
        boost::asio::io_context ioc;
        auto busy = boost::asio::make_work_guard(ioc);
        std::optional<Json> reply;
        boost::asio::co_spawn(ioc, store_result(request_dispatch(hub, std::move(request)), &reply),
                              [&](std::exception_ptr) { busy.reset(); });
        ioc.run();
        if (!reply) return Json("(none)");
        // The library's reply comes as its frame's text.
        if (reply->is_string()) return Json::parse(reply->get<std::string>());
        return *reply;
    }
};

}  // namespace

TEST(BenchLibrary, RequestBuildsFromTheSavedDeck) {
    Rig rig;
    Json empty = rig.ask(J(R"({"t":"bench_library","qid":7})"));
    ASSERT_EQ(empty["t"], "library");
    EXPECT_EQ(empty["re"], 7);
    EXPECT_EQ(by_id(empty["groups"], "pages")["rows"][0]["items"].size(), 3u);

    rig.save(kShow);
    rig.hub->state->with([](StateTree& t) {
        t.engine_topics["persona_catalog"] = J(R"({"v":1,"categories":[{"id":"c"}],"voices":[{"id":"robot","category":"c"}]})");
    });
    Json doc = rig.ask(J(R"({"t":"bench_library"})"));
    const Json items = by_id(doc["groups"], "pages")["rows"][0]["items"];
    EXPECT_EQ(ids_of(items), (std::vector<std::string>{"deck_next", "deck_prev", "deck_drawer", "deck_go_main",
                                                       "deck_go_mix", "deck_go_voices", "deck_go_voices2"}));
    // The Persona page's channel 4 leads the switches and every voice sends it.
    const Json persona = by_id(doc["groups"], "persona");
    EXPECT_EQ(persona["rows"][0]["items"][0]["id"], "persona_power_4");
    EXPECT_EQ(persona["rows"][1]["items"][0]["tile"]["triggers"]["down"][0]["settings"]["ch"], 4);
}

TEST(BenchExport, FilesAreNumberedAndTheLastOneIsShown) {
    Rig rig;
    EXPECT_EQ(rig.ask(J(R"({"t":"deck_export_show"})")), J(R"({"t":"error","error":"Export something first."})"));
    EXPECT_EQ(rig.ask(J(R"({"t":"deck_export"})")), J(R"({"t":"error","error":"There's no deck to export yet."})"));

    rig.save(kShow);
    EXPECT_EQ(rig.ask(J(R"({"t":"deck_export"})")),
              J(R"({"t":"deck_exported","file":"Show (Morvik Deck).json","folder":"exp","headers":true})"));
    // A page id that is not text exports the whole deck.
    EXPECT_EQ(rig.ask(J(R"({"t":"deck_export","page_id":5})")),
              J(R"({"t":"deck_exported","file":"Show (Morvik Deck) 2.json","folder":"exp","headers":true})"));
    EXPECT_TRUE(fs::exists(rig.tmp.path() / "exp" / "Show (Morvik Deck).json"));
    EXPECT_EQ(rig.ask(J(R"({"t":"deck_export_show"})")), J(R"({"t":"shown"})"));
    ASSERT_EQ(rig.desktop.files->shown.size(), 1u);
    EXPECT_EQ(rig.desktop.files->shown[0], rig.tmp.path() / "exp" / "Show (Morvik Deck) 2.json");

    rig.desktop.files->refuse = "no file manager answered";
    EXPECT_EQ(rig.ask(J(R"({"t":"deck_export_show"})")),
              J(R"({"t":"error","error":"Morvik Deck couldn't open the folder: no file manager answered"})"));
}

TEST(BenchExport, PagesAndTheirRefusals) {
    Rig rig;
    rig.save(kShow);
    EXPECT_EQ(rig.ask(J(R"({"t":"deck_export","page_id":""})")),
              J(R"({"t":"error","error":"That page isn't on your deck anymore."})"));
    EXPECT_EQ(rig.ask(J(R"({"t":"deck_export","page_id":"mix"})"))["error"],
              "Mixer and Persona are made from your Morvik, so export your whole deck to keep their settings.");
    // A failed export leaves the last file as it was: none yet.
    EXPECT_EQ(rig.ask(J(R"({"t":"deck_export_show"})")), J(R"({"t":"error","error":"Export something first."})"));
    Json page = rig.ask(J(R"({"t":"deck_export","page_id":"main"})"));
    ASSERT_EQ(page["t"], "deck_exported") << page;

    // Reading the page back: "of" "page", moved to the engine's count.
    rig.hub->state->with([](StateTree& t) { t.engine_outputs = 10; });
    auto text = read_file(rig.tmp.path() / "exp" / page["file"].get<std::string>());
    ASSERT_TRUE(text);
    Json read = rig.ask(Json{{"t", "deck_read"}, {"text", *text}});
    EXPECT_EQ(read["t"], "deck_read");
    EXPECT_EQ(read["of"], "page");
    EXPECT_EQ(read["deck"]["hw_outputs"], 4);
    EXPECT_EQ(read["deck"]["pages"][0]["page_id"], "main");

    Json nothing = rig.ask(J(R"({"t":"deck_read"})"));
    EXPECT_EQ(nothing["t"], "error");
    EXPECT_FALSE(nothing["error"].get<std::string>().empty());
}

// Two exports asked at once on one run time: the second waits for the
// first's permit, and the two files get two names.
boost::asio::awaitable<void> export_twice(HubHandle hub, std::optional<Json>* a, std::optional<Json>* b) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto first = store_result(request_dispatch(hub, Json{{"t", "deck_export"}}), a);
    boost::asio::co_spawn(ex, std::move(first), boost::asio::detached);
    auto second = store_result(request_dispatch(hub, Json{{"t", "deck_export"}}), b);
    co_await std::move(second);
    while (!a->has_value()) {
        auto nap = async_sleep(std::chrono::milliseconds(2));
        co_await std::move(nap);
    }
}

TEST(BenchExport, ExportsRacingPickTwoNames) {
    Rig rig;
    rig.save(kShow);
    std::optional<Json> a, b;
    boost::asio::io_context ioc;
    run_async(ioc, export_twice(rig.hub, &a, &b), 1);  // one thread: the replies are read where they are written
    // The pool lets go of the run time's executors before the run time goes.
    rig.pool->shutdown();
    ASSERT_TRUE(a && b);
    ASSERT_EQ((*a)["t"], "deck_exported") << *a;
    ASSERT_EQ((*b)["t"], "deck_exported") << *b;
    EXPECT_NE((*a)["file"], (*b)["file"]);
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.tmp.path() / "exp"), fs::directory_iterator()), 2);
}
