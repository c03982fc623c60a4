#pragma once
// NVIDIA Broadcast's local gateway: its port file, and one hand-written
// HTTP exchange of a JSON-RPC message with it (a new TCP connection each
// time, 4 seconds in all, an answer of at most 1 MiB), plain or as an event
// stream.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/oversize.hpp"
#include "integrations/common/watched_file.hpp"

namespace morvik {

inline constexpr uint16_t kNvbDefaultPort = 18100;
inline constexpr std::size_t kNvbAnswerMost = 1024 * 1024;
inline constexpr std::string_view kNvbTooLong = "NVIDIA Broadcast sent an answer";
// The largest port file read: NVIDIA Broadcast's own is a line of base64.
inline constexpr std::size_t kNvbPortFileMost = 64 * 1024;

// The port in "%APPDATA%/nvidia-broadcast/gateway.json" (base64 of a JSON
// object whose "port" is 18100 to 18109); 18100 whenever it cannot be read.
// Blocking: read through `file`, so a FIFO or a huge file is skipped and
// said once in the log.
uint16_t nvb_gateway_port(WatchedFile& file);
// The same from the port file's text.
uint16_t nvb_port_of_file(std::string_view text);

// The request's head, byte for byte.
std::string nvb_request_head(uint16_t port, std::size_t body_length, const std::optional<std::string>& session_id);

// The first "mcp-session-id" header's value.
std::optional<std::string> nvb_session_header(const std::vector<std::pair<std::string, std::string>>& headers);

// The JSON-RPC answer to request `id` in a body: the whole body when it is
// one JSON value, else the last matching event of an event stream.
std::optional<Json> nvb_answer_pick(std::string_view body, uint64_t id);

struct NvbExchange {
    std::optional<Json> answer;             // none for a notification
    std::optional<std::string> session_id;  // the answer's "Mcp-Session-Id"
};

// An answer over the limit fails with its size (`HttpFailure::too_big`).
boost::asio::awaitable<HttpResult<NvbExchange>> nvb_http_exchange(uint16_t port, std::optional<std::string> session_id,
                                                             Json request);

}  // namespace morvik
