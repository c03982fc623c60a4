#pragma once
// What the handles of polled applications share (Firebot, Mix It Up, and the
// production apps after them): the lists their last poll read, present
// exactly while that poll succeeded, which is what "connected" means for
// them; and the poll task itself, one refresh every period for the whole run.
//
// Use:
//   struct FirebotHandle { ...; PolledLists<FirebotLists> lists; };
//   polled_is_connected(*hub.firebot);
//   co_spawn(ex, poll_forever([h] { return firebot_refresh(h); }, kPollPeriod), detached);
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace morvik {

inline constexpr std::chrono::milliseconds kPollPeriod{2000};

template <class Lists>
class PolledLists {
public:
    // Present exactly while the last poll succeeded.
    bool present() const {
        std::lock_guard lk(mu_);
        return lists_.has_value();
    }
    // A copy, or empty lists while the last poll failed.
    Lists copy() const {
        std::lock_guard lk(mu_);
        return lists_ ? *lists_ : Lists{};
    }
    std::optional<Lists> snapshot() const {
        std::lock_guard lk(mu_);
        return lists_;
    }
    void set(std::optional<Lists> lists) {
        std::lock_guard lk(mu_);
        lists_ = std::move(lists);
    }

private:
    mutable std::mutex mu_;
    std::optional<Lists> lists_;
};

// The polled handles' connected test: the last poll of the handle succeeded.
template <class Handle>
bool polled_is_connected(const Handle& h) {
    return h.lists.present();
}

// Runs `refresh` to its end, waits `period`, and again, forever. `refresh`
// is a plain callable that hands back the refresh's awaitable.
boost::asio::awaitable<void> poll_forever(std::function<boost::asio::awaitable<void>()> refresh,
                                          std::chrono::milliseconds period = kPollPeriod);

}  // namespace morvik
