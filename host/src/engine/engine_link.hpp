#pragma once
// The host's one connection to the Morvik audio engine: a long-lived task
// that connects (with a doubling back-off), asks for the engine's full state,
// hands every engine message to the state mirror, writes the commands put on
// its channel, and fills the answer slots of persona requests.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "core/async.hpp"
#include "engine/engine_protocol.hpp"
#include "core/error.hpp"
#include "state/state.hpp"

namespace morvik {

// The sending end of the bounded command channel; any number of copies.
using EngineCommandSender = ChannelSender<EngineCommand>;
inline constexpr std::size_t kEngineCommandCapacity = 64;

// A map from a request id to one end of its answer slot, behind its own
// lock, taken only to insert or remove one entry. Engine persona requests are
// keyed by text; integrations whose requests are numbered use a number.
template <class V, class K = std::string>
class RequestMap {
public:
    // Enters `v` under `id`; an entry already there is dropped.
    void insert(const K& id, V v) {
        std::optional<V> old;
        {
            std::lock_guard lk(mu_);
            auto [it, fresh] = map_.try_emplace(id, std::move(v));
            if (!fresh) {
                old.emplace(std::move(it->second));
                it->second = std::move(v);
            }
        }
    }
    // Removes and returns the entry under `id`.
    template <class Q>
    std::optional<V> take(const Q& id) {
        std::lock_guard lk(mu_);
        auto it = map_.find(id);
        if (it == map_.end()) return std::nullopt;
        std::optional<V> v(std::move(it->second));
        map_.erase(it);
        return v;
    }
    template <class Q>
    bool contains(const Q& id) {
        std::lock_guard lk(mu_);
        return map_.find(id) != map_.end();
    }
    std::size_t size() {
        std::lock_guard lk(mu_);
        return map_.size();
    }
    // Removes every entry; they are dropped after the lock is released.
    void clear() {
        std::map<K, V, std::less<>> gone;
        {
            std::lock_guard lk(mu_);
            gone.swap(map_);
        }
    }

private:
    std::mutex mu_;
    std::map<K, V, std::less<>> map_;
};

// When the state's changes are next taken: the state tick's next beat, or
// none while the tick sleeps until a change. A steady stream of engine
// messages is read once shortly before that beat instead of once a segment:
// nothing read earlier would reach a surface sooner.
class StateTakeSchedule {
public:
    using Clock = std::chrono::steady_clock;
    void planned(Clock::time_point at) { at_.store(at.time_since_epoch().count(), std::memory_order_relaxed); }
    void none() { at_.store(0, std::memory_order_relaxed); }
    std::optional<Clock::time_point> next() const {
        const Clock::rep at = at_.load(std::memory_order_relaxed);
        if (at == 0) return std::nullopt;
        return Clock::time_point(Clock::duration(at));
    }

private:
    std::atomic<Clock::rep> at_{0};
};

// How the link reads a steady stream (see `StateTakeSchedule`): once
// messages come less than `kEngineQuickGap` apart (`kEngineQuickRun` in a
// row) and the socket is empty, the reader stops until `kEngineReadAhead`
// before the next take, with the socket's low mark raised so arriving
// segments wake nobody, then reads all that came. It reads at once while
// a persona request waits for its answer, shortly after a command went out,
// while no take is planned, and after a quiet spell.
inline constexpr std::chrono::milliseconds kEngineQuickGap{2};
inline constexpr int kEngineQuickRun = 3;
inline constexpr std::chrono::milliseconds kEngineReadAhead{2};
// After a command goes out the reader reads at once for this long.
inline constexpr std::chrono::milliseconds kEngineAnswerWindow{50};

// Request id to the filling end of its answer slot; the link fills it when
// the engine's "persona_request_result" comes.
using PendingEngineRequests = std::shared_ptr<RequestMap<AnswerSender<Json>>>;

// The link's delays; tests make them short.
struct EngineLinkTimings {
    std::chrono::milliseconds backoff_start{500};
    std::chrono::milliseconds backoff_max{5000};
    std::chrono::milliseconds snapshot_wait{3000};
};

// Makes the channel (64 commands) and the empty pending map, starts the link
// task on `ex` and returns at once. The task ends when every sender is gone.
// With `takes`, a steady stream is read in batches before each take.
std::pair<EngineCommandSender, PendingEngineRequests> engine_link_spawn(asio::any_io_executor ex,
                                                                         std::string address, StateHandle state,
                                                                         bool dry_run,
                                                                         EngineLinkTimings timings = {},
                                                                         std::shared_ptr<const StateTakeSchedule> takes = nullptr);

// The error of a send that failed because the link task has ended; frees the
// command the failed send handed back.
Error ctx_engine_lost(EngineCommand unsent);

}  // namespace morvik
