#include <gtest/gtest.h>

#include "lan/waiting_room.hpp"

using namespace morvik;

namespace {

struct Waiter {
    std::string address;
    WaitStage stage;
};

struct RoomCase {
    const char* what;
    WaitingRoomLimits limits;
    std::vector<Waiter> waiting;  // in the order they came
    std::string newcomer;
    int leaver;  // index into `waiting`, -1 for none
};

TEST(WaitingRoom, NewcomerIsTakenInAndTheRightConnectionMakesRoom) {
    using enum WaitStage;
    const std::vector<RoomCase> cases = {
        {"room to spare", {4, 2}, {{"a", silent}, {"b", silent}}, "a", -1},
        {"own share full: its least far first", {8, 2}, {{"a", spoken}, {"b", silent}, {"a", silent}}, "a", 2},
        {"own share full: its oldest of a stage", {8, 2}, {{"a", spoken}, {"a", spoken}}, "a", 0},
        {"room full: the address holding the most", {4, 2}, {{"b", silent}, {"a", silent}, {"a", silent}, {"c", silent}}, "d", 1},
        {"room full, own share full: its own", {4, 2}, {{"a", silent}, {"a", silent}, {"b", greeted}, {"b", spoken}}, "b", 3},
        {"room full, one each: silent before spoken before greeted", {3, 2}, {{"a", greeted}, {"b", silent}, {"c", spoken}}, "d", 1},
        {"room full, one each, all spoken: the oldest", {3, 2}, {{"a", spoken}, {"b", spoken}, {"c", spoken}}, "d", 0},
    };
    for (const auto& c : cases) {
        auto room = std::make_shared<WaitingRoom>(c.limits);
        std::vector<int> dropped;
        std::vector<WaitingRoom::Place> places;
        for (std::size_t i = 0; i < c.waiting.size(); ++i) {
            places.push_back(room->admit(c.waiting[i].address, [&dropped, i] { dropped.push_back(static_cast<int>(i)); }));
            places.back().advance(c.waiting[i].stage);
        }
        ASSERT_TRUE(dropped.empty()) << c.what;
        auto newcomer = room->admit(c.newcomer, [] {});
        if (c.leaver < 0) {
            EXPECT_TRUE(dropped.empty()) << c.what;
            EXPECT_EQ(room->waiting(), c.waiting.size() + 1) << c.what;
        } else {
            EXPECT_EQ(dropped, std::vector<int>{c.leaver}) << c.what;
            EXPECT_EQ(room->waiting(), c.waiting.size()) << c.what;
        }
        EXPECT_LE(room->waiting_from(c.newcomer), c.limits.per_address) << c.what;
    }
}

TEST(WaitingRoom, PlacesComeBackOnceAndOnlyTheirOwn) {
    auto room = std::make_shared<WaitingRoom>(WaitingRoomLimits{2, 2});
    int dropped = 0;
    auto first = room->admit("a", [&] { ++dropped; });
    auto second = room->admit("b", [&] { ++dropped; });
    second.release();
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
    first.advance(WaitStage::greeted);
    first.release();
    EXPECT_EQ(room->waiting(), 2u);
    WaitingRoom::Place moved = std::move(fourth);
    EXPECT_EQ(room->waiting(), 2u);
    moved.release();
    EXPECT_EQ(room->waiting_from("d"), 0u);
    EXPECT_EQ(room->waiting_from("e"), 1u);
}

}  // namespace
