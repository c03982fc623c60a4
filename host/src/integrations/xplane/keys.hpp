#pragma once
// X-Plane 12's local web API: the handle the link and the verbs share, the
// datarefs it follows, and how their values become "xp." keys.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/reader_log.hpp"
#include "state/state.hpp"

namespace morvik {

inline constexpr uint16_t kXplanePort = 8086;

enum class XplaneValueKind { On, Half, Percent, Whole };

struct XplaneDataref {
    std::string_view name;  // the key is "xp." and this
    std::string_view dataref;
    XplaneValueKind kind;
};

const std::array<XplaneDataref, 15>& xplane_datarefs();

struct XplaneHandle {
    StateHandle state;
    uint16_t port = kXplanePort;
    // Command name to X-Plane's id, emptied at every new link.
    std::mutex cache_mutex;
    std::map<std::string, uint64_t, std::less<>> command_ids;
    std::atomic<bool> connected{false};
    // The link's failures, logged once per spell of the same text.
    ReaderLog link_log{"x-plane", "the link to X-Plane works again"};
};

std::shared_ptr<XplaneHandle> xplane_new(StateHandle state, uint16_t port = kXplanePort);

// "http://127.0.0.1:{port}/api/v3" and "ws://127.0.0.1:{port}/api/v3".
std::string xplane_rest_base(const XplaneHandle& handle);
std::string xplane_ws_address(const XplaneHandle& handle);

// The id X-Plane gives a dataref or command ("datarefs" or "commands"): none
// when it knows no such name, an error when it does not answer or refuses.
boost::asio::awaitable<Result<std::optional<uint64_t>>> xplane_lookup_id(std::shared_ptr<XplaneHandle> handle,
                                                                         std::string kind, std::string name);

// The value a key gets from a dataref's value.
Json xplane_value(XplaneValueKind kind, const Json& value);
// Takes the lock once and publishes.
void xplane_publish(SharedState& state, std::string_view key, Json value);
// "X-Plane isn't answering at {address}: {failure}".
std::string xplane_connect_error(std::string_view address, std::string_view failure);

// A member name of an update: an unsigned decimal with an optional "+".
std::optional<uint64_t> xplane_id_of(std::string_view member);

}  // namespace morvik
