/*
 * Delivers a tick to the surface sessions grouped by worker context. Members join under a context
 * index; wake posts one run to each context that has members, then has the ring wake the other
 * receivers. The list lock and a context's lock are never held together.
 */
#include "hub/broadcast.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "core/async.hpp"
#include "core/workers.hpp"

namespace morvik {

TickFanOut::Context& TickFanOut::context(std::size_t i) {
    std::lock_guard lk(mu_);
    while (contexts_.size() <= i) contexts_.push_back(std::make_unique<Context>());
    // Contexts are held by pointer, so this reference survives later growth of the list.
    return *contexts_[i];
}

void TickFanOut::join(std::size_t i, TickMember* member, const Signal* signal) {
    Context& c = context(i);
    std::lock_guard lk(c.mu);
    c.members.push_back({member, signal});
}

void TickFanOut::leave(std::size_t i, TickMember* member) {
    Context& c = context(i);
    std::lock_guard lk(c.mu);
    std::erase_if(c.members, [member](const Joined& j) { return j.member == member; });
}

void TickFanOut::run(std::size_t i) {
    Context& c = context(i);
    // Members join and leave on this same thread, never during this walk.
    std::lock_guard lk(c.mu);
    // Runs with the context's lock held, so a member must not join or leave from inside
    // tick_messages.
    for (const Joined& j : c.members) j.member->tick_messages();
}

void TickFanOut::wake(const BroadcastSender<StateBroadcast>& ring) {
    skip_.clear();
    std::size_t count;
    {
        std::lock_guard lk(mu_);
        count = contexts_.size();
    }
    for (std::size_t i = 0; i < count; ++i) {
        // A context no longer installed (the host stopping) runs nothing:
        // its members are woken as any other receiver.
        auto ex = worker_executor(i);
        if (!ex) continue;
        Context& c = context(i);
        {
            std::lock_guard lk(c.mu);
            if (c.members.empty()) continue;
            for (const Joined& j : c.members) skip_.push_back(j.signal);
        }
        // The shared pointer keeps this object alive until the post has run.
        boost::asio::post(*ex, [self = shared_from_this(), i] { self->run(i); });
    }
    std::sort(skip_.begin(), skip_.end());
    ring.wake_receivers_except(skip_);
}

}  // namespace morvik
