#pragma once
// Room for the LAN port's connections before they have shown who they are:
// those in their handshake, those whose certificate is not paired waiting
// for their first frame, and refusals being closed. None of them has shown a
// paired certificate or a live pairing code, so none may keep out one that
// will: a device on the network (a scanner, a misbehaving app, a neighbour's
// laptop) that opens connections and says nothing must never lock the
// user's phones out.
//
// Connections come in two kinds, each with its own places: those that have
// not yet shown a TLS hello, and those that have (their handshake under way,
// or their certificate shown). A connection is only ever closed to make room
// for one of its own kind that has come as far or further: one that has
// shown a hello is never closed for one that has shown nothing, one that has
// shown a certificate never for one that has only shown a hello. So a
// device's idle connections compete only with the first moments of a phone's,
// and a phone's handshake only with other handshakes.
//
// Nobody is turned away for want of room while the kind has places to spare,
// however many connections one address holds: every phone behind one address
// (a NAT, a host in a virtual machine or a container) gets in together. Once
// a kind is full, the address holding the most of that kind gives up one of
// its connections, the one that has come least far, the oldest of those
// first. A newcomer's own address gives one up only when no other address
// holds more; what one address holds thus never keeps another's phones out,
// and a device's churn falls on itself. Where the address holding the most
// has only connections further along than the newcomer, nothing of it is
// closed and the newcomer's kind holds one more for a while (each stage has
// its deadline).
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
    arrived,      // no whole TLS hello yet (nothing, or part of one)
    hello,        // its TLS hello read: the handshake is under way
    certificate,  // TLS done with a certificate that is not paired
};

struct WaitingRoomLimits {
    std::size_t arrivals = 16;    // connections that have not shown a TLS hello, at once
    std::size_t handshakes = 16;  // connections that have, at once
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
        // Records how far the connection has come (nothing once it has
        // left). Coming into the kind that has shown a hello may make
        // room there, as a newcomer's admission does.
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
    // Takes out the entry that makes room now that `comer` has come into its
    // kind, and hands back its `drop`; nothing while the kind has room.
    std::function<void()> make_room(std::vector<Entry>::iterator comer);

    const WaitingRoomLimits limits_;
    mutable std::mutex mu_;
    std::vector<Entry> entries_;  // in the order they came
    std::uint64_t next_id_ = 1;
};

}  // namespace morvik
