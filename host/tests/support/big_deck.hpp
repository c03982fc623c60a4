#pragma once
// A big deck for benchmarks: `tiles` buttons on pages of 32, each with a
// label of a state key, a feedback rule and two actions; or one tile whose
// label is `label_bytes` long.
#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace morvik::test {

inline nlohmann::json big_deck(int tiles, std::size_t label_bytes = 0) {
    using nlohmann::json;
    json pages = json::array();
    const int per_page = 32;
    for (int p = 0; p * per_page < tiles; ++p) {
        json list = json::array();
        for (int t = p * per_page; t < std::min(tiles, (p + 1) * per_page); ++t) {
            const int ch = t % 7;
            std::string label = label_bytes ? std::string(label_bytes, 'x')
                                            : fmt::format("Ch {} {{mixer.ch.{}.volume_db}}", ch, ch);
            list.push_back(json{
                {"id", fmt::format("t{}", t)},
                {"kind", "button"},
                {"style", {{"label", std::move(label)}, {"tint", "#3DE0A0"}}},
                {"feedback", json::array({json{{"when", fmt::format("mixer.ch.{}.muted", ch)}, {"set", {{"lit", true}}}}})},
                {"triggers",
                 {{"down", json::array({json{{"action", "morvik.mixer.toggle_mute"}, {"settings", {{"ch", ch}}}},
                                        json{{"action", "var.add"}, {"settings", {{"name", "n"}, {"by", 1}}}}})}}}});
        }
        pages.push_back(json{{"page_id", fmt::format("page_{}", p)},
                             {"name", fmt::format("Page {}", p)},
                             {"kind", "custom"},
                             {"tiles", std::move(list)}});
    }
    return json{{"schema", 2}, {"deck_id", "dk_bench"}, {"name", "Big"}, {"pages", std::move(pages)}};
}

}  // namespace morvik::test
