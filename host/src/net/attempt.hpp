#pragma once
// A network attempt under a time limit: the attempt runs on a strand of its
// own (or on a worker context, whose one thread serves as one); a waiter that
// gives up returns at once and has the attempt's sockets closed on that
// strand, so nothing is left waiting on a silent peer.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/async.hpp"

namespace morvik::net {

// A strand, or any executor whose handlers never run at once.
using Strand = asio::any_io_executor;

class AttemptAbort : public std::enable_shared_from_this<AttemptAbort> {
public:
    explicit AttemptAbort(Strand strand) : strand_(std::move(strand)) {}

    // On the strand: what closes the attempt's open sockets. Runs at once when
    // the waiter has already given up.
    void set_closer(std::function<void()> closer) {
        std::unique_lock lk(mu_);
        closer_ = std::move(closer);
        if (aborted_ && closer_) {
            auto run = closer_;
            lk.unlock();
            run();
        }
    }
    // On the strand, before the objects the closer reaches go.
    void clear() {
        std::lock_guard lk(mu_);
        closer_ = nullptr;
    }
    // From any thread: runs the current closer on the strand.
    void abort() {
        {
            std::lock_guard lk(mu_);
            aborted_ = true;
        }
        asio::post(strand_, [self = shared_from_this()] {
            std::function<void()> run;
            {
                std::lock_guard lk(self->mu_);
                run = self->closer_;
            }
            if (run) run();
        });
    }

private:
    Strand strand_;
    std::mutex mu_;
    bool aborted_ = false;
    std::function<void()> closer_;
};

// Clears the closer when the attempt's frame unwinds.
class CloserScope {
public:
    explicit CloserScope(std::shared_ptr<AttemptAbort> a) : a_(std::move(a)) {}
    ~CloserScope() {
        if (a_) a_->clear();
    }
    CloserScope(const CloserScope&) = delete;
    CloserScope& operator=(const CloserScope&) = delete;
    void set(std::function<void()> closer) {
        if (a_) a_->set_closer(std::move(closer));
    }

private:
    std::shared_ptr<AttemptAbort> a_;
};

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> attempt, AnswerSender<T> out) {
    out.send(co_await std::move(attempt));
}

// Runs `attempt` on `strand`; none when `limit` passed first (the attempt is
// then aborted and its result, when it comes, dropped).
template <class T>
asio::awaitable<std::optional<T>> run_within(Strand strand, std::shared_ptr<AttemptAbort> abort,
                                             std::chrono::steady_clock::duration limit,
                                             asio::awaitable<T> attempt) {
    auto [tx, rx] = make_answer_slot<T>(co_await asio::this_coro::executor);
    asio::co_spawn(strand, deliver<T>(std::move(attempt), std::move(tx)), asio::detached);
    auto wait_op = rx.wait(limit);
    auto got = co_await std::move(wait_op);
    if (got.status == AnswerStatus::answer) co_return std::move(got.value);
    abort->abort();
    co_return std::nullopt;
}

}  // namespace morvik::net
