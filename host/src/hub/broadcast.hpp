#pragma once
// The messages of the hub's broadcast channel to the surface sessions: the
// state tick's changes, meters and hashes for one compiled page of one deck
// generation, the front-app follower's page moves, and ready text frames for
// the PC's windows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace morvik {

// Which compiled picture a tick message is for: the deck strip, or the
// served page at an index.
struct PageRef {
    bool deck_strip = true;
    std::size_t index = 0;
    bool operator==(const PageRef&) const = default;
};

// (slot number, value) pairs, built once per page per tick and shared.
using SlotValues = std::shared_ptr<const std::vector<std::pair<std::uint16_t, Json>>>;

struct BroadcastChanges {
    std::uint64_t deck_generation = 0;
    PageRef page_ref;
    std::uint64_t seq = 0;
    SlotValues values;
    // The patch text for sessions that touch no fader, made once by the
    // tick (none: each session builds its own).
    std::shared_ptr<const std::string> text;
};

struct BroadcastMeters {
    std::uint64_t deck_generation = 0;
    PageRef page_ref;
    std::uint64_t meter_seq = 0;
    SlotValues values;
};

struct BroadcastHash {
    std::uint64_t deck_generation = 0;
    PageRef page_ref;
    std::uint64_t seq = 0;
    std::uint32_t slot_hash = 0;
};

// An app with its own page came to the front.
struct FollowPage {
    std::uint64_t follow = 0;
    std::shared_ptr<const std::string> page_id;
};

// That app left the front.
struct FollowLeave {
    std::uint64_t follow = 0;
    bool go_back = true;
};

// One ready text frame for every session that is not a phone's.
struct WindowText {
    std::shared_ptr<const std::string> text;
};

using StateBroadcast =
    std::variant<BroadcastChanges, BroadcastMeters, BroadcastHash, FollowPage, FollowLeave, WindowText>;

// The channel keeps the last 256 messages.
inline constexpr std::size_t kStateBroadcastSlots = 256;

class Signal;
template <class T>
class BroadcastSender;

// A receiver of the channel that takes the tick's messages when its worker
// context is handed them, rather than being woken for them.
class TickMember {
public:
    // On the member's context: take what came (or be woken for it).
    virtual void tick_messages() = 0;

protected:
    ~TickMember() = default;
};

// The tick's wake of the surface sessions: each worker context that has
// members gets one post per tick that runs all of them there, in place of a
// wake per session taking the channel's lock from eight threads at once.
// Every other receiver (a session on a strand, the LAN's) is woken as before.
class TickFanOut : public std::enable_shared_from_this<TickFanOut> {
public:
    // Joins or leaves on worker context `context`; `signal` is the one the
    // member subscribed with, left alone by the tick's wake.
    void join(std::size_t context, TickMember* member, const Signal* signal);
    void leave(std::size_t context, TickMember* member);

    // After the tick's messages went on `ring`.
    void wake(const BroadcastSender<StateBroadcast>& ring);

private:
    struct Joined {
        TickMember* member;
        const Signal* signal;
    };
    struct Context {
        std::mutex mu;
        std::vector<Joined> members;
    };
    Context& context(std::size_t i);
    void run(std::size_t i);

    std::mutex mu_;  // guards the list of contexts, which only grows
    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<const Signal*> skip_;  // reused by `wake`, on the tick's thread
};

}  // namespace morvik
