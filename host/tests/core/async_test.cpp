#include "core/async.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "support/run_async.hpp"

using namespace morvik;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

asio::awaitable<void> values_then_end() {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(ex, 4);
    {
        auto tx2 = tx;
        auto send_op = tx.send(1);
        EXPECT_FALSE(co_await std::move(send_op));
        auto send_op2 = tx2.send(2);
        EXPECT_FALSE(co_await std::move(send_op2));
    }  // tx2 gone, tx still open
    std::optional<int> got;
    EXPECT_EQ(rx.try_receive(got), TryReceive::value);
    EXPECT_EQ(got, 1);
    auto send_op = tx.send(3);
    EXPECT_FALSE(co_await std::move(send_op));
    tx.reset();  // the last sender: the queued values still arrive, then the end
    EXPECT_EQ(co_await rx.receive(), 2);
    EXPECT_EQ(co_await rx.receive(), 3);
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
    EXPECT_EQ(rx.try_receive(got), TryReceive::closed);
}

asio::awaitable<void> sender_of(ChannelSender<int> tx, int v, bool* done) {
    auto send_op = tx.send(v);
    EXPECT_FALSE(co_await std::move(send_op));
    *done = true;
}

asio::awaitable<void> full_channel_waits() {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(ex, 2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_FALSE(tx.try_send(3));  // full: nothing dropped, nothing queued
    bool done = false;
    asio::co_spawn(ex, sender_of(tx, 3, &done), asio::detached);
    auto sleep_op = async_sleep(20ms);
    co_await std::move(sleep_op);
    EXPECT_FALSE(done);  // waits for room
    std::optional<int> got;
    EXPECT_EQ(rx.try_receive(got), TryReceive::value);
    EXPECT_EQ(got, 1);
    auto sleep_op2 = async_sleep(20ms);
    co_await std::move(sleep_op2);
    EXPECT_TRUE(done);
    EXPECT_EQ(co_await rx.receive(), 2);
    EXPECT_EQ(co_await rx.receive(), 3);
    EXPECT_EQ(rx.try_receive(got), TryReceive::empty);
}

// A weighed channel: full by weight as well as by count, a value heavier
// than the whole allowance still goes into an empty one, and taking values
// gives their weight back.
asio::awaitable<void> weighed_channel_waits() {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_weighed_channel<std::string>(ex, 8, 10, [](const std::string& v) { return v.size(); });
    EXPECT_TRUE(tx.try_send("aaaa"));
    EXPECT_TRUE(tx.try_send("bbbbbb"));  // 10 of 10
    EXPECT_FALSE(tx.try_send("c"));
    std::optional<std::string> got;
    EXPECT_EQ(rx.try_receive(got), TryReceive::value);
    EXPECT_TRUE(tx.try_send("cccc"));  // 10 again
    EXPECT_FALSE(tx.try_send("d"));
    EXPECT_EQ(co_await rx.receive(), "bbbbbb");
    EXPECT_EQ(co_await rx.receive(), "cccc");
    EXPECT_TRUE(tx.try_send(std::string(25, 'x')));  // empty: goes in whole
    EXPECT_FALSE(tx.try_send(""));
    EXPECT_EQ(co_await rx.receive(), std::string(25, 'x'));
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(tx.try_send(""));
    EXPECT_FALSE(tx.try_send(""));  // the count still holds
}

asio::awaitable<void> handed_back(ChannelSender<int> tx, std::optional<int>* back) {
    auto send_op = tx.send(9);
    *back = co_await std::move(send_op);
}

asio::awaitable<void> receiver_gone_fails_sends() {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(ex, 1);
    EXPECT_TRUE(tx.try_send(1));
    std::optional<int> back;
    asio::co_spawn(ex, handed_back(tx, &back), asio::detached);  // waits for room
    auto sleep_op = async_sleep(10ms);
    co_await std::move(sleep_op);
    { auto gone = std::move(rx); }
    auto sleep_op2 = async_sleep(10ms);
    co_await std::move(sleep_op2);
    EXPECT_EQ(back, 9);  // the waiting sender got its value back
    EXPECT_FALSE(tx.is_open());
    auto send_op = tx.send(5);
    EXPECT_EQ(co_await std::move(send_op), 5);
    EXPECT_FALSE(tx.try_send(6));
}

asio::awaitable<void> fill_later(AnswerSender<std::string> s) {
    auto sleep_op = async_sleep(5ms);
    co_await std::move(sleep_op);
    EXPECT_TRUE(s.send("yes"));
}

asio::awaitable<void> drop_later(AnswerSender<std::string> s) {
    auto sleep_op = async_sleep(5ms);
    co_await std::move(sleep_op);
}

asio::awaitable<void> answer_slot_outcomes() {
    auto ex = co_await asio::this_coro::executor;
    {  // answered while waiting
        auto [tx, rx] = make_answer_slot<std::string>(ex);
        asio::co_spawn(ex, fill_later(std::move(tx)), asio::detached);
        auto wait_op = rx.wait(2s);
        auto r = co_await std::move(wait_op);
        EXPECT_EQ(r.status, AnswerStatus::answer);
        EXPECT_EQ(r.value, "yes");
    }
    {  // answered before the wait, then the sender went away
        auto [tx, rx] = make_answer_slot<std::string>(ex);
        EXPECT_TRUE(tx.send("early"));
        auto wait_op = rx.wait(2s);
        auto r = co_await std::move(wait_op);
        EXPECT_EQ(r.status, AnswerStatus::answer);
        EXPECT_EQ(r.value, "early");
        auto wait_op2 = rx.wait(1ms);
        EXPECT_EQ((co_await std::move(wait_op2)).status, AnswerStatus::dropped);  // one shot
    }
    {  // nobody answers in time; a late answer is still taken by a later wait
        auto [tx, rx] = make_answer_slot<std::string>(ex);
        auto wait_op = rx.wait(10ms);
        auto r = co_await std::move(wait_op);
        EXPECT_EQ(r.status, AnswerStatus::timeout);
        EXPECT_TRUE(tx.send("late"));
        auto wait_op2 = rx.wait(10ms);
        EXPECT_EQ((co_await std::move(wait_op2)).value, "late");
    }
    {  // the sender is dropped while waiting, and before
        auto [tx, rx] = make_answer_slot<std::string>(ex);
        asio::co_spawn(ex, drop_later(std::move(tx)), asio::detached);
        auto wait_op = rx.wait(2s);
        EXPECT_EQ((co_await std::move(wait_op)).status, AnswerStatus::dropped);
        auto [tx2, rx2] = make_answer_slot<std::string>(ex);
        { auto gone = std::move(tx2); }
        auto wait_op2 = rx2.wait(2s);
        EXPECT_EQ((co_await std::move(wait_op2)).status, AnswerStatus::dropped);
    }
    {  // the waiter is gone: the answer is dropped and the sender told so
        auto [tx, rx] = make_answer_slot<std::string>(ex);
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send("nobody"));
    }
}

asio::awaitable<void> hold_and_wait(ChannelSender<int> tx, ChannelReceiver<int> rx) {
    co_await rx.receive();  // never comes: tx lives in this frame
}

asio::awaitable<void> unbounded_never_waits() {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_unbounded_channel<int>(ex);
    auto tx2 = tx;
    for (int i = 0; i < 5000; ++i) EXPECT_TRUE((i % 2 ? tx : tx2).try_send(i));
    tx.reset();
    for (int i = 0; i < 5000; ++i) EXPECT_EQ(co_await rx.receive(), i);
    std::optional<int> got;
    EXPECT_EQ(rx.try_receive(got), TryReceive::empty);  // tx2 still open
    tx2.reset();
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
    auto [tx3, rx3] = make_unbounded_channel<int>(ex);
    { auto gone = std::move(rx3); }
    EXPECT_FALSE(tx3.try_send(1));
}

asio::awaitable<void> send_later(BroadcastSender<int> tx, int from, int to) {
    for (int i = from; i < to; ++i) {
        auto sleep_op = async_sleep(1ms);
        co_await std::move(sleep_op);
        tx.send(i);
    }
}

asio::awaitable<void> broadcast_every_receiver_reads_all() {
    auto ex = co_await asio::this_coro::executor;
    auto tx = make_broadcast<int>();
    EXPECT_EQ(tx.send(-1), 0u);  // nobody subscribed: nobody will see it
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    asio::co_spawn(ex, send_later(tx, 0, 5), asio::detached);
    for (int i = 0; i < 5; ++i) {
        auto r = co_await a.receive();  // woken by each send
        EXPECT_EQ(r.status, BroadcastStatus::value);
        EXPECT_EQ(r.value, i);
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ((co_await b.receive()).value, i);
    auto late = tx.subscribe();  // starts after what was sent before it
    EXPECT_EQ(late.try_receive().status, BroadcastStatus::empty);
    tx.send(5);
    EXPECT_EQ(late.try_receive().value, 5);
}

asio::awaitable<void> broadcast_lag_counts_lost() {
    auto tx = make_broadcast<int>();  // the host's size: 256 slots
    auto rx = tx.subscribe();
    auto fresh = tx.subscribe();
    for (int i = 0; i < 300; ++i) tx.send(i);
    auto r = co_await rx.receive();
    EXPECT_EQ(r.status, BroadcastStatus::lagged);
    EXPECT_EQ(r.missed, 44u);
    for (int i = 44; i < 300; ++i) {  // then the oldest held, in order
        r = rx.try_receive();
        EXPECT_EQ(r.status, BroadcastStatus::value);
        EXPECT_EQ(r.value, i);
    }
    EXPECT_EQ(rx.try_receive().status, BroadcastStatus::empty);
    // A receiver exactly a full ring behind has lost nothing; a resubscribed
    // receiver skips its backlog.
    auto tx4 = make_broadcast<int>(4);
    auto r4 = tx4.subscribe();
    for (int i = 0; i < 4; ++i) tx4.send(i);
    EXPECT_EQ(r4.try_receive().value, 0);
    EXPECT_EQ(fresh.try_receive().status, BroadcastStatus::lagged);
    auto again = fresh.resubscribe();
    EXPECT_EQ(again.try_receive().status, BroadcastStatus::empty);
    tx.send(300);
    EXPECT_EQ(again.try_receive().value, 300);
}

asio::awaitable<void> drop_broadcast_later(BroadcastSender<int> tx) {
    auto sleep_op = async_sleep(5ms);
    co_await std::move(sleep_op);
    tx.send(7);
}

asio::awaitable<void> broadcast_ends_with_last_sender() {
    auto ex = co_await asio::this_coro::executor;
    auto tx = make_broadcast<int>();
    auto rx = tx.subscribe();
    asio::co_spawn(ex, drop_broadcast_later(tx), asio::detached);
    tx.reset();  // the spawned copy is still open
    EXPECT_EQ((co_await rx.receive()).value, 7);
    EXPECT_EQ((co_await rx.receive()).status, BroadcastStatus::closed);  // woken by the last drop
    EXPECT_EQ(rx.resubscribe().try_receive().status, BroadcastStatus::closed);
}

asio::awaitable<void> publish_d_then_e(WatchSender<std::string> t) {
    auto sleep_op = async_sleep(5ms);
    co_await std::move(sleep_op);
    t.send("d");
    auto sleep_op2 = async_sleep(5ms);
    co_await std::move(sleep_op2);
    t.send("e");
}

asio::awaitable<void> watch_latest_value() {
    auto ex = co_await asio::this_coro::executor;
    auto tx = make_watch<std::string>("a");
    auto rx = tx.subscribe();
    std::optional<std::string> got;
    EXPECT_EQ(rx.try_changed(got), WatchStatus::unchanged);  // "a" counts as seen
    EXPECT_EQ(rx.take(), "a");
    tx.send("b");
    tx.send("c");
    EXPECT_EQ(rx.try_changed(got), WatchStatus::changed);  // only the newest
    EXPECT_EQ(got, "c");
    EXPECT_EQ(rx.try_changed(got), WatchStatus::unchanged);
    EXPECT_EQ(tx.current(), "c");
    auto shared = std::make_shared<Signal>();
    auto rx2 = tx.subscribe(shared);
    asio::co_spawn(ex, publish_d_then_e(tx), asio::detached);
    co_await shared->wait();  // a signal shared with other sources is woken too
    EXPECT_EQ(rx2.try_changed(got), WatchStatus::changed);
    EXPECT_EQ(got, "d");
    EXPECT_EQ(co_await rx.changed(), "d");
    tx.reset();  // the spawned copy sends "e", then goes
    EXPECT_EQ(co_await rx.changed(), "e");    // a newer value is still told before the end
    EXPECT_EQ(co_await rx.changed(), std::nullopt);
    EXPECT_EQ(rx2.try_changed(got), WatchStatus::changed);
    EXPECT_EQ(rx2.try_changed(got), WatchStatus::closed);
}

}  // namespace

// Tearing an io_context down with tasks parked on channels (their senders
// dropped as the frames go) must not wake anything that is already gone.
TEST(Channel, IoContextTeardownWithParkedTasks) {
    for (int i = 0; i < 20; ++i) {
        asio::io_context ioc;
        auto [tx, rx] = make_channel<int>(ioc.get_executor(), 1);
        auto [tx2, rx2] = make_channel<int>(ioc.get_executor(), 1);
        asio::co_spawn(ioc, hold_and_wait(std::move(tx2), std::move(rx)), asio::detached);
        asio::co_spawn(ioc, hold_and_wait(std::move(tx), std::move(rx2)), asio::detached);
        ioc.run_for(std::chrono::milliseconds(1));
    }
}

// ---- the signal's wake ----

namespace {

// Marks, when the coroutine frame holding it goes, that it went.
struct FrameGone {
    std::atomic<bool>* gone;
    ~FrameGone() { gone->store(true); }
};

asio::awaitable<void> wait_and_mark(Signal& s, std::atomic<bool>* resumed, std::atomic<bool>* gone,
                                    std::promise<std::thread::id>* resumed_on) {
    FrameGone mark{gone};
    co_await s.wait();
    resumed->store(true);
    if (resumed_on) resumed_on->set_value(std::this_thread::get_id());
}

}  // namespace

// A notify from a thread that runs no context resumes the waiter on its own
// executor's thread, and a notify from the waiter's own thread (under a lock
// of the notifier's, as the press book does) never runs the waiter inline.
TEST(Signal, WakeResumesTheWaiterOnItsOwnExecutor) {
    asio::io_context ioc(1);
    auto work = asio::make_work_guard(ioc);
    std::promise<std::thread::id> ran_on;
    auto ran_on_thread = ran_on.get_future();
    std::thread runner([&] { ioc.run(); });
    Signal s;
    std::atomic<bool> resumed{false}, gone{false};
    std::promise<std::thread::id> resumed_on;
    asio::post(ioc, [&] { ran_on.set_value(std::this_thread::get_id()); });
    asio::co_spawn(ioc, wait_and_mark(s, &resumed, &gone, &resumed_on), asio::detached);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(resumed.load());
    s.notify();  // from this thread, which runs nothing
    auto on = resumed_on.get_future();
    ASSERT_EQ(on.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(on.get(), ran_on_thread.get());

    // On the waiter's own thread, under a lock: not inline.
    Signal s2;
    std::atomic<bool> resumed2{false}, gone2{false};
    std::mutex lock;
    std::promise<bool> inline_seen;
    asio::post(ioc, [&] {
        asio::co_spawn(ioc, wait_and_mark(s2, &resumed2, &gone2, nullptr), asio::detached);
        asio::post(ioc, [&] {  // the waiter is parked by now
            std::lock_guard lk(lock);
            s2.notify();
            inline_seen.set_value(resumed2.load());
        });
    });
    auto seen = inline_seen.get_future();
    ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(seen.get());
    for (int i = 0; i < 500 && !resumed2.load(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(resumed2.load());
    work.reset();
    runner.join();
}

namespace {

// Two coroutines on two contexts hand a turn back and forth `rounds` times,
// each notify racing the other side's wait.
asio::awaitable<void> ping(Signal& mine, Signal& theirs, int rounds, std::atomic<int>* count) {
    for (int i = 0; i < rounds; ++i) {
        theirs.notify();
        co_await mine.wait();
        count->fetch_add(1);
    }
}

asio::awaitable<void> pong(Signal& mine, Signal& theirs, int rounds, std::atomic<int>* count) {
    for (int i = 0; i < rounds; ++i) {
        co_await mine.wait();
        count->fetch_add(1);
        theirs.notify();
    }
}

asio::awaitable<void> one_token(std::size_t* second) {
    using namespace asio::experimental::awaitable_operators;
    Signal s;
    s.notify();
    s.notify();  // one token, not two
    co_await s.wait();
    auto either = s.wait() || async_sleep(20ms);
    auto r = co_await std::move(either);
    *second = r.index();
}

}  // namespace

// A notify that comes before the wait leaves a token: the wait takes it at
// once. Across two threads, no wake is ever lost between a check and a wait.
TEST(Signal, WakeBeforeTheWaitIsNotLost) {
    std::size_t second = 9;
    run_async(one_token(&second), 1);
    EXPECT_EQ(second, 1u);  // the second wait found no token: the sleep won

    asio::io_context a(1), b(1);
    Signal sa, sb;
    std::atomic<int> count_a{0}, count_b{0};
    constexpr int kRounds = 20000;
    asio::co_spawn(b, pong(sb, sa, kRounds, &count_b), asio::detached);
    asio::co_spawn(a, ping(sa, sb, kRounds, &count_a), asio::detached);
    std::thread ta([&] { a.run(); });
    std::thread tb([&] { b.run(); });
    ta.join();
    tb.join();
    EXPECT_EQ(count_a.load(), kRounds);
    EXPECT_EQ(count_b.load(), kRounds);
}

// A waiter whose context is torn down is destroyed with it, never resumed:
// neither a parked one nor one whose wake was queued but never run. A later
// notify of the signal finds nobody.
TEST(Signal, DestroyedWaiterIsNeverResumed) {
    Signal s;
    std::atomic<bool> resumed{false}, gone{false};
    std::atomic<bool> resumed2{false}, gone2{false};
    {
        asio::io_context ioc(1);
        asio::co_spawn(ioc, wait_and_mark(s, &resumed, &gone, nullptr), asio::detached);
        ioc.run_for(10ms);  // parked; run() ends for want of time, not work
        EXPECT_FALSE(gone.load());
    }
    EXPECT_TRUE(gone.load());
    EXPECT_FALSE(resumed.load());
    s.notify();  // leaves a token: the waiter is gone from the signal
    {
        asio::io_context ioc(1);
        Signal s2;
        asio::co_spawn(ioc, wait_and_mark(s2, &resumed2, &gone2, nullptr), asio::detached);
        ioc.run_for(10ms);
        s2.notify();  // queued on a context that never runs again
    }
    EXPECT_TRUE(gone2.load());
    EXPECT_FALSE(resumed2.load());
    // The token left above is there for the next wait.
    bool took = false;
    asio::io_context ioc;
    asio::co_spawn(ioc, [](Signal& sig, bool* t) -> asio::awaitable<void> {
        co_await sig.wait();
        *t = true;
    }(s, &took), asio::detached);
    ioc.run_for(1s);
    EXPECT_TRUE(took);
}

namespace {

asio::awaitable<void> wait_or_sleep(Signal& s, std::chrono::milliseconds limit, std::size_t* first) {
    using namespace asio::experimental::awaitable_operators;
    auto either = s.wait() || async_sleep(limit);
    auto r = co_await std::move(either);
    *first = r.index();
}

asio::awaitable<void> cancellable_waits() {
    Signal s;
    std::size_t first = 9;
    auto t0 = std::chrono::steady_clock::now();
    auto sleep_wins = wait_or_sleep(s, 30ms, &first);
    co_await std::move(sleep_wins);
    EXPECT_EQ(first, 1u);  // the sleep won: the wait was cancelled
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
    // The cancelled wait left the signal: a notify now leaves a token for the
    // next wait instead of waking a waiter that is gone.
    s.notify();
    auto token_wins = wait_or_sleep(s, 10s, &first);
    co_await std::move(token_wins);
    EXPECT_EQ(first, 0u);
    // And a notify from another thread ends a wait under `||`.
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        s.notify();
    });
    auto notify_wins = wait_or_sleep(s, 10s, &first);
    co_await std::move(notify_wins);
    t.join();
    EXPECT_EQ(first, 0u);
}

}  // namespace

TEST(Signal, WaitUnderOrStaysCancellable) { run_async(cancellable_waits(), 1); }

namespace {

// Woken, it wakes a waiter on another context and then one on its own.
asio::awaitable<void> wake_far_then_near(Signal& mine, Signal& far, Signal& near) {
    co_await mine.wait();
    far.notify();
    near.notify();
}

// Woken, it works a while, then takes the next place in the order.
asio::awaitable<void> slow_then_mark(Signal& mine, std::atomic<int>* order, int* place) {
    co_await mine.wait();
    std::this_thread::sleep_for(50ms);
    *place = order->fetch_add(1);
}

asio::awaitable<void> wait_then_mark(Signal& mine, std::atomic<int>* order, std::atomic<int>* place) {
    co_await mine.wait();
    place->store(order->fetch_add(1));
}

// Two coroutines on one context hand a turn back and forth.
asio::awaitable<void> volley(Signal& mine, Signal& theirs, int rounds, std::atomic<int>* count, bool serve) {
    for (int i = 0; i < rounds; ++i) {
        if (serve) theirs.notify();
        co_await mine.wait();
        count->fetch_add(1);
        if (!serve) theirs.notify();
    }
}

}  // namespace

// A context finishes the work its own wakes start before a wake it made for
// another context goes out, and a long chain of wakes on one context still
// lets its other handlers (sockets, timers, posts) run in between.
TEST(Signal, OwnContextWorkRunsBeforeWakesOfOthers) {
    asio::io_context a(1), b(1);
    auto work_a = asio::make_work_guard(a);
    auto work_b = asio::make_work_guard(b);
    Signal start, far, near;
    std::atomic<int> order{0};
    int near_place = -1;
    std::atomic<int> far_place{-1};
    asio::co_spawn(a, wake_far_then_near(start, far, near), asio::detached);
    asio::co_spawn(a, slow_then_mark(near, &order, &near_place), asio::detached);
    asio::co_spawn(b, wait_then_mark(far, &order, &far_place), asio::detached);
    std::thread ta([&] { a.run(); });
    std::thread tb([&] { b.run(); });
    // All three parked: a context runs a handler posted after them only once
    // each has reached its wait. (A wake that comes before a wait is kept,
    // so a context whose thread started late would take it as its first
    // work and show nothing of the order.)
    std::promise<void> a_parked, b_parked;
    asio::post(a, [&] { a_parked.set_value(); });
    asio::post(b, [&] { b_parked.set_value(); });
    a_parked.get_future().wait();
    b_parked.get_future().wait();
    start.notify();
    for (int i = 0; i < 5000 && far_place.load() < 0; ++i) std::this_thread::sleep_for(1ms);
    work_a.reset();
    work_b.reset();
    ta.join();
    tb.join();
    EXPECT_EQ(near_place, 0);
    EXPECT_EQ(far_place.load(), 1);

    asio::io_context c(1);
    Signal x, y;
    std::atomic<int> count{0};
    constexpr int kRounds = 20000;
    int seen_by_post = -1;
    asio::co_spawn(c, volley(x, y, kRounds, &count, true), asio::detached);
    asio::co_spawn(c, volley(y, x, kRounds, &count, false), asio::detached);
    asio::post(c, [&] {
        // Queued behind the first wakes: it must not wait for the whole volley.
        asio::post(c, [&] { seen_by_post = count.load(); });
    });
    c.run();
    EXPECT_EQ(count.load(), 2 * kRounds);
    EXPECT_GE(seen_by_post, 0);
    EXPECT_LT(seen_by_post, 2 * kRounds / 2);
}

namespace {

asio::awaitable<void> receive_one(BroadcastReceiver<int> rx, std::atomic<int>* got) {
    auto r = co_await rx.receive();
    if (r.status == BroadcastStatus::value) got->fetch_add(*r.value);
}

}  // namespace

// A message sent without waking stays unread until `wake_receivers`, which
// wakes every receiver on every context (each context's in one hand-over).
TEST(Broadcast, OneWakeForSeveralMessagesReachesEveryContext) {
    asio::io_context a(1), b(1);
    auto work_a = asio::make_work_guard(a);
    auto work_b = asio::make_work_guard(b);
    auto tx = make_broadcast<int>(8);
    std::atomic<int> got{0};
    for (int i = 0; i < 16; ++i)
        asio::co_spawn(i % 2 ? a : b, receive_one(tx.subscribe(), &got), asio::detached);
    // Each context runs its handlers in order, so once a marker posted after
    // the spawns has run, every receiver there is parked in its wait.
    std::promise<void> parked_a, parked_b;
    asio::post(a, [&] { parked_a.set_value(); });
    asio::post(b, [&] { parked_b.set_value(); });
    std::thread ta([&] { a.run(); });
    std::thread tb([&] { b.run(); });
    ASSERT_EQ(parked_a.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(parked_b.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(tx.send(1, false), 16u);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(got.load(), 0);  // nobody woken yet
    tx.wake_receivers();
    for (int i = 0; i < 10000 && got.load() < 16; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(got.load(), 16);
    work_a.reset();
    work_b.reset();
    ta.join();
    tb.join();
}

TEST(Channel, DeliversInOrderAndEndsAfterLastSender) { run_async(values_then_end()); }
TEST(Channel, FullChannelMakesSendersWait) { run_async(full_channel_waits()); }
TEST(Channel, AWeighedChannelIsFullByWeightToo) { run_async(weighed_channel_waits()); }
TEST(Channel, SendsFailOnceReceiverIsGone) { run_async(receiver_gone_fails_sends()); }
TEST(AnswerSlot, TellsAnswerTimeoutAndDroppedApart) { run_async(answer_slot_outcomes()); }
TEST(UnboundedChannel, SendsNeverWaitAndEndAfterLastSender) { run_async(unbounded_never_waits()); }
TEST(Broadcast, EveryReceiverReadsEveryMessage) { run_async(broadcast_every_receiver_reads_all()); }
TEST(Broadcast, SlowReceiverIsToldHowManyItLost) { run_async(broadcast_lag_counts_lost()); }
TEST(Broadcast, EndsWhenLastSenderGoes) { run_async(broadcast_ends_with_last_sender()); }
TEST(Watch, ReceiversSeeOnlyTheNewestValue) { run_async(watch_latest_value()); }

namespace {

asio::awaitable<void> timed_sender(ChannelSender<int> tx, int v, std::chrono::milliseconds limit,
                                   ChannelSender<int>::Sent* out) {
    auto send_op = tx.send_within(v, limit);
    *out = co_await std::move(send_op);
}

// A send with a time limit gives up when no room comes in time, even with
// another sender waiting on the same channel; room in time queues it.
asio::awaitable<void> send_within_limits() {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(ex, 1);
    EXPECT_TRUE(tx.try_send(1));
    using Sent = ChannelSender<int>::Sent;
    Sent slow = Sent::queued, quick = Sent::queued;
    asio::co_spawn(ex, timed_sender(tx, 2, 10s, &slow), asio::detached);
    asio::co_spawn(ex, timed_sender(tx, 3, 60ms, &quick), asio::detached);
    auto sleep_op = async_sleep(150ms);
    co_await std::move(sleep_op);
    EXPECT_EQ(quick, Sent::timed_out);
    std::optional<int> got;
    EXPECT_EQ(rx.try_receive(got), TryReceive::value);
    auto settle_op = async_sleep(20ms);
    co_await std::move(settle_op);
    EXPECT_EQ(slow, Sent::queued);
    EXPECT_EQ(co_await rx.receive(), 2);
    EXPECT_EQ(rx.try_receive(got), TryReceive::empty);  // the timed-out value never arrives
    { auto gone = std::move(rx); }
    int v = 4;
    auto send_op = tx.send_within(v, 1s);
    EXPECT_EQ(co_await std::move(send_op), Sent::gone);
}

asio::awaitable<void> hold_permit(AsyncPermit& permit, int* inside, int* most, std::chrono::milliseconds d) {
    auto take = permit.acquire();
    AsyncPermit::Held held = co_await std::move(take);
    *most = std::max(*most, ++*inside);
    auto sleep_op = async_sleep(d);
    co_await std::move(sleep_op);
    --*inside;
}

// One holder at a time; each waiter gets its turn once the permit is back.
asio::awaitable<void> permit_one_at_a_time() {
    auto ex = co_await asio::this_coro::executor;
    AsyncPermit permit;
    int inside = 0, most = 0;
    for (int i = 0; i < 4; ++i) asio::co_spawn(ex, hold_permit(permit, &inside, &most, 20ms), asio::detached);
    auto sleep_op = async_sleep(250ms);
    co_await std::move(sleep_op);
    EXPECT_EQ(most, 1);
    EXPECT_EQ(inside, 0);
    auto take = permit.acquire();
    AsyncPermit::Held last = co_await std::move(take);  // free again
}

asio::awaitable<void> take_and_note(AsyncPermit& permit, std::vector<int>* order, int id) {
    auto take = permit.acquire();
    AsyncPermit::Held held = co_await std::move(take);
    order->push_back(id);
}

// Waiters get the permit in the order they came: one that gives it back and
// asks again at once (a peer sending big messages back to back) goes behind
// those already waiting. A wait abandoned after the permit was handed to it
// passes the permit on.
asio::awaitable<void> permit_in_turn() {
    auto ex = co_await asio::this_coro::executor;
    AsyncPermit permit;
    std::vector<int> order;
    auto first_take = permit.acquire();
    AsyncPermit::Held first = co_await std::move(first_take);
    for (int id = 1; id <= 3; ++id) asio::co_spawn(ex, take_and_note(permit, &order, id), asio::detached);
    auto settle_op = async_sleep(30ms);
    co_await std::move(settle_op);
    EXPECT_EQ(permit.waiting(), 3u);
    first.release();
    auto again_take = permit.acquire();
    AsyncPermit::Held again = co_await std::move(again_take);
    order.push_back(0);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));

    // A waiter on a context that goes away before it runs again.
    auto gone = std::make_unique<asio::io_context>(1);
    std::vector<int> lost;
    asio::co_spawn(*gone, take_and_note(permit, &lost, 9), asio::detached);
    gone->poll();  // in line now
    asio::co_spawn(ex, take_and_note(permit, &order, 4), asio::detached);
    settle_op = async_sleep(30ms);
    co_await std::move(settle_op);
    EXPECT_EQ(permit.waiting(), 2u);
    again.release();  // handed to the waiter that never runs again
    gone.reset();     // its wait abandoned: the permit goes on
    settle_op = async_sleep(30ms);
    co_await std::move(settle_op);
    EXPECT_TRUE(lost.empty());
    EXPECT_EQ(order.back(), 4);
    auto last_take = permit.acquire();
    AsyncPermit::Held last = co_await std::move(last_take);  // free again
    EXPECT_EQ(permit.waiting(), 0u);
}

}  // namespace

TEST(Channel, SendWithinGivesUpAtItsLimit) { run_async(send_within_limits()); }
TEST(AsyncPermit, OneHolderAtATime) { run_async(permit_one_at_a_time(), 4); }
TEST(AsyncPermit, WaitersInTurn) { run_async(permit_in_turn(), 1); }

// A waiter woken from another thread may end its io_context at once (a
// one-shot run, the host's shutdown): the notifier must be done with that
// io_context by then.
TEST(Signal, AWakenWaiterMayEndItsIoContextAtOnce) {
    for (int round = 0; round < 3000; ++round) {
        auto io = std::make_unique<asio::io_context>(1);
        Signal s;
        std::atomic<bool> parked{false};
        bool woke = false;
        asio::co_spawn(
            *io,
            [](Signal& sig, std::atomic<bool>& p) -> asio::awaitable<void> {
                p = true;
                auto wait = sig.wait();
                co_await std::move(wait);
            }(s, parked),
            [&](std::exception_ptr) {
                woke = true;
                io->stop();
            });
        std::thread notifier([&] {
            while (!parked) std::this_thread::yield();
            s.notify();
        });
        io->run();
        io.reset();
        notifier.join();
        ASSERT_TRUE(woke) << "round " << round;
    }
}
