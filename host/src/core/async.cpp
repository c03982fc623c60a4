#include "core/async.hpp"
#include "core/race_point.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace morvik {

namespace detail {

class SignalService;

// One parked wait. It sits in its signal's list (under the signal's lock)
// and in its context's registry (under the registry's lock); whoever takes
// it out of both owns it and either hands it to its executor or destroys it.
struct SignalWaiter {
    virtual ~SignalWaiter() = default;
    // Defers the handler to its own executor with `ec`; the node goes with it.
    virtual void post(boost::system::error_code ec) = 0;
    // Runs the handler here and now with `wake_ec`; the node goes with it.
    virtual void run_now() = 0;
    // Destroys the handler without running it.
    virtual void discard() = 0;
    // The executor the handler runs on.
    virtual asio::any_io_executor executor() const = 0;

    Signal* signal = nullptr;
    SignalWaiter* prev = nullptr;
    SignalWaiter* next = nullptr;
    bool linked = false;
    SignalService* service = nullptr;
    SignalWaiter* reg_prev = nullptr;
    SignalWaiter* reg_next = nullptr;
    bool registered = false;
    // The handler runs on a plain io_context executor (no strand), so any
    // thread running that context may run it among other wakes.
    std::optional<asio::io_context::executor_type> drain_on;
    boost::system::error_code wake_ec;
};

// The drain running on this thread, if any: wakes of waiters on other
// contexts made meanwhile are held here and handed over when it ends.
struct DrainScope {
    SignalService* service;
    std::vector<SignalWaiter*> held;
};
thread_local DrainScope* t_drain = nullptr;

void wake(SignalWaiter* w, boost::system::error_code ec);

// The parked waits of one execution context, so that its shutdown destroys
// the handlers (and the coroutine frames they own) that no notify will ever
// reach.
class SignalService : public asio::execution_context::service {
public:
    using key_type = SignalService;
    static inline asio::execution_context::id id;

    explicit SignalService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    void add(SignalWaiter* w) {
        std::lock_guard lk(mu_);
        w->reg_prev = nullptr;
        w->reg_next = head_;
        if (head_) head_->reg_prev = w;
        head_ = w;
        w->registered = true;
    }

    // Takes `w` out of the registry; false when the shutdown already has it.
    bool take(SignalWaiter* w) {
        std::lock_guard lk(mu_);
        if (!w->registered) return false;
        remove(w);
        return true;
    }

    // Queues a woken waiter to run in this context's drain, which is handed
    // to the context once for any number of wakes. False once the context
    // has shut down.
    bool enqueue(SignalWaiter* w) {
        bool start;
        {
            std::lock_guard lk(mu_);
            if (shut_) return false;
            ready_.push_back(w);
            start = !drain_pending_;
            drain_pending_ = true;
        }
        if (start) asio::defer(*w->drain_on, Drain{this, *w->drain_on});
        return true;
    }

private:
    // The most wakes one drain runs before it lets the context look at its
    // sockets and other handlers again.
    static constexpr std::size_t kDrainMax = 64;

    struct Drain {
        SignalService* service;
        asio::io_context::executor_type ex;
        void operator()() const { service->drain(ex); }
    };

    // Runs the woken waiters one after another: a chain of wakes between
    // tasks of this context (reader, session, press task, writer) costs one
    // turn of the context, not one each. Wakes of other contexts made
    // meanwhile go out at the end, after this context's own work.
    void drain(asio::io_context::executor_type ex) {
        DrainScope scope{this, {}};
        struct Restore {
            SignalService* self;
            DrainScope* outer;
            DrainScope& scope;
            asio::io_context::executor_type ex;
            bool done = false;
            ~Restore() {
                t_drain = outer;
                // Left early (a limit, or a handler that threw): the rest
                // runs in a later turn; the drain is still marked pending.
                if (!done) asio::defer(ex, Drain{self, ex});
                for (SignalWaiter* w : scope.held) wake(w, w->wake_ec);
            }
        } restore{this, t_drain, scope, ex};
        t_drain = &scope;
        for (std::size_t ran = 0;; ++ran) {
            SignalWaiter* w;
            {
                std::lock_guard lk(mu_);
                if (ready_at_ == ready_.size()) {
                    ready_.clear();
                    ready_at_ = 0;
                    drain_pending_ = false;
                    restore.done = true;
                    return;
                }
                if (ran == kDrainMax) return;
                w = ready_[ready_at_++];
            }
            w->run_now();
        }
    }


    void remove(SignalWaiter* w) {
        if (w->reg_prev) w->reg_prev->reg_next = w->reg_next;
        else head_ = w->reg_next;
        if (w->reg_next) w->reg_next->reg_prev = w->reg_prev;
        w->reg_prev = w->reg_next = nullptr;
        w->registered = false;
    }

    // The context's threads have stopped. Every parked wait leaves its signal
    // first; only then are the handlers destroyed, since destroying one may
    // destroy signals and notify others.
    void shutdown() override {
        std::vector<SignalWaiter*> all;
        std::vector<SignalWaiter*> woken;
        {
            std::lock_guard lk(mu_);
            while (head_) {
                all.push_back(head_);
                remove(head_);
            }
            woken.assign(ready_.begin() + static_cast<std::ptrdiff_t>(ready_at_), ready_.end());
            ready_.clear();
            ready_at_ = 0;
            shut_ = true;  // later wakes go to the (shut) context one by one, to be destroyed with it
        }
        for (SignalWaiter* w : all) Signal::leave(w);
        for (SignalWaiter* w : all) w->discard();
        for (SignalWaiter* w : woken) w->discard();
    }

    std::mutex mu_;
    SignalWaiter* head_ = nullptr;
    std::vector<SignalWaiter*> ready_;  // woken, waiting for the drain
    std::size_t ready_at_ = 0;          // the next of `ready_` to run
    bool drain_pending_ = false;
    bool shut_ = false;
};

namespace {

// A wait's completion handler, parked. It holds its executor's work (as the
// timer it replaces did) and answers a cancellation of the wait.
template <class Handler>
struct HandlerWaiter final : SignalWaiter {
    using Work = std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                                    asio::execution::outstanding_work.tracked))>;

    struct Cancel {
        SignalWaiter* w;
        void operator()(asio::cancellation_type type) const {
            if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total)) == asio::cancellation_type::none)
                return;
            Signal::cancel(w);
        }
    };

    struct Complete {
        std::unique_ptr<HandlerWaiter> w;
        boost::system::error_code ec;
        void operator()() {
            w->slot.clear();
            Handler h = std::move(w->handler);
            w.reset();
            std::move(h)(ec);
        }
    };

    explicit HandlerWaiter(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
          slot(asio::get_associated_cancellation_slot(handler)) {
        service = &asio::use_service<SignalService>(asio::query(work, asio::execution::context));
        if (slot.is_connected()) slot.template emplace<Cancel>(this);
        if constexpr (std::is_same_v<Work, asio::any_io_executor>) {
            using TrackedIo = std::decay_t<decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                                                 asio::execution::outstanding_work.tracked))>;
            if (auto* plain = work.template target<TrackedIo>())
                drain_on.emplace(asio::prefer(*plain, asio::execution::outstanding_work.untracked));
        }
    }
    // The slot lives with the handler: it is cleared first.
    ~HandlerWaiter() override {
        if (slot.is_connected()) slot.clear();
    }

    void post(boost::system::error_code ec) override {
        // An untracked copy: the waiter's own work ends on its own thread, so
        // the notifier never ends a run whose io_context is going away.
        auto ex = asio::prefer(work, asio::execution::outstanding_work.untracked);
        asio::defer(ex, Complete{std::unique_ptr<HandlerWaiter>(this), ec});
    }
    void run_now() override { Complete{std::unique_ptr<HandlerWaiter>(this), wake_ec}(); }
    void discard() override { delete this; }
    asio::any_io_executor executor() const override { return work; }

    Handler handler;
    Work work;
    asio::cancellation_slot slot;
};

}  // namespace

void wake(SignalWaiter* w, boost::system::error_code ec) {
    w->wake_ec = ec;
    if (DrainScope* d = t_drain; d && d->service != w->service) {
        d->held.push_back(w);
        return;
    }
    if (w->drain_on && w->service->enqueue(w)) return;
    w->post(ec);
}

}  // namespace detail

struct Signal::Park {
    Signal* s;
    template <class Handler>
    void operator()(Handler&& h) const {
        s->park(new detail::HandlerWaiter<std::decay_t<Handler>>(std::forward<Handler>(h)));
    }
};

Signal::~Signal() {
    std::lock_guard lk(mu_);
    for (detail::SignalWaiter* w = head_; w; w = w->next) {
        w->linked = false;
        w->signal = nullptr;
    }
    head_ = tail_ = nullptr;
}

void Signal::unlink(detail::SignalWaiter* w) {
    if (w->prev) w->prev->next = w->next;
    else head_ = w->next;
    if (w->next) w->next->prev = w->prev;
    else tail_ = w->prev;
    w->prev = w->next = nullptr;
    w->linked = false;
}

void Signal::park(detail::SignalWaiter* w) {
    {
        std::lock_guard lk(mu_);
        if (!token_) {
            w->signal = this;
            w->prev = tail_;
            w->next = nullptr;
            if (tail_) tail_->next = w;
            else head_ = w;
            tail_ = w;
            w->linked = true;
            w->service->add(w);
            return;
        }
        token_ = false;
    }
    detail::wake(w, {});  // a token was left: done at once, but never inline
}

detail::SignalWaiter* Signal::take_one() {
    std::lock_guard lk(mu_);
    for (;;) {
        if (!head_) {
            token_ = true;
            return nullptr;
        }
        detail::SignalWaiter* w = head_;
        unlink(w);
        if (w->service->take(w)) return w;  // else its context is shutting down
    }
}

void Signal::notify() {
    if (detail::SignalWaiter* w = take_one()) detail::wake(w, {});
}

void Signal::notify_all() {
    std::vector<detail::SignalWaiter*> woken;
    {
        std::lock_guard lk(mu_);
        while (head_) {
            detail::SignalWaiter* w = head_;
            unlink(w);
            if (w->service->take(w)) woken.push_back(w);
        }
        token_ = true;
    }
    for (detail::SignalWaiter* w : woken) detail::wake(w, {});
}

void Signal::cancel(detail::SignalWaiter* w) {
    Signal* s = w->signal;
    if (!s) return;
    {
        std::lock_guard lk(s->mu_);
        if (!w->linked) return;  // already woken
        s->unlink(w);
        if (!w->service->take(w)) return;
    }
    detail::wake(w, asio::error::operation_aborted);
}

void Signal::leave(detail::SignalWaiter* w) {
    Signal* s = w->signal;
    if (!s) return;
    std::lock_guard lk(s->mu_);
    if (w->linked) s->unlink(w);
}

// Waiters on one context are run by one drain there, so several wakes of
// one context cost it one turn.
void detail::notify_each(const std::vector<std::shared_ptr<Signal>>& signals) {
    for (const auto& s : signals)
        if (SignalWaiter* w = s->take_one()) wake(w, {});
}

asio::awaitable<void> Signal::wait() {
    {
        std::lock_guard lk(mu_);
        if (token_) {
            token_ = false;
            co_return;
        }
    }
    auto token = asio::as_tuple(asio::use_awaitable);
    auto op = asio::async_initiate<decltype(token), void(boost::system::error_code)>(Park{this}, token);
    co_await std::move(op);
}

SignalTimer::SignalTimer(asio::any_io_executor ex, std::shared_ptr<Signal> s, std::chrono::steady_clock::duration d)
    : state_(std::make_shared<State>()), timer_(std::move(ex), d) {
    state_->signal = std::move(s);
    // A plain handler keeps the state alive; it never touches the timer, so
    // destroying the timer from the waiting task is safe.
    timer_.async_wait([st = state_](boost::system::error_code ec) {
        if (ec) return;
        st->fired.store(true);
        st->signal->notify();
    });
}

SignalTimer::~SignalTimer() { timer_.cancel(); }

// Takes a waiter out of the line when its wait is abandoned.
struct AsyncPermit::Line {
    AsyncPermit* permit;
    std::shared_ptr<Waiter> waiter;
    ~Line() {
        if (waiter) permit->leave(waiter);
    }
};

asio::awaitable<AsyncPermit::Held> AsyncPermit::acquire() {
    Line line{this, nullptr};
    {
        std::lock_guard lk(mu_);
        if (!taken_ && line_.empty()) {
            taken_ = true;
            co_return Held(this);
        }
        line.waiter = std::make_shared<Waiter>();
        line_.push_back(line.waiter);
    }
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (line.waiter->granted) {
                line.waiter.reset();
                co_return Held(this);
            }
        }
        auto woken = line.waiter->woken.wait();
        co_await std::move(woken);
    }
}

std::size_t AsyncPermit::waiting() {
    std::lock_guard lk(mu_);
    return line_.size();
}

void AsyncPermit::give_back() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lk(mu_);
        if (line_.empty()) {
            taken_ = false;
            return;
        }
        next = std::move(line_.front());
        line_.pop_front();
        next->granted = true;  // the permit stays taken: it is the waiter's now
    }
    next->woken.notify();
}

void AsyncPermit::leave(const std::shared_ptr<Waiter>& w) {
    bool granted;
    {
        std::lock_guard lk(mu_);
        granted = w->granted;
        if (!granted) std::erase(line_, w);
    }
    if (granted) give_back();  // handed over as the wait ended: on to the next
}

AsyncPermit& big_message_permit() {
    static AsyncPermit permit;
    return permit;
}

AsyncPermit& peer_message_permit() {
    static AsyncPermit permit;
    return permit;
}

asio::awaitable<void> async_sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto wait_op = t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait_op);
}

#if MORVIK_RACE_POINTS_LIVE
// Weak: a test program's own definition takes its place. The library reaches
// it through its symbol table, so every call lands on the program's.
__attribute__((weak)) void race_point(const char*) {}
#endif

bool race_points_live() { return MORVIK_RACE_POINTS_LIVE != 0; }

}  // namespace morvik
