/*
 * Checks the served-pages record and the deck view that hands it to readers. The first half
 * compiles small pages, assembles them into ServedPages, and compares the document text, the strip
 * indices and lookup by page id. The second half publishes through DeckViewWatch and follows it in
 * two ways: a coroutine awaiting a receiver, and a plain thread blocked in wait_past. Both
 * recognise a new view by its deck generation.
 */
#include "pages/served.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "pages/deck_view.hpp"
#include "support/run_async.hpp"

namespace morvik {
namespace {

Page page_of(std::string id, std::string kind, std::vector<Control> tiles = {}) {
    Page p;
    p.page_id = std::move(id);
    // The name is built from the stored id, because the argument has already been moved from.
    p.name = p.page_id + " name";
    p.kind = std::move(kind);
    p.tiles = std::move(tiles);
    return p;
}

std::shared_ptr<const CompiledPage> served_compile(const Page& page) {
    PageCompileInput in;
    in.page_id = page.page_id;
    in.name = page.name;
    in.kind = page.kind;
    in.flow = "grid";
    in.served = true;
    in.tiles = page.tiles;
    return compile_page(in);
}

// The strip list needs one flag for each page, as it is indexed without a check. Each page is
// compiled before its entry is made, since the entry reads the compiled page, and the list is
// moved away only after the loop.
ServedPages make(const std::vector<Page>& pages, std::vector<bool> strip, std::size_t open) {
    std::vector<std::shared_ptr<const CompiledPage>> compiled;
    std::vector<ServedPage> entries;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        compiled.push_back(served_compile(pages[i]));
        entries.push_back(ServedPage::of(pages[i], *compiled.back(), strip[i]));
    }
    return served_pages_make(std::move(compiled), entries, open, {});
}

TEST(ServedPages, DocumentAndIndex) {
    ServedPages served = make({page_of("main", "custom"), page_of("mix", "mixer"), page_of("main", "custom")},
                              {true, false, true}, 1);
    const std::string rev0 = served.pages[0]->rev;
    EXPECT_EQ(Json::parse(*served.pages[0]->picture).at("rev"), rev0);
    // The text is compared, not the parsed JSON, so this also fixes the member order. The first
    // and third pages have the same contents, so they share one revision.
    EXPECT_EQ(json_dump(served.doc),
              R"({"open":"mix","pages":[)"
              R"({"avail":"ready","generated":false,"kind":"custom","name":"main name","page_id":"main","rev":")" +
                  rev0 + R"(","strip":true,"why":""},)"
                  R"({"avail":"ready","generated":true,"kind":"mixer","name":"mix name","page_id":"mix","rev":")" +
                  served.pages[1]->rev +
                  R"(","strip":false,"why":""},)"
                  R"({"avail":"ready","generated":false,"kind":"custom","name":"main name","page_id":"main","rev":")" +
                  rev0 + R"(","strip":true,"why":""}],"t":"pages"})");
    EXPECT_EQ(served.strip_indices, (std::vector<std::size_t>{0, 2}));
    // The open page need not be on the strip: index 1 is the one page left out of it.
    EXPECT_EQ(served.open_index, 1u);

    EXPECT_EQ(page_index(served, "main"), 0u);  // the first of two wins
    EXPECT_EQ(page_index(served, "mix"), 1u);
    EXPECT_EQ(page_index(served, "Main"), std::nullopt);
    EXPECT_EQ(page_index(served, ""), std::nullopt);
}

TEST(ServedPages, NothingServed) {
    ServedPages served = make({}, {}, 0);
    // The index 0 passed in refers to no page when the list is empty, so "open" is written as
    // null.
    EXPECT_EQ(json_dump(served.doc), R"({"open":null,"pages":[],"t":"pages"})");
    EXPECT_TRUE(served.pages.empty());
    EXPECT_TRUE(served.strip_indices.empty());
    EXPECT_EQ(served.open_index, 0u);
    EXPECT_EQ(page_index(served, "main"), std::nullopt);

    // A picture without a revision gives a null "rev".
    CompiledPage bare;
    bare.picture = std::make_shared<const std::string>("{}");
    EXPECT_TRUE(ServedPage::of(page_of("p", "custom"), bare, false).to_json().at("rev").is_null());
}

// The shared pointers are taken by value so that the detached coroutine's own frame keeps the view
// and the record alive. The short delay lets the follower start waiting before the publish.
asio::awaitable<void> publish_later(std::shared_ptr<DeckViewWatch> view, std::shared_ptr<const ServedPages> served) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto wait_op = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait_op);
    view->publish(compile_deck(Deck{}), std::move(served));
}

asio::awaitable<void> follow_one_publish(std::shared_ptr<DeckViewWatch> view, std::uint64_t* seen) {
    // Subscribing comes before the publisher is started, so the publish can't slip past the
    // follower.
    DeckViewReceiver follower = view->subscribe();
    auto served = std::make_shared<const ServedPages>(make({page_of("a", "custom")}, {true}, 0));
    asio::co_spawn(co_await asio::this_coro::executor, publish_later(view, served), asio::detached);
    std::optional<DeckView> next = co_await follower.changed();
    EXPECT_TRUE(next);
    // The fatal test assertions contain a plain return, which a coroutine does not allow, so a
    // failed check is followed by an explicit co_return before the empty optional is read.
    if (!next) co_return;
    *seen = next->deck_generation;
    // Compares pointers: the follower must receive the very record that was published, not an
    // equal copy.
    EXPECT_EQ(next->served, served);
    EXPECT_TRUE(next->compiled);
}

TEST(DeckView, PublishReplacesTheViewAndWakesFollowers) {
    auto view = std::make_shared<DeckViewWatch>();
    DeckView before = view->read();
    EXPECT_FALSE(before.compiled);
    EXPECT_FALSE(before.served);

    std::uint64_t seen = 0;
    run_async(follow_one_publish(view, &seen));
    EXPECT_EQ(seen, before.deck_generation + 1);

    // A reader keeps the records it took; the next view has the next generation.
    DeckView held = view->read();
    // Publish returns the new generation. Null records are accepted and clear the view, while the
    // copy taken just before still holds the old ones.
    EXPECT_EQ(view->publish(nullptr, nullptr), seen + 1);
    EXPECT_TRUE(held.served);
    EXPECT_FALSE(view->read().served);
}

// A plain thread sleeping until the deck changes: a publish from another
// thread wakes it with the new generation; with none, the limit ends it.
TEST(DeckView, WaitPastWakesAPlainThreadOnPublish) {
    DeckViewWatch view;
    const std::uint64_t first = view.read().deck_generation;
    // Nothing is published, so the wait runs out its 50 milliseconds and returns the unchanged
    // generation.
    EXPECT_EQ(view.wait_past(first, std::chrono::milliseconds(50)), first);
    EXPECT_EQ(view.wait_past(first + 7, std::chrono::milliseconds(0)), first);  // already past: at once

    // The flag is atomic because this thread reads it while the other may be writing. The plain
    // result beside it may be read only after the join.
    std::atomic<bool> woke{false};
    std::uint64_t got = 0;
    std::thread reader([&] {
        got = view.wait_past(first, std::chrono::minutes(5));
        woke.store(true);
    });
    // The pause gives the reader time to block. The flag still being false shows that the wait
    // does not return without a publish.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(woke.load());
    const std::uint64_t next = view.publish(nullptr, nullptr);
    reader.join();  // a lost wake would hold this for five minutes
    EXPECT_EQ(got, next);
}

}  // namespace
}  // namespace morvik
