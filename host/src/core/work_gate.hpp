#pragma once
// The host's intake of work that can change what it keeps: each press and
// request holds a pass while it runs. At the stop the gate closes first, so
// work that comes later is refused ("the host is stopping") and never runs,
// and the passes still out are waited for before the last save: every change
// the host answered is in it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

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
    // Closes the gate and waits until every pass is given back or `limit`
    // has passed; the number still out (each of them `late` from then on).
    std::size_t close_and_drain(std::chrono::steady_clock::duration limit);

private:
    std::shared_ptr<Shared> shared_;
};

// ---- implementation ----

struct WorkGate::Shared {
    std::mutex mu;
    std::condition_variable gone;
    std::size_t out = 0;
    bool closed = false;
    bool drained = false;  // the stop no longer waits for the passes
};

inline WorkGate::Pass& WorkGate::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

inline WorkGate::Pass::~Pass() { release(); }

inline bool WorkGate::Pass::late() const {
    if (!shared_) return false;
    std::lock_guard lock(shared_->mu);
    return shared_->drained;
}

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

inline bool WorkGate::closed() const {
    std::lock_guard lock(shared_->mu);
    return shared_->closed;
}

inline std::size_t WorkGate::close_and_drain(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(shared_->mu);
    shared_->closed = true;
    shared_->gone.wait_for(lock, limit, [&] { return shared_->out == 0; });
    shared_->drained = true;
    return shared_->out;
}

}  // namespace morvik
