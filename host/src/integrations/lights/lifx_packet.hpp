#pragma once
// LIFX LAN packets (a 36-byte little-endian header and a payload), the
// question-and-answer exchange with one light, the one-way send, and the
// label and target searches that adding and discovery use.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace morvik {

using LifxTarget = std::array<uint8_t, 6>;

namespace lifx {
inline constexpr uint16_t kGetService = 2;
inline constexpr uint16_t kStateService = 3;
inline constexpr uint16_t kSetPower = 21;
inline constexpr uint16_t kGetLabel = 23;
inline constexpr uint16_t kStateLabel = 25;
inline constexpr uint16_t kGet = 101;
inline constexpr uint16_t kSetColor = 102;
inline constexpr uint16_t kState = 107;
inline constexpr auto kAnswerWindow = std::chrono::milliseconds(800);
}  // namespace lifx

std::string lifx_packet(uint16_t type, std::optional<LifxTarget> target, uint8_t sequence, std::string_view payload);

// A packet as read: whole (length at least 36 and equal to its size field),
// with its type, sequence, target and payload; none otherwise.
struct LifxHeader {
    uint16_t type = 0;
    uint8_t sequence = 0;
    LifxTarget target{};
    std::string payload;
};
std::optional<LifxHeader> lifx_read(std::string_view bytes);

std::optional<LifxTarget> hex_mac_parse(std::string_view text);
std::string lifx_target_text(const LifxTarget& t);  // 12 lower-case digits

// One question and its answer's payload. Only an answer from the light's own
// address (and, with a target, carrying that target) counts.
boost::asio::awaitable<Result<std::string>> lifx_exchange(std::string host, uint16_t port, std::string target,
                                                          uint16_t type, std::string payload, uint16_t answer_type);
boost::asio::awaitable<Status> lifx_send(std::string host, uint16_t port, std::string target, uint16_t type,
                                         std::string payload);

// A StateLabel payload's label: up to its first zero byte (at most 32
// bytes), UTF-8 with bad sequences replaced, trimmed.
std::string lifx_label(std::string_view payload);
// The light's label, or the empty text when it does not answer.
boost::asio::awaitable<std::string> lifx_label_of(std::string host, uint16_t port, const LifxTarget& target);
// The target of the LIFX light at `host`:`port`, found with GetService
// (sequence 3) within 1.5 seconds.
boost::asio::awaitable<std::optional<LifxTarget>> lifx_find_target(std::string host, uint16_t port);

// Little-endian u16 helpers for payloads.
uint16_t lifx_u16(std::string_view payload, std::size_t at);
void lifx_put_u16(std::string& out, uint16_t v);

// The SetColor payload (13 bytes, duration 250 ms).
std::string lifx_set_color(uint16_t hue, uint16_t saturation, uint16_t brightness, uint16_t kelvin);

}  // namespace morvik
