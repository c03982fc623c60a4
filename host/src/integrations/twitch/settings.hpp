#pragma once
// Twitch: the handle the hub holds for the whole run. It keeps the user's
// tokens (never logged, never shown, saved sealed in "twitch.json"), the
// device-code sign-in waiting for the user, the application's client id, the
// status the Bench shows, the three base addresses of Twitch's services, the
// session generation that sign-in and sign-out move, and the pulse
// bookkeeping of the channel's events.
//
// Every field that changes has a lock of its own, held only for a copy, a
// test or a replacement; the tokens file's lock alone is held through the
// file's write, so saves never interleave.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "deck/deck_names.hpp"
#include "hub/hub.hpp"
#include "integrations/common/status.hpp"
#include "net/wsclient.hpp"

namespace morvik {

namespace twitch {

// The user's tokens, also the record of "twitch.json".
struct Tokens {
    std::string access;
    std::string refresh;
    std::string user_id;
    std::string login;
    std::vector<std::string> scopes;
    bool operator==(const Tokens&) const = default;
};

// "twitch.json" by its rules (UTF-8, the four texts required, "scopes" an
// optional array of strings, no member twice, nothing after the document);
// anything else is refused with what is wrong.
Result<Tokens> tokens_parse(std::string_view text);
// Pretty-printed with two spaces, members in file order, no final newline.
std::string tokens_text(const Tokens& t);

}  // namespace twitch

// The base addresses of Twitch's three services.
struct TwitchEndpoints {
    std::string identity;  // no closing "/"
    std::string api;       // "/helix" and the path are appended
    std::string eventsub;  // the WebSocket's whole address
};

// Twitch's public addresses.
TwitchEndpoints twitch_endpoints_public();
// The test-only override: three loopback addresses (identity, Helix,
// EventSub) separated by spaces. Anything else, or an address whose host is
// not a loopback one, gives none.
std::optional<TwitchEndpoints> twitch_endpoints_for_tests(std::string_view text);
inline constexpr const char* kTwitchTestEnv = "MORVIK_DECK_TEST_TWITCH";

inline constexpr std::string_view kTwitchSite = "https://www.twitch.tv";
inline constexpr std::string_view kTwitchActivatePage = "https://www.twitch.tv/activate";
inline constexpr std::string_view kTwitchNotSignedIn = "Twitch is not signed in.";
inline constexpr std::string_view kTwitchBuiltInClientId = "q7m2nvh9pwe1xk5rj8ty3bz6ag0cus";

// The scopes the host asks for, joined by single spaces.
extern const std::vector<std::string_view> kTwitchScopeList;
std::string twitch_scopes();

// The device-code sign-in waiting for the user.
struct DeviceSignIn {
    std::string device_code;  // never logged, never shown
    std::string user_code;
    std::string verification_uri;
    std::chrono::steady_clock::time_point expires_at;
    std::chrono::seconds interval{5};
    // `session_generation` when the sign-in began: it completes only while
    // no sign-out or other sign-in moved it since.
    uint64_t generation = 0;
};

struct TwitchHandle {
    TwitchHandle(StateHandle s, std::string id, TwitchEndpoints at)
        : state(std::move(s)), client_id(std::move(id)), identity_address(std::move(at.identity)),
          api_address(std::move(at.api)), eventsub_address(std::move(at.eventsub)) {}
    StateHandle state;
    Guarded<std::optional<twitch::Tokens>> tokens;
    Guarded<std::optional<DeviceSignIn>> device_sign_in;
    // The tokens file and the lock held through its write or deletion.
    std::mutex tokens_file_mu;
    std::optional<std::filesystem::path> tokens_file;
    StatusText status{"twitch", std::string(kTwitchNotSignedIn)};
    Guarded<std::string> client_id;
    Guarded<std::string> identity_address;
    Guarded<std::string> api_address;
    Guarded<std::string> eventsub_address;
    std::atomic<uint64_t> session_generation{0};
    // Notified (every waiter) after a sign-in starts or completes and after a
    // sign-out (`twitch_sign_in_moved`): the tasks that wait for one sleep
    // until then. One signal for each task that waits, the sign-in task's
    // and the EventSub supervisor's: a wake left on a shared signal for a
    // task not yet asleep could be taken by the other.
    std::shared_ptr<Signal> sign_in_changed = std::make_shared<Signal>();
    std::shared_ptr<Signal> session_changed = std::make_shared<Signal>();
    Guarded<std::unordered_map<std::string, uint32_t>> pulses;
    // Reward pulse tasks not yet ended, those of rewards already let go
    // included (each ends at its next wake).
    std::atomic<std::size_t> reward_pulse_tasks{0};
    // The rewards that have keys, most recent first (see
    // `twitch_reward_seen`): each id with its key segment among them.
    struct Rewards {
        std::deque<std::pair<std::string, std::string>> kept;
        KeySegments segments{"twitch.reward"};
    };
    Guarded<Rewards> rewards;
    Guarded<std::string> last_raider;
    std::atomic<bool> started{false};
    // Where the revoke and pulse tasks run; set by `twitch_start`.
    Guarded<std::optional<boost::asio::any_io_executor>> executor;
    // One refresh at a time: calls refused together share it.
    AsyncPermit refresh_permit;
    // The trusted roots of secure requests; empty: the system's.
    TlsConfigSource tls;
};

using TwitchRef = std::shared_ptr<TwitchHandle>;

// "MORVIK_TWITCH_CLIENT_ID" when set, valid UTF-8 and not empty (unchanged,
// not trimmed); else the built-in id.
std::string twitch_client_id();
TwitchRef twitch_new(StateHandle state);
TwitchRef twitch_new_at(StateHandle state, TwitchEndpoints at, std::string client_id);

// Loads "twitch.json" and starts the EventSub supervisor and the sign-in
// task, once per handle.
void twitch_start(const TwitchRef& h, std::optional<std::filesystem::path> path, boost::asio::any_io_executor ex);

void twitch_status_set(TwitchHandle& h, std::string_view text);
// Wakes the tasks that wait for a sign-in to start, complete or end.
void twitch_sign_in_moved(TwitchHandle& h);
std::string twitch_client_id_cached(TwitchHandle& h);
std::string twitch_user_id(TwitchHandle& h);
bool twitch_signed_in(TwitchHandle& h);
// Writes the held tokens sealed, or deletes the file while signed out. A
// failure is logged (the file error, never a token) and returned.
Status twitch_tokens_save(TwitchHandle& h);

// The Bench's Twitch view.
Json twitch_view(TwitchHandle& h);
// The page "twitch_open" opens: a pending sign-in's address when it is on
// Twitch's own web site, else the activation page; none with no sign-in.
std::optional<std::string> twitch_activate_url(TwitchHandle& h);

// What the hub needs of this module (made by the client id, and "twitch" set
// up while signed in). The test override of the addresses is read here.
HubIntegration twitch_hub_entry();

}  // namespace morvik
