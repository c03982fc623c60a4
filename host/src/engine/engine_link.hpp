#pragma once
// The host's one connection to the Morvik audio engine: a long-lived task
// that connects (with a doubling back-off), asks for the engine's full state,
// hands every engine message to the state mirror, writes the commands put on
// its channel, and fills the answer slots of persona requests.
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
std::pair<EngineCommandSender, PendingEngineRequests> engine_link_spawn(asio::any_io_executor ex,
                                                                         std::string address, StateHandle state,
                                                                         bool dry_run,
                                                                         EngineLinkTimings timings = {});

// The error of a send that failed because the link task has ended; frees the
// command the failed send handed back.
Error ctx_engine_lost(EngineCommand unsent);

}  // namespace morvik
