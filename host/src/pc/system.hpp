#pragma once
// The PC's own verbs ("system." and "deck.wait"): which ids they are, the
// check of an action's settings, the shared setting readers, the blocking
// worker, and the async runner every runner of actions calls.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/thread_group.hpp"
#include "net/wsclient.hpp"
#include "platform/desktop.hpp"

namespace morvik {

class BlockingPool;
class SharedState;
struct IntegrationHub;
struct PasteRestore;

// What a blocking job that ended abnormally reports ("the … step stopped: {}").
std::string stopped_text(std::exception_ptr e);

// (Which ids are the PC's own: `is_system_verb` in router/verb_ids.hpp.)
Status system_verb_check(std::string_view id, const Json& settings);

// ---- setting readers ----
Result<uint64_t> setting_int_in_range(const Json& settings, std::string_view name, uint64_t def, uint64_t max,
                                      std::string_view text);
std::optional<int64_t> setting_whole_number(const Json& settings, std::string_view name);
Result<std::string> app_name_check(std::string_view name, std::string_view missing_text);
bool name_matches_prefix(std::string_view name, std::string_view wanted);

struct MouseAction {
    enum class Kind : uint8_t { Click, Move, Scroll } kind = Kind::Click;
    MouseButton button = MouseButton::Left;  // click
    bool click_after = false;                // move
    bool vertical = true;                    // scroll
    int32_t count = 0;  // clicks, the x of a move, or the signed wheel steps
    int32_t y = 0;
};
Result<MouseAction> mouse_verb_check(const Json& settings);

enum class PowerAction : uint8_t { Lock, Sleep, ScreenOff };
Result<PowerAction> power_verb_check(const Json& settings);

enum class MediaKey : uint8_t { Next, Previous, Stop, Mute, PlayPause, VolumeUp, VolumeDown };
Result<MediaKey> media_key_check(std::string_view key);
// The virtual key a media key sends.
uint16_t media_key_vk(MediaKey key);

// The front-app test of "system.keys"; `front` is the id of the app in front.
Status front_app_check(const Json& settings, const std::optional<std::string>& front);

// Words of an arguments text by POSIX shell rules (quotes, backslashes,
// comments); none for an unclosed quote.
std::optional<std::vector<std::string>> shell_words(std::string_view text);

// ---- the worker ----
struct BrowserChoice {
    std::string program;  // run with the address as its one argument
    std::string name;     // for messages
};
Result<std::optional<BrowserChoice>> browser_choice(const Json& settings);

// Tiles whose held keys could not be let go. Their entries stay in the
// held-keys table until the keys are up: each is tried again when the input
// layer has its display back and at shutdown, and logged once until then.
struct StuckKeys {
    std::mutex mutex;
    std::set<std::string, std::less<>> tiles;
    // Where their releases are tried again: the pool the hub runs now.
    std::weak_ptr<BlockingPool> pool;
};

// What the worker needs: the desktop, the one paste-restore record and the
// keys that could not be let go.
struct PcDeps {
    Desktop desktop;
    std::shared_ptr<PasteRestore> paste;
    std::shared_ptr<StuckKeys> stuck = std::make_shared<StuckKeys>();
    // The popups showing; each thread holds only the notifier.
    std::shared_ptr<ThreadGroup> popups = std::make_shared<ThreadGroup>();
};

Status system_verb_blocking(const std::string& id, const Json& settings, PcDeps& deps);
Status app_bring_to_front(std::string_view name, WindowSystem& windows);
Status open_web_page(std::string_view address, Processes& processes);

// ---- the async runner ----
struct PcRuntime {
    std::shared_ptr<PcDeps> deps;
    // The pool of blocking threads: nothing here blocks an async thread.
    std::shared_ptr<BlockingPool> pool;
    // The roots secure web requests trust; empty: the system's.
    TlsConfigSource tls;
};

boost::asio::awaitable<Status> run_system_verb(std::string id, Json settings, std::shared_ptr<SharedState> state,
                                               PcRuntime rt);

// Plugs the PC's verbs into the hub: its system verb runner and what the
// press road needs for held keys.
void pc_install(IntegrationHub& hub, PcRuntime rt);

// Presses a chord on a blocking thread: left down with `keep_down`, else let
// go again at once.
boost::asio::awaitable<Status> hold_down(std::string keys, bool keep_down, PcRuntime rt);

// Held keys on the press road, over the hub's table of keys each tile holds:
// `hold_keys_for_tile` holds a tile's keys unless it holds them already;
// `let_go` lets the tile's keys go and then removes its entry, logging rather
// than failing (the press road calls it before a tile's "up" actions and when
// the session that held it ends); a release that fails keeps the entry and is
// tried again when the input layer has its display back; `let_go_all` lets
// every held key go when the host shuts down.
boost::asio::awaitable<Status> hold_keys_for_tile(std::shared_ptr<IntegrationHub> hub, std::string tile,
                                                  std::string keys);
boost::asio::awaitable<void> let_go(std::shared_ptr<IntegrationHub> hub, std::string tile);
// How long the host's end waits for the desktop to confirm that every key it
// held is up: well inside the stop's three seconds, and past the two a
// single key job may wait.
inline constexpr auto kLetGoAtEndLimit = std::chrono::milliseconds(2500);
void let_go_all(IntegrationHub& hub);

}  // namespace morvik
