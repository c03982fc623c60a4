// The tick's hand-over of its messages to the worker contexts, on real
// contexts with threads of their own.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/workers.hpp"
#include "hub/broadcast.hpp"

using namespace morvik;
namespace asio = boost::asio;

namespace {

struct Member final : TickMember {
    explicit Member(BroadcastReceiver<StateBroadcast> r) : rx(std::move(r)) {}
    // Reads everything waiting in the ring and then notes the thread. `on` is a plain field
    // written before the atomic `runs` goes up, so a test may read it once it has seen the new
    // count.
    void tick_messages() override {
        while (rx.try_receive().status == BroadcastStatus::value) ++taken;
        on = std::this_thread::get_id();
        ++runs;
    }
    BroadcastReceiver<StateBroadcast> rx;
    std::atomic<int> runs{0};
    std::atomic<int> taken{0};
    std::thread::id on;
};

// The order of the members matters: the thread starts last, when the context and the work guard
// exist. The guard keeps run() from returning while there is nothing to do.
struct Worker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    // stop() drops what is still queued, and the join comes before the context is destroyed, since
    // the thread is running inside it.
    ~Worker() {
        work.reset();
        io.stop();
        thread.join();
    }
};

// Whether `signal` was notified: a wait returns before a generous limit.
bool notified(asio::io_context& io, Signal& signal, std::chrono::milliseconds limit) {
    // Races the signal against a timer; index 0 means the signal came first. The coroutine holds
    // `signal` by reference, which is fine because the caller blocks on the future until it ends.
    // `io` must be run by another thread, or that future would never be ready.
    auto waited = [](Signal& s, std::chrono::milliseconds ms) -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, ms);
        auto either = s.wait() || timer.async_wait(asio::use_awaitable);
        auto r = co_await std::move(either);
        co_return r.index() == 0;
    };
    return asio::co_spawn(io, waited(signal, limit), asio::use_future).get();
}

// Looks up to 1000 times, 5 ms apart, so it gives up after five seconds or a little more.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

TEST(TickFanOut, EachContextRunsItsMembersAndEveryOtherReceiverIsWoken) {
    Worker w0, w1;
    workers_install({&w0.io, &w1.io});
    auto ring = make_broadcast<StateBroadcast>(8);
    auto sa = std::make_shared<Signal>(), sb = std::make_shared<Signal>(), sp = std::make_shared<Signal>();
    Member a(ring.subscribe(sa)), b(ring.subscribe(sb));
    auto plain = ring.subscribe(sp);
    auto fan = std::make_shared<TickFanOut>();
    fan->join(0, &a, sa.get());
    fan->join(1, &b, sb.get());

    // With false the send wakes nobody by itself; that is left to the fan-out. Two messages fit
    // easily in a ring of 8, so neither reader lags.
    ring.send(WindowText{}, false);
    ring.send(WindowText{}, false);
    fan->wake(ring);
    ASSERT_TRUE(eventually([&] { return a.runs == 1 && b.runs == 1; }));
    EXPECT_EQ(a.on, w0.thread.get_id());
    EXPECT_EQ(b.on, w1.thread.get_id());
    EXPECT_EQ(a.taken, 2);
    EXPECT_EQ(b.taken, 2);
    EXPECT_TRUE(notified(w0.io, *sp, std::chrono::seconds(10)));
    // The members were handed their messages, not woken for them.
    EXPECT_FALSE(notified(w0.io, *sa, std::chrono::milliseconds(200)));
    EXPECT_FALSE(notified(w1.io, *sb, std::chrono::milliseconds(200)));

    // One that left is woken as any receiver again.
    fan->leave(0, &a);
    // Only b is still a member, so its second run shows that the fan-out is through. The message
    // for a stays unread, and a's signal is notified instead.
    ring.send(WindowText{}, false);
    fan->wake(ring);
    ASSERT_TRUE(eventually([&] { return b.runs == 2; }));
    EXPECT_TRUE(notified(w0.io, *sa, std::chrono::seconds(10)));
    EXPECT_EQ(a.runs, 1);
    // The fan-out and the installed workers hold plain pointers to objects of this test, so both
    // are released before those go out of scope.
    fan->leave(1, &b);
    workers_clear();
}

}  // namespace
