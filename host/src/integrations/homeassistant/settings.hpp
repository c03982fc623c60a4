#pragma once
// Home Assistant: the handle the hub holds for the whole run, the settings in
// "homeassistant.json" (the server's address and a long-lived access token,
// sealed; the token is never logged or shown), the address rule, the id rule
// and the table of what a button can make each kind of entity do, and the
// Bench's view and save.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "deck/deck_names.hpp"
#include "hub/hub.hpp"
#include "integrations/common/replies.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/common/status.hpp"

namespace morvik {

namespace homeassistant {
struct Settings {
    std::string url;
    std::string password;  // the access token
};
Result<Settings> settings_read(const Json& doc);
std::string settings_text(const Settings& s);
}  // namespace homeassistant

inline constexpr std::string_view kHaDefaultUrl = "http://homeassistant.local:8123";
inline constexpr std::string_view kHaNotSetUp = "Home Assistant is not set up.";

struct HaEntity {
    std::string entity_id;
    std::string name;
    std::string key;  // the entity's segment of its "ha.entity." keys (empty: `key_segment` of the id)
    bool operator==(const HaEntity&) const = default;
};

struct HaHandle {
    explicit HaHandle(StateHandle s) : state(std::move(s)) {}
    StateHandle state;
    SettingsCell<homeassistant::Settings> settings;
    Guarded<std::optional<ChannelSender<std::string>>> sender;
    PendingReplies<uint64_t> pending;
    std::atomic<uint64_t> next_id{10};
    StatusText status{"homeassistant", std::string(kHaNotSetUp)};
    Guarded<std::vector<HaEntity>> entities;
    // The last state of each entity, as much of it as the verbs read; at
    // most `kHaEntitiesMost` entities.
    Guarded<std::map<std::string, Json, std::less<>>> entity_states;
    // The key segments of the entities kept, beside `entity_states`.
    Guarded<KeySegments> segments{KeySegments("ha.entity")};
    // The state list asked for on this connection and not yet answered: a
    // list nobody asked for is ignored.
    std::atomic<bool> states_asked{false};
    // The entity cap was logged on this connection.
    std::atomic<bool> capped{false};
};

std::shared_ptr<HaHandle> ha_new(StateHandle state);
// Reads the settings once and starts the connection task.
void ha_start(std::shared_ptr<HaHandle> h, std::optional<std::filesystem::path> path, boost::asio::any_io_executor ex);
void ha_set_status(HaHandle& h, std::string_view text);

std::expected<std::string, std::string> ha_ws_url(std::string_view address);
// Home Assistant's own bound on an entity id; a service's name is kept to 128.
inline constexpr std::size_t kHaEntityIdMost = 255;
inline constexpr std::size_t kHaServiceMost = 128;
// domain.name: a-z, 0-9 and "_" on both sides of one ".", at most `most` bytes.
bool is_ha_id(std::string_view text, std::size_t most = kHaEntityIdMost);
// The do words of a domain and their services, first the default; none for a
// domain buttons cannot drive. The lock's "toggle" has an empty service: it
// is chosen when the call is made.
std::optional<std::span<const std::pair<std::string_view, std::string_view>>> ha_domain_actions(std::string_view domain);
bool ha_reading_domain(std::string_view domain);

Json ha_app_info(HaHandle& h);
Status ha_app_set(HaHandle& h, std::optional<std::string> url, std::optional<std::string> password, bool clear);
std::vector<HaEntity> ha_entities(HaHandle& h);
bool ha_is_connected(HaHandle& h);

HubIntegration ha_hub_entry();

}  // namespace morvik
