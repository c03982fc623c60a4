/*
 * Turns one JSON request into one JSON reply by looking up its "t" in a map joined from the tables
 * of the modules. The map is built on the first lookup and only read after that, so lookups share
 * it without a lock. A found branch then runs in one of three ways: inline, on the blocking pool,
 * or as a coroutine that is awaited. The small readers at the end give branches a default instead
 * of an error when a member is absent or has the wrong type.
 */
#include "bench/dispatch.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "bench/deck_requests.hpp"
#include "bench/device_setup.hpp"
#include "bench/export_requests.hpp"
#include "bench/integration_setup.hpp"
#include "bench/library_request.hpp"
#include "bench/light_requests.hpp"
#include "bench/pairing.hpp"
#include "bench/state_requests.hpp"
#include "bench/tries.hpp"
#include "bench/twitch_requests.hpp"
#include "bench/web_calendar_requests.hpp"
#include "core/blocking.hpp"
#include "core/memory.hpp"
#include "core/vault.hpp"
#include "deck/deck.hpp"
#include "hub/hub.hpp"
#include "pc/system.hpp"
#include "surface/session.hpp"

namespace morvik {

namespace {

// Every module's table, joined once. A module whose requests join the
// dispatcher adds its table to this list.
std::vector<std::span<const BenchBranch>> branch_tables() {
    return {state_request_branches(), deck_request_branches(), try_branches(), pairing_branches(),
            library_request_branches(), export_request_branches(), integration_setup_branches(),
            device_setup_branches(), web_calendar_branches(), twitch_request_branches(),
            light_request_branches()};
}

const std::map<std::string_view, BenchBranch>& branch_map() {
    static const std::map<std::string_view, BenchBranch> map = [] {
        std::map<std::string_view, BenchBranch> m;
        for (std::span<const BenchBranch> table : branch_tables())
            for (const BenchBranch& b : table) m.emplace(b.type, b);
        return m;
    }();
    return map;
}

}  // namespace

std::span<const std::string_view> bench_request_types() { return pc_only_request_types(); }

const BenchBranch* bench_branch_find(std::string_view type) {
    const auto& map = branch_map();
    auto it = map.find(type);
    // The pointer leads into the static map, which never changes once built, so callers may keep
    // it.
    return it == map.end() ? nullptr : &it->second;
}

Json error_reply(std::string_view text) { return Json{{"t", "error"}, {"error", text}}; }
Json error_reply(const Error& e) { return error_reply(error_chain_text(e)); }

Json unknown_type_reply(const Json& request) {
    const std::string* type = request.is_object() ? json_member_str(request, "t") : nullptr;
    std::string shown = type ? fmt::format("Some({})", debug_quote(*type)) : std::string("None");
    return error_reply(fmt::format("unknown message type {} (this host speaks: ping, state_get, act, press, "
                                   "deck_get, deck_put, bench_library, show_set, show_send, bench_try, "
                                   "pair_begin, pair_decide, pair_list, pair_waiting)",
                                   shown));
}

boost::asio::awaitable<Json> request_dispatch(std::shared_ptr<IntegrationHub> hub, Json request) {
    const std::string* type = request.is_object() ? json_member_str(request, "t") : nullptr;
    const BenchBranch* branch = type ? bench_branch_find(*type) : nullptr;
    // A type without a branch in this build is answered as unknown, never
    // as done.
    if (!branch || !hub) co_return unknown_type_reply(request);
    // `now` is preferred over `takes`. An entry with neither must set `waits`, which is called
    // below without a null check.
    if (branch->now || branch->takes) {
        std::shared_ptr<BlockingPool> pool = branch->blocking && hub->pc ? hub->pc->pool : nullptr;
        // Without a pool, even a branch marked `blocking` runs right here, on the caller's thread.
        if (!pool) co_return branch->now ? branch->now(*hub, request) : branch->takes(*hub, std::move(request));
        const BenchBranch b = *branch;
        // The closure owns the request and a share of the hub, so both last until the pool has run
        // it; `mutable` lets `takes` move the request out.
        auto on_pool = pool->run([b, hub, request = std::move(request)]() mutable {
            Json reply = b.now ? b.now(*hub, request) : b.takes(*hub, std::move(request));
            // A deck sent in and compiled leaves much freed behind.
            if (b.type == "deck_put") {
                // The reply is already built, so the request is emptied first and its memory can
                // be given back too.
                request = Json();
                memory_return_freed();
            }
            return reply;
        });
        Json reply = co_await std::move(on_pool);
        co_return reply;
    }
    // `blocking` is not looked at for a waiting branch.
    boost::asio::awaitable<Json> waiting = branch->waits(std::move(hub), std::move(request));
    Json reply = co_await std::move(waiting);
    co_return reply;
}

}  // namespace morvik

namespace morvik::bench {

std::string json_str(const Json& request, std::string_view name) {
    const std::string* s = request.is_object() ? json_member_str(request, name) : nullptr;
    return s ? *s : std::string();
}

std::optional<std::string> json_str_opt(const Json& request, std::string_view name) {
    const std::string* s = request.is_object() ? json_member_str(request, name) : nullptr;
    if (!s) return std::nullopt;
    return *s;
}

bool json_flag(const Json& request, std::string_view name) {
    const Json* v = request.is_object() ? json_member(request, name) : nullptr;
    // The type is checked before the value is read: 1 or "true" counts as false.
    return v && v->is_boolean() && v->get<bool>();
}

}  // namespace morvik::bench
