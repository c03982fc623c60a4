/*
 * Decides whether a WebSocket handshake may go ahead by comparing its Origin header with the
 * window server's bound address. ws_origin_check hands the header to origin_allowed, which takes
 * the text apart, matches the port first and then the IP, and a refusal is logged through
 * quoted_bytes. An origin whose port or host does not parse is refused. The address parser reads
 * its port with the same parse_port_text as the Origin path, and no state is kept between calls.
 */
#include "surface/origin_check.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "net/lan_addresses.hpp"
#include "net/tcp_listen.hpp"

namespace morvik {

namespace ip = boost::asio::ip;

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned long>(c - '0');
        // Checked after every digit, so v cannot overflow however long the text is: "65536"
        // reaches 6553, then 65536, and is refused. Leading zeros pass, so "0080" gives 80.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

bool origin_allowed(std::string_view origin, const std::optional<WindowAddress>& window,
                    const std::function<std::vector<std::string>()>& lan_list) {
    for (unsigned char c : origin)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    if (!window) return false;
    std::vector<std::string> lan;
    // The LAN list is asked for only when the window server listens on the unspecified address; a
    // specific address is compared directly below.
    if (window->ip.is_unspecified()) lan = lan_list();

    if (origin.size() <= 6 || !origin.starts_with("http://")) return false;
    std::string_view rest = origin.substr(7);
    std::string_view host, port_text;
    bool has_port = false;
    if (rest.starts_with('[')) {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:9003" the bracket closes at index 4, so the host is "::1" and the port text
        // "9003". The brackets keep the address's own colons apart from the port's.
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port_text = after.substr(1);
            has_port = true;
        }
    } else {
        size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string_view::npos) {
            port_text = rest.substr(colon + 1);
            has_port = true;
        }
    }
    // An origin without a port means 80, the default of http. A colon with nothing after it is
    // refused instead, as the port text is then empty.
    std::uint16_t port = 80;
    if (has_port) {
        auto p = parse_port_text(port_text);
        if (!p) return false;
        port = *p;
    }
    if (port != window->port) return false;
    boost::system::error_code ec;
    ip::address origin_ip = ip::make_address(std::string(host), ec);
    if (ec) return false;

    if (!window->ip.is_unspecified()) return origin_ip == window->ip;
    if (window->ip.is_v4() && origin_ip == ip::address(ip::address_v4::loopback())) return true;
    if (window->ip.is_v6() && origin_ip == ip::address(ip::address_v6::loopback())) return true;
    for (const std::string& entry : lan) {
        // An entry that does not parse is skipped; the next call sets ec afresh.
        ip::address a = ip::make_address(entry, ec);
        if (!ec && a == origin_ip) return true;
    }
    return false;
}

std::string window_address_text(const WindowAddress& a) {
    if (a.ip.is_v6()) return fmt::format("[{}]:{}", a.ip.to_string(), a.port);
    return fmt::format("{}:{}", a.ip.to_string(), a.port);
}

std::optional<WindowAddress> window_address_parse(std::string_view text) {
    auto parts = split_host_port(text);
    if (!parts) return std::nullopt;
    auto port = parse_port_text(parts->second);
    boost::system::error_code ec;
    auto ip = ip::make_address(parts->first, ec);
    if (ec || !port) return std::nullopt;
    return WindowAddress{ip, *port};
}

std::string quoted_bytes(std::string_view text) {
    std::string out = "\"";
    // Read as unsigned so that bytes from 128 up compare as large values and print as two hex
    // digits. A newline becomes \x0a, which keeps the log entry on one line.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 32 || c > 126) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

bool ws_origin_check(const std::optional<std::string_view>& origin, const std::optional<WindowAddress>& window) {
    if (!origin) return true;
    if (origin_allowed(*origin, window, [] { return lan_ipv4_list(); })) return true;
    log_line("host", fmt::format("refused a WebSocket from the web page at {}", quoted_bytes(*origin)));
    return false;
}

}  // namespace morvik
