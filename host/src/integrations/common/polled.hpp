#pragma once
// What the handles of polled applications share (Firebot, Mix It Up, and the
// production apps after them): the settings {host, port}, the status text,
// the lists their last poll read, present exactly while that poll succeeded,
// which is what "connected" means for them; the poll task itself, one refresh
// every period for the whole run; and the Bench's view and save.
//
// Use:
//   struct FirebotHandle : PolledHandle<FirebotLists> { using PolledHandle::PolledHandle; };
//   polled_start(h, path, ex, firebot_refresh);     // once, at start
//   polled_is_connected(*hub.firebot);
//   polled_app_info(*h, kFirebotApp);  polled_app_set(*h, kFirebotApp, url, clear);
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "integrations/common/host_port.hpp"
#include "integrations/common/http_call.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/common/status.hpp"
#include "state/state.hpp"

namespace morvik {

inline constexpr std::chrono::milliseconds kPollPeriod{2000};

template <class Lists>
class PolledLists {
public:
    // Present while the app answers: the last poll read its lists, or found
    // them longer than the host reads (those read before stay).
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

// The polled handles' connected test: the last poll of the handle was answered.
template <class Handle>
bool polled_is_connected(const Handle& h) {
    return h.lists.present();
}

// Runs `refresh` to its end, waits `period`, and again, forever. `refresh`
// is a plain callable that hands back the refresh's awaitable.
boost::asio::awaitable<void> poll_forever(std::function<boost::asio::awaitable<void>()> refresh,
                                          std::chrono::milliseconds period = kPollPeriod);
// `poll_forever` started on `ex`, detached.
void poll_spawn(boost::asio::any_io_executor ex, std::function<boost::asio::awaitable<void>()> refresh,
                std::chrono::milliseconds period = kPollPeriod);

template <class Lists>
struct PolledHandle {
    using ListsType = Lists;
    PolledHandle(StateHandle s, std::string tag, std::string_view not_set_up)
        : state(std::move(s)), status(std::move(tag), std::string(not_set_up)) {}
    StateHandle state;
    SettingsCell<HostPort> settings;
    StatusText status;
    PolledLists<Lists> lists;  // present while the last poll succeeded
};

// A poll whose answer was longer than the host reads: the app is there and
// answering, so it stays connected and presses go on reaching it; what it
// showed before stays (the lists of the last poll that read them, or, with
// none read yet, empty lists and its keys as they are); `status` says what
// was too long with both sizes, and is logged once as long as it holds.
template <class Handle>
void polled_over_limit(Handle& h, std::string_view connected_key, std::string_view status) {
    if (!h.lists.present()) h.lists.set(typename Handle::ListsType{});
    state_publish_locked(*h.state, connected_key, true);
    h.status.set(status);
}

// `polled_over_limit` when `failure` is an answer over the limit, its status
// naming `app` and `what` was asked for ("its inputs"); false for any other
// failure, which the caller words as the app not answering.
template <class Handle>
bool polled_too_big(Handle& h, const HttpFailure& failure, std::string_view app, std::string_view what,
                    std::string_view connected_key) {
    if (!failure.too_big) return false;
    polled_over_limit(h, connected_key, http_failed_status(app, what, failure, {}));
    return true;
}

// Reads the settings file (when given) and starts the poll task, once.
template <class Handle>
void polled_start(const std::shared_ptr<Handle>& h, std::optional<std::filesystem::path> path,
                  boost::asio::any_io_executor ex, boost::asio::awaitable<void> (*refresh)(std::shared_ptr<Handle>),
                  std::chrono::milliseconds period = kPollPeriod) {
    if (!h->settings.start_once_text(std::move(path), host_port_parse)) return;
    poll_spawn(std::move(ex), [h, refresh] { return refresh(h); }, period);
}

// The Bench's "app_get" view.
template <class Handle>
Json polled_app_info(const Handle& h, const HostPortApp& app) {
    std::optional<HostPort> s = h.settings.copy();
    const bool connected = polled_is_connected(h);
    return host_port_view(app, s, connected, h.status.get());
}

// The Bench's "app_set" save.
template <class Handle>
Status polled_app_set(Handle& h, const HostPortApp& app, const std::optional<std::string>& url, bool clear) {
    return host_port_save(h.settings, app, url, clear);
}

}  // namespace morvik
