#pragma once
// TeamSpeak's shared handle and its settings file "teamspeak.json" ({host,
// port, password}, sealed; the password is ClientQuery's API key), the
// one-time start and the Bench's view and save. The key is a secret: it is
// never logged, never put into a status text and never shown to the Bench
// (which only learns whether one is stored).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "integrations/common/local_apps.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/common/status.hpp"
#include "state/state.hpp"

namespace morvik {

namespace teamspeak {
struct Settings {
    std::string host;
    uint16_t port = 0;
    std::string password;  // ClientQuery's API key; empty when none is stored
    bool operator==(const Settings&) const = default;
};
}  // namespace teamspeak

inline constexpr std::chrono::milliseconds kTeamspeakPollPause{2000};
inline constexpr std::size_t kTeamspeakKeyMost = 64;

// The user's state in the TeamSpeak client: microphone muted, speakers
// muted, away (indexed 0, 1, 2); none while the client is on no server.
using TeamspeakFlags = std::array<bool, 3>;
using TeamspeakStatus = std::optional<TeamspeakFlags>;

struct TeamspeakHandle {
    explicit TeamspeakHandle(StateHandle s) : state(std::move(s)), status("teamspeak", std::string(kTeamspeakNotSetUp)) {}
    StateHandle state;
    SettingsCell<teamspeak::Settings> settings;
    StatusText status;
    std::mutex last_mu;
    TeamspeakStatus last;
    std::atomic<bool> connected{false};
};

std::shared_ptr<TeamspeakHandle> teamspeak_new(StateHandle state);
// Reads the settings file (when given) and starts the client task, once.
void teamspeak_start(const std::shared_ptr<TeamspeakHandle>& h, std::optional<std::filesystem::path> path,
                     boost::asio::any_io_executor ex);

// The settings file's text: host and port as for the other local apps, and
// an optional text "password"; refused with what is wrong when it does not read so.
Result<teamspeak::Settings> teamspeak_settings_parse(std::string_view text);
std::string teamspeak_settings_bytes(const teamspeak::Settings& s);

bool teamspeak_is_connected(const TeamspeakHandle& h);
Json teamspeak_app_info(const TeamspeakHandle& h);
Status teamspeak_app_set(TeamspeakHandle& h, const std::optional<std::string>& url,
                         const std::optional<std::string>& password, bool clear);

}  // namespace morvik
