/*
 * Runs one poll of Mix It Up, awaiting the version probe, the commands and the counters in turn.
 * Without settings, an acceptable version answer or a command list, the poll ends early. Counters
 * are optional: failing to fetch them doesn't end the poll. The lists are published in one go at
 * the end, after the last request, so no half-read poll reaches the state.
 */
#include "integrations/mixitup/client.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "core/text.hpp"
#include "integrations/common/http_call.hpp"
#include "integrations/common/polled.hpp"
#include "integrations/mixitup/keys.hpp"

namespace morvik {

namespace {

constexpr std::size_t kListMost = 500;

// The reader returns an optional, and items it turns down don't count towards the limit. A null
// pointer or a value that isn't an array gives an empty list.
template <class Reader>
auto first_items(const Json* array, Reader read) {
    using T = typename decltype(read(Json()))::value_type;
    std::vector<T> out;
    if (!array || !array->is_array()) return out;
    for (const Json& item : *array) {
        if (out.size() == kListMost) break;
        if (auto r = read(item)) out.push_back(std::move(*r));
    }
    return out;
}

// The settings are held by reference across the suspension, so the caller must keep them alive
// until the answer is in; the poll's own copy does that.
boost::asio::awaitable<HttpResult<LanJsonAnswer>> mixitup_get(const mixitup::Settings& s, std::string path) {
    auto op = http_call_send(s.host, s.port, HttpCall{"GET", std::move(path), std::nullopt});
    co_return co_await std::move(op);
}

// Publishing no lists also clears the ones kept in the handle, so a later poll has no earlier
// counters to fall back on.
void failed(MixitupHandle& h, std::string_view status) {
    h.status.set(status);
    mixitup_publish(h, std::nullopt);
}

}  // namespace

std::vector<MixitupCommand> mixitup_commands_read(const Json& answer) {
    std::vector<MixitupCommand> out = first_items(json_member(answer, "Commands"), mixitup_command_read);
    std::vector<std::tuple<std::string, std::string, MixitupCommand>> keyed;
    keyed.reserve(out.size());
    // The lower-case keys are made once per command, not in every comparison. The move is only a
    // cast here: the command is emptied inside emplace_back, after both keys have been made from
    // it.
    for (MixitupCommand& c : out) keyed.emplace_back(unicode_lower(c.Type), unicode_lower(c.Name), std::move(c));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    out.clear();
    for (auto& k : keyed) out.push_back(std::move(std::get<2>(k)));
    return out;
}

std::vector<MixitupCounter> mixitup_counters_read(const Json& answer) {
    return first_items(json_member(answer, "Counters"), mixitup_counter_read);
}

boost::asio::awaitable<void> mixitup_refresh(std::shared_ptr<MixitupHandle> h) {
    // A copy, so all three requests go to the same host and port even if the settings change
    // meanwhile.
    std::optional<mixitup::Settings> s = h->settings.copy();
    if (!s) {
        failed(*h, h->settings.unset_status(kMixitupNotSetUp));
        co_return;
    }
    auto version_op = mixitup_get(*s, "/api/v2/status/version");
    HttpResult<LanJsonAnswer> version = co_await std::move(version_op);
    if (!version) {
        if (polled_too_big(*h, version.error(), "Mix It Up", "its version", "mixitup.connected")) co_return;
        failed(*h, kMixitupNotAnswering);
        co_return;
    }
    // A 200 alone is not enough: an object or a number as the body means that this is not the
    // expected version answer.
    if (version->status != 200 || !(version->value.is_string() || version->value.is_null())) {
        failed(*h, kMixitupSomethingElse);
        co_return;
    }
    auto commands_op = mixitup_get(*s, fmt::format("/api/v2/commands?skip=0&pageSize={}", kMixitupCommandPage));
    HttpResult<LanJsonAnswer> commands = co_await std::move(commands_op);
    if (!commands && polled_too_big(*h, commands.error(), "Mix It Up", "its commands", "mixitup.connected")) co_return;
    // The member is checked here because the reader gives an empty list for a missing array, and
    // publishing that would look as if every command had been removed.
    const Json* listed = commands && commands->status == 200 ? json_member(commands->value, "Commands") : nullptr;
    if (!listed || !listed->is_array()) {
        failed(*h, kMixitupNoCommands);
        co_return;
    }
    MixitupLists lists;
    lists.commands = mixitup_commands_read(commands->value);
    auto counters_op = mixitup_get(*s, "/api/v2/counters");
    HttpResult<LanJsonAnswer> counters = co_await std::move(counters_op);
    // Declared outside the branches because the status at the end is set from a view of this text.
    std::optional<std::string> too_big;
    if (counters && counters->status == 200) {
        lists.counters = mixitup_counters_read(counters->value);
    } else if (!counters) {
        // Counters that could not be read were not emptied by Mix It Up: the
        // ones shown before stay.
        if (std::optional<MixitupLists> before = h->lists.snapshot()) lists.counters = std::move(before->counters);
        if (counters.error().too_big)
            too_big = http_failed_status("Mix It Up", "its counters", counters.error(), kMixitupConnected);
    }
    // The lists first: whoever reads "connected" finds them there.
    mixitup_publish(*h, std::move(lists));
    h->status.set(too_big ? std::string_view(*too_big) : kMixitupConnected);
}

}  // namespace morvik
