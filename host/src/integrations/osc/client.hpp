#pragma once
// OSC input: the shared handle, the listening socket and its listener task,
// and what a received message sets ("osc.num." and "osc.text." keys, and the
// paths heard lately).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "hub/hub.hpp"
#include "integrations/osc/codec.hpp"
#include "state/state.hpp"

namespace morvik {

namespace osc {
struct Settings {
    std::optional<uint16_t> port;  // none: not listening
    bool network = false;          // true: every IPv4 interface; false: this PC only
    bool operator==(const Settings&) const = default;
};
}  // namespace osc

inline constexpr size_t kOscHeardMax = 500;

struct OscHandle {
    StateHandle state;
    Guarded<osc::Settings> settings;
    // The path of "osc-in.json"; the lock is held while the file is written.
    Guarded<std::optional<std::filesystem::path>> file;
    std::atomic<uint64_t> generation{0};
    Guarded<std::string> status{std::string("Not listening.")};
    // Path -> "num" or "text", of the last message heard there.
    Guarded<std::map<std::string, std::string, std::less<>>> heard;
    // Where listener tasks run; set by `osc_start`.
    Guarded<std::optional<boost::asio::any_io_executor>> executor;
};

using OscPtr = std::shared_ptr<OscHandle>;

OscPtr osc_new(StateHandle state);

// Reads "osc-in.json", keeps the path and the executor, and opens the socket.
void osc_start(const OscPtr& h, const std::filesystem::path& path, boost::asio::any_io_executor ex);

// (Re)opens the socket for the current settings and starts a listener task;
// problems go to the status.
void osc_listen(const OscPtr& h);

void osc_set_status(OscHandle& h, std::string text);

// The key path of an address ("/Track/1/Mute" -> "track.1.mute"), or none
// when it is not 1 to 8 segments of 1 to 32 characters.
std::optional<std::string> osc_path(std::string_view address);

// Records the path as heard and writes its key from the first argument.
void osc_publish(OscHandle& h, std::string_view address, const std::vector<OscArg>& args);

// Whether a sender may reach the listener: loopback always; private,
// link-local and unique-local ranges too when the network option is on.
bool osc_sender_allowed(std::string_view address, bool network);

}  // namespace morvik
