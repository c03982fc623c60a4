#pragma once
// What the simulator readers share: a copy of a game's named shared memory,
// the reset of a game's keys when it stops, little-endian field reads that
// never leave the copy, the number forms their keys use, and the poll loop
// of the two shared-memory games.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "platform/shared_memory.hpp"
#include "state/state.hpp"

namespace morvik {

struct IntegrationHub;

using SimBytes = std::vector<unsigned char>;
// One reading: keys and values in publishing order.
using SimPairs = std::vector<std::pair<std::string, Json>>;

// The shared-memory games are read four times a second.
inline constexpr std::chrono::milliseconds kSimMemoryPass{250};

// The first bytes of a named shared memory, at most `max`; none when it is
// missing, unmappable or empty. Blocking.
std::optional<SimBytes> shm_read(std::string_view name, uint64_t max);

// A game went away: every key under `prefix` that holds a boolean becomes
// false, every other one null, and `presence` false. Keys stay in the tree.
// The caller holds the tree's lock.
void sim_keys_reset(StateTree& t, std::string_view prefix, std::string_view presence);

// Publishes a reading in order under one hold of the lock.
void sim_publish(SharedState& state, const SimPairs& pairs);

// Fields of a copy, little-endian. Each answers none when the field does not
// lie wholly inside the bytes; offsets are checked in 64 bits.
std::optional<int32_t> sim_i32(std::span<const unsigned char> bytes, uint64_t at);
std::optional<float> sim_f32(std::span<const unsigned char> bytes, uint64_t at);
std::optional<double> sim_f64(std::span<const unsigned char> bytes, uint64_t at);

// round(x × 10) / 10, halves away from zero, as a JSON float; null when not
// finite.
Json sim_tenths(double x);
// Truncation toward zero into 64 bits: not a number gives 0, beyond the range
// the largest or smallest value.
int64_t sim_trunc(double x);
// n + 1 without overflow: the largest value stays the largest.
uint64_t sim_plus_one(uint64_t n);

// The loop of the shared-memory games: each pass, while the deck mentions
// `prefix`, `read` runs on a blocking thread (a lost job is no reading); a
// reading is published, and the first pass without one after start or after
// a reading resets the keys. Then it sleeps `pass`. Never returns.
boost::asio::awaitable<void> sim_memory_task(std::shared_ptr<IntegrationHub> hub, std::string prefix,
                                             std::string presence, std::function<std::optional<SimPairs>()> read,
                                             std::chrono::steady_clock::duration pass);

}  // namespace morvik
