/*
 * Turns a button's settings into one OSC datagram. `osc_send_read` holds the rules and builds the
 * typed message; `osc_verb_check` keeps just its error text, while `osc_run_verb` reads the
 * settings again, looks up the host, opens a socket of the target's address family and sends. The
 * hub's table gets `osc_verb_check` and `osc_verb_run`, which repeats the check before it runs.
 * Runs share no state: each has its own socket and packet. Success means the system took the
 * datagram, since UDP doesn't tell whether a program received it.
 */
#include "integrations/osc/verbs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "net/name_lookup.hpp"
#include "net/socket_open.hpp"

namespace morvik {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The view points into `settings`, so it must not outlive them; `osc_send_read` copies what it
// keeps.
std::string_view trimmed_member(const Json& settings, std::string_view key) {
    const std::string* s = json_member_str(settings, key);
    return s ? trim_space(*s) : std::string_view();
}

// Checks length and characters, not form. An empty host passes here, so `osc_send_read` fills in
// its default first; an IPv6 address is refused at its ':'.
bool host_ok(std::string_view host) {
    if (host.size() > 253) return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    return true;
}

bool address_ok(std::string_view a) {
    if (a.empty() || a.size() > 256 || a[0] != '/') return false;
    size_t i = 0;
    while (i < a.size()) {
        char32_t c = utf8_next(a, i);
        if (is_control(c) || is_unicode_space(c)) return false;
        // The `c < 128` test has to come before the cast: U+0123 cut down to a char would be 0x23,
        // '#', and a legal letter would be refused.
        if (c < 128 && std::string_view("#*,?[]{}").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    }
    return true;
}

}  // namespace

std::expected<OscSend, std::string> osc_send_read(const Json& settings) {
    OscSend out;
    out.host = std::string(trimmed_member(settings, "host"));
    // A missing or blank host means this PC.
    if (out.host.empty()) out.host = "127.0.0.1";
    if (!host_ok(out.host)) return std::unexpected("an OSC host is an address like 192.168.1.20 or a name like studio-pc");
    const Json* port = json_member(settings, "port");
    std::optional<uint64_t> p;
    if (port) p = json_as_uint(*port);
    // One phrase covers both a missing port and a value `json_as_uint` gives no number for.
    if (!p) return std::unexpected("set the port it listens on");
    if (*p < 1 || *p > 65535) return std::unexpected("a port is 1 to 65535");
    out.port = static_cast<uint16_t>(*p);
    out.address = std::string(trimmed_member(settings, "address"));
    if (!address_ok(out.address))
        return std::unexpected("an OSC address starts with / and has no spaces, like /track/1/mute");
    // Blank values leave the list empty, and the message goes out without arguments.
    std::string_view values = trimmed_member(settings, "values");
    if (!values.empty()) {
        size_t start = 0;
        // Splits at every comma, with no quoting, so a text holding a comma becomes two values.
        // Empty pieces count: "1,,2" gives three values and "1," gives two, the last parsed from
        // an empty text.
        for (;;) {
            size_t comma = values.find(',', start);
            std::string_view piece = values.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                          : comma - start);
            // Tested before the push, so 16 values pass and a 17th piece is refused. The phrase
            // spells the number out and has to change together with `kOscSendMaxValues`.
            if (out.values.size() == kOscSendMaxValues)
                return std::unexpected("an OSC message from a button carries at most 16 values");
            out.values.push_back(osc_value_parse(trim_space(piece)));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    return out;
}

std::optional<std::string> osc_verb_check(std::string_view id, const Json& settings) {
    if (id != "osc.send") return fmt::format("'{}' is not one of OSC's actions here", id);
    if (auto read = osc_send_read(settings); !read) return read.error();
    return std::nullopt;
}

// Takes the settings by value because the coroutine outlives the caller's expression. It doesn't
// see the verb's id; `osc_verb_run` has checked that.
asio::awaitable<VerbResult> osc_run_verb(Json settings) {
    auto read = osc_send_read(settings);
    if (!read) co_return std::unexpected(error_from_text(read.error()));
    auto ex = co_await asio::this_coro::executor;
    net::LookupAsk ask{read->host, std::to_string(read->port)};
    ask.datagram = true;
    auto resolve = net::name_lookup(std::move(ask));
    net::LookupResult found = co_await std::move(resolve);
    if (!found)
        co_return std::unexpected(
            error_from_text(fmt::format("could not find {}: {}", read->host, found.error().message())));
    if (found->empty()) co_return std::unexpected(error_from_text(fmt::format("could not find {}", read->host)));
    // The first address found is the one used; the others aren't tried if the send fails.
    const udp::endpoint target(found->front().address, found->front().port);
    udp::socket sock(ex);
    boost::system::error_code sec;
    // Port 0 lets the system pick a free local port. The family has to match the target's, or the
    // socket couldn't send to it.
    const udp::endpoint local = target.address().is_v4() ? udp::endpoint(udp::v4(), 0) : udp::endpoint(udp::v6(), 0);
    sec = open_socket(sock, local.protocol());
    // Skipped after a failed open, so `sec` still holds the first error.
    if (!sec) sock.bind(local, sec);
    // The system's text is the verb's, shown as it is.
    if (sec) co_return std::unexpected(error_from_text(sec.message()));
    // `asio::buffer` doesn't copy, so the packet stays a local of the coroutine until the send is
    // done.
    std::vector<uint8_t> packet = osc_encode(read->address, read->values);
    auto send = sock.async_send_to(asio::buffer(packet), target, asio::as_tuple(asio::use_awaitable));
    auto [sent_ec, n] = co_await std::move(send);
    (void)n;
    if (sent_ec) co_return std::unexpected(error_from_text(sent_ec.message()));
    co_return VerbResult{};
}

namespace {

asio::awaitable<VerbResult> osc_verb_run(std::shared_ptr<IntegrationHub>, std::string id, Json settings) {
    if (auto broken = osc_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    auto op = osc_run_verb(std::move(settings));
    co_return co_await std::move(op);
}

}  // namespace

void osc_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = osc_verb_check;
    row.run = osc_verb_run;
    table.add(RouterFamily::Osc, std::move(row));
}

}  // namespace morvik
