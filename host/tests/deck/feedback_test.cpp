#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deck/feedback.hpp"
#include "state/state.hpp"

namespace morvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FeedbackResolvers, KindsComeFromTheKeySchema) {
    EXPECT_EQ(feedback_key_kind("obs.connected"), FeedbackKeyKind::Bool);
    EXPECT_EQ(feedback_key_kind("stats.cpu"), FeedbackKeyKind::Number);
    EXPECT_EQ(feedback_key_kind("media.title"), FeedbackKeyKind::Text);
    EXPECT_EQ(feedback_key_kind("mixer.ch.2.peak_db"), FeedbackKeyKind::Number);  // a meter
    EXPECT_EQ(feedback_key_kind("obs.conected"), FeedbackKeyKind::NotAKey);

    std::vector<std::string> keys;
    SlotListResolver list(keys);
    // A meter key compiles; numbers load with LOADF, bools with LOADB.
    auto bytes = expr_compile("mixer.ch.2.peak_db > -6 or obs.connected", list);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ((*bytes)[0], 1);
    EXPECT_EQ(Bytes(bytes->end() - 5, bytes->end()), (Bytes{2, 1, 0, 11, 0}));
    EXPECT_EQ(keys, (std::vector<std::string>{"mixer.ch.2.peak_db", "obs.connected"}));

    EXPECT_EQ(expr_compile("media.title", list).error(),
              "'media.title' holds a string, and v1 feedback has no string operations (LOADS is reserved, "
              "unimplemented). For voice indicators bind to persona.ch.<n>.live instead");
    EXPECT_EQ(expr_compile("obs.conected", list).error(),
              "'obs.conected' is not a state key (see PROTOCOL.md section 2.2) -- a bare word or a misspelled "
              "name here is usually a typo'd operand");
}

TEST(FeedbackResolvers, PageTableSharesOneNumberingAndCheckingRecordsNothing) {
    SlotTable table;
    SlotTableResolver page(table);
    ASSERT_EQ(slot_table_intern(table, "obs.streaming"), 0);  // a watched value met first
    auto a = expr_compile("obs.connected and obs.streaming", page);
    auto b = expr_compile("stats.cpu > 80 or obs.connected", page);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, (Bytes{2, 1, 0, 2, 0, 0, 10, 0}));
    EXPECT_EQ(Bytes(b->begin(), b->begin() + 3), (Bytes{1, 2, 0}));
    EXPECT_EQ(table.keys, (std::vector<std::string>{"obs.streaming", "obs.connected", "stats.cpu"}));
    EXPECT_EQ(table.index.at("stats.cpu"), 2);

    CheckingResolver check;
    auto c = expr_compile("stats.cpu > 80 or obs.connected", check);
    ASSERT_TRUE(c);
    EXPECT_EQ(Bytes(c->begin(), c->begin() + 3), (Bytes{1, 0, 0}));
    EXPECT_EQ(Bytes(c->end() - 5, c->end()), (Bytes{2, 0, 0, 11, 0}));
    EXPECT_FALSE(expr_compile("obs.connected = true", check));
}

// A condition as the step runner evaluates it: compiled with a fresh key
// list and run over the state tree's current values.
bool holds(const StateTree& tree, std::string_view text) {
    std::vector<std::string> keys;
    SlotListResolver resolver(keys);
    auto bytes = expr_compile(text, resolver);
    if (!bytes) return false;
    auto load = [&](std::uint16_t slot) {
        return slot < keys.size() ? feedback_value(state_get(tree, keys[slot])) : FeedbackValue::missing();
    };
    auto r = expr_vm(*bytes, load);
    return r && *r;
}

TEST(FeedbackResolvers, ConditionsOverTheStateTree) {
    StateTree tree = state_new();
    state_set(tree, "obs.connected", true);
    state_set(tree, "stats.cpu", 93);             // an unsigned JSON integer
    state_set(tree, "var.count", Json(-2));       // a signed one
    state_set(tree, "mixer.ch.3.muted", "yes");   // a value of the wrong kind reads as missing
    struct Case { const char* text; bool want; };
    for (Case c : std::vector<Case>{{"obs.connected and stats.cpu > 80", true},
                                    {"stats.cpu >= 93.5", false},
                                    {"var.count < -1", true},
                                    {"mixer.ch.3.muted or obs.connected", true},
                                    {"mixer.ch.3.muted", false},
                                    {"not mixer.ch.3.muted", false},
                                    {"obs.streaming == false", false},
                                    {"not (obs.streaming == true)", false},
                                    {"obs.conected", false}}) {
        EXPECT_EQ(holds(tree, c.text), c.want) << c.text;
    }
    EXPECT_EQ(feedback_value(nullptr), FeedbackValue::missing());
    Json null;
    EXPECT_EQ(feedback_value(&null), FeedbackValue::missing());
    Json f = 2.5;
    EXPECT_EQ(feedback_value(&f), FeedbackValue::of_number(2.5));
}

TEST(FeedbackCompileCache, GivesTheBytesAndTableOfACompileAgainstTheTable) {
    // Texts met by the tiles of two pages, in order: repeats, texts one
    // letter apart, shared keys met in another order, numbers whose bytes
    // look like loads, and texts that do not compile. Each must give what
    // compiling it straight against the page's table gives, table included.
    const std::vector<std::string> texts = {
        "mixer.ch.1.muted and engine.connected",
        "mixer.ch.2.muted and engine.connected",
        "mixer.ch.1.muted and engine.connected",
        "engine.connected or mixer.ch.1.muted",
        "stats.cpu > 1 or stats.cpu < 2.0000002",
        "mixer.ch.1.muted and engine.conected",
        "(obs.streaming",
        "obs.streaming or obs.recording",
        "mixer.ch.2.muted and engine.connected",
    };
    FeedbackCompileCache cache;
    for (int page = 0; page < 2; ++page) {
        SlotTable cached, direct;
        // The second page starts with keys of its own, so the slots differ.
        if (page == 1)
            for (const char* key : {"obs.recording", "tile.a.text"}) {
                slot_table_intern(cached, key);
                slot_table_intern(direct, key);
            }
        for (const std::string& text : texts) {
            SlotTableResolver resolver(direct);
            auto want = expr_compile(text, resolver);
            auto got = cache.compile(text, cached);
            EXPECT_EQ(got, want) << page << " " << text;
            EXPECT_EQ(cached.keys, direct.keys) << page << " " << text;
        }
    }

    // A full table: the text's first key that does not fit is the one named.
    SlotTable full, direct;
    for (std::size_t i = 0; i + 1 < kFeedbackMaxSlots; ++i) {
        slot_table_intern(full, "var.v" + std::to_string(i));
        slot_table_intern(direct, "var.v" + std::to_string(i));
    }
    SlotTableResolver resolver(direct);
    const std::string text = "var.v3 or obs.connected or obs.streaming";
    auto want = expr_compile(text, resolver);
    ASSERT_FALSE(want);
    EXPECT_EQ(cache.compile(text, full), want);
    EXPECT_EQ(cache.compile(text, full), want);  // and again, now known
    EXPECT_EQ(full.keys.size(), direct.keys.size());
}

TEST(FeedbackCompileCache, BytesKeptFromAnEarlierTableAreNeverGivenToATableThatChanged) {
    // Each text keeps the slots it was last given. A page's table is cut back
    // when a tile fails, and the next page starts a new one: whatever the
    // table now holds, the answer must be that of a compile against it.
    const std::string text = "mixer.ch.5.muted and mixer.ch.6.muted or obs.streaming";
    FeedbackCompileCache cache;
    auto same_as_direct = [&](SlotTable& table, const char* step) {
        SlotTable copy = table;
        SlotTableResolver resolver(copy);
        auto want = expr_compile(text, resolver);
        ASSERT_TRUE(want) << step;
        std::string want_text;
        feedback_code_text(want_text, *want);
        auto got = cache.compile_text(text, table);
        ASSERT_TRUE(got) << step;
        EXPECT_EQ(*got, want_text) << step;
        EXPECT_EQ(table.keys, copy.keys) << step;
        EXPECT_EQ(cache.compile(text, table), want) << step;
    };
    auto cut_back = [](SlotTable& table, std::size_t size) {
        for (std::size_t i = size; i < table.keys.size(); ++i) table.index.erase(table.keys[i]);
        table.keys.resize(size);
    };
    SlotTable table;
    same_as_direct(table, "first");
    same_as_direct(table, "again");
    // Cut back whole and refilled in another order: the kept slots point at other keys.
    cut_back(table, 0);
    for (const char* key : {"obs.streaming", "mixer.ch.6.muted", "mixer.ch.5.muted"}) slot_table_intern(table, key);
    same_as_direct(table, "refilled");
    // Cut back in part: the kept slots lie past the end, or one key is gone.
    cut_back(table, 1);
    same_as_direct(table, "cut in part");
    cut_back(table, 2);
    slot_table_intern(table, "engine.connected");
    same_as_direct(table, "one key replaced");
    // Another table that holds the same keys at the same slots gets the same bytes.
    SlotTable other = table;
    same_as_direct(other, "another table");
    SlotTable fresh;
    same_as_direct(fresh, "a fresh table");
}

}  // namespace
}  // namespace morvik
