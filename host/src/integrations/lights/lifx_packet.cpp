/*
 * Builds and parses LIFX packets and runs the UDP exchanges that carry them. Each exchange binds
 * its own socket on a port the system picks, sends one packet built by `lifx_packet` and, where an
 * answer is wanted, reads datagrams through `lifx_read` until one fits or a deadline passes.
 * Targets travel as 12 hexadecimal digits outside this code and as six bytes inside packets, so
 * the text is parsed before any socket is opened.
 */
#include "integrations/lights/lifx_packet.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "integrations/lights/udp.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kLifxHeader = 36;
constexpr std::size_t kLifxReceiveMax = 256;
constexpr auto kFindWindow = std::chrono::milliseconds(1500);

// Gives -1 for a character that is no hexadecimal digit, which `hex_mac_parse` turns into a
// refusal.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The caller must make sure that `at + 1` is inside the text. The casts to uint8_t keep a byte of
// 0x80 or more from being sign-extended and spoiling the high byte.
uint16_t lifx_u16(std::string_view p, std::size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(p[at]) | (static_cast<uint8_t>(p[at + 1]) << 8));
}

void lifx_put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

// The order of the appends fixes the offsets that `lifx_read` relies on: size at 0, target at 8,
// sequence at 23, type at 32, payload from 36. A field added or resized here must be matched
// there.
std::string lifx_packet(uint16_t type, std::optional<LifxTarget> target, uint8_t sequence, std::string_view payload) {
    std::string p;
    p.reserve(kLifxHeader + payload.size());
    lifx_put_u16(p, static_cast<uint16_t>(kLifxHeader + payload.size()));
    // The two values differ only in bit 0x2000, set when there is no target and the six target
    // bytes are zero.
    lifx_put_u16(p, target ? 0x1400 : 0x3400);
    p += "1KKM";  // "MKK1" as a little-endian number
    for (int i = 0; i < 6; ++i) p.push_back(target ? static_cast<char>((*target)[i]) : '\0');
    p.append(2 + 6, '\0');
    p.push_back('\x01');
    p.push_back(static_cast<char>(sequence));
    p.append(8, '\0');
    lifx_put_u16(p, type);
    p.append(2, '\0');
    p.append(payload);
    return p;
}

std::optional<LifxHeader> lifx_read(std::string_view b) {
    // The length test comes first because reading the size field needs at least two bytes. A
    // datagram cut short by the receive limit fails the size comparison.
    if (b.size() < kLifxHeader || lifx_u16(b, 0) != b.size()) return std::nullopt;
    LifxHeader h;
    h.type = lifx_u16(b, 32);
    h.sequence = static_cast<uint8_t>(b[23]);
    for (int i = 0; i < 6; ++i) h.target[i] = static_cast<uint8_t>(b[8 + i]);
    h.payload = std::string(b.substr(kLifxHeader));
    return h;
}

std::optional<LifxTarget> hex_mac_parse(std::string_view text) {
    // Exactly 12 characters keep the index `2 * i + 1` within 11 in the loop. Separators such as
    // colons are therefore refused.
    if (text.size() != 12) return std::nullopt;
    LifxTarget t{};
    for (int i = 0; i < 6; ++i) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "d0" gives 13 * 16 + 0 = 208.
        t[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return t;
}

std::string lifx_target_text(const LifxTarget& t) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : t) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

std::string lifx_set_color(uint16_t hue, uint16_t saturation, uint16_t brightness, uint16_t kelvin) {
    std::string p(1, '\0');
    lifx_put_u16(p, hue);
    lifx_put_u16(p, saturation);
    lifx_put_u16(p, brightness);
    lifx_put_u16(p, kelvin);
    const uint32_t duration = 250;
    // Lowest byte first: 250 goes out as fa 00 00 00. With the leading zero byte and four 16-bit
    // values this makes 1 + 8 + 4 = 13 bytes.
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>((duration >> (8 * i)) & 0xff));
    return p;
}

asio::awaitable<Result<std::string>> lifx_exchange(std::string host, uint16_t port, std::string target,
                                                   uint16_t type, std::string payload, uint16_t answer_type) {
    std::optional<LifxTarget> t = hex_mac_parse(target);
    if (!t) co_return fail("not a LIFX light");
    auto bind_op = UdpSocket::bind("0.0.0.0", 0);
    Result<UdpSocket> sock = co_await std::move(bind_op);
    if (!sock) co_return fail(sock.error());
    uint8_t sequence = 0;
    // A random sequence, compared in the loop below, tells the answer to this question from one
    // meant for another.
    random_bytes(&sequence, 1);
    auto resolve_op = udp_resolve(host);
    // The host may be a name while a datagram carries its sender's address, so the name is
    // resolved for the comparison below. With no addresses every datagram is passed over and the
    // exchange ends as unanswered.
    std::vector<std::string> addresses = co_await std::move(resolve_op);
    auto send_op = sock->send_to(host, port, lifx_packet(type, *t, sequence, payload));
    Status sent = co_await std::move(send_op);
    if (!sent) co_return fail(sent.error());
    // Set once, outside the loop, so unrelated datagrams can't prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + lifx::kAnswerWindow;
    for (;;) {
        auto recv_op = sock->receive(deadline, kLifxReceiveMax);
        std::optional<Datagram> d = co_await std::move(recv_op);
        if (!d) co_return fail("it didn't answer");
        if (std::find(addresses.begin(), addresses.end(), d->from) == addresses.end()) continue;
        std::optional<LifxHeader> h = lifx_read(d->bytes);
        if (!h || h->type != answer_type || h->sequence != sequence || h->target != *t) continue;
        co_return std::move(h->payload);
    }
}

// Success means only that the packet was sent; no answer is awaited, so the sequence can stay 0.
asio::awaitable<Status> lifx_send(std::string host, uint16_t port, std::string target, uint16_t type,
                                  std::string payload) {
    std::optional<LifxTarget> t = hex_mac_parse(target);
    if (!t) co_return fail("not a LIFX light");
    auto bind_op = UdpSocket::bind("0.0.0.0", 0);
    Result<UdpSocket> sock = co_await std::move(bind_op);
    if (!sock) co_return fail(sock.error());
    auto send_op = sock->send_to(host, port, lifx_packet(type, *t, 0, payload));
    Status sent = co_await std::move(send_op);
    co_return sent;
}

// The cut at 32 bytes may split a character, which is why the bad sequences are replaced after it.
std::string lifx_label(std::string_view payload) {
    std::string_view raw = payload.substr(0, std::min<std::size_t>(32, payload.size()));
    if (auto z = raw.find('\0'); z != std::string_view::npos) raw = raw.substr(0, z);
    return std::string(trim_space(utf8_lossy(raw)));
}

asio::awaitable<std::string> lifx_label_of(std::string host, uint16_t port, const LifxTarget& target) {
    auto op = lifx_exchange(std::move(host), port, lifx_target_text(target), lifx::kGetLabel, {}, lifx::kStateLabel);
    Result<std::string> payload = co_await std::move(op);
    if (!payload) co_return std::string();
    co_return lifx_label(*payload);
}

asio::awaitable<std::optional<LifxTarget>> lifx_find_target(std::string host, uint16_t port) {
    auto bind_op = UdpSocket::bind("0.0.0.0", 0);
    Result<UdpSocket> sock = co_await std::move(bind_op);
    if (!sock) co_return std::nullopt;
    auto send_op = sock->send_to(host, port, lifx_packet(lifx::kGetService, std::nullopt, 3, {}));
    Status sent = co_await std::move(send_op);
    if (!sent) co_return std::nullopt;
    // One deadline for the whole search; datagrams that aren't a StateService are skipped without
    // extending it.
    const auto deadline = std::chrono::steady_clock::now() + kFindWindow;
    for (;;) {
        auto recv_op = sock->receive(deadline, kLifxReceiveMax);
        std::optional<Datagram> d = co_await std::move(recv_op);
        if (!d) co_return std::nullopt;
        std::optional<LifxHeader> h = lifx_read(d->bytes);
        if (h && h->type == lifx::kStateService) co_return h->target;
    }
}

}  // namespace morvik
