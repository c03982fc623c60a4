#pragma once
// One surface session over an in-process link: the test sends frames and
// reads what the session writes, without a socket.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "hub/hub.hpp"
#include "surface/session.hpp"

namespace morvik {

inline asio::awaitable<bool> session_link_record(std::shared_ptr<ChannelSender<std::string>> out, std::string text) {
    co_return out->try_send(std::move(text));
}

struct SessionLink {
    std::shared_ptr<Signal> wake = std::make_shared<Signal>();
    ChannelSender<WsFrame> to_session;
    ChannelReceiver<WsFrame> session_frames;
    std::shared_ptr<ChannelSender<std::string>> written_tx;
    ChannelReceiver<std::string> written;
    // Set by the session's task, read by the test's: the two may run on two threads.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

    explicit SessionLink(asio::any_io_executor ex) {
        auto [tx, rx] = make_channel<WsFrame>(ex, 64, wake);
        to_session = std::move(tx);
        session_frames = std::move(rx);
        auto [wtx, wrx] = make_unbounded_channel<std::string>(ex);
        written_tx = std::make_shared<ChannelSender<std::string>>(std::move(wtx));
        written = std::move(wrx);
    }
    SurfaceWriter writer() {
        return [out = written_tx](std::string t) { return session_link_record(out, std::move(t)); };
    }
    void send(std::string text, bool is_text = true) {
        EXPECT_TRUE(to_session.try_send(WsFrame{is_text, std::move(text)}));
    }
    // The next frame written within `limit`, or "" when none came.
    asio::awaitable<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
        for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
            std::optional<std::string> got;
            if (written.try_receive(got) == TryReceive::value) co_return *got;
            if (std::chrono::steady_clock::now() >= deadline) co_return "";
            auto sleep_op = async_sleep(std::chrono::milliseconds(2));
            co_await std::move(sleep_op);
        }
    }
};

// Runs a session on the link, subscribed to the hub's broadcast channel now.
inline asio::awaitable<void> run_session(SessionLink* link, SurfaceSessionParams params, SessionServices svc) {
    auto bcast = svc.hub->surface_broadcast.subscribe(link->wake);
    auto surface_session_op = surface_session(std::move(link->session_frames), link->wake, link->writer(), std::move(params),
                                              std::move(svc), std::move(bcast));
    co_await std::move(surface_session_op);
    *link->ended = true;
}

inline asio::awaitable<void> wait_ended(SessionLink& link) {
    for (int i = 0; i < 400 && !*link.ended; ++i) {
        auto pause = async_sleep(std::chrono::milliseconds(5));
        co_await std::move(pause);
    }
    EXPECT_TRUE(*link.ended);
}

// The surface goes; waits for its session to end.
inline asio::awaitable<void> end_session(SessionLink& link) {
    link.to_session.reset();
    auto wait_ended_op = wait_ended(link);
    co_await std::move(wait_ended_op);
}

}  // namespace morvik
