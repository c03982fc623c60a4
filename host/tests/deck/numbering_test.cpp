/*
 * Checks how the output numbers stored in a deck move when its "hw_outputs" count changes. The
 * tests start with the rule for a single number, go on to names such as "mixer.out.3.muted" inside
 * text and to a walk over a JSON document, and end with whole decks, so a break in the first rule
 * shows up in the later tests too.
 */
#include <gtest/gtest.h>

#include <string>

#include "deck/deck.hpp"
#include "deck/numbering.hpp"
#include "support/json_text.hpp"

using namespace morvik;

namespace {

// A deck whose one tile sends output `out` and whose feedback reads it.
Deck deck_with(std::string_view hw_outputs, uint64_t out) {
    // `hw_outputs` is pasted in as raw JSON, so it must be empty or a whole member with its
    // trailing comma.
    std::string doc = R"({"schema":2,)" + std::string(hw_outputs) + R"("pages":[{"page_id":"p",
        "settings":{"hide_outputs":[0,4,9,"x"]},
        "tiles":[{"id":"t","kind":"button",
            "feedback":[{"when":"mixer.out.)" + std::to_string(out) + R"(.muted","set":{}}],
            "triggers":{"down":[{"action":"morvik.mixer.set_out_volume","settings":{"out":)" +
                      std::to_string(out) + R"(,"pos":1}},
                                 {"action":"mixer.set_volume","settings":{"out":)" + std::to_string(out) +
                      R"(,"ch":0,"pos":1}}]}}]}]})";
    auto d = deck_read(J(doc));
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    // EXPECT_TRUE lets the function go on after a failed read, so the result is tested again
    // before it is dereferenced.
    return d ? *d : Deck{};
}

uint64_t moved_out(const Deck& d) {
    return d.pages.at(0).tiles.at(0).triggers.at("down").at(0).settings.at("out").get<uint64_t>();
}

}  // namespace

TEST(Renumber, NumberRule) {
    struct Case {
        uint32_t o, w;
        std::vector<uint64_t> from, to;
    };
    // Numbers below both counts stay. The six numbers from the old count on shift by the
    // difference, and the rest become 99. From 4 to 2, 4 gives 2 and 9 gives 7, while 2 and 3 have
    // no place left and 10 is past the six.
    const Case cases[] = {
        {3, 4, {0, 2, 3, 8, 9, 40}, {0, 2, 4, 9, 99, 99}},
        {4, 2, {0, 1, 2, 3, 4, 9, 10}, {0, 1, 99, 99, 2, 7, 99}},
        {5, 3, {5, 10, 11}, {3, 8, 99}},
    };
    for (const auto& c : cases)
        for (size_t i = 0; i < c.from.size(); ++i)
            EXPECT_EQ(renumber_output(c.from[i], c.o, c.w), c.to[i]) << c.o << "->" << c.w << " " << c.from[i];
}

TEST(Renumber, Texts) {
    struct Case {
        const char* text;
        uint32_t o, w;
        const char* want;  // nullptr: unchanged
    };
    // In a route only the second number is an output. A text whose numbers all keep their value
    // gives no result, so "02" alone stays; once another number changes, "02" is written out as
    // "2".
    const Case cases[] = {
        {"mixer.out.5.muted && mixer.route.2.6.on", 3, 2, "mixer.out.4.muted && mixer.route.2.5.on"},
        {"mixer.out.02.volume", 3, 4, nullptr},
        {"mixer.out.02.volume mixer.out.3.volume", 3, 4, "mixer.out.2.volume mixer.out.4.volume"},
        {"mixer.out.3", 3, 4, nullptr},  // no part after the number
        {"xmixer.out.3.muted", 3, 4, "xmixer.out.4.muted"},
        {"mixer.route.x.3.on mixer.route.1.3.on", 3, 4, "mixer.route.x.3.on mixer.route.1.4.on"},
        {"mixer.route.1.99999999999999999999.on", 3, 4, nullptr},
        {"{mixer.out.9.name}", 3, 4, "{mixer.out.99.name}"},
        {"mixer.ch.3.muted", 3, 4, nullptr},
        {"mixer.out.1.muted", 3, 4, nullptr},  // nothing changes value
    };
    for (const auto& c : cases) {
        auto got = renumber_text(c.text, c.o, c.w);
        if (!c.want) {
            EXPECT_FALSE(got) << c.text << " -> " << got.value_or("");
        }
        else EXPECT_EQ(got.value_or("<unchanged>"), c.want) << c.text;
    }
}

TEST(Renumber, DocumentWalk) {
    Json doc = J(R"({
        "a":{"action":"morvik.mixer.set_out_volume","settings":{"out":3}},
        "b":{"action":"mixer.toggle_route","settings":{"out":8,"ch":1}},
        "c":{"action":"mixer.set_volume","settings":{"out":3}},
        "d":{"action":"mixer.set_out_mute","settings":{"out":3.0}},
        "e":[{"hide_outputs":[0,4,9,"x",-1]}],
        "f":["mixer.out.3.volume", 3, true, null],
        "g":{"action":"mixer.set_out_mute","settings":{"out":"3"}}})");
    renumber_outputs(doc, 3, 5);
    EXPECT_EQ(doc.at("a").at("settings").at("out"), 5);
    EXPECT_EQ(doc.at("b").at("settings").at("out"), 10);
    EXPECT_EQ(doc.at("b").at("settings").at("ch"), 1);
    EXPECT_EQ(doc.at("c").at("settings").at("out"), 3);  // not an output verb
    EXPECT_TRUE(doc.at("d").at("settings").at("out").is_number_float());
    // 4 becomes 6. 9 is 3 + 6, past the numbers that shift, so it is dropped, as are "x" and -1.
    EXPECT_EQ(doc.at("e").at(0).at("hide_outputs"), J("[0,6]"));
    EXPECT_EQ(doc.at("f"), J(R"(["mixer.out.5.volume", 3, true, null])"));
    EXPECT_EQ(doc.at("g").at("settings").at("out"), "3");

    Json hide = J(R"({"hide_outputs":[0,4,9,"x"]})");
    renumber_outputs(hide, 3, 2);
    EXPECT_EQ(hide.at("hide_outputs"), J("[0,3]"));
}

TEST(Renumber, WholeDecks) {
    // No "hw_outputs": written for 3; moved to 4.
    Deck d = deck_renumber_outputs(deck_with("", 3), 4);
    EXPECT_EQ(moved_out(d), 4u);
    EXPECT_EQ(d.extra.at("hw_outputs"), 4);
    EXPECT_EQ(d.pages[0].tiles[0].feedback[0].when, "mixer.out.4.muted");
    EXPECT_EQ(d.pages[0].tiles[0].triggers.at("down").at(1).settings.at("out"), 3);  // mixer.set_volume: left alone
    EXPECT_EQ(d.pages[0].settings.at("hide_outputs"), J("[0,5]"));

    // 5 moved to 3: the member goes.
    Deck back = deck_renumber_outputs(deck_with(R"("hw_outputs":5,)", 10), 3);
    EXPECT_EQ(moved_out(back), 8u);
    // A deck without the member is read as having 3, so a move to 3 needs no member.
    EXPECT_FALSE(back.extra.contains("hw_outputs"));

    // Counts that are not 1 to 6 read as 3; moving to the same count is a no-op.
    for (auto odd : {R"("hw_outputs":0,)", R"("hw_outputs":7,)", R"("hw_outputs":2.5,)", R"("hw_outputs":"4",)"}) {
        Deck same = deck_with(odd, 9);
        Deck r = deck_renumber_outputs(same, 3);
        // Equality also covers the odd member and the "x" in "hide_outputs", which a real move
        // would drop.
        EXPECT_EQ(r, same) << odd;
        // 9 gives 99 only if the count was read as 3: with 7 it would give 9 - 7 + 4 = 6.
        EXPECT_EQ(moved_out(deck_renumber_outputs(same, 4)), 99u) << odd;
    }
}
