/*
 * Spreads work over a set of io_contexts and keeps track of threads that must be stopped and
 * joined. One process-wide registry, published through an atomic pointer, holds the contexts and a
 * turn counter; the executor functions load that pointer on each call, so they also work, by a
 * fallback or an empty result, when nothing is installed. Executors are matched to contexts by the
 * address of their execution context. ThreadGroup is separate from the registry: it guards its
 * list with a mutex, joins ended threads when it is next started or counted, and takes no more
 * after its stop.
 */
#include "core/workers.hpp"

#include <pthread.h>

#include "core/thread_group.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include <boost/asio/execution.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace morvik {

namespace asio = boost::asio;

namespace {

struct Registry {
    std::vector<asio::io_context*> contexts;
    std::atomic<std::size_t> next{0};
    // The contexts that serve connections in turn: all of them, or all but
    // the last when that one is kept for peers.
    std::size_t served() const {
        // With 4 contexts this gives 3, so turns fall on 0, 1 and 2; with 2 contexts it gives 2
        // and none is held back.
        return contexts.size() >= kWorkersWithPeerContext ? contexts.size() - 1 : contexts.size();
    }
};

// Set before any thread of the run time starts and cleared after they all
// ended, so readers need no lock; the old registry is kept until the next
// install, in case a straggler still reads it.
std::atomic<Registry*> g_registry{nullptr};
std::unique_ptr<Registry> g_owned;

// `target` matches only the exact wrapped type, so both kinds of strand are asked for by name; a
// strand over another inner executor counts as no strand here.
bool is_strand(const asio::any_io_executor& ex) {
    return ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>();
}

}  // namespace

void workers_install(std::vector<asio::io_context*> contexts) {
    auto r = std::make_unique<Registry>();
    r->contexts = std::move(contexts);
    // The release store makes the filled list visible to readers that load with acquire. It comes
    // before the move below, which frees the previous registry, so the global pointer never refers
    // to a freed one.
    g_registry.store(r.get(), std::memory_order_release);
    g_owned = std::move(r);
}

void workers_clear() { g_registry.store(nullptr, std::memory_order_release); }

std::size_t workers_count() {
    Registry* r = g_registry.load(std::memory_order_acquire);
    return r ? r->contexts.size() : 0;
}

asio::any_io_executor worker_next_or(asio::any_io_executor fallback) {
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (!r || r->contexts.empty()) return fallback;
    // Relaxed order is enough, since the counter only has to hand out distinct turns and publishes
    // no other data. `worker_apart_from` draws on the same counter, so its calls use up turns here
    // too.
    std::size_t i = r->next.fetch_add(1, std::memory_order_relaxed) % r->served();
    return r->contexts[i]->get_executor();
}

asio::any_io_executor worker_for_peers(asio::any_io_executor ex) {
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (r && r->contexts.size() >= kWorkersWithPeerContext) return r->contexts.back()->get_executor();
    return worker_apart_from(std::move(ex));
}

asio::any_io_executor worker_apart_from(asio::any_io_executor ex) {
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (!r || r->contexts.size() < 2 || !ex) return ex;
    // A strand reports the context beneath it, so this comparison also recognises a caller running
    // on a strand.
    asio::execution_context* own = &asio::query(ex, asio::execution::context);
    std::size_t i = r->next.fetch_add(1, std::memory_order_relaxed) % r->contexts.size();
    // Stepping once is enough because at least two contexts exist: with 3 contexts and the caller
    // on 2, a turn of 2 becomes (2 + 1) % 3 = 0.
    if (static_cast<asio::execution_context*>(r->contexts[i]) == own) i = (i + 1) % r->contexts.size();
    return r->contexts[i]->get_executor();
}

std::optional<std::size_t> worker_index(const asio::any_io_executor& ex) {
    // Strands are turned away before the search, as their context would otherwise match a
    // worker's.
    if (!ex || is_strand(ex)) return std::nullopt;
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (!r) return std::nullopt;
    asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
    for (std::size_t i = 0; i < r->contexts.size(); ++i)
        if (static_cast<asio::execution_context*>(r->contexts[i]) == ctx) return i;
    return std::nullopt;
}

std::optional<asio::any_io_executor> worker_executor(std::size_t i) {
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (!r || i >= r->contexts.size()) return std::nullopt;
    return r->contexts[i]->get_executor();
}

asio::any_io_executor serial_executor(asio::any_io_executor ex) {
    // A strand already runs its tasks one at a time, so it is not wrapped in a second one.
    if (is_strand(ex)) return ex;
    if (Registry* r = g_registry.load(std::memory_order_acquire)) {
        asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
        for (asio::io_context* c : r->contexts)
            if (static_cast<asio::execution_context*>(c) == ctx) return ex;
    }
    return asio::make_strand(std::move(ex));
}

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::steady_clock::duration pace) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // Nothing notifies `cv`; only the stop token or the end of `pace` finishes the wait, and the
    // false predicate sends a spurious wake-up back to sleep. A stop requested beforehand returns
    // at once.
    cv.wait_for(lk, stop, pace, [] { return false; });
    return !stop.stop_requested();
}

void ThreadGroup::reap_locked() {
    std::erase_if(threads_, [](Entry& e) {
        // Adopted threads carry no flag, so they stay in the list, and in `size`, until
        // `stop_all`. For the others the flag is set as the last step of the thread, so the join
        // under the lock is brief.
        if (!e.ended || !e.ended->load()) return false;
        e.thread.join();
        return true;
    });
}

bool ThreadGroup::start(const char* name, std::function<void(std::stop_token)> body) {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    reap_locked();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
        threads_.push_back(Entry{std::jthread([name, ended, body = std::move(body)](std::stop_token stop) {
                                     ::pthread_setname_np(::pthread_self(), name);
                                     body(std::move(stop));
                                     ended->store(true);
                                 }),
                                 ended});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void ThreadGroup::adopt(std::jthread thread) {
    if (!thread.joinable()) return;
    {
        std::lock_guard lk(mu_);
        if (!stopped_) {
            threads_.push_back(Entry{std::move(thread), nullptr});
            return;
        }
    }
    // The group has already stopped, so the thread is ended here, outside the lock, and the caller
    // blocks until it is done.
    thread.request_stop();
    thread.join();
}

std::size_t ThreadGroup::size() {
    std::lock_guard lk(mu_);
    reap_locked();
    return threads_.size();
}

void ThreadGroup::stop_all() {
    std::vector<Entry> threads;
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        // Taking the list out lets the joins run without the lock, so a thread that calls `start`
        // or `size` while ending does not deadlock; `start` then returns false.
        threads.swap(threads_);
    }
    // Every thread is asked to stop before the first join, so they wind down together: three that
    // need a second each take about one second, not three. A thread of the group must not call
    // this, as it cannot join itself.
    for (auto& e : threads) e.thread.request_stop();
    for (auto& e : threads) e.thread.join();
}

}  // namespace morvik
