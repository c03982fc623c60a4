#pragma once
// Async primitives that Asio lacks, shared by every task of the host:
//  - `Channel`: a bounded first-in-first-out queue with any number of senders
//    and one receiver; it closes when its last sender goes (after the values
//    already queued) and sends fail once its receiver is gone.
//  - `AnswerSlot`: a one-shot slot for one value whose waiter tells an
//    answer, a timeout and a dropped sender apart.
//  - unbounded channels (`make_unbounded_channel`): the same ends as
//    `Channel`, whose sends never wait.
//  - `Broadcast`: a ring of a fixed number of slots (256 by default) that
//    every receiver reads on its own; a receiver that fell further behind is
//    told how many messages it lost and goes on from the oldest one held.
//  - `Watch`: the latest value of something, with a version, so that each
//    receiver learns that it changed and reads the newest value only.
//  - `ws_read_loop`: the one reader coroutine of a WebSocket, feeding a
//    channel, so that waits with a time limit wait on the channel and never
//    cancel a read (a cancelled WebSocket read leaves the stream only fit to
//    close).
// Everything runs on Boost.Asio with C++20 coroutines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvik {

namespace asio = boost::asio;

class Signal;
namespace detail {
struct SignalWaiter;
class SignalService;
// Wakes every signal's waiter (or leaves each a token); the waiters on one
// context are run there in one turn.
void notify_each(const std::vector<std::shared_ptr<Signal>>& signals);
}

// A wake-up flag for one or more waiting coroutines. `notify` wakes one
// waiter, or leaves a token for the next wait; `wait` takes a token or waits
// for one. A waiting coroutine's completion handler is parked in a small node
// (registered with its io_context, so a context that shuts down destroys it
// without running it); `notify` hands it to its context's drain, one handler
// deferred on that context that runs every waiter woken there until none is
// left, so a chain of wakes between one context's tasks costs one turn of
// its scheduler, a wake on the waiter's own thread wakes no other thread, and
// a notifier holding a lock of its own never runs the waiter inline. Wakes of
// other contexts made during a drain go out when it ends, so this context
// finishes its answer before it disturbs another. (A waiter on a strand is
// deferred on its strand alone.) A
// waiter is never lost between its check and its wait (it parks under the
// signal's lock), and a wait stays cancellable (under `||`, say). A signal
// must outlive the waits on it.
class Signal {
public:
    Signal() = default;
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    void notify();
    // Wakes every waiter now (and leaves one token).
    void notify_all();
    asio::awaitable<void> wait();

private:
    friend class detail::SignalService;
    struct Park;
    friend void detail::notify_each(const std::vector<std::shared_ptr<Signal>>& signals);
    void park(detail::SignalWaiter* w);
    // Takes the first waiter to wake (out of the signal and its context's
    // registry), or leaves a token and gives none.
    detail::SignalWaiter* take_one();
    void unlink(detail::SignalWaiter* w);

public:
    // For the parked waits' own machinery: a cancelled wait, and a wait whose
    // context shuts down, leave the signal.
    static void cancel(detail::SignalWaiter* w);
    static void leave(detail::SignalWaiter* w);

private:

    std::mutex mu_;
    bool token_ = false;
    detail::SignalWaiter* head_ = nullptr;  // waiters, first come first woken
    detail::SignalWaiter* tail_ = nullptr;
};

namespace detail {

template <class T>
struct ChannelCore {
    ChannelCore(std::size_t cap, std::shared_ptr<Signal> readable_, std::shared_ptr<Signal> room_)
        : capacity(cap), readable(std::move(readable_)), room(std::move(room_)) {}
    std::mutex mu;
    std::deque<T> queue;
    std::size_t capacity;
    // What the values waiting weigh together, and the most they may, when
    // the channel was made with a weight (`make_weighed_channel`).
    std::size_t (*weigh)(const T&) = nullptr;
    std::size_t weight = 0;
    std::size_t weight_most = static_cast<std::size_t>(-1);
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

    // As `send`, waiting at most `limit` for room. On `timed_out` and `gone`
    // the value stays with the caller.
    enum class Sent { queued, timed_out, gone };
    asio::awaitable<Sent> send_within(T& value, std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            switch (push(value)) {
            case Push::queued: co_return Sent::queued;
            case Push::gone: co_return Sent::gone;
            case Push::full: break;
            }
            if (std::chrono::steady_clock::now() >= deadline) co_return Sent::timed_out;
            // The room signal is shared by every waiting sender: at the
            // deadline all of them wake, and each looks again.
            timer.expires_at(deadline);
            timer.async_wait([room = core_->room](const boost::system::error_code& ec) {
                if (!ec) room->notify_all();
            });
            auto woken = core_->room->wait();
            co_await std::move(woken);
            timer.cancel();
        }
    }

    // How many values wait in the channel now.
    std::size_t queued() const {
        if (!core_) return 0;
        std::lock_guard lk(core_->mu);
        return core_->queue.size();
    }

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
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_weighed_channel(asio::any_io_executor, std::size_t,
                                                                                 std::size_t,
                                                                                 std::size_t (*)(const U&),
                                                                                 std::shared_ptr<Signal>);
    explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}

    enum class Push { queued, full, gone };
    Push push(T& value) {
        if (!core_) return Push::gone;
        {
            std::lock_guard lk(core_->mu);
            if (core_->receiver_gone) return Push::gone;
            if (core_->queue.size() >= core_->capacity) return Push::full;
            const std::size_t w = core_->weigh ? core_->weigh(value) : 0;
            // A value heavier than the whole allowance still goes into an
            // empty channel, so none waits for ever.
            if (!core_->queue.empty() && (core_->weight >= core_->weight_most || w > core_->weight_most - core_->weight))
                return Push::full;
            core_->weight += w;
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
            if (core_->weigh) core_->weight -= core_->weigh(core_->queue.front());
            out.emplace(std::move(core_->queue.front()));
            core_->queue.pop_front();
        }
        core_->room->notify();
        return TryReceive::value;
    }

    // The signal that a value (or the end) may be waiting; another source may
    // share it (see `make_channel`).
    Signal& readable() { return *core_->readable; }

    // Whether as many values wait as the channel holds.
    bool full() const {
        if (!core_) return false;
        std::lock_guard lk(core_->mu);
        return core_->queue.size() >= core_->capacity;
    }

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
            core_->weight = 0;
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

// As `make_channel`, and the values waiting weigh at most `weight_most`
// together by `weigh` (their bytes, say): a send waits while the next value
// would go over, unless the channel is empty.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_weighed_channel(asio::any_io_executor ex, std::size_t capacity,
                                                                     std::size_t weight_most,
                                                                     std::size_t (*weigh)(const T&),
                                                                     std::shared_ptr<Signal> readable = nullptr) {
    auto ends = make_channel<T>(std::move(ex), capacity, std::move(readable));
    ends.first.core_->weigh = weigh;
    ends.first.core_->weight_most = weight_most;
    return ends;
}

// A channel whose sends never wait: `try_send` fails only once the receiver
// is gone. It closes, as `Channel` does, when its last sender goes.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_unbounded_channel(asio::any_io_executor ex,
                                                                       std::shared_ptr<Signal> readable = nullptr) {
    return make_channel<T>(std::move(ex), static_cast<std::size_t>(-1), std::move(readable));
}

namespace detail {

// Signals to notify, one per live receiver, for the broadcast ring and the
// watch. Kept under the owner's mutex.
struct SignalList {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Signal>>> list;
    std::uint64_t next_id = 0;

    std::uint64_t add(std::shared_ptr<Signal> s) {
        list.emplace_back(next_id, std::move(s));
        return next_id++;
    }
    void remove(std::uint64_t id) {
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->first == id) {
                list.erase(it);
                return;
            }
    }
    std::vector<std::shared_ptr<Signal>> copy() const {
        std::vector<std::shared_ptr<Signal>> out;
        out.reserve(list.size());
        for (const auto& [id, s] : list) out.push_back(s);
        return out;
    }
};

// The parts every shared core has: one mutex, a count of senders and the
// receivers' signals.
struct FanOutCore {
    std::mutex mu;
    std::size_t senders = 1;
    SignalList receivers;
};



// A counted sending end of a fan-out core: copies share the core, and the
// receivers are woken when the last copy goes.
template <class Core>
class FanOutSender {
public:
    FanOutSender() = default;
    FanOutSender(const FanOutSender& o) : core_(o.core_) {
        if (core_) {
            std::lock_guard lk(core_->mu);
            ++core_->senders;
        }
    }
    FanOutSender(FanOutSender&&) noexcept = default;
    FanOutSender& operator=(FanOutSender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~FanOutSender() { reset(); }

    explicit operator bool() const { return core_ != nullptr; }

    // Drops this end now (as its destruction would).
    void reset() {
        if (!core_) return;
        auto core = std::move(core_);
        core_.reset();
        std::vector<std::shared_ptr<Signal>> wake;
        {
            std::lock_guard lk(core->mu);
            if (--core->senders == 0) wake = core->receivers.copy();
        }
        notify_each(wake);
    }

protected:
    explicit FanOutSender(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    std::shared_ptr<Core> core_;
};

// A receiving end of a fan-out core, registered with its signal while it
// lives. Moving keeps the registration.
template <class Core>
class FanOutReceiver {
public:
    FanOutReceiver() = default;
    FanOutReceiver(FanOutReceiver&& o) noexcept
        : core_(std::move(o.core_)), signal_(std::move(o.signal_)), id_(o.id_), mark_(o.mark_) {}
    FanOutReceiver& operator=(FanOutReceiver&& o) noexcept {
        if (this != &o) {
            close();
            core_ = std::move(o.core_);
            signal_ = std::move(o.signal_);
            id_ = o.id_;
            mark_ = o.mark_;
        }
        return *this;
    }
    FanOutReceiver(const FanOutReceiver&) = delete;
    FanOutReceiver& operator=(const FanOutReceiver&) = delete;
    ~FanOutReceiver() { close(); }

    // The signal notified on every new value and at the end; it may be
    // shared with other sources (see `make_channel`).
    Signal& readable() { return *signal_; }

protected:
    // Registers with `c` under its lock; `start_mark` gives, under that lock
    // too, the receiver's starting place.
    template <class F>
    FanOutReceiver(std::shared_ptr<Core> c, std::shared_ptr<Signal> s, F&& start_mark)
        : core_(std::move(c)), signal_(s ? std::move(s) : std::make_shared<Signal>()) {
        std::lock_guard lk(core_->mu);
        id_ = core_->receivers.add(signal_);
        mark_ = start_mark(*core_);
    }

    void close() {
        if (!core_) return;
        {
            std::lock_guard lk(core_->mu);
            core_->receivers.remove(id_);
        }
        core_.reset();
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<Signal> signal_;
    std::uint64_t id_ = 0;
    std::uint64_t mark_ = 0;  // the receiver's place: next message, or version seen
};

template <class T>
struct BroadcastCore : FanOutCore {
    explicit BroadcastCore(std::size_t cap) : ring(cap) {}
    std::vector<std::optional<T>> ring;  // message n sits at n % size
    std::uint64_t sent = 0;              // messages ever sent
};

}  // namespace detail

// What a broadcast receiver found.
enum class BroadcastStatus { value, lagged, empty, closed };

template <class T>
struct BroadcastRecv {
    BroadcastStatus status;
    std::optional<T> value;    // for `value`
    std::uint64_t missed = 0;  // for `lagged`: messages lost since the last receive
};

template <class T>
class BroadcastReceiver;

// A sending end of a broadcast ring. Copies share the ring; receivers see
// its end once the last copy is gone (after the messages they still hold).
template <class T>
class BroadcastSender : public detail::FanOutSender<detail::BroadcastCore<T>> {
    using Base = detail::FanOutSender<detail::BroadcastCore<T>>;

public:
    BroadcastSender() = default;

    // Puts the message in the ring, overwriting the oldest once the ring is
    // full, and wakes the receivers (unless `wake` is false: a sender of
    // several messages at once then wakes them once, with `wake_receivers`).
    // Never waits. Returns the number of receivers at this moment (0: nobody
    // will read it).
    std::size_t send(T value, bool wake = true) {
        if (!this->core_) return 0;
        std::vector<std::shared_ptr<Signal>> woken;
        std::size_t receivers = 0;
        {
            auto& c = *this->core_;
            std::lock_guard lk(c.mu);
            c.ring[c.sent % c.ring.size()] = std::move(value);
            ++c.sent;
            receivers = c.receivers.list.size();
            if (wake) woken = c.receivers.copy();
        }
        detail::notify_each(woken);
        return receivers;
    }

    // Wakes every receiver now.
    void wake_receivers() const {
        if (!this->core_) return;
        std::vector<std::shared_ptr<Signal>> woken;
        {
            std::lock_guard lk(this->core_->mu);
            woken = this->core_->receivers.copy();
        }
        detail::notify_each(woken);
    }

    // Wakes every receiver whose signal is not among `skip` (sorted): those
    // are woken another way.
    void wake_receivers_except(const std::vector<const Signal*>& skip) const {
        if (!this->core_) return;
        std::vector<std::shared_ptr<Signal>> woken;
        {
            std::lock_guard lk(this->core_->mu);
            woken.reserve(this->core_->receivers.list.size());
            for (const auto& [id, s] : this->core_->receivers.list)
                if (!std::binary_search(skip.begin(), skip.end(), static_cast<const Signal*>(s.get())))
                    woken.push_back(s);
        }
        detail::notify_each(woken);
    }

    // A new receiver that gets every message sent from now on. `readable`,
    // when given, is notified on every message and at the end.
    BroadcastReceiver<T> subscribe(std::shared_ptr<Signal> readable = nullptr) const;

private:
    template <class U>
    friend BroadcastSender<U> make_broadcast(std::size_t);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> c) : Base(std::move(c)) {}
};

// One reader of a broadcast ring, with its own place in it.
template <class T>
class BroadcastReceiver : public detail::FanOutReceiver<detail::BroadcastCore<T>> {
    using Base = detail::FanOutReceiver<detail::BroadcastCore<T>>;

public:
    BroadcastReceiver() = default;

    // The next message, the number lost (the receiver then stands at the
    // oldest message the ring still holds), nothing yet, or the end (every
    // sender gone and every held message read).
    BroadcastRecv<T> try_receive() {
        if (!this->core_) return {BroadcastStatus::closed, std::nullopt, 0};
        auto& c = *this->core_;
        std::lock_guard lk(c.mu);
        const std::uint64_t cap = c.ring.size();
        const std::uint64_t oldest = c.sent > cap ? c.sent - cap : 0;
        if (this->mark_ < oldest) {
            std::uint64_t missed = oldest - this->mark_;
            this->mark_ = oldest;
            return {BroadcastStatus::lagged, std::nullopt, missed};
        }
        if (this->mark_ == c.sent) return {c.senders == 0 ? BroadcastStatus::closed : BroadcastStatus::empty, std::nullopt, 0};
        BroadcastRecv<T> r{BroadcastStatus::value, c.ring[this->mark_ % cap], 0};
        ++this->mark_;
        return r;
    }

    // Waits for a message, a lag report or the end.
    asio::awaitable<BroadcastRecv<T>> receive() {
        for (;;) {
            auto r = try_receive();
            if (r.status != BroadcastStatus::empty) co_return r;
            co_await this->signal_->wait();
        }
    }

    // A receiver on the same ring (and signal) that starts after the newest
    // message: what this one had not read yet is skipped.
    BroadcastReceiver resubscribe() const {
        if (!this->core_) return {};
        return BroadcastReceiver(this->core_, this->signal_);
    }

private:
    friend class BroadcastSender<T>;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> c, std::shared_ptr<Signal> s)
        : Base(std::move(c), std::move(s), [](detail::BroadcastCore<T>& core) { return core.sent; }) {}
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe(std::shared_ptr<Signal> readable) const {
    if (!this->core_) return {};
    return BroadcastReceiver<T>(this->core_, std::move(readable));
}

// A broadcast ring of `capacity` slots (at least 1); it has no receiver
// until one subscribes.
template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity = 256) {
    return BroadcastSender<T>(std::make_shared<detail::BroadcastCore<T>>(capacity == 0 ? 1 : capacity));
}

// ---- latest-value watch ----

namespace detail {
template <class T>
struct WatchCore : FanOutCore {
    explicit WatchCore(T v) : value(std::move(v)) {}
    T value;
    std::uint64_t version = 0;
};
}  // namespace detail

// What a watch receiver found.
enum class WatchStatus { changed, unchanged, closed };

template <class T>
class WatchReceiver;

// The publishing end of a watch. Copies share it; the watch closes when the
// last copy is gone.
template <class T>
class WatchSender : public detail::FanOutSender<detail::WatchCore<T>> {
    using Base = detail::FanOutSender<detail::WatchCore<T>>;

public:
    WatchSender() = default;

    // Replaces the value and wakes every receiver. Never waits.
    void send(T value) {
        if (!this->core_) return;
        std::vector<std::shared_ptr<Signal>> wake;
        {
            auto& c = *this->core_;
            std::lock_guard lk(c.mu);
            c.value = std::move(value);
            ++c.version;
            wake = c.receivers.copy();
        }
        detail::notify_each(wake);
    }

    // A copy of the value held now (this end must be open).
    T current() const {
        std::lock_guard lk(this->core_->mu);
        return this->core_->value;
    }

    // A receiver that has seen the value held now.
    WatchReceiver<T> subscribe(std::shared_ptr<Signal> readable = nullptr) const;

private:
    template <class U>
    friend WatchSender<U> make_watch(U);
    explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> c) : Base(std::move(c)) {}
};

// One follower of a watch: it tells whether a value newer than the last one
// it took has been published.
template <class T>
class WatchReceiver : public detail::FanOutReceiver<detail::WatchCore<T>> {
    using Base = detail::FanOutReceiver<detail::WatchCore<T>>;

public:
    WatchReceiver() = default;

    // The value held now, marked seen (this end must be subscribed).
    T take() {
        std::lock_guard lk(this->core_->mu);
        this->mark_ = this->core_->version;
        return this->core_->value;
    }

    // A newer value than the last one taken (taken now and marked seen),
    // nothing new, or the end: every sender gone and the newest value seen.
    WatchStatus try_changed(std::optional<T>& out) {
        out.reset();
        if (!this->core_) return WatchStatus::closed;
        auto& c = *this->core_;
        std::lock_guard lk(c.mu);
        if (c.version != this->mark_) {
            this->mark_ = c.version;
            out.emplace(c.value);
            return WatchStatus::changed;
        }
        return c.senders == 0 ? WatchStatus::closed : WatchStatus::unchanged;
    }

    // Waits for a newer value; none once the watch has closed.
    asio::awaitable<std::optional<T>> changed() {
        for (;;) {
            std::optional<T> v;
            switch (try_changed(v)) {
            case WatchStatus::changed: co_return v;
            case WatchStatus::closed: co_return std::nullopt;
            case WatchStatus::unchanged: break;
            }
            co_await this->signal_->wait();
        }
    }

private:
    friend class WatchSender<T>;
    WatchReceiver(std::shared_ptr<detail::WatchCore<T>> c, std::shared_ptr<Signal> s)
        : Base(std::move(c), std::move(s), [](detail::WatchCore<T>& core) { return core.version; }) {}
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe(std::shared_ptr<Signal> readable) const {
    if (!this->core_) return {};
    return WatchReceiver<T>(this->core_, std::move(readable));
}

// A watch holding `initial`.
template <class T>
WatchSender<T> make_watch(T initial) {
    return WatchSender<T>(std::make_shared<detail::WatchCore<T>>(std::move(initial)));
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

// ---- one-permit lock ----

// An async lock with one permit: `acquire` waits until the permit is free and
// gives it as a `Held`, which gives it back when released or destroyed.
// Waiters are served in the order they came (the permit goes straight from
// its holder to the first waiter, so none is passed over by a later one); a
// wait abandoned (its coroutine destroyed) leaves the line, and a permit
// handed to it goes on to the next. Waiters may be on any executor.
class AsyncPermit {
public:
    class Held {
    public:
        Held() = default;
        explicit Held(AsyncPermit* p) : p_(p) {}
        Held(Held&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
        Held& operator=(Held&& o) noexcept {
            if (this != &o) {
                release();
                p_ = std::exchange(o.p_, nullptr);
            }
            return *this;
        }
        ~Held() { release(); }
        void release() {
            if (auto* p = std::exchange(p_, nullptr)) p->give_back();
        }
        explicit operator bool() const { return p_ != nullptr; }

    private:
        AsyncPermit* p_ = nullptr;
    };

    AsyncPermit() = default;
    AsyncPermit(const AsyncPermit&) = delete;
    AsyncPermit& operator=(const AsyncPermit&) = delete;

    asio::awaitable<Held> acquire();
    // How many wait for the permit now.
    std::size_t waiting();

private:
    struct Waiter {
        Signal woken;
        bool granted = false;  // under the permit's mutex
    };
    struct Line;
    void give_back();
    void leave(const std::shared_ptr<Waiter>& w);
    std::mutex mu_;
    bool taken_ = false;
    std::deque<std::shared_ptr<Waiter>> line_;
};

// The permits for handling a message bigger than `kBigMessageBytes`: such
// messages are parsed and handled one at a time on each, so the memory their
// parsed forms take is bounded across the host. The user's own messages (a
// surface's, the Bench's deck save, the engine's) take `big_message_permit`;
// the outside applications' take `peer_message_permit`, in turn, so what the
// peers send never makes the user's own requests wait.
inline constexpr std::size_t kBigMessageBytes = std::size_t(1) << 20;
AsyncPermit& big_message_permit();
AsyncPermit& peer_message_permit();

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

// Reads one whole message of `ws` into `data`, which is sized for each frame
// once its header told the frame's length: a message sent as one frame is
// allocated once at its size and filled in place (growing the text a read at
// a time would zero its tail again for every read, and doubling it would hold
// it up to three times over). Beast still enforces the stream's message limit.
template <class Ws>
asio::awaitable<boost::system::error_code> ws_read_message(Ws& ws, std::string& data) {
    // Enough for a small message (a press, a request) and a frame header
    // whole; larger frames are read at their size once the header is in. Kept
    // under glibc's small-request size, so a message's buffer does not make
    // malloc sweep its fast lists each time.
    constexpr std::size_t kFirstRead = 512;
    data.clear();
    std::size_t filled = 0;
    for (;;) {
        // The rest of the current frame once its header is read, else a first read's size.
        const std::size_t want = ws.read_size_hint(kFirstRead);
        // Grown without zero-filling: the read fills it, and the unread tail is cut below.
        if (data.size() - filled < want) data.resize_and_overwrite(filled + want, [](char*, std::size_t n) { return n; });
        auto read_op = ws.async_read_some(asio::buffer(data.data() + filled, data.size() - filled),
                                          asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(read_op);
        filled += n;
        if (ec) co_return ec;
        if (ws.is_message_done()) break;
    }
    data.resize(filled);
    co_return boost::system::error_code{};
}

// Reads frames from `ws` until the stream ends or fails, or the receiver of
// `out` is gone; then returns, dropping `out` so the receiver sees the end.
// `ws` (a Beast WebSocket stream) must outlive the loop. Each message is read
// straight into its frame's text, so a big message is held once, and no
// buffer keeps its size afterwards. Whoever wants it to stop closes the
// underlying socket and waits for the channel to end.
template <class Ws>
asio::awaitable<void> ws_read_loop(Ws& ws, ChannelSender<WsFrame> out) {
    for (;;) {
        WsFrame f;
        auto read_op = ws_read_message(ws, f.data);
        auto ec = co_await std::move(read_op);
        if (ec) break;
        f.text = ws.got_text();
        auto send_op = out.send(std::move(f));
        if (co_await std::move(send_op)) break;  // handed back: nobody listens
    }
}

}  // namespace morvik
