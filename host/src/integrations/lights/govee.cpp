/*
 * Talks to Govee lights through one UDP socket that is bound on first use and then kept on the
 * handle. `govee_send` and `govee_status` both get it from `govee_socket`, whose guard keeps other
 * exchanges out until it goes, so an answer isn't read by the wrong one.
 */
#include "integrations/lights/govee.hpp"

#include <algorithm>

namespace morvik {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kReceiveMax = 2048;
constexpr auto kAnswerWindow = std::chrono::milliseconds(800);
}  // namespace

asio::awaitable<GoveeGuard> govee_socket(LightsHandle& h) {
    // The permit comes before the look at `govee_slot`; otherwise two coroutines could both find
    // it empty and bind twice.
    auto take = h.govee_permit.acquire();
    AsyncPermit::Held held = co_await std::move(take);
    GoveeGuard g{std::move(held), nullptr};
    if (!h.govee_slot) {
        const uint16_t port = h.net.copy().govee_listen_port;
        auto first = UdpSocket::bind("0.0.0.0", port);
        Result<UdpSocket> s = co_await std::move(first);
        // When the listening port is taken, any free port will do. If that fails too, the slot
        // stays empty and the next call tries again.
        if (!s) {
            auto second = UdpSocket::bind("0.0.0.0", 0);
            s = co_await std::move(second);
        }
        if (s) h.govee_slot = std::make_shared<GoveeSocket>(GoveeSocket{std::move(*s)});
    }
    if (h.govee_slot) g.socket = &h.govee_slot->socket;
    co_return g;
}

std::string govee_message(std::string_view cmd, Json data) {
    return json_dump(Json{{"msg", {{"cmd", cmd}, {"data", std::move(data)}}}});
}

asio::awaitable<Status> govee_send(LightsHandle& h, std::string host, uint16_t port, std::string text) {
    auto take = govee_socket(h);
    GoveeGuard g = co_await std::move(take);
    if (!g.socket) co_return fail("this PC could not open a port for Govee");
    auto op = g.socket->send_to(host, port, std::move(text));
    Status sent = co_await std::move(op);
    if (!sent) co_return fail(host + ": " + sent.error().message());
    co_return Status{};
}

std::optional<GoveeAnswer> govee_read(std::string_view text) {
    std::optional<Json> doc = json_try_parse(text);
    if (!doc) return std::nullopt;
    const Json* cmd = doc->is_object() ? json_member(*doc, "msg") : nullptr;
    if (!cmd || !cmd->is_object()) return std::nullopt;
    const std::string* c = json_member_str(*cmd, "cmd");
    if (!c) return std::nullopt;
    const Json* data = json_member(*cmd, "data");
    // A missing "data" becomes a null value, so callers check its type before reading members.
    return GoveeAnswer{*c, data ? *data : Json()};
}

asio::awaitable<Result<GoveeStatus>> govee_status(LightsHandle& h, const Device& d) {
    // A light saved by name answers from its address: compare with those.
    auto resolve_op = udp_resolve(d.host);
    // Resolving comes before taking the socket, so a slow name lookup doesn't hold up other Govee
    // exchanges.
    std::vector<std::string> addresses = co_await std::move(resolve_op);
    addresses.push_back(d.host);
    auto take = govee_socket(h);
    GoveeGuard g = co_await std::move(take);
    if (!g.socket) co_return fail(std::string(kGoveeSilent));
    auto send_op = g.socket->send_to(d.host, d.port, govee_message("devStatus", Json::object()));
    Status sent = co_await std::move(send_op);
    if (!sent) co_return fail(std::string(kGoveeSilent));
    // One deadline covers the whole loop: datagrams from other lights or for other commands are
    // skipped without buying more time.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWindow;
    for (;;) {
        auto recv_op = g.socket->receive(deadline, kReceiveMax);
        std::optional<Datagram> got = co_await std::move(recv_op);
        if (!got) co_return fail(std::string(kGoveeSilent));
        if (std::find(addresses.begin(), addresses.end(), got->from) == addresses.end()) continue;
        std::optional<GoveeAnswer> a = govee_read(got->bytes);
        if (!a || a->cmd != "devStatus") continue;
        GoveeStatus s;
        const Json* on = a->data.is_object() ? json_member(a->data, "onOff") : nullptr;
        // Only the integer 1 counts as on. A brightness of 75 gives 0.75; a missing or non-numeric
        // one gives 0.
        s.on = on && on->is_number_integer() && json_as_int(*on) == 1;
        const Json* bri = a->data.is_object() ? json_member(a->data, "brightness") : nullptr;
        s.level = bri && bri->is_number() ? bri->get<double>() / 100.0 : 0.0;
        co_return s;
    }
}

}  // namespace morvik
