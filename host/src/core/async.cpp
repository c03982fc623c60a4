#include "core/async.hpp"

#include <algorithm>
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
};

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

private:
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
        {
            std::lock_guard lk(mu_);
            while (head_) {
                all.push_back(head_);
                remove(head_);
            }
        }
        for (SignalWaiter* w : all) Signal::leave(w);
        for (SignalWaiter* w : all) w->discard();
    }

    std::mutex mu_;
    SignalWaiter* head_ = nullptr;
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
    void discard() override { delete this; }
    asio::any_io_executor executor() const override { return work; }

    Handler handler;
    Work work;
    asio::cancellation_slot slot;
};

}  // namespace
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
    w->post({});  // a token was left: done at once, but never inline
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
    if (detail::SignalWaiter* w = take_one()) w->post({});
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
    for (detail::SignalWaiter* w : woken) w->post({});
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
    w->post(asio::error::operation_aborted);
}

void Signal::leave(detail::SignalWaiter* w) {
    Signal* s = w->signal;
    if (!s) return;
    std::lock_guard lk(s->mu_);
    if (w->linked) s->unlink(w);
}

namespace {

// The wakes of several waiters on one context, handed over in one post:
// there each is deferred, which on its own thread wakes nobody else. Waiters
// never woken (the context shut down first) are destroyed with it.
struct WakeBatch {
    std::vector<detail::SignalWaiter*> waiters;
    WakeBatch(std::vector<detail::SignalWaiter*> w) : waiters(std::move(w)) {}
    WakeBatch(WakeBatch&& o) noexcept : waiters(std::exchange(o.waiters, {})) {}
    WakeBatch(const WakeBatch&) = delete;
    ~WakeBatch() {
        for (detail::SignalWaiter* w : waiters) w->discard();
    }
    void operator()() {
        for (detail::SignalWaiter* w : std::exchange(waiters, {})) w->post({});
    }
};

}  // namespace

void detail::notify_each(const std::vector<std::shared_ptr<Signal>>& signals) {
    std::vector<std::vector<SignalWaiter*>> groups;  // one per context
    for (const auto& s : signals) {
        SignalWaiter* w = s->take_one();
        if (!w) continue;
        auto g = std::find_if(groups.begin(), groups.end(),
                              [w](const std::vector<SignalWaiter*>& g) { return g.front()->service == w->service; });
        if (g == groups.end()) groups.push_back({w});
        else g->push_back(w);
    }
    for (auto& g : groups) {
        if (g.size() == 1) {
            g.front()->post({});
            continue;
        }
        auto ex = g.front()->executor();
        asio::post(ex, WakeBatch(std::move(g)));
    }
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

asio::awaitable<AsyncPermit::Held> AsyncPermit::acquire() {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (!taken_) {
                taken_ = true;
                co_return Held(this);
            }
        }
        auto woken = free_.wait();
        co_await std::move(woken);
    }
}

void AsyncPermit::give_back() {
    {
        std::lock_guard lk(mu_);
        taken_ = false;
    }
    free_.notify();
}

AsyncPermit& big_message_permit() {
    static AsyncPermit permit;
    return permit;
}

asio::awaitable<void> async_sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto wait_op = t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait_op);
}

}  // namespace morvik
