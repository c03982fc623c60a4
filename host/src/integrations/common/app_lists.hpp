#pragma once
// Records read from the lists that outside applications answer with (arrays
// of objects written by other programs), and the one way the host walks such
// an array: each item is given to a reader that makes a record of it or
// skips it without a word.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvik {

struct FirebotPreset {
    std::string id;
    std::string name;
    std::vector<std::string> args;
    bool operator==(const FirebotPreset&) const = default;
};

struct FirebotCounter {
    std::string id;
    std::string name;
    double value = 0;
    bool operator==(const FirebotCounter&) const = default;
};

struct FirebotTimer {
    std::string id;
    std::string name;
    bool active = false;
    bool operator==(const FirebotTimer&) const = default;
};

struct FirebotVariable {
    std::string name;
    std::string data;
    bool operator==(const FirebotVariable&) const = default;
};

struct FirebotQueue {
    std::string id;
    std::string name;
    bool paused = false;
    uint64_t length = 0;
    bool operator==(const FirebotQueue&) const = default;
};

struct MixitupCommand {
    std::string ID;  // lower case
    std::string Name;
    std::string Type;
    bool IsEnabled = true;
    bool operator==(const MixitupCommand&) const = default;
};

struct MixitupCounter {
    std::string Name;
    double Amount = 0;
    bool operator==(const MixitupCounter&) const = default;
};

// One array item each; none when the item is not an object or lacks what
// its record needs.
std::optional<FirebotPreset> firebot_preset_read(const Json& item);
std::optional<FirebotCounter> firebot_counter_read(const Json& item);
std::optional<FirebotTimer> firebot_timer_read(const Json& item);
std::optional<FirebotVariable> firebot_variable_read(const Json& item);
std::optional<FirebotQueue> firebot_queue_read(const Json& item);
std::optional<MixitupCommand> mixitup_command_read(const Json& item);
std::optional<MixitupCounter> mixitup_counter_read(const Json& item);

// A Mix It Up command id: 36 characters, "-" at the 9th, 14th, 19th and 24th,
// hexadecimal digits of either case elsewhere.
bool mixitup_command_id_ok(std::string_view s);

// The page size of Mix It Up's command list request.
inline constexpr int kMixitupCommandPage = 500;

// The items of a JSON array, in order, each given to `read`; items it
// refuses are skipped. A value that is not an array has no items.
template <class Reader>
auto list_items(const Json& array, Reader read) {
    using T = typename decltype(read(array))::value_type;
    std::vector<T> out;
    if (!array.is_array()) return out;
    for (const Json& item : array)
        if (auto r = read(item)) out.push_back(std::move(*r));
    return out;
}

// The items of a reply's list member (absent, or not an array: none).
template <class Reader>
auto list_member_items(const Json& reply, std::string_view member, Reader read) {
    const Json* m = json_member(reply, member);
    return list_items(m ? *m : Json(), read);
}

// Each element that is a text.
std::optional<std::string> text_item_read(const Json& item);

}  // namespace morvik
