/*
 * Fetches values from web addresses, or times a connection to them, and publishes the results as
 * state keys. `web_values_task` loops over passes; each pass reads the definitions from the deck,
 * picks those that are due and mentioned, and starts a separate task for each. Those tasks share a
 * `WebValuesMemory`, whose mutex covers the start times, the running pairs, the places taken and
 * the map of logs, and whose `settled` signal wakes waiters when a place frees or a fetch ends.
 * `web_value_try` runs one definition on request and returns the outcome without publishing it.
 */
#include "integrations/webvalues/client.hpp"

#include <charconv>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "core/json_path.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "hub/deck_wait.hpp"
#include "hub/hub.hpp"
#include "integrations/webvalues/keys.hpp"
#include "net/tcp_ping.hpp"
#include "net/webjson.hpp"

namespace morvik {

using namespace std::chrono;

namespace {

// The prefix is 3 bytes and the floor 4, so wv_ alone fails and wv_a is the shortest id. The pass
// looks for "web." plus the id in the deck, and a dot inside the id is refused here.
bool id_ok(std::string_view id) {
    if (id.size() < 4 || id.size() > 48 || !id.starts_with("wv_")) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::string trimmed_member(const Json& element, std::string_view name) {
    const std::string* s = json_member_str(element, name);
    return s ? std::string(trim_space(*s)) : std::string();
}

// The transport's text with the address written as `web_address_for_log`
// writes it: the query is where users put their API keys.
std::string error_for_log(const Error& e, std::string_view address) {
    std::string text = error_chain_text(e);
    std::string shown = web_address_for_log(address);
    // An empty address would match at every position and never end the loop. The search goes on
    // behind the inserted text, because that text can still contain the address, as when there was
    // nothing to strip.
    if (!address.empty())
        for (std::size_t at = text.find(address); at != std::string::npos; at = text.find(address, at + shown.size()))
            text.replace(at, address.size(), shown);
    return log_escape(text);
}

Json try_error(std::string_view text) { return Json{{"t", "web_try"}, {"error", text}}; }

}  // namespace

// With a scheme present, keeps scheme, host, port and path, and drops user, password, query and
// fragment: u:p@host:81/a?k=1 behind the scheme becomes host:81/a.
std::string web_address_for_log(std::string_view address) {
    std::size_t sep = address.find("://");
    if (sep == std::string_view::npos) return std::string(address.substr(0, address.find_first_of("?#")));
    std::string_view scheme = address.substr(0, sep);
    std::string_view rest = address.substr(sep + 3);
    std::size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view path;
    if (auth_end != std::string_view::npos && rest[auth_end] == '/') {
        path = rest.substr(auth_end);
        path = path.substr(0, path.find_first_of("?#"));
    }
    return fmt::format("{}://{}{}", scheme, authority, path);
}

bool web_value_url_ok(std::string_view text) {
    if (text.size() > kWebValueUrlMax) return false;
    if (!text.starts_with("https://") && !text.starts_with("http://")) return false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = utf8_next(text, i);
        // Refuses spaces and control characters, including 127 to 159; letters beyond ASCII pass.
        // `utf8_next` moves `i` on, so the loop has no step of its own.
        if (c < 33 || (c >= 127 && c <= 159)) return false;
    }
    return true;
}

// Only a bad id or address rejects an object; its other members fall back or are bounded. An
// `every` of 5 becomes 10, 100000 becomes 86400, and a missing or fractional one becomes 60.
std::optional<WebValue> web_value_read(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    WebValue v;
    v.id = trimmed_member(element, "id");
    v.url = trimmed_member(element, "url");
    v.path = std::string(take_chars(trimmed_member(element, "path"), kWebValuePathMax));
    v.every = 60;
    if (const Json* every = json_member(element, "every"); every && every->is_number_integer()) {
        if (auto n = json_as_uint(*every)) v.every = *n;
    }
    v.every = std::clamp<uint64_t>(v.every, 10, 86'400);
    const std::string* kind = json_member_str(element, "kind");
    v.ping = kind && *kind == "ping";
    if (!id_ok(v.id) || !web_value_url_ok(v.url)) return std::nullopt;
    return v;
}

std::vector<WebValue> web_values_list(const Json& member) {
    std::vector<WebValue> out;
    if (!member.is_array()) return out;
    for (const Json& element : member)
        if (auto v = web_value_read(element)) out.push_back(std::move(*v));
    return out;
}

// The port is the one written in the address, else 443 or 80 by scheme. Brackets go from an IPv6
// host: [::1]:8080 gives ::1 and 8080. Another scheme or a port that can't be read gives nothing.
std::optional<PingTarget> web_value_ping_target(std::string_view address) {
    std::size_t sep = address.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view scheme = address.substr(0, sep);
    uint16_t port = 0;
    if (scheme == "https") port = 443;
    else if (scheme == "http") port = 80;
    else return std::nullopt;
    std::string_view rest = address.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view host;
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (after.starts_with(':')) {
            auto p = port_number(after.substr(1));
            if (!p) return std::nullopt;
            port = *p;
        }
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        auto p = port_number(authority.substr(colon + 1));
        if (!p) return std::nullopt;
        port = *p;
    } else {
        host = authority;
    }
    return PingTarget{std::string(host), port};
}

boost::asio::awaitable<std::optional<uint64_t>> web_value_ping(std::string address) {
    auto target = web_value_ping_target(address);
    if (!target) co_return std::nullopt;
    auto connect_op = tcp_connect_ms(target->host, target->port, kWebValuePingLimit);
    co_return co_await std::move(connect_op);
}

// Reads the run of digits, signs and dots that begins at the first digit or sign of a text, so
// "21.5 °C" gives 21.5; JSON numbers pass if finite. A run that is not one whole number gives
// nothing instead of its first part: "1.2.3" and "12-15" both fail, because `from_chars` stops
// before the end of the run.
std::optional<double> web_value_is_number(const Json& value) {
    if (value.is_number()) {
        double d = value.get<double>();
        if (std::isfinite(d)) return d;
        return std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    std::string_view text = trim_space(value.get_ref<const std::string&>());
    auto number_char = [](char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
    std::size_t start = text.find_first_of("0123456789+-");
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t end = start;
    while (end < text.size() && number_char(text[end])) ++end;
    std::string_view run = text.substr(start, end - start);
    // `from_chars` takes no leading plus, so it is cut here. A second sign must fail, or "+-3"
    // would read as -3.
    if (run.starts_with('+')) {
        run.remove_prefix(1);
        if (run.starts_with('+') || run.starts_with('-')) return std::nullopt;
    }
    if (run.empty()) return std::nullopt;
    double d = 0;
    auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), d, std::chars_format::fixed);
    if (ec != std::errc() || ptr != run.data() + run.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

// The outcome is a web_try object: `value` as text and `num` on success, where `num` is null if
// the value holds no number, or `error` on failure. A ping of 12 ms gives "12 ms" and 12.
boost::asio::awaitable<Json> web_value_try(std::string url, std::string path, std::string kind, TlsConfigSource tls) {
    if (!web_value_url_ok(url)) co_return try_error(kWebTryUrlText);
    if (kind == "ping") {
        auto ping_op = web_value_ping(url);
        auto ms = co_await std::move(ping_op);
        if (!ms) co_return try_error(kWebTryNoAnswerText);
        co_return Json{{"t", "web_try"}, {"value", fmt::format("{} ms", *ms)}, {"num", *ms}};
    }
    WebJsonRequest req{"GET", url, {}, WebBody::none()};
    auto request_op = webjson_request(std::move(req), std::move(tls));
    auto answer = co_await std::move(request_op);
    if (!answer && answer.error().too_big)
        co_return try_error(fmt::format("The address answered with {} Morvik Deck reads in one answer. Choose an "
                                        "address that answers with less.",
                                        oversize_against_limit(*answer.error().too_big)));
    if (!answer) co_return try_error(kWebTryNoAnswerText);
    if (answer->status < 200 || answer->status > 299)
        co_return try_error(fmt::format("The address answered with an error ({}).", answer->status));
    const Json* found = json_path_get(answer->value, path);
    if (found) {
        if (auto text = json_value_text(*found)) {
            auto num = web_value_is_number(*found);
            co_return Json{{"t", "web_try"}, {"value", *text}, {"num", num ? state_number(*num) : Json()}};
        }
    }
    if (!path.empty()) co_return try_error(fmt::format("The answer has nothing at {}.", take_chars(path, 60)));
    co_return try_error("The address answered with a list of values. Say which one in Value at.");
}

boost::asio::awaitable<Json> web_value_try_request(Json request, TlsConfigSource tls) {
    // Missing members come out empty: no address then fails the first check, and no kind means a
    // request rather than a ping.
    auto try_op = web_value_try(trimmed_member(request, "url"), trimmed_member(request, "path"),
                                trimmed_member(request, "kind"), std::move(tls));
    co_return co_await std::move(try_op);
}

namespace {

// The log of an id's fetches (an entry of the map, which stays where it is).
ReaderLog& value_log(WebValuesMemory& m, const std::string& id) {
    std::lock_guard lk(m.mu);
    return m.logs.try_emplace(id, "web", id + ": read again").first->second;
}

std::string fetch_failed_text(const WebValue& v, const HttpFailure& e) {
    if (!e.too_big) return fmt::format("{}: {}", v.id, error_for_log(e, v.url));
    return fmt::format("{}: the answer of {} is {} Morvik Deck reads, so the value shown stays as it was", v.id,
                       log_escape(web_address_for_log(v.url)), oversize_against_limit(*e.too_big));
}

// A place among the `kWebValuesAtOnce` fetches that connect at once, taken
// once free and given back when the fetch ends.
class FetchPlace {
public:
    // Constructing takes nothing; `take` must be awaited. Copying is barred, as two owners would
    // give the same place back twice.
    explicit FetchPlace(std::shared_ptr<WebValuesMemory> memory) : memory_(std::move(memory)) {}
    FetchPlace(const FetchPlace&) = delete;
    FetchPlace& operator=(const FetchPlace&) = delete;
    ~FetchPlace() {
        if (!held_) return;
        {
            std::lock_guard lk(memory_->mu);
            --memory_->at_work;
        }
        memory_->settled.notify_all();
    }
    boost::asio::awaitable<void> take() {
        // A wake is no promise of a place: `settled` also fires when fetches end, and another
        // waiter may be quicker, so the count is tested again. The lock is out of scope before the
        // wait, as a mutex must not be held across a suspension.
        for (;;) {
            {
                std::lock_guard lk(memory_->mu);
                if (memory_->at_work < kWebValuesAtOnce) {
                    ++memory_->at_work;
                    held_ = true;
                    co_return;
                }
            }
            auto wait_op = memory_->settled.wait();
            co_await std::move(wait_op);
        }
    }

private:
    std::shared_ptr<WebValuesMemory> memory_;
    bool held_ = false;
};

// One definition's fetch: its host looked up first, holding no place, so a
// name slow to look up delays no other value; then, in a place, the request
// or the ping within its own time limit, then its keys or its log line.
boost::asio::awaitable<void> web_value_fetch_once(std::shared_ptr<IntegrationHub> hub,
                                                  std::shared_ptr<WebValuesMemory> memory, WebValue v,
                                                  TlsConfigSource tls) {
    const auto began = steady_clock::now();
    std::optional<PingTarget> ping_target;
    std::optional<std::string> host;
    if (v.ping) {
        ping_target = web_value_ping_target(v.url);
        if (ping_target) host = ping_target->host;
    } else {
        host = web_address_host(v.url);
    }
    // Without a host the list stays empty but counts as success: a ping then connects nowhere, and
    // a request goes ahead with no looked-up addresses.
    Result<std::vector<std::string>> addresses = std::vector<std::string>{};
    if (host) {
        auto lookup_op = host_lookup(*host, v.ping ? steady_clock::duration(kWebValuePingLimit) : kWebJsonLimit);
        addresses = co_await std::move(lookup_op);
    }
    // The lookup counts toward a ping's time and its limit; the wait for a
    // place does not.
    const auto looked_up = steady_clock::now() - began;
    FetchPlace place(memory);
    if (v.ping) {
        std::optional<uint64_t> ms;
        // The test against the limit keeps the remaining time above zero. A lookup of 200 ms
        // followed by a connect of 30 ms is published as 230.
        if (ping_target && addresses && looked_up < kWebValuePingLimit) {
            auto place_op = place.take();
            co_await std::move(place_op);
            auto connect_op = tcp_connect_ms(ping_target->host, ping_target->port, kWebValuePingLimit - looked_up,
                                             std::move(*addresses));
            ms = co_await std::move(connect_op);
            if (ms) *ms += uint64_t(duration_cast<milliseconds>(looked_up).count());
        }
        // Published even without a time, unlike a failed request, which leaves its keys alone.
        web_value_publish_ping(*hub->state, v.id, ms);
        co_return;
    }
    ReaderLog& said = value_log(*memory, v.id);
    if (!addresses) {
        said.failed(fmt::format("{}: {}", v.id, error_for_log(addresses.error(), v.url)));
        co_return;
    }
    auto place_op = place.take();
    co_await std::move(place_op);
    WebJsonRequest req{"GET", v.url, {}, WebBody::none(), std::move(*addresses)};
    auto request_op = webjson_request(std::move(req), std::move(tls));
    auto answer = co_await std::move(request_op);
    if (!answer) {
        said.failed(fetch_failed_text(v, answer.error()));
        co_return;
    }
    if (answer->status < 200 || answer->status > 299) {
        said.failed(fmt::format("{}: the address answered {}", v.id, answer->status));
        co_return;
    }
    const Json* found = json_path_get(answer->value, v.path);
    if (!found) {
        said.failed(fmt::format("{}: nothing at \"{}\" in the answer", v.id, log_escape(v.path)));
        co_return;
    }
    // Every failure above has returned by now, so the keys change only on an answer with something
    // at the path.
    said.worked();
    web_value_publish_member(*hub->state, v.id, *found);
}

// The fetch as a task of its own: whatever its end, the pair leaves
// `fetching` and the pass hears of it.
boost::asio::awaitable<void> web_value_fetch(std::shared_ptr<IntegrationHub> hub,
                                             std::shared_ptr<WebValuesMemory> memory, WebValue v, std::string pair,
                                             TlsConfigSource tls) {
    const std::string id = v.id;
    auto fetch_op = web_value_fetch_once(std::move(hub), memory, std::move(v), std::move(tls));
    // An exception that got past here would skip the erase, and later passes would take the pair
    // for one still running.
    try {
        co_await std::move(fetch_op);
    } catch (const std::exception& e) {
        logf("web", "{}: {}", id, log_escape(e.what()));
    }
    {
        std::lock_guard lk(memory->mu);
        memory->fetching.erase(pair);
    }
    memory->settled.notify_all();
}

std::size_t fetching_count(WebValuesMemory& m) {
    std::lock_guard lk(m.mu);
    return m.fetching.size();
}

}  // namespace

boost::asio::awaitable<void> web_values_pass(std::shared_ptr<IntegrationHub> hub,
                                             std::shared_ptr<WebValuesMemory> memory, TlsConfigSource tls,
                                             bool wait_all) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<WebValue> list = web_values_list(deck_member_snapshot(*hub, "web_values"));
    for (WebValue& v : list) {
        // The address is part of the mark, so a value given a new address need not wait out the
        // interval of the old one. A new path alone waits until the value is due.
        std::string pair = v.id + " " + v.url;
        {
            std::lock_guard lk(memory->mu);
            if (memory->fetching.contains(pair)) continue;
            auto it = memory->fetched_at.find(pair);
            // Time runs from the start of the last fetch, in whole seconds: with `every` at 10, a
            // fetch 9.9 seconds ago counts as 9 and is not repeated yet.
            if (it != memory->fetched_at.end() &&
                uint64_t(duration_cast<seconds>(steady_clock::now() - it->second).count()) < v.every)
                continue;
        }
        // Skipped before the time is noted, so a value never fetched yet is due as soon as the
        // deck mentions it.
        if (!deck_mentions(*hub, "web." + v.id)) continue;
        {
            std::lock_guard lk(memory->mu);
            // Noted before the task starts: a second definition with the same id and address later
            // in this list is then skipped.
            memory->fetched_at.insert_or_assign(pair, steady_clock::now());
            memory->fetching.insert(pair);
        }
        boost::asio::co_spawn(ex, web_value_fetch(hub, memory, std::move(v), std::move(pair), tls),
                              boost::asio::detached);
    }
    // Waits for the fetches of earlier passes too, as they share the memory. The count is read
    // again after each wake because a freed place fires the same signal.
    while (wait_all && fetching_count(*memory) > 0) {
        auto wait_op = memory->settled.wait();
        co_await std::move(wait_op);
    }
}

boost::asio::awaitable<void> web_values_task(std::shared_ptr<IntegrationHub> hub, steady_clock::duration pause,
                                             TlsConfigSource tls) {
    // Made once for the whole loop, so start times and logs outlive a change of deck.
    auto memory = std::make_shared<WebValuesMemory>();
    for (;;) {
        // Read before the list: a deck that arrives between the two makes the wait below see a
        // newer generation, where the other order could sleep through it.
        const uint64_t generation = hub->deck_channel->read().deck_generation;
        if (web_values_list(deck_member_snapshot(*hub, "web_values")).empty()) {
            // A deck without web values: nothing to fetch until a new deck.
            auto deck_op = deck_generation_wait(*hub, generation);
            co_await std::move(deck_op);
            continue;
        }
        // Doesn't wait for the fetches, so one slow address holds up neither the pause nor the
        // next pass.
        auto pass_op = web_values_pass(hub, memory, tls, false);
        co_await std::move(pass_op);
        auto sleep_op = async_sleep(pause);
        co_await std::move(sleep_op);
    }
}

}  // namespace morvik
