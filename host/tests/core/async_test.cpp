#include "core/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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
        EXPECT_FALSE(co_await tx.send(1));
        EXPECT_FALSE(co_await tx2.send(2));
    }  // tx2 gone, tx still open
    std::optional<int> got;
    EXPECT_EQ(rx.try_receive(got), TryReceive::value);
    EXPECT_EQ(got, 1);
    EXPECT_FALSE(co_await tx.send(3));
    tx.reset();  // the last sender: the queued values still arrive, then the end
    EXPECT_EQ(co_await rx.receive(), 2);
    EXPECT_EQ(co_await rx.receive(), 3);
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
    EXPECT_EQ(rx.try_receive(got), TryReceive::closed);
}

asio::awaitable<void> sender_of(ChannelSender<int> tx, int v, bool* done) {
    EXPECT_FALSE(co_await tx.send(v));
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
    co_await async_sleep(20ms);
    EXPECT_FALSE(done);  // waits for room
    std::optional<int> got;
    EXPECT_EQ(rx.try_receive(got), TryReceive::value);
    EXPECT_EQ(got, 1);
    co_await async_sleep(20ms);
    EXPECT_TRUE(done);
    EXPECT_EQ(co_await rx.receive(), 2);
    EXPECT_EQ(co_await rx.receive(), 3);
    EXPECT_EQ(rx.try_receive(got), TryReceive::empty);
}

asio::awaitable<void> handed_back(ChannelSender<int> tx, std::optional<int>* back) {
    *back = co_await tx.send(9);
}

asio::awaitable<void> receiver_gone_fails_sends() {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(ex, 1);
    EXPECT_TRUE(tx.try_send(1));
    std::optional<int> back;
    asio::co_spawn(ex, handed_back(tx, &back), asio::detached);  // waits for room
    co_await async_sleep(10ms);
    { auto gone = std::move(rx); }
    co_await async_sleep(10ms);
    EXPECT_EQ(back, 9);  // the waiting sender got its value back
    EXPECT_FALSE(tx.is_open());
    EXPECT_EQ(co_await tx.send(5), 5);
    EXPECT_FALSE(tx.try_send(6));
}

asio::awaitable<void> fill_later(AnswerSender<std::string> s) {
    co_await async_sleep(5ms);
    EXPECT_TRUE(s.send("yes"));
}

asio::awaitable<void> drop_later(AnswerSender<std::string> s) {
    co_await async_sleep(5ms);
}

asio::awaitable<void> answer_slot_outcomes() {
    auto ex = co_await asio::this_coro::executor;
    {  // answered while waiting
        auto [tx, rx] = make_answer_slot<std::string>(ex);
        asio::co_spawn(ex, fill_later(std::move(tx)), asio::detached);
        auto r = co_await rx.wait(2s);
        EXPECT_EQ(r.status, AnswerStatus::answer);
        EXPECT_EQ(r.value, "yes");
    }
    {  // answered before the wait, then the sender went away
        auto [tx, rx] = make_answer_slot<std::string>(ex);
        EXPECT_TRUE(tx.send("early"));
        auto r = co_await rx.wait(2s);
        EXPECT_EQ(r.status, AnswerStatus::answer);
        EXPECT_EQ(r.value, "early");
        EXPECT_EQ((co_await rx.wait(1ms)).status, AnswerStatus::dropped);  // one shot
    }
    {  // nobody answers in time; a late answer is still taken by a later wait
        auto [tx, rx] = make_answer_slot<std::string>(ex);
        auto r = co_await rx.wait(10ms);
        EXPECT_EQ(r.status, AnswerStatus::timeout);
        EXPECT_TRUE(tx.send("late"));
        EXPECT_EQ((co_await rx.wait(10ms)).value, "late");
    }
    {  // the sender is dropped while waiting, and before
        auto [tx, rx] = make_answer_slot<std::string>(ex);
        asio::co_spawn(ex, drop_later(std::move(tx)), asio::detached);
        EXPECT_EQ((co_await rx.wait(2s)).status, AnswerStatus::dropped);
        auto [tx2, rx2] = make_answer_slot<std::string>(ex);
        { auto gone = std::move(tx2); }
        EXPECT_EQ((co_await rx2.wait(2s)).status, AnswerStatus::dropped);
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

TEST(Channel, DeliversInOrderAndEndsAfterLastSender) { run_async(values_then_end()); }
TEST(Channel, FullChannelMakesSendersWait) { run_async(full_channel_waits()); }
TEST(Channel, SendsFailOnceReceiverIsGone) { run_async(receiver_gone_fails_sends()); }
TEST(AnswerSlot, TellsAnswerTimeoutAndDroppedApart) { run_async(answer_slot_outcomes()); }
