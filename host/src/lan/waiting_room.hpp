#pragma once
// Room for the LAN port's connections before they have shown who they are:
// those in their handshake, those whose certificate is not paired waiting
// for their first frame, and refusals being closed. None of them has shown a
// paired certificate or a live pairing code, so none may keep out one that
// will: a device on the network (a scanner, a misbehaving app, a neighbour's
// laptop) that opens connections and says nothing must never lock the
// user's phones out.
//
// So an address holds only a few places, and a newcomer is never turned
// away for want of room: another connection makes room for it. When the
// newcomer's own address already holds its share, that address gives up one
// of its own; otherwise, when the room is full, the address that holds the
// most gives one up. Of the connections of that address, the one that has
// come least far goes (silent before spoken, spoken before greeted), the
// oldest of those first. A device's churn thus falls on itself, and a phone
// that is the only one of its address, and already talking, is the last
// connection to go.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morvik {

// How far a waiting connection has come.
enum class WaitStage : std::uint8_t {
    silent,   // nothing received yet
    spoken,   // its handshake is under way
    greeted,  // TLS and WebSocket done, its certificate not paired
};

struct WaitingRoomLimits {
    std::size_t places = 16;      // connections waiting at once, from all addresses
    std::size_t per_address = 2;  // of them from one address
};

class WaitingRoom : public std::enable_shared_from_this<WaitingRoom> {
public:
    // One connection's place, given back when released or destroyed.
    class Place {
    public:
        Place() = default;
        Place(Place&& o) noexcept;
        Place& operator=(Place&& o) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { release(); }
        // Records how far the connection has come (nothing once it has left).
        void advance(WaitStage stage);
        // Leaves the room (the connection goes on to its session or ends).
        void release();

    private:
        friend class WaitingRoom;
        Place(std::shared_ptr<WaitingRoom> room, std::uint64_t id) : room_(std::move(room)), id_(id) {}
        std::shared_ptr<WaitingRoom> room_;
        std::uint64_t id_ = 0;
    };

    explicit WaitingRoom(WaitingRoomLimits limits) : limits_(limits) {}

    // Takes in a connection from `address` (any text that names one peer
    // address). When it must make room, the connection that gives up its
    // place leaves the room here and its `drop` is called, after the room's
    // lock is let go; the caller's `drop` is kept until its place is given
    // back or taken. `drop` must not block.
    Place admit(std::string address, std::function<void()> drop);

    // Connections waiting now, in all and from `address`.
    std::size_t waiting() const;
    std::size_t waiting_from(const std::string& address) const;

private:
    struct Entry {
        std::uint64_t id;
        std::string address;
        WaitStage stage;
        std::function<void()> drop;
    };
    void advance(std::uint64_t id, WaitStage stage);
    void leave(std::uint64_t id);
    // The entry that makes room for a newcomer from `address`, or none.
    std::vector<Entry>::iterator pick_leaver(const std::string& address);

    const WaitingRoomLimits limits_;
    mutable std::mutex mu_;
    std::vector<Entry> entries_;  // in the order they came
    std::uint64_t next_id_ = 1;
};

}  // namespace morvik
