#pragma once
// Async primitives that Asio lacks, shared by every task of the host:
//  - `Channel`: a bounded first-in-first-out queue with any number of senders
//    and one receiver; it closes when its last sender goes (after the values
//    already queued) and sends fail once its receiver is gone.
//  - `AnswerSlot`: a one-shot slot for one value whose waiter tells an
//    answer, a timeout and a dropped sender apart.
//  - `ws_read_loop`: the one reader coroutine of a WebSocket, feeding a
//    channel, so that waits with a time limit wait on the channel and never
//    cancel a read (a cancelled WebSocket read leaves the stream only fit to
//    close).
// Everything runs on Boost.Asio with C++20 coroutines.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvik {

namespace asio = boost::asio;

// A wake-up flag for one or more waiting coroutines. `notify` wakes one
// waiter, or leaves a token for the next wait; `wait` takes a token or waits
// for one. Each wait parks on a timer of its own, which the notifier cancels:
// timers are shut down cleanly with their io_context, and a waiter is never
// lost between its check and its wait (it registers inside the initiation).
class Signal {
public:
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    void notify();
    // Wakes every waiter now (and leaves one token).
    void notify_all();
    asio::awaitable<void> wait();

private:
    std::mutex mu_;
    bool token_ = false;
    std::deque<asio::steady_timer*> waiters_;
};

namespace detail {

template <class T>
struct ChannelCore {
    ChannelCore(std::size_t cap, std::shared_ptr<Signal> readable_, std::shared_ptr<Signal> room_)
        : capacity(cap), readable(std::move(readable_)), room(std::move(room_)) {}
    std::mutex mu;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_gone = false;
    std::shared_ptr<Signal> readable;  // may be shared with other sources
    std::shared_ptr<Signal> room;
};

}  // namespace detail

template <class T>
class ChannelReceiver;

// A sending end. Copies share the channel; the channel ends (after the values
// already queued) when the last copy is destroyed.
template <class T>
class ChannelSender {
public:
    ChannelSender() = default;
    ChannelSender(const ChannelSender& o) : core_(o.core_) {
        if (core_) {
            std::lock_guard lk(core_->mu);
            ++core_->senders;
        }
    }
    ChannelSender(ChannelSender&& o) noexcept = default;
    ChannelSender& operator=(ChannelSender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~ChannelSender() { reset(); }

    explicit operator bool() const { return core_ != nullptr; }

    // Waits while the channel is full. Gives the value back when the
    // receiver is gone (the send failed), none when it was queued.
    asio::awaitable<std::optional<T>> send(T value) {
        for (;;) {
            switch (push(value)) {
            case Push::queued: co_return std::nullopt;
            case Push::gone: co_return std::optional<T>(std::move(value));
            case Push::full: co_await core_->room->wait(); break;
            }
        }
    }

    // Queues the value when there is room now; false when full or closed.
    bool try_send(T value) { return push(value) == Push::queued; }

    // Whether the receiving end still exists.
    bool is_open() const {
        if (!core_) return false;
        std::lock_guard lk(core_->mu);
        return !core_->receiver_gone;
    }

    // Drops this end now (as its destruction would).
    void reset() {
        if (!core_) return;
        auto core = std::move(core_);
        core_.reset();
        bool last;
        {
            std::lock_guard lk(core->mu);
            last = --core->senders == 0;
        }
        if (last) core->readable->notify();
    }

private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(asio::any_io_executor, std::size_t,
                                                                         std::shared_ptr<Signal>);
    explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}

    enum class Push { queued, full, gone };
    Push push(T& value) {
        if (!core_) return Push::gone;
        {
            std::lock_guard lk(core_->mu);
            if (core_->receiver_gone) return Push::gone;
            if (core_->queue.size() >= core_->capacity) return Push::full;
            core_->queue.push_back(std::move(value));
        }
        core_->readable->notify();
        return Push::queued;
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

// What `try_receive` found.
enum class TryReceive { value, empty, closed };

// The one receiving end. Destroying it makes every later send fail.
template <class T>
class ChannelReceiver {
public:
    ChannelReceiver() = default;
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
        if (this != &o) {
            close();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~ChannelReceiver() { close(); }

    // The next value, or none once every sender is gone and the queue is empty.
    asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            std::optional<T> v;
            if (try_receive(v) != TryReceive::empty) co_return v;
            co_await core_->readable->wait();
        }
    }

    // Takes a value waiting now, without waiting for one.
    TryReceive try_receive(std::optional<T>& out) {
        out.reset();
        if (!core_) return TryReceive::closed;
        {
            std::lock_guard lk(core_->mu);
            if (core_->queue.empty()) return core_->senders == 0 ? TryReceive::closed : TryReceive::empty;
            out.emplace(std::move(core_->queue.front()));
            core_->queue.pop_front();
        }
        core_->room->notify();
        return TryReceive::value;
    }

    // The signal that a value (or the end) may be waiting; another source may
    // share it (see `make_channel`).
    Signal& readable() { return *core_->readable; }

private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(asio::any_io_executor, std::size_t,
                                                                         std::shared_ptr<Signal>);
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}

    void close() {
        if (!core_) return;
        {
            std::lock_guard lk(core_->mu);
            core_->receiver_gone = true;
            core_->queue.clear();
        }
        core_->room->notify_all();  // senders waiting for room fail now
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel holding at most `capacity` values (at least 1). `readable`, when
// given, is notified on every value and at the end, so one task can wait on
// several channels (and timers) at once and then poll them.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(asio::any_io_executor ex, std::size_t capacity,
                                                             std::shared_ptr<Signal> readable = nullptr) {
    if (!readable) readable = std::make_shared<Signal>();
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity, std::move(readable),
                                                         std::make_shared<Signal>());
    return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

// Notifies `s` once `d` has passed, unless `cancel` is called first. Meant
// for time limits on waits that are woken through a `Signal`.
class SignalTimer {
public:
    SignalTimer(asio::any_io_executor ex, std::shared_ptr<Signal> s, std::chrono::steady_clock::duration d);
    ~SignalTimer();
    SignalTimer(const SignalTimer&) = delete;
    SignalTimer& operator=(const SignalTimer&) = delete;
    bool fired() const { return state_->fired.load(); }

private:
    struct State {
        std::shared_ptr<Signal> signal;
        std::atomic<bool> fired{false};
    };
    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
};

// Waits `d` on the calling coroutine's executor.
asio::awaitable<void> async_sleep(std::chrono::steady_clock::duration d);

// ---- one-shot answer slot ----

enum class AnswerStatus { answer, timeout, dropped };

template <class T>
struct AnswerResult {
    AnswerStatus status;
    std::optional<T> value;  // set for `answer` only
};

namespace detail {
template <class T>
struct SlotCore {
    explicit SlotCore(asio::any_io_executor ex) : signal(std::make_shared<Signal>()) {}
    std::mutex mu;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::shared_ptr<Signal> signal;
};
}  // namespace detail

template <class T>
class AnswerReceiver;

// The filling end. Destroying it unfilled tells the waiter "dropped".
template <class T>
class AnswerSender {
public:
    AnswerSender() = default;
    AnswerSender(AnswerSender&&) noexcept = default;
    AnswerSender& operator=(AnswerSender&& o) noexcept {
        if (this != &o) {
            finish(std::nullopt);
            core_ = std::move(o.core_);
        }
        return *this;
    }
    AnswerSender(const AnswerSender&) = delete;
    AnswerSender& operator=(const AnswerSender&) = delete;
    ~AnswerSender() { finish(std::nullopt); }

    // Fills the slot; false when the waiter is already gone (the value is
    // dropped). The sender is used up either way.
    bool send(T value) { return finish(std::optional<T>(std::move(value))); }

private:
    template <class U>
    friend std::pair<AnswerSender<U>, AnswerReceiver<U>> make_answer_slot(asio::any_io_executor);
    explicit AnswerSender(std::shared_ptr<detail::SlotCore<T>> c) : core_(std::move(c)) {}

    bool finish(std::optional<T> v) {
        if (!core_) return false;
        auto core = std::move(core_);
        core_.reset();
        bool taken;
        {
            std::lock_guard lk(core->mu);
            core->sender_gone = true;
            taken = !core->receiver_gone && v.has_value();
            if (taken) core->value = std::move(v);
        }
        core->signal->notify();
        return taken;
    }

    std::shared_ptr<detail::SlotCore<T>> core_;
};

// The waiting end. Destroying it drops an answer already delivered.
template <class T>
class AnswerReceiver {
public:
    AnswerReceiver() = default;
    AnswerReceiver(AnswerReceiver&&) noexcept = default;
    AnswerReceiver& operator=(AnswerReceiver&& o) noexcept {
        if (this != &o) {
            close();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~AnswerReceiver() { close(); }

    // Waits up to `limit` for the answer. A slot already answered or dropped
    // tells so at once; after a timeout the slot may still be waited on.
    asio::awaitable<AnswerResult<T>> wait(std::chrono::steady_clock::duration limit) {
        if (!core_) co_return AnswerResult<T>{AnswerStatus::dropped, std::nullopt};
        std::optional<SignalTimer> timer;
        for (;;) {
            std::optional<T> got;
            bool dropped = false;
            {
                std::lock_guard lk(core_->mu);
                got = std::move(core_->value);
                core_->value.reset();
                dropped = !got && core_->sender_gone;
                if (got || dropped) core_->receiver_gone = true;  // one shot
            }
            if (got) {
                core_.reset();
                co_return AnswerResult<T>{AnswerStatus::answer, std::move(got)};
            }
            if (dropped) break;
            if (timer && timer->fired()) co_return AnswerResult<T>{AnswerStatus::timeout, std::nullopt};
            if (!timer) timer.emplace(co_await asio::this_coro::executor, core_->signal, limit);
            co_await core_->signal->wait();
        }
        core_.reset();
        co_return AnswerResult<T>{AnswerStatus::dropped, std::nullopt};
    }

private:
    template <class U>
    friend std::pair<AnswerSender<U>, AnswerReceiver<U>> make_answer_slot(asio::any_io_executor);
    explicit AnswerReceiver(std::shared_ptr<detail::SlotCore<T>> c) : core_(std::move(c)) {}

    void close() {
        if (!core_) return;
        std::lock_guard lk(core_->mu);
        core_->receiver_gone = true;
        core_->value.reset();
    }

    std::shared_ptr<detail::SlotCore<T>> core_;
};

template <class T>
std::pair<AnswerSender<T>, AnswerReceiver<T>> make_answer_slot(asio::any_io_executor ex) {
    auto core = std::make_shared<detail::SlotCore<T>>(std::move(ex));
    return {AnswerSender<T>(core), AnswerReceiver<T>(core)};
}

// ---- WebSocket reader ----

// One frame as read: text or binary, and its bytes.
struct WsFrame {
    bool text = true;
    std::string data;
};

// Reads frames from `ws` until the stream ends or fails, or the receiver of
// `out` is gone; then returns, dropping `out` so the receiver sees the end.
// `ws` (a Beast WebSocket stream) and `buf` (a Beast dynamic buffer) must
// outlive the loop. Whoever wants it to stop closes the underlying socket
// and waits for the channel to end.
template <class Ws, class Buffer>
asio::awaitable<void> ws_read_loop(Ws& ws, Buffer& buf, ChannelSender<WsFrame> out) {
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        WsFrame f;
        f.text = ws.got_text();
        f.data.resize(buf.size());
        asio::buffer_copy(asio::buffer(f.data), buf.data());
        buf.consume(buf.size());
        if (co_await out.send(std::move(f))) break;  // handed back: nobody listens
    }
}

}  // namespace morvik
