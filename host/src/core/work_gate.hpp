#pragma once
// The host's intake of work that can change what it keeps: each press and
// request holds a pass while it runs, and so does work that runs later (the
// rest of a list after a wait, a loop, an automation) from its start to its
// end. At the stop the gate closes first, so work that comes later is
// refused ("the host is stopping") and never runs, later work sleeping is
// woken to end there, and the passes still out are waited for before the
// last save: every change the host answered is in it. Once the stop stops
// waiting (`drained`), work still running starts no further step. Before the
// threads that run it end, the stop leaves what is still out (`leave_and_wait`):
// work waiting on a step under way stops waiting for it and answers by what
// it did, and the stop waits a moment for those answers to be written.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace morvik {

// What a surface is told of work refused because the host is stopping.
inline constexpr std::string_view kHostStoppingText =
    "The host is stopping, so that wasn't done. Try again once Morvik Deck is running.";

class WorkGate {
    struct Shared;

public:
    // One piece of work let in; given back when it goes.
    class Pass {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept = default;
        Pass& operator=(Pass&& other) noexcept;
        ~Pass();
        // False: refused, the gate was closed.
        explicit operator bool() const { return static_cast<bool>(shared_); }
        // Still out when the stop stopped waiting: what it changes may miss
        // the last save, so it must not be answered as done.
        bool late() const;
        void release();

    private:
        friend class WorkGate;
        explicit Pass(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };

    WorkGate();
    // A pass, or an empty one once the gate is closed.
    Pass enter();
    bool closed() const;
    // The stop no longer waits for the passes out: a step that starts from
    // here on may change a value after the last save, so none does.
    bool drained() const;
    // Runs `wake` once when the gate closes, before the close waits for the
    // passes (at once when it is closed already): later work asleep with a
    // pass is woken to end at the gate.
    void on_close(std::function<void()> wake);
    // Closes the gate and waits until every pass is given back or `limit`
    // has passed; the number still out (each of them `late` from then on).
    std::size_t close_and_drain(std::chrono::steady_clock::duration limit);
    // Whether the stop has left the work still out.
    bool left() const;
    // Runs `wake` once when the stop leaves the work still out (at once when
    // it has already): work waiting on a step under way is woken to answer
    // by what it did.
    void on_leave(std::function<void()> wake);
    // After the drain: leaves the work still out, then waits until every
    // pass is given back or `limit` has passed; the number still out.
    std::size_t leave_and_wait(std::chrono::steady_clock::duration limit);

private:
    std::shared_ptr<Shared> shared_;
};

// ---- implementation ----

struct WorkGate::Shared {
    std::mutex mu;
    std::condition_variable gone;
    std::size_t out = 0;
    // Written under `mu`; read without it by the steps of a run, one look
    // before each step.
    std::atomic<bool> closed{false};
    std::atomic<bool> drained{false};  // the stop no longer waits for the passes
    std::atomic<bool> left{false};     // nor for the steps under way
    std::vector<std::function<void()>> wakes;
    std::vector<std::function<void()>> leave_wakes;
};

inline WorkGate::Pass& WorkGate::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

inline WorkGate::Pass::~Pass() { release(); }

inline bool WorkGate::Pass::late() const { return shared_ && shared_->drained.load(); }

inline void WorkGate::Pass::release() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mu);
        --shared_->out;
    }
    shared_->gone.notify_all();
    shared_.reset();
}

inline WorkGate::WorkGate() : shared_(std::make_shared<Shared>()) {}

inline WorkGate::Pass WorkGate::enter() {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return Pass();
    ++shared_->out;
    return Pass(shared_);
}

inline bool WorkGate::closed() const { return shared_->closed.load(); }

inline bool WorkGate::drained() const { return shared_->drained.load(); }

inline void WorkGate::on_close(std::function<void()> wake) {
    {
        std::lock_guard lock(shared_->mu);
        if (!shared_->closed) {
            shared_->wakes.push_back(std::move(wake));
            return;
        }
    }
    wake();
}

inline bool WorkGate::left() const { return shared_->left.load(); }

inline void WorkGate::on_leave(std::function<void()> wake) {
    {
        std::lock_guard lock(shared_->mu);
        if (!shared_->left) {
            shared_->leave_wakes.push_back(std::move(wake));
            return;
        }
    }
    wake();
}

inline std::size_t WorkGate::leave_and_wait(std::chrono::steady_clock::duration limit) {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(shared_->mu);
        shared_->left = true;
        wakes.swap(shared_->leave_wakes);
    }
    for (auto& wake : wakes) wake();
    std::unique_lock lock(shared_->mu);
    shared_->gone.wait_for(lock, limit, [&] { return shared_->out == 0; });
    return shared_->out;
}

inline std::size_t WorkGate::close_and_drain(std::chrono::steady_clock::duration limit) {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(shared_->mu);
        shared_->closed = true;
        wakes.swap(shared_->wakes);
    }
    for (auto& wake : wakes) wake();
    std::unique_lock lock(shared_->mu);
    shared_->gone.wait_for(lock, limit, [&] { return shared_->out == 0; });
    shared_->drained = true;
    return shared_->out;
}

}  // namespace morvik
