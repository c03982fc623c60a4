/*
 * Checks which connection a full waiting room drops, and that every place is counted once. A
 * connection is admitted under its address with a callback, receives a Place, and moves that Place
 * through the stages arrived, hello and certificate. When a limit is passed, the room picks who
 * must leave and runs that connection's callback. The first test runs a table of such situations;
 * the second follows single places through release, scope end, eviction and move.
 */
#include <gtest/gtest.h>

#include "lan/waiting_room.hpp"

using namespace morvik;

namespace {

struct Waiter {
    std::string address;
    WaitStage stage;
};

// Both markers are negative so that neither can be mistaken for an index into `waiting`.
constexpr int kNone = -1;
constexpr int kNewcomer = -2;

struct RoomCase {
    const char* what;
    // The first number limits connections still at `arrived`, the second those at `hello` or
    // `certificate` together.
    WaitingRoomLimits limits;
    std::vector<Waiter> waiting;  // in the order they came
    Waiter newcomer;              // admitted, then taken as far as its stage
    int leaver;                   // index into `waiting`, kNone or kNewcomer
};

TEST(WaitingRoom, NewcomerIsTakenInAndTheRightConnectionMakesRoom) {
    using enum WaitStage;
    // The handshake limit can be exceeded. With {8, 2}, two certificates from "a" and a hello from
    // "b", no one may be dropped and all three stay. With {8, 3} and a hello from "b" also
    // waiting, a hello from "c" is the fourth: "a" holds two but has no hello to give up, so "b",
    // holding one like "c", loses index 2.
    const std::vector<RoomCase> cases = {
        {"places to spare: one address holds as many as come", {4, 4}, {{"a", arrived}, {"a", arrived}, {"a", arrived}}, {"a", arrived}, kNone},
        {"phones behind one address all in their handshakes", {16, 16},
         {{"a", hello}, {"a", hello}, {"a", hello}, {"a", hello}, {"a", hello}}, {"a", hello}, kNone},
        {"arrivals full: the address holding the most, its oldest", {4, 4},
         {{"b", arrived}, {"a", arrived}, {"a", arrived}, {"c", arrived}}, {"d", arrived}, 1},
        {"arrivals full, the newcomer's own holds the most: its own oldest", {3, 3},
         {{"b", arrived}, {"a", arrived}, {"a", arrived}}, {"a", arrived}, 1},
        {"arrivals full, one each: the oldest", {3, 3}, {{"a", arrived}, {"b", arrived}, {"c", arrived}}, {"d", arrived}, 0},
        {"a hello or a certificate never makes room for an arrival", {2, 4},
         {{"a", hello}, {"a", certificate}, {"a", arrived}, {"a", arrived}}, {"a", arrived}, 2},
        {"handshakes full: the address holding the most, its hello", {8, 3},
         {{"a", hello}, {"b", hello}, {"a", certificate}}, {"c", hello}, 0},
        {"handshakes full: its least far first", {8, 3},
         {{"a", certificate}, {"b", hello}, {"a", hello}}, {"c", hello}, 2},
        {"handshakes full: a certificate never makes room for a hello", {8, 2},
         {{"a", certificate}, {"a", certificate}}, {"b", hello}, kNone},
        {"handshakes full, the address holding the most has only certificates: one holding as much as the newcomer's",
         {8, 3},
         {{"a", certificate}, {"a", certificate}, {"b", hello}}, {"c", hello}, 2},
        {"handshakes full, the newcomer's own holds the most: its own oldest hello", {8, 2},
         {{"a", hello}, {"b", certificate}}, {"a", hello}, 0},
        {"handshakes full, the newcomer's own holds the most and nothing else may go: itself", {8, 2},
         {{"a", certificate}, {"a", certificate}}, {"a", hello}, kNewcomer},
    };
    for (const auto& c : cases) {
        auto room = std::make_shared<WaitingRoom>(c.limits);
        std::vector<int> dropped;
        // Keeps the places alive until the checks are done, since a destroyed Place gives its
        // place back and would lower the count.
        std::vector<WaitingRoom::Place> places;
        for (std::size_t i = 0; i < c.waiting.size(); ++i) {
            // `i` is captured by value because the callback may run long after this turn of the
            // loop.
            places.push_back(room->admit(c.waiting[i].address, [&dropped, i] { dropped.push_back(static_cast<int>(i)); }));
            places.back().advance(c.waiting[i].stage);
        }
        // A drop during the setup would blur which connection the newcomer pushed out. Only this
        // case is given up, and the rest of the table still runs.
        if (!dropped.empty()) {
            ADD_FAILURE() << c.what << ": room was made before the newcomer came";
            continue;
        }
        auto newcomer = room->admit(c.newcomer.address, [&dropped] { dropped.push_back(kNewcomer); });
        // Admission counts against the arrivals limit only, so in the handshake cases the drop
        // happens here. For a newcomer that stays at `arrived`, this call must change nothing.
        newcomer.advance(c.newcomer.stage);
        if (c.leaver == kNone) {
            EXPECT_TRUE(dropped.empty()) << c.what;
            EXPECT_EQ(room->waiting(), c.waiting.size() + 1) << c.what;
        } else {
            // Comparing the whole list also proves that just one callback ran, and ran once.
            EXPECT_EQ(dropped, std::vector<int>{c.leaver}) << c.what;
            // One came and one left, so the count is unchanged, also when the newcomer itself was
            // the one to go.
            EXPECT_EQ(room->waiting(), c.waiting.size()) << c.what;
        }
    }
}

TEST(WaitingRoom, PlacesComeBackOnceAndOnlyTheirOwn) {
    auto room = std::make_shared<WaitingRoom>(WaitingRoomLimits{2, 2});
    int dropped = 0;
    auto first = room->admit("a", [&] { ++dropped; });
    auto second = room->admit("b", [&] { ++dropped; });
    second.release();
    // A second release does nothing; if it counted again, the room would fall to zero with `first`
    // still in it.
    second.release();
    EXPECT_EQ(room->waiting(), 1u);
    {
        auto third = room->admit("c", [&] { ++dropped; });
        EXPECT_EQ(dropped, 0);  // the released place served
        EXPECT_EQ(room->waiting(), 2u);
    }  // a place goes with its holder
    EXPECT_EQ(room->waiting(), 1u);
    auto fourth = room->admit("d", [&] { ++dropped; });
    auto fifth = room->admit("e", [&] { ++dropped; });  // `first` makes room
    EXPECT_EQ(dropped, 1);
    // The place taken from `first` is not given back twice, nor moved.
    first.advance(WaitStage::certificate);
    first.release();
    EXPECT_EQ(room->waiting(), 2u);
    // A move hands the place over without freeing it, and the release through `moved` then frees
    // the one held for "d", not the one for "e".
    WaitingRoom::Place moved = std::move(fourth);
    EXPECT_EQ(room->waiting(), 2u);
    moved.release();
    EXPECT_EQ(room->waiting_from("d"), 0u);
    EXPECT_EQ(room->waiting_from("e"), 1u);
}

}  // namespace
